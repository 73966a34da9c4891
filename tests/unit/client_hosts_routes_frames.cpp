#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "hosts_file.hpp"
#include "packet.hpp"
#include "tap_device.hpp"
#include "test_support.hpp"

using namespace QEL;

namespace {
using test::ip;
// Both markers carry the client's own address, which is how blocks of several clients can share
// one file.
const std::string START = "# START QEL HOST ENTRIES FOR 192.168.43.7\n";
const std::string STOP = "# STOP QEL HOST ENTRIES FOR 192.168.43.7\n";
}  // namespace

TEST(HostsBlock, BlockTextIsSortedByAddressText)
{
    const std::string block = hosts_block_text(ip("192.168.43.7"), {{"192.168.43.5", "alpha"}, {"192.168.43.12", "beta"}});
    EXPECT_EQ(block, "\n\n" + START +
                         "# Number of host entry lines managed automatically by QEL Varrels v0.0.2-2198: 2\n"
                         "192.168.43.12 beta\n192.168.43.5 alpha\n" + STOP + "\n");
}

TEST(HostsBlock, AppendThenCleanGivesBackTheFile)
{
    const std::string original = "127.0.0.1 localhost\n";
    const std::string with_block = original + hosts_block_text(ip("192.168.43.7"), {{"192.168.43.5", "alpha"}});
    EXPECT_EQ(with_block, "127.0.0.1 localhost\n\n\n" + START +
                              "# Number of host entry lines managed automatically by QEL Varrels v0.0.2-2198: 1\n"
                              "192.168.43.5 alpha\n" + STOP + "\n");
    // The block brings two newlines in front and one behind, and removal must take all three while
    // keeping the newline that ends the localhost line.
    EXPECT_EQ(remove_hosts_block(with_block, ip("192.168.43.7")), original);
}

// A full /24: the block of one client names the other 253, one line each, and cleaning it
// leaves exactly the file it was appended to.
TEST(HostsBlock, FullOverlayOf253Peers)
{
    std::map<std::string, std::string> entries;
    // The addresses .1 to .254 without the client's own .7 make 253 entries.
    for (int i = 1; i <= 254; ++i)
        if (i != 7)
            entries["192.168.43." + std::to_string(i)] = "host-" + std::to_string(i);
    const std::string original = "127.0.0.1 localhost\n";
    const std::string with_block = original + hosts_block_text(ip("192.168.43.7"), entries);
    EXPECT_NE(with_block.find("managed automatically by QEL Varrels v0.0.2-2198: 253\n"), std::string::npos);
    // Counts lines that begin with an overlay address. The marker lines have theirs after "FOR ",
    // so they are not counted.
    size_t lines = 0;
    for (size_t pos = with_block.find("\n192.168.43."); pos != std::string::npos;
         pos = with_block.find("\n192.168.43.", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 253u);
    EXPECT_NE(with_block.find("\n192.168.43.254 host-254\n"), std::string::npos);
    // The newline makes this exact enough: "host-17\n" and "host-70\n" do not contain "host-7\n".
    EXPECT_EQ(with_block.find("host-7\n"), std::string::npos);
    EXPECT_EQ(remove_hosts_block(with_block, ip("192.168.43.7")), original);
}

TEST(HostsBlock, CleaningCases)
{
    // The block of another client, .12, which cleaning for .7 must leave in place.
    const std::string other_block = "# START QEL HOST ENTRIES FOR 192.168.43.12\n10.0.0.1 x\n# STOP QEL HOST ENTRIES FOR 192.168.43.12\n";
    // In the second case the blank line on each side goes with the block, so "a" and "after"
    // become neighbours. With two blocks for the same address only the first is removed, and its
    // match must stop at the nearest STOP line, or "mine" would be lost. A START without a STOP
    // has no known end, so nothing is cut.
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"no block: unchanged", "127.0.0.1 localhost\n::1 ip6\n", "127.0.0.1 localhost\n::1 ip6\n"},
        {"lines after the block are kept", "a\n\n" + START + "1.2.3.4 p\n" + STOP + "\nafter\n", "a\nafter\n"},
        {"a longer address is another block", "a\n" + other_block, "a\n" + other_block},
        {"dots are not wildcards", "a\n# START QEL HOST ENTRIES FOR 192x168x43x7\nz\n# STOP QEL HOST ENTRIES FOR 192x168x43x7\n",
         "a\n# START QEL HOST ENTRIES FOR 192x168x43x7\nz\n# STOP QEL HOST ENTRIES FOR 192x168x43x7\n"},
        {"operator lines between two blocks survive", "a\n" + START + "p\n" + STOP + "mine\n" + START + "q\n" + STOP,
         "a\nmine\n" + START + "q\n" + STOP},
        {"start without stop: unchanged", "a\n" + START + "p\n", "a\n" + START + "p\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(remove_hosts_block(c.text, ip("192.168.43.7")), c.expected);
    }
}

TEST(HostsBlock, OnlyPlainLabelsAreHostNames)
{
    // 63 characters is the longest label DNS allows, so 63 and 64 test both sides of the limit. A
    // line break in a name would put a second entry into the hosts file, and a space or tab would
    // add another name to the same line.
    const std::pair<std::string, bool> cases[] = {
        {"alpha", true}, {"web-01", true}, {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
        {"", false}, {"a.b", false}, {"evil\n1.2.3.4 bank", false}, {"tab\tname", false}, {"sp ace", false},
        {"x;rm", false}, {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_host_label(c.first), c.second) << c.first;
}

namespace {
// One /proc/net/route line (addresses in the kernel's little-endian hex form).
std::string route(const char* ifname, const char* dst, const char* gw, const char* mask)
{
    auto hex = [](const char* dotted) {
        IPv4 a;
        IPv4::parse(dotted, a);
        uint8_t b[4];
        a.to_network_bytes(b);
        char out[9];
        std::snprintf(out, sizeof(out), "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
        return std::string(out);
    };
    // The columns follow the order of HEADER; only the interface, destination, gateway and mask
    // differ between rows.
    return std::string(ifname) + "\t" + hex(dst) + "\t" + hex(gw) + "\t0003\t0\t0\t100\t" + hex(mask) + "\t0\t0\t0\n";
}
const std::string HEADER = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
}  // namespace

TEST(RouteCheck, Cases)
{
    const uint32_t net = ip("192.168.43.0").to_uint(), mask = ip("255.255.255.0").to_uint();
    struct Case {
        const char* what;
        std::string table;
        bool usable;
        const char* error;
    } cases[] = {
        {"default via the LAN plus the LAN", HEADER + route("eth0", "0.0.0.0", "192.168.1.1", "0.0.0.0") + route("eth0", "192.168.1.0", "0.0.0.0", "255.255.255.0"), true, nullptr},
        {"the overlay itself", HEADER + route("qel9", "192.168.43.0", "0.0.0.0", "255.255.255.0"), false, "qel9: destination 192.168.43.0 conflicts with the QEL network address 192.168.43.0"},
        {"a wider route", HEADER + route("eth1", "192.168.0.0", "0.0.0.0", "255.255.0.0"), false, "destination 192.168.0.0 conflicts"},
        {"a default route through the overlay", HEADER + route("eth0", "0.0.0.0", "192.168.43.1", "0.0.0.0"), false, "eth0: gateway 192.168.43.1 conflicts"},
        {"a route inside the overlay", HEADER + route("eth2", "192.168.43.128", "0.0.0.0", "255.255.255.128"), false, "destination 192.168.43.128 conflicts"},
        {"unrelated networks", HEADER + route("eth0", "0.0.0.0", "10.0.0.1", "0.0.0.0") + route("eth0", "10.0.0.0", "0.0.0.0", "255.0.0.0"), true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the counts below do not include messages of earlier
        // cases.
        test::LogCapture log;
        EXPECT_EQ(check_routes(c.table, net, mask), c.usable);
        // A conflict must be logged as an error exactly once. Both usable tables have two eth0
        // rows, so the trace of route #2 shows that the check read on to the last row.
        if (c.error)
            EXPECT_EQ(log.count("error", c.error), 1) << log.text();
        else
            EXPECT_EQ(log.count("trace", "existing route #2: if=eth0"), 1) << log.text();
    }
}

TEST(FrameClassification, Cases)
{
    // The Ethernet header takes 14 bytes, with the type in bytes 12 and 13, high byte first. The
    // IPv4 destination is at offset 16 of the header behind it, so at bytes 30 to 33 of the frame.
    unsigned char frame[64] = {};
    auto set_type = [&](uint16_t t) { frame[12] = uint8_t(t >> 8); frame[13] = uint8_t(t); };
    frame[14 + 16] = 192; frame[14 + 17] = 168; frame[14 + 18] = 43; frame[14 + 19] = 9;

    set_type(0x0800);
    // An Ethernet header and a minimal IPv4 header need 14 + 20 = 34 bytes, so the length of 33
    // used below is one short.
    FrameInfo i = classify_frame(frame, sizeof(frame));
    EXPECT_TRUE(i.ipv4);
    EXPECT_EQ(i.destination, ip("192.168.43.9"));
    // Too short for an IPv4 header: not read as one.
    EXPECT_FALSE(classify_frame(frame, 33).ipv4);
    // For ARP here and IPv6 below the address bytes stay as they were, so the type alone must
    // decide.
    set_type(0x0806);
    EXPECT_FALSE(classify_frame(frame, sizeof(frame)).ipv4);
    set_type(0x86DD);
    EXPECT_FALSE(classify_frame(frame, sizeof(frame)).ipv4);

    set_type(0x0800);
    // Byte 9 of the IPv4 header is the protocol, and 6 is TCP.
    frame[14 + 9] = 6;
    Packet p(frame, 0);
    EXPECT_TRUE(p.is_ipv4_tcp());
    // The header is a pointer into the frame itself, not a copy.
    EXPECT_EQ(p.get_ipv4_header(), frame + 14);
    set_type(0x0806);
    EXPECT_EQ(Packet(frame, 0).get_ipv4_header(), nullptr);
}
