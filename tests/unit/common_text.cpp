/*
 * Pins down the text helpers by exact result: sizes, rates and times, hex in both directions,
 * trimming, names of small values and network arguments. Several tests run a table of inputs and
 * expected texts through one call. The two tables of rejected input check side effects as well:
 * each row gets its own log capture, must throw std::invalid_argument, and must leave one error
 * line with the same message as the exception.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "text.hpp"

namespace QEL {
namespace {

// Units step by 1000, but a value moves up once it exceeds half of the next unit: 500 stays in
// bytes, while 501 becomes 0.501 K and prints as 0.50. Rounding to two decimals turns 999 into
// 1.00 KBytes.
TEST(Format, BytesScaleAtHalfOfTheNextUnit)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 Bytes"},
        {1, "1.00 Byte"},
        {500, "500.00 Bytes"},
        {501, "0.50 KBytes"},
        {999, "1.00 KBytes"},
        {1500, "1.50 KBytes"},
        {500000, "500.00 KBytes"},
        {500001, "0.50 MBytes"},
        {1234567, "1.23 MBytes"},
        {1000000000000ULL, "1.00 TBytes"},
        {18446744073709551615ULL, "18.45 EBytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(Format, UnitIsClearedWhenValueIsNotScaled)
{
    // The stale text shows that format() overwrites its output argument even without a prefix to
    // report, so a caller may reuse one string.
    std::string unit = "stale";
    EXPECT_EQ(format(42, unit), "42.00");
    EXPECT_EQ(unit, "");
    EXPECT_EQ(format(2500000, unit), "2.50");
    EXPECT_EQ(unit, "M");
}

// Byte rate and bit rate pick their prefixes separately: 6000 bytes in 60 s are 100 Bps, but 800
// bps is past 500 and becomes 0.80 Kbps. In the last row eight times the byte count exceeds 64
// bits, so a plain uint64_t product would overflow.
TEST(Format, RatesInBytesAndBits)
{
    const struct {
        uint64_t bytes;
        int seconds;
        const char* text;
    } cases[] = {
        {0, 60, "0.00 Bps"},
        {60, 60, "1.00 Bps [8.00 bps]"},
        {6000, 60, "100.00 Bps [0.80 Kbps]"},
        {7500000, 60, "125.00 KBps [1.00 Mbps]"},
        {18446744073709551615ULL, 1, "18.45 EBps [147.57 Ebps]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_bps(c.bytes, c.seconds), c.text) << c.bytes << "/" << c.seconds;
}

TEST(Format, RateOverNoTimeStaysFinite)
{
    // Zero seconds gives what one second would: 60 Bps and 60 * 8 = 480 bps.
    EXPECT_EQ(format_bps(60, 0), "60.00 Bps [480.00 bps]");
}

TEST(Times, UtcTimestamp)
{
    EXPECT_EQ(get_utc_timestamp(86400), "1970-01-02 00:00:00 UTC");
    EXPECT_EQ(get_utc_timestamp(1456841109), "2016-03-01 14:05:09 UTC");
    // 0 means now: it must agree with the current time to the second (allowing one tick).
    const time_t before = std::time(nullptr);
    const std::string now = get_utc_timestamp(0);
    EXPECT_TRUE(now == get_utc_timestamp(before) || now == get_utc_timestamp(before + 1)) << now;
}

// A unit is kept until two of the next larger one are exceeded, so 120 s are still seconds and 121
// s are minutes. A year counts as 365.2425 days, or 31556952 s: 63113905 is one second over two
// years and 157784760 is exactly five. A time later than now is unknown.
TEST(Times, ApproximateTime)
{
    const time_t now = 2000000000;
    const struct {
        time_t ago;
        const char* text;
    } cases[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {120, "120 seconds"},
        {121, "2 minutes"},
        {7200, "120 minutes"},
        {7201, "2.0 hours"},
        {172800, "48.0 hours"},
        {172801, "2.0 days"},
        {1209601, "2.0 weeks"},
        {5259493, "2.0 months"},
        {63113905, "2.0 years"},
        {157784760, "5.0 years"},
        {157784761, "more than 5 years"},
        {-1, "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_approximate_time(now - c.ago, now), c.text) << c.ago;
}

TEST(Times, ApproximateTimeDefaultsToNow)
{
    EXPECT_EQ(get_approximate_time(std::time(nullptr) + 3600), "unknown");
    // The clock may tick between the two reads; 601 s would still read as 10 minutes.
    EXPECT_EQ(get_approximate_time(std::time(nullptr) - 600), "10 minutes");
}

TEST(Hex, RoundTripAcceptsCaseAndSurroundingBlanks)
{
    const uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
    EXPECT_EQ(to_hex_string(bytes, 4), "00ab10ff");
    EXPECT_EQ(to_hex_string(bytes, 0), "");

    uint8_t out[4] = {};
    from_hex_string(out, 4, to_hex_string(bytes, 4));
    EXPECT_EQ(0, std::memcmp(out, bytes, 4));

    uint8_t upper[4] = {};
    from_hex_string(upper, 4, " \t00AB10Ff \r\n");
    EXPECT_EQ(0, std::memcmp(upper, bytes, 4));
}

// Invalid characters take precedence over a wrong length: 33 characters with a blank inside are
// not reported by their count. The counts in the messages are digits, two for each of the 16
// bytes.
TEST(Hex, RejectsBadTextWithoutQuotingIt)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0123456789abcdef0123456789abcde", "Expected 32 hex bytes, but found 31"},
        {"0123456789abcdef0123456789abcdef00", "Expected 32 hex bytes, but found 34"},
        {"0123456789abcdef 0123456789abcdef", "Not a valid 16-byte hex string"},
        {"0123456789abcdefg123456789abcdef", "Not a valid 16-byte hex string"},
        {"", "Not a valid 16-byte hex string"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        uint8_t out[16] = {};
        try {
            from_hex_string(out, 16, c.text);
            ADD_FAILURE() << "accepted \"" << c.text << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(log.count("error", std::string("ERROR!  ") + c.message), 1) << log.text();
        // The empty text is left out because every log contains the empty string.
        if (*c.text) {
            EXPECT_FALSE(log.contains(c.text)) << "the secret text reached the log";
        }
    }
}

TEST(Hex, DumpOfAShortText)
{
    const std::string hello = "hello";
    // A row has room for 32 bytes at three characters each, so its hex column is 96 wide. Five
    // bytes use 15, and 81 blanks keep the text column aligned.
    EXPECT_EQ(hex_out(reinterpret_cast<const uint8_t*>(hello.data()), 5, 4),
              "number of bytes: 5\n   0: 68 65 6c 6c 6f" + std::string(81, ' ') + " - hello");
    EXPECT_EQ(hex_out(nullptr, 0, 4), "number of bytes: 0");
}

TEST(Hex, DumpShowsUnprintableBytesAsDots)
{
    const uint8_t bytes[] = {0x1f, 0x20, 0x7e, 0x7f, 0xff};
    const std::string dump = hex_out(bytes, 5, 4);
    EXPECT_EQ(dump.substr(dump.size() - 8), " - . ~..");
}

namespace {
// Splits a dump so that rows can be checked by index; index 0 is the header with the byte count.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}
}  // namespace

TEST(Hex, DumpRowsAndSkipping)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);

    // 64 bytes: two full rows, nothing skipped.
    auto rows = lines_of(hex_out(data.data(), 64, 4));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, 8), "   0: 00");
    EXPECT_EQ(rows[2].substr(0, 8), "  20: 20");
    EXPECT_EQ(rows[1].size(), 5u + 96 + 3 + 32);

    // 300 bytes: head rows, the skip line, then the tail with its short last row.
    rows = lines_of(hex_out(data.data(), 300, 4));
    // The 300 bytes make nine full rows and one of 12 bytes. Two head rows and three tail rows are
    // shown, so 5 * 32 = 160 bytes are left out and the tail resumes at 64 + 160 = 224, which is
    // 0xe0.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[1].substr(0, 5), "   0:");
    EXPECT_EQ(rows[2].substr(0, 5), "  20:");
    EXPECT_EQ(rows[3], "  --: ...skipping 5 rows (160 bytes)...");
    EXPECT_EQ(rows[4].substr(0, 8), "  e0: e0");
    EXPECT_EQ(rows[5].substr(0, 8), " 100: 00");
    // Offset 0x120 is 288, and the data wraps at 256, so this row starts with byte 0x20.
    EXPECT_EQ(rows[6].substr(0, 8), " 120: 20");
    EXPECT_EQ(rows[6].substr(5, 12 * 3), " 20 21 22 23 24 25 26 27 28 29 2a 2b");
    EXPECT_EQ(rows[6].substr(5 + 12 * 3), std::string(96 - 36, ' ') + " -  !\"#$%&'()*+");

    // An odd row count puts the cut inside a row: nothing is skipped at all.
    rows = lines_of(hex_out(data.data(), 300, 3));
    EXPECT_EQ(rows.size(), 11u);
    for (const auto& r : rows)
        EXPECT_EQ(r.find("skipping"), std::string::npos);

    // At most max_rows + 2 rows are never shortened.
    EXPECT_EQ(lines_of(hex_out(data.data(), 192, 4)).size(), 7u);
}

TEST(Strings, Trim)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"   ", ""},
        {"", ""},
        {"\v\f\rx\r", "x"},
        {"x", "x"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // A modifiable string is trimmed in place and returned by reference, while a constant one
        // stays as it was and the result is a separate string.
        EXPECT_EQ(&trim(text), &text);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(trim(std::string(c.in)), c.out);
        const std::string constant = c.in;
        EXPECT_EQ(trim(constant), c.out);
        EXPECT_EQ(constant, c.in);
    }
}

TEST(Strings, NamesOfSmallValues)
{
    EXPECT_EQ(ipset_to_string({}), "");
    // The set is ordered, so the smaller address comes first although it was given last.
    EXPECT_EQ(ipset_to_string({IPv4(0xC0A80105), IPv4(0x0A000002)}), "10.0.0.2, 192.168.1.5");

    EXPECT_EQ(proto_to_string(0x0800), "ipv4");
    EXPECT_EQ(proto_to_string(0x86DD), "ipv6");
    EXPECT_EQ(proto_to_string(0x0806), "arp");
    EXPECT_EQ(proto_to_string(0x88CC), "unknown (35020)");

    EXPECT_EQ(mode_to_string(EMode::client), "client");
    EXPECT_EQ(mode_to_string(EMode::server), "server");
    EXPECT_EQ(mode_to_string(EMode::unknown), "unknown");
    EXPECT_EQ(mode_to_string(static_cast<EMode>(7)), "unknown");
}

TEST(Network, AcceptedForms)
{
    // The mask is optional: without it, or with nothing after the slash, /24 applies.
    for (const char* text : {"192.168.43.0/24", "192.168.43.0", "192.168.43.0/"}) {
        test::LogCapture log;
        IPv4 network, netmask;
        parse_network_and_mask(text, network, netmask);
        EXPECT_EQ(network.to_string(), "192.168.43.0") << text;
        EXPECT_EQ(netmask.to_string(), "255.255.255.0") << text;
        EXPECT_EQ(log.count("info", std::string("parse ") + text +
                                        ": network is 192.168.43.0, netmask is 255.255.255.0"),
                  1);
    }
}

TEST(Network, RejectedForms)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"10.1.0.0/16", "netmask must be /24 (other options not yet supported)"},
        {"10.1.0.0/8", "netmask must be /24 (other options not yet supported)"},
        {"192.168.43.5/24", "netmask 255.255.255.0 cannot be used with the network 192.168.43.5"},
        {"192.168.43/24", "failed to parse network argument \"192.168.43\": Invalid argument"},
        {"300.1.1.0/24", "failed to parse network argument \"300.1.1.0\": Invalid argument"},
        {"192.168.43.0/024", "failed to parse network+netmask parameter \"192.168.43.0/024\"."},
        {"net/24", "failed to parse network+netmask parameter \"net/24\"."},
        {"", "failed to parse network+netmask parameter \"\"."},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        IPv4 network, netmask;
        try {
            parse_network_and_mask(c.text, network, netmask);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(log.count("error", std::string("ERROR!  ") + c.message), 1) << c.text;
        EXPECT_EQ(log.count("info", "parse "), 0) << c.text;
    }
}

}  // namespace
}  // namespace QEL
