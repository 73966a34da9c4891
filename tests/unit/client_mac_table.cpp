/*
 * Checks how a MAC table learns which peer an Ethernet address belongs to, and how the client hull
 * feeds and queries that table. The builders make minimal frames; observe() takes one with a
 * sender UUID and a time, and destination() is then asked about a frame addressed to the learnt
 * MAC. A nil UUID as the answer means that no single peer is known and the frame goes to everyone.
 * The table tests pass every time as an offset from T0, so ageing needs no waiting, while the hull
 * tests run on the real clock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client_hull.hpp"
#include "mac_table.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "test_support.hpp"

using namespace QEL;
using QEL::test::ip;
using Frame = std::vector<unsigned char>;
using std::chrono::seconds;

namespace {

// The lowest bit of the first octet marks a group address: 0x02 leaves it clear, so MAC_B and
// MAC_C are unicast, while 0xff, 0x33 and 0x01 have it set.
const MacAddress MAC_B = 0x02000000000bULL;
const MacAddress MAC_C = 0x02000000000cULL;
const MacAddress BROADCAST = 0xffffffffffffULL;
const MacAddress IPV6_ALL_NODES = 0x333300000001ULL;
const MacAddress IPV4_MULTICAST = 0x01005e000001ULL;

// The number lands in the last byte alone, so uuid_of(0) would equal the nil UUID and must not
// stand for a peer.
UUID uuid_of(int n)
{
    UUID u{};
    u.data[15] = uint8_t(n);
    return u;
}
const UUID OWN = uuid_of(1);
const UUID PEER_B = uuid_of(2);
const UUID PEER_C = uuid_of(3);

// Fills the six bytes from last to first, taking the low byte of `m` each time, so 0x02000000000b
// is stored as 02 00 00 00 00 0b.
void put_mac(unsigned char* p, MacAddress m)
{
    for (int i = 5; i >= 0; --i, m >>= 8)
        p[i] = uint8_t(m & 0xff);
}

Frame ethernet(MacAddress dst, MacAddress src, uint16_t type, size_t payload)
{
    Frame f(14 + payload, 0);
    put_mac(f.data(), dst);
    put_mac(f.data() + 6, src);
    // The type goes in network order, high byte first: 0x0806 becomes 08 06.
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

Frame ipv4(MacAddress dst, MacAddress src, const char* from, const char* to = "192.168.43.99")
{
    Frame f = ethernet(dst, src, 0x0800, 20);
    // Version 4 and a header of five 32-bit words, 20 bytes. Length and checksum stay zero, and
    // the source address is still expected to be read.
    f[14] = 0x45;
    ip(from).to_network_bytes(f.data() + 14 + 12);
    ip(to).to_network_bytes(f.data() + 14 + 16);
    return f;
}

Frame arp(MacAddress dst, MacAddress src, const char* sender)
{
    Frame f = ethernet(dst, src, 0x0806, 28);
    // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), address lengths 6 and 4, operation
    // 1 (request). The sender's MAC then sits at offset 8 and its IPv4 address at 14.
    const unsigned char head[] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::copy(head, head + 8, f.begin() + 14);
    put_mac(f.data() + 14 + 8, src);
    ip(sender).to_network_bytes(f.data() + 14 + 14);
    return f;
}

// Only the EtherType says IPv6 here; the 40 bytes behind it are zero. The whole frame is 14 + 40 =
// 54 bytes.
Frame ipv6(MacAddress dst, MacAddress src) { return ethernet(dst, src, 0x86dd, 40); }

// A frame addressed to `dst`, as the send path asks about it.
Frame to(MacAddress dst) { return ipv6(dst, MAC_C); }

const MacTable::Clock::time_point T0{seconds(1000)};

}  // namespace

TEST(MacFrames, SenderAddressOnlyFromIPv4AndArp)
{
    Frame short_ipv4 = ipv4(MAC_B, MAC_C, "192.168.43.2");
    // A whole header needs 14 + 20 = 34 bytes. At 33 the source address is still complete, yet the
    // frame must count as telling no sender.
    short_ipv4.resize(33);
    Frame short_arp = arp(BROADCAST, MAC_C, "192.168.43.3");
    // One byte less than the 14 + 28 = 42 bytes of an Ethernet and ARP frame.
    short_arp.resize(41);
    Frame arp_other_lengths = arp(BROADCAST, MAC_C, "192.168.43.3");
    // Byte 4 of the ARP body is the hardware address length. With 8 instead of 6 the sender's IPv4
    // address would no longer sit at offset 14, so reading there would give a wrong address.
    arp_other_lengths[14 + 4] = 8;
    const struct Case {
        const char* what;
        Frame frame;
        const char* expected;
    } cases[] = {
        {"IPv4 source", ipv4(MAC_B, MAC_C, "192.168.43.3"), "192.168.43.3"},
        {"ARP sender", arp(BROADCAST, MAC_C, "192.168.43.3"), "192.168.43.3"},
        {"IPv6", ipv6(MAC_B, MAC_C), "0.0.0.0"},
        {"IPv4 cut short", short_ipv4, "0.0.0.0"},
        {"ARP cut short", short_arp, "0.0.0.0"},
        {"ARP for other address sizes", arp_other_lengths, "0.0.0.0"},
        {"header only", ethernet(MAC_B, MAC_C, 0x0800, 0), "0.0.0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sender_address(c.frame.data(), c.frame.size()), ip(c.expected)) << c.what;
    // The buffer holds a good frame, but the stated length is one byte short of the Ethernet
    // header, and the length decides.
    EXPECT_EQ(sender_address(cases[0].frame.data(), 13), IPv4());
    EXPECT_EQ(destination_mac(cases[0].frame.data()), MAC_B);
    EXPECT_EQ(source_mac(cases[0].frame.data()), MAC_C);
}

TEST(MacTable, LearnsOnlyUnicastSourcesOfKnownOtherPeers)
{
    Frame tiny = ipv6(MAC_C, MAC_B);
    // Both addresses fit in the first 12 bytes, but the type is cut off, so nothing may be learnt.
    tiny.resize(13);
    const struct Case {
        const char* what;
        Frame frame;
        UUID sender;
        // The source address of the case's frame, looked up at the same instant so that ageing
        // plays no part.
        MacAddress asked;
        UUID expected;
    } cases[] = {
        {"a peer's frame", ipv6(MAC_C, MAC_B), PEER_B, MAC_B, PEER_B},
        {"a frame that tells no sender", ipv6(MAC_C, MAC_B), UUID{}, MAC_B, UUID{}},
        {"our own uuid", ipv6(MAC_C, MAC_B), OWN, MAC_B, UUID{}},
        {"a broadcast source", ipv6(MAC_C, BROADCAST), PEER_B, BROADCAST, UUID{}},
        {"a multicast source", ipv6(MAC_C, IPV6_ALL_NODES), PEER_B, IPV6_ALL_NODES, UUID{}},
        {"a frame shorter than its header", tiny, PEER_B, MAC_B, UUID{}},
    };
    for (const Case& c : cases) {
        // A new table for each case, so that an answer can come only from that case's frame.
        MacTable table;
        table.set_own_uuid(OWN);
        table.observe(c.frame.data(), c.frame.size(), c.sender, T0);
        const Frame f = to(c.asked);
        EXPECT_EQ(table.destination(f.data(), f.size(), T0), c.expected) << c.what;
    }
}

TEST(MacTable, GroupDestinationsAndUnknownAddressesGoToEveryone)
{
    MacTable table;
    // The temporary frame lives until the end of this full expression, so its data stays valid
    // during the call.
    table.observe(ipv6(BROADCAST, MAC_B).data(), 54, PEER_B, T0);
    for (MacAddress group : {BROADCAST, IPV6_ALL_NODES, IPV4_MULTICAST}) {
        const Frame f = to(group);
        EXPECT_TRUE(table.destination(f.data(), f.size(), T0).is_nil()) << std::hex << group;
    }
    const Frame unknown = to(MAC_C);
    EXPECT_TRUE(table.destination(unknown.data(), unknown.size(), T0).is_nil());
    const Frame known = to(MAC_B);
    EXPECT_EQ(table.destination(known.data(), known.size(), T0), PEER_B);
    // The address is known, but 13 bytes are not a full header, so the answer is nil again.
    EXPECT_TRUE(table.destination(known.data(), 13, T0).is_nil());
}

TEST(MacTable, AnAddressMovesToItsLatestPeer)
{
    MacTable table;
    const Frame from_b = ipv6(BROADCAST, MAC_B);
    table.observe(from_b.data(), from_b.size(), PEER_B, T0);
    table.observe(from_b.data(), from_b.size(), PEER_C, T0 + seconds(1));
    const Frame f = to(MAC_B);
    EXPECT_EQ(table.destination(f.data(), f.size(), T0 + seconds(1)), PEER_C);
    // One entry shows that the later sighting replaced the first instead of being added beside it.
    EXPECT_EQ(table.size(), 1u);
}

TEST(MacTable, EntriesAgeOutUnlessFramesKeepComing)
{
    const Frame from_b = ipv6(BROADCAST, MAC_B);
    const Frame from_c = ipv6(BROADCAST, MAC_C);
    const Frame to_b = to(MAC_B);
    const Frame to_c = to(MAC_C);
    MacTable table;
    table.observe(from_b.data(), from_b.size(), PEER_B, T0);
    table.observe(from_c.data(), from_c.size(), PEER_C, T0);
    // Any frame from B's address keeps it, even one that does not say whose it is.
    table.observe(from_b.data(), from_b.size(), UUID{}, T0 + seconds(200));
    // C was last seen at T0 and B at T0 + 200 s. An entry still answers at exactly MAX_AGE and is
    // gone a second later. The lookup of C at the limit does not renew it; only observed frames
    // do.
    const auto at_limit = T0 + MacTable::MAX_AGE;
    EXPECT_EQ(table.destination(to_c.data(), to_c.size(), at_limit), PEER_C);
    EXPECT_TRUE(table.destination(to_c.data(), to_c.size(), at_limit + seconds(1)).is_nil());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.destination(to_b.data(), to_b.size(), at_limit + seconds(1)), PEER_B);
    // B's age counts from its unlabelled frame at 200 s, so it runs out 200 s after C's.
    EXPECT_TRUE(table.destination(to_b.data(), to_b.size(), T0 + seconds(200) + MacTable::MAX_AGE + seconds(1)).is_nil());

    // An aged entry is not brought back by a frame that does not say whose it is.
    table.observe(from_c.data(), from_c.size(), PEER_C, T0);
    // The steps of 200 s and 400 s suit only a MAX_AGE of at least 200 s and below 400 s; changing
    // the constant beyond that breaks this test.
    table.observe(from_c.data(), from_c.size(), UUID{}, T0 + seconds(400));
    EXPECT_TRUE(table.destination(to_c.data(), to_c.size(), T0 + seconds(400)).is_nil());
}

TEST(MacTable, BoundedByEvictingTheLeastRecentlySeen)
{
    MacTable table(3);
    std::vector<Frame> from;
    for (int i = 0; i < 4; ++i)
        from.push_back(ipv6(BROADCAST, 0x020000000100ULL + i));
    for (int i = 0; i < 3; ++i)
        table.observe(from[i].data(), from[i].size(), uuid_of(10 + i), T0 + seconds(i));
    // Sightings are now #1 at 1 s, #2 at 2 s and #0 at 3 s, so the fourth address pushes out #1
    // although #0 was learnt first.
    table.observe(from[0].data(), from[0].size(), UUID{}, T0 + seconds(3));  // #0 seen again
    table.observe(from[3].data(), from[3].size(), uuid_of(13), T0 + seconds(4));
    EXPECT_EQ(table.size(), 3u);
    const UUID expected[] = {uuid_of(10), UUID{}, uuid_of(12), uuid_of(13)};
    for (int i = 0; i < 4; ++i) {
        const Frame f = to(0x020000000100ULL + i);
        EXPECT_EQ(table.destination(f.data(), f.size(), T0 + seconds(4)), expected[i]) << i;
    }
}

TEST(MacTable, ForgetDropsOnlyThatPeersAddresses)
{
    MacTable table;
    // Adding 0x100 changes the fifth octet, which gives B a second address. forget() must drop
    // both and leave C's.
    const Frame b1 = ipv6(BROADCAST, MAC_B), b2 = ipv6(BROADCAST, MAC_B + 0x100), c = ipv6(BROADCAST, MAC_C);
    table.observe(b1.data(), b1.size(), PEER_B, T0);
    table.observe(b2.data(), b2.size(), PEER_B, T0);
    table.observe(c.data(), c.size(), PEER_C, T0);
    table.forget(PEER_B);
    EXPECT_EQ(table.size(), 1u);
    const Frame f = to(MAC_C);
    EXPECT_EQ(table.destination(f.data(), f.size(), T0), PEER_C);
}

namespace {

// Static and writable, so the argument strings outlive each hull built from them.
char arg0[] = "qel_client";
char* client_argv[] = {arg0, nullptr};

// A client hull with one server link and a peer B at 192.168.43.2 that the server listed.
class ClientFrames : public ::testing::Test {
protected:
    ClientFrames() : hull(1, client_argv)
    {
        hull.own_uuid = OWN;
        // The table refuses entries for our own UUID by itself, so it needs to be told as well as
        // the hull.
        hull.mac_table.set_own_uuid(OWN);
        hull.tracker.add_inactive_entry(OWN, ip("192.168.43.1"));
        hull.tracker.add_inactive_entry(PEER_B, ip("192.168.43.2")).mode = EMode::client;
        hull.tracker.add_inactive_entry(PEER_C, ip("192.168.43.3")).mode = EMode::client;
        server.reset(new TCPConnection(endpoint("10.0.0.1"), nil_uuid()));
        hull.server_connections.insert(server);
    }
    // The body runs before the members are destroyed, so the hull's destructor finds `done` set.
    ~ClientFrames() override { hull.done = true; }

    static boost::asio::ip::tcp::endpoint endpoint(const char* address)
    {
        return {boost::asio::ip::make_address_v4(address), 43439};
    }

    // Hands `frame` to the client as a data1 received on `link`.
    void receive(const TConnPtr& link, const Frame& frame)
    {
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
        std::copy(frame.begin(), frame.end(), b->data + sizeof(CommData1));
        auto* m = reinterpret_cast<CommData1*>(b->data);
        m->set(frame.size(), nil_uuid());
        // The length is read back from the header, so set() has to come first.
        b->length = m->header.size_of_packet();
        hull.processComm(link, b.get(), &m->header, ECommType::data1);
    }

    // receive() passes the hull no time, so the lookup asks at the real present moment too.
    UUID learnt(MacAddress mac)
    {
        const Frame f = to(mac);
        return hull.mac_table.destination(f.data(), f.size(), MacTable::Clock::now());
    }

    ClientHull hull;
    TConnPtr server;
};

}  // namespace

TEST_F(ClientFrames, LearnsFromFramesThatTellWhoseTheyAre)
{
    const struct Case {
        const char* what;
        // Over the server's link the sender is found through the frame's IPv4 or ARP address; over
        // a direct link the link's own peer counts, even when the frame names another.
        bool direct_from_c;
        Frame frame;
        UUID expected;
    } cases[] = {
        {"relayed IPv4 from B's overlay address", false, ipv4(BROADCAST, MAC_B, "192.168.43.2"), PEER_B},
        {"relayed ARP from B's overlay address", false, arp(BROADCAST, MAC_B, "192.168.43.2"), PEER_B},
        {"relayed IPv4 from an address no peer has", false, ipv4(BROADCAST, MAC_B, "192.168.43.77"), UUID{}},
        {"relayed IPv4 from our own address", false, ipv4(BROADCAST, MAC_B, "192.168.43.1"), UUID{}},
        {"relayed IPv6", false, ipv6(BROADCAST, MAC_B), UUID{}},
        {"IPv6 over C's direct link", true, ipv6(BROADCAST, MAC_B), PEER_C},
        {"IPv4 naming B over C's direct link", true, ipv4(BROADCAST, MAC_B, "192.168.43.2"), PEER_C},
    };
    for (const Case& c : cases) {
        // The hull is shared by the cases, so entries from the previous one are cleared; otherwise
        // they would answer where nil is expected.
        hull.mac_table.forget(PEER_B);
        hull.mac_table.forget(PEER_C);
        TConnPtr direct(new TCPConnection(endpoint("10.0.0.3"), PEER_C));
        receive(c.direct_from_c ? direct : server, c.frame);
        EXPECT_EQ(learnt(MAC_B), c.expected) << c.what;
    }
}

TEST_F(ClientFrames, DeactivatingAPeerForgetsItsAddresses)
{
    receive(server, ipv4(BROADCAST, MAC_B, "192.168.43.2"));
    receive(server, arp(BROADCAST, MAC_C, "192.168.43.3"));
    // Makes sure the address was learnt, so that the nil answer below can be put down to the
    // deactivation.
    ASSERT_EQ(learnt(MAC_B), PEER_B);
    hull.tracker.deactivate_entry(PEER_B);
    EXPECT_TRUE(learnt(MAC_B).is_nil());
    EXPECT_EQ(learnt(MAC_C), PEER_C);
}

TEST_F(ClientFrames, APeersLinkIsItsDirectLinkElseTheServerAndAMeshWish)
{
    // B has no connection yet, so the server link passed in comes back and B is noted as wanted
    // for a direct link.
    EXPECT_EQ(hull.link_to_peer(PEER_B, server), server);
    EXPECT_EQ(hull.mesh_wanted, std::set<UUID>{PEER_B});

    TConnPtr direct(new TCPConnection(endpoint("10.0.0.2"), PEER_B));
    hull.tracker.get(PEER_B).connection = direct;
    // Cleared so that the check below shows that a working direct link adds no new wish.
    hull.mesh_wanted.clear();
    EXPECT_EQ(hull.link_to_peer(PEER_B, server), direct);
    EXPECT_TRUE(hull.mesh_wanted.empty());

    // The tracker still holds this connection, but once it is marked failed it must count as
    // absent.
    direct->failed = true;
    EXPECT_EQ(hull.link_to_peer(PEER_B, server), server);
}
