/*
 * Follows the traffic counters from one minute's tally to their outputs: plain text, a log line, a
 * scorecard file and the report a client queues for its server. A roll turns the bytes of
 * last_minute into rates, adds its counters to total and empties it, so tests fill last_minute,
 * roll, then look at total, the log or the file. The flag behind stats_had_traffic is shared by
 * the whole process and decides whether an idle roll logs, so tests that count rate lines set it
 * first. Tests of the timer call its tick directly instead of waiting for minutes.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "files.hpp"
#include "hull.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "statistics.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

using namespace std::chrono_literals;

std::string scorecard_block(const Statistics& s, const std::string& prefix)
{
    std::ostringstream os;
    s.export_scorecard(os, prefix);
    return os.str();
}

// A file that cannot be opened reads as an empty string, so a missing scorecard shows as a failed
// text check and not as an exception.
std::string read_whole(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Opens a socket and records the peer's address but does not connect. What the hull sends over
// such a link can be looked up in its pending_writes.
TConnPtr open_link(const std::string& peer)
{
    auto c = std::make_shared<TCPConnection>();
    c->socket.open(boost::asio::ip::tcp::v4());
    c->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(peer), 43439);
    return c;
}

// ---- Statistics ----

struct TextCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one fills a
    // fresh Statistics.
    void (*fill)(Statistics&);
    std::string expected;
};

TEST(Statistics, ToStringShowsNonZeroCountersAndRates)
{
    const TextCase cases[] = {
        {"all zero", [](Statistics&) {}, ""},
        {"tap packets", [](Statistics& s) { s.tap_packets_received = 2; }, "\n\t2 tap packet received"},
        {"bytes carry their text", [](Statistics& s) { s.server_bytes_received = 1500; },
         "\n\t1500 server bytes received (1.50 KBytes)"},
        {"table order",
         [](Statistics& s) {
             // Set in another order than the expected text, which shows that the output follows a
             // fixed order and not that of the assignments. The label stays plural for a count of
             // 1; only the size in brackets changes to Byte.
             s.connections_dropped = 1;
             s.server_packets_forwarded = 3;
             s.bytes_dropped = 1;
         },
         "\n\t3 server packets forwarded\n\t1 bytes dropped (1.00 Byte)\n\t1 connections dropped"},
        {"rates after counters",
         [](Statistics& s) {
             // Rates follow all counters even when set before them, and in their own fixed order.
             // A rate of "0.00 Bps" is still printed, because only an empty text counts as unset.
             set_rate_text(s.tap_bps_out, "1.00 Bps [8.00 bps]");
             set_rate_text(s.server_bps_fwd, "0.00 Bps");
             s.direct_packets_sent = 4;
         },
         "\n\t4 direct packets sent\n\tserver bps forwarded: 0.00 Bps\n\ttap bps sent: 1.00 Bps [8.00 bps]"},
    };
    for (const TextCase& tc : cases) {
        Statistics s;
        tc.fill(s);
        EXPECT_EQ(s.to_string(), tc.expected) << tc.name;
    }
}

TEST(Statistics, AddEmptyAndClear)
{
    Statistics a, b;
    // Counters are unsigned 64-bit values and wrap around on overflow: UINT64_MAX + 2 gives 1.
    a.server_bytes_sent = UINT64_MAX;
    b.server_bytes_sent = 2;
    b.connections_established = 5;
    set_rate_text(b.tap_bps_in, "x");
    a += b;
    EXPECT_EQ(a.server_bytes_sent, 1u);
    EXPECT_EQ(a.connections_established, 5u);
    // Addition sums the counters only. A rate belongs to one stretch of time and cannot be added,
    // so the text of b is not carried over.
    EXPECT_STREQ(a.tap_bps_in, "");

    Statistics rates_only;
    set_rate_text(rates_only.server_bps_in, "1.00 Bps");
    // Emptiness is judged by the counters alone, whereas clear wipes the rate texts as well.
    EXPECT_TRUE(rates_only.empty());
    EXPECT_FALSE(a.empty());
    a.clear();
    EXPECT_TRUE(a.empty());
    b.clear();
    EXPECT_STREQ(b.tap_bps_in, "");
}

TEST(Statistics, RateTextAlwaysKeepsItsTerminator)
{
    Statistics s;
    // The field holds 32 bytes with its terminator, so 40 characters are cut to 31.
    set_rate_text(s.server_bps_in, std::string(40, 'x'));
    EXPECT_EQ(std::string(s.server_bps_in), std::string(31, 'x'));
    set_rate_text(s.server_bps_in, "ab");
    EXPECT_STREQ(s.server_bps_in, "ab");
    // Byte 5 held an x from the longer text before. It must be zero now, so that no rest of an old
    // rate stays behind the terminator of a shorter one.
    EXPECT_EQ(s.server_bps_in[5], '\0');
}

TEST(Statistics, StatsTextHasBothParts)
{
    Stats s;
    s.last_minute.tap_packets_sent = 1;
    s.total.tap_packets_sent = 7;
    EXPECT_EQ(s.to_string(), "60-second stats:\n\t1 tap packets sent\ntotal stats:\n\t7 tap packets sent");
}

TEST(Statistics, ScorecardBlockWithRates)
{
    stats_had_traffic() = true;
    Stats s;
    s.last_minute.tap_packets_received = 3;
    // A rate is the minute's bytes divided by 60: 294 / 60 = 4.90 Bps, and times 8 that is 39.20
    // bps.
    s.last_minute.tap_bytes_received = 294;
    s.roll();
    // Counter names carry the prefix but rate names do not, so two blocks with rates in one
    // scorecard would assign the same names twice.
    EXPECT_EQ(scorecard_block(s.total, "total_"),
              "total_server_packets_forwarded=0\n"
              "total_server_bytes_forwarded=0\n"
              "total_server_bytes_forwarded_text=\"0.00 Bytes\"\n"
              "total_server_packets_received=0\n"
              "total_server_bytes_received=0\n"
              "total_server_bytes_received_text=\"0.00 Bytes\"\n"
              "total_server_packets_sent=0\n"
              "total_server_bytes_sent=0\n"
              "total_server_bytes_sent_text=\"0.00 Bytes\"\n"
              "total_packets_dropped=0\n"
              "total_bytes_dropped=0\n"
              "total_bytes_dropped_text=\"0.00 Bytes\"\n"
              "total_direct_packets_received=0\n"
              "total_direct_bytes_received=0\n"
              "total_direct_bytes_received_text=\"0.00 Bytes\"\n"
              "total_direct_packets_sent=0\n"
              "total_direct_bytes_sent=0\n"
              "total_direct_bytes_sent_text=\"0.00 Bytes\"\n"
              "total_tap_packets_received=3\n"
              "total_tap_bytes_received=294\n"
              "total_tap_bytes_received_text=\"294.00 Bytes\"\n"
              "total_tap_packets_sent=0\n"
              "total_tap_bytes_sent=0\n"
              "total_tap_bytes_sent_text=\"0.00 Bytes\"\n"
              "total_connections_established=0\n"
              "total_connections_dropped=0\n"
              "\n"
              "server_bps_in=\"0.00 Bps\"\n"
              "server_bps_out=\"0.00 Bps\"\n"
              "server_bps_fwd=\"0.00 Bps\"\n"
              "direct_bps_in=\"0.00 Bps\"\n"
              "direct_bps_out=\"0.00 Bps\"\n"
              "tap_bps_in=\"4.90 Bps [39.20 bps]\"\n"
              "tap_bps_out=\"0.00 Bps\"\n"
              "\n");
}

TEST(Statistics, ScorecardRateLinesOnlyWhenAnInOrOutRateIsSet)
{
    Statistics s;
    const std::string counters_only = scorecard_block(s, "minute_");
    // The expected line is 30 characters long with the newlines on both sides, so this also shows
    // that nothing follows the last counter, not even a blank line.
    EXPECT_EQ(counters_only.substr(counters_only.size() - 30), "\nminute_connections_dropped=0\n");

    // The forwarding rate does not open the rate part by itself. Once an in or out rate is set,
    // all seven lines appear, those without a text as empty strings.
    set_rate_text(s.server_bps_fwd, "1.00 Bps");
    EXPECT_EQ(scorecard_block(s, "minute_"), counters_only);

    set_rate_text(s.tap_bps_out, "2.00 Bps");
    EXPECT_EQ(scorecard_block(s, "minute_"),
              counters_only +
                  "\nserver_bps_in=\"\"\nserver_bps_out=\"\"\nserver_bps_fwd=\"1.00 Bps\"\ndirect_bps_in=\"\"\n"
                  "direct_bps_out=\"\"\ntap_bps_in=\"\"\ntap_bps_out=\"2.00 Bps\"\n\n");
}

// ---- Rolling ----

class StatsRoll : public ::testing::Test {
protected:
    // The flag outlives each test, so it is put back to the state in which the next idle roll logs
    // its line.
    void SetUp() override { stats_had_traffic() = true; }
    int rate_lines() const { return log.count("info", "rate:"); }

    test::LogCapture log;
    Stats s;
};

TEST_F(StatsRoll, IdleProgramLogsOneLineAtStartThenNothing)
{
    // The first idle roll logs its line and lowers the flag, which keeps the following idle rolls
    // silent. The rates in total become zero texts, yet total still counts as empty.
    s.roll();
    EXPECT_EQ(log.count("info", "rate: 0.00 Bps (no qel varrel network traffic recorded)"), 1);
    s.roll();
    s.roll();
    EXPECT_EQ(rate_lines(), 1);
    EXPECT_STREQ(s.total.server_bps_in, "0.00 Bps");
    EXPECT_TRUE(s.total.empty());
}

TEST_F(StatsRoll, BusyMinuteThenIdleMinutes)
{
    // Starts as if the idle line had already been logged, so this roll is silent.
    stats_had_traffic() = false;
    s.roll();
    EXPECT_EQ(rate_lines(), 0);

    // 6000 bytes in 60 seconds are 100 Bps, or 800 bps, shown as 0.80 Kbps. Traffic also raises
    // the flag again, so the next idle minute gets its line.
    s.last_minute.server_packets_received = 10;
    s.last_minute.server_bytes_received = 6000;
    s.roll();
    EXPECT_EQ(log.count("info", "rate: server_in=100.00 Bps [0.80 Kbps]"), 1);
    EXPECT_TRUE(s.last_minute.empty());
    EXPECT_EQ(s.total.server_bytes_received, 6000u);
    EXPECT_EQ(s.total.server_packets_received, 10u);
    EXPECT_STREQ(s.total.server_bps_in, "100.00 Bps [0.80 Kbps]");
    EXPECT_STREQ(s.total.tap_bps_out, "0.00 Bps");

    s.roll();
    EXPECT_EQ(log.count("info", "rate: 0.00 Bps (no qel varrel network traffic recorded)"), 1);
    // An idle minute resets the rates but leaves the summed counters as they were.
    EXPECT_STREQ(s.total.server_bps_in, "0.00 Bps");
    EXPECT_EQ(s.total.server_bytes_received, 6000u);

    s.roll();
    // One line from the busy minute and one from the first idle minute; the second idle minute
    // adds none.
    EXPECT_EQ(rate_lines(), 2);
}

TEST_F(StatsRoll, RateLineListsNonZeroCountsInOrder)
{
    Statistics m;
    m.tap_bytes_sent = 60;
    m.server_bytes_sent = 6000;
    // 7500000 / 60 = 125000 Bps, shown as 125.00 KBps, and times 8 that is 1.00 Mbps: units step
    // by 1000. The line lists server, direct and tap rates in this order, whatever was set first.
    m.direct_bytes_received = 7500000;
    m.server_packets_forwarded = 1;  // packets alone give no rate
    EXPECT_EQ(rate_line(m),
              "rate: server_out=100.00 Bps [0.80 Kbps] direct_in=125.00 KBps [1.00 Mbps] tap_out=1.00 Bps [8.00 bps]");
    m.clear();
    // Counters that carry no bytes leave the bare prefix, without the wording for an idle minute.
    m.connections_established = 1;
    EXPECT_EQ(rate_line(m), "rate:");
}

TEST_F(StatsRoll, LoggingSwitchAddsTheStatisticsRecord)
{
    s.last_minute.server_packets_received = 1;
    s.last_minute.server_bytes_received = 6000;
    s.roll();
    EXPECT_FALSE(log.contains("QEL statistics:"));

    s.logging_enabled = true;
    s.last_minute.server_packets_received = 1;
    s.last_minute.server_bytes_received = 6000;
    s.roll();
    // Totals cover both rolls, 1 + 1 packets and 6000 + 6000 bytes. Rates stand only under the
    // total, because a roll stores them there and not in last_minute.
    EXPECT_TRUE(log.contains("info: QEL statistics:\n60-second stats:\n\t1 server packets received\n\t6000 server "
                             "bytes received (6.00 KBytes)\ntotal stats:\n\t2 server packets received\n\t12000 "
                             "server bytes received (12.00 KBytes)\n\tserver bps received: 100.00 Bps [0.80 Kbps]\n"
                             "\tserver bps sent: 0.00 Bps\n"))
        << log.text();
}

TEST_F(StatsRoll, EnabledScorecardWithoutFileNameWritesNothing)
{
    // No hull exists here: writing a scorecard would need one.
    s.scorecard_enabled = true;
    EXPECT_NO_THROW(s.roll());
    EXPECT_EQ(log.count("error", ""), 0);
}

TEST_F(StatsRoll, ScorecardFileFollowsTheRates)
{
    test::TestHull hull;
    char dir_template[] = "/tmp/qel-scorecard-XXXXXX";
    // mkdtemp fills in the X characters in place, so the array must be writable and names the
    // directory only after this call.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    s.scorecard_enabled = true;
    s.scorecard_filename = dir + "/scorecard";
    // Another program writing a scorecard of the same name (a server and a client sharing the
    // template's path) must keep its own temporary file.
    const std::string foreign_temporary = s.scorecard_filename + "_tmp";
    { std::ofstream(foreign_temporary) << "qel_pid=1\n"; }

    s.last_minute.server_bytes_received = 6000;
    s.roll();
    EXPECT_EQ(read_whole(foreign_temporary), "qel_pid=1\n");
    std::string text = read_whole(s.scorecard_filename);
    EXPECT_EQ(text.find("qel_pid=1\n"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(text.rfind("#!/bin/bash\n\ntimestamp=\"", 0), 0u);
    EXPECT_NE(text.find("\nqel_pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
    // The minute's block still shows 6000 although last_minute is empty once roll returns: the
    // file is written between the summing and the clearing. Clearing earlier would make each
    // minute block read zero.
    EXPECT_NE(text.find("\nminute_server_bytes_received=6000\n"), std::string::npos);
    EXPECT_NE(text.find("\nserver_bps_in=\"100.00 Bps [0.80 Kbps]\"\n"), std::string::npos) << text;
    // No temporary file may stay behind under the name this process uses for its own.
    EXPECT_NE(::access(temporary_file_name(s.scorecard_filename).c_str(), F_OK), 0);

    s.roll();
    text = read_whole(s.scorecard_filename);
    EXPECT_NE(text.find("\nminute_server_bytes_received=0\n"), std::string::npos);
    EXPECT_NE(text.find("\ntotal_server_bytes_received=6000\n"), std::string::npos);
    EXPECT_NE(text.find("\nserver_bps_in=\"0.00 Bps\"\n"), std::string::npos) << text;

    // rmdir removes only an empty directory, so both files have to go first.
    std::remove(s.scorecard_filename.c_str());
    std::remove(foreign_temporary.c_str());
    ::rmdir(dir.c_str());
}

// ---- Scorecard text ----

TEST(Scorecard, LayoutOfAProgramWithoutTraffic)
{
    Stats s;
    s.roll();  // the start-up roll sets the zero rates
    const time_t now = 31536000;  // 1971-01-01
    // The fields are the current time, the start time, the mode and the process id; fixed values
    // make the header predictable to the letter. The uptime of 7201 seconds is 2.0003 hours, shown
    // as 2.0.
    const ScorecardInfo info{now, now - 7201, "client", 4321};
    const std::string header = "#!/bin/bash\n"
                               "\n"
                               "timestamp=\"1971-01-01 00:00:00 UTC\"\n"
                               "timestamp_in_seconds=31536000\n"
                               "qel_uptime_in_seconds=7201\n"
                               "qel_uptime_duration=\"2.0 hours\"\n"
                               "qel_mode=client\n"
                               "qel_ver=0.0.2-2198\n"
                               "qel_pid=4321\n"
                               "\n";
    // An empty Tracker leaves out the peer part altogether, so the text ends with the total block
    // and one blank line.
    const std::string text = scorecard_text(s, info, Tracker());
    EXPECT_EQ(text, header + scorecard_block(s.last_minute, "minute_") + "\n" + scorecard_block(s.total, "total_") +
                        "\n");
    // Spelled out in full because the comparison above gets its blocks from export_scorecard
    // itself and would not notice a change in their layout. The last rate line ends in three
    // newlines: its own, one that closes the rate part and one that closes the total block.
    const std::string tail = "total_connections_dropped=0\n\nserver_bps_in=\"0.00 Bps\"\n"
                             "server_bps_out=\"0.00 Bps\"\nserver_bps_fwd=\"0.00 Bps\"\ndirect_bps_in=\"0.00 Bps\"\n"
                             "direct_bps_out=\"0.00 Bps\"\ntap_bps_in=\"0.00 Bps\"\ntap_bps_out=\"0.00 Bps\"\n\n\n";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Scorecard, PeerLinesInUuidOrder)
{
    test::TestHull hull;
    UUID a = nil_uuid(), b = nil_uuid();
    a.data[0] = 1;
    b.data[0] = 2;
    // Added in reverse, b before a, so that the expected order can come only from the UUIDs.
    hull.tracker.add_inactive_entry(b, IPv4(0x0a000002));
    hull.tracker.add_inactive_entry(a, IPv4(0x0a000001));
    hull.tracker.get(a).hostname = "alpha";

    Stats s;
    const std::string text = scorecard_text(s, ScorecardInfo{1000, 1000, "server", 1}, hull.tracker);
    const std::string peers = "# the following peer information is included for debug reasons, and will be "
                              "removed in a future release\n# " +
                              hull.tracker.trk_map[a].as_debug() + "\n# " + hull.tracker.trk_map[b].as_debug() +
                              "\n\n";
    ASSERT_GT(text.size(), peers.size());
    EXPECT_EQ(text.substr(text.size() - peers.size()), peers);
    EXPECT_NE(peers.find("hostname: alpha"), std::string::npos);
    // The searched line is 28 characters long with its newline, so the peer part begins right
    // after it. No roll has set any rates here, so there is no rate part between them.
    EXPECT_EQ(text.find("# the following"), text.find("total_connections_dropped=0\n") + 28);
}

// ---- Timer and report ----

struct TimerCase {
    EMode mode;
    // Zero for a server: it counts its rolls as well but queues no report.
    size_t reports_after_ten_rolls;
};

class StatsTimer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(StatsTimer, EveryFifthRollSendsAReportFromAClient)
{
    test::TestHull hull(GetParam().mode);
    test::CipherScope cipher;
    TConnPtr server = open_link("127.0.0.2");
    hull.server_connections.insert(server);

    hull.start_stats_timer();
    // The first roll is due about a minute after the start; 59 seconds leave room for the time
    // that passes before this check.
    EXPECT_GT(hull.stats_timer.expiry(), std::chrono::system_clock::now() + 59s);
    for (int i = 1; i <= 4; ++i)
        hull.stats_tick();
    EXPECT_TRUE(server->pending_writes.empty());
    hull.stats_tick();
    // After the fifth roll a client has queued one report, min(1, 2), and a server none, min(1,
    // 0).
    EXPECT_EQ(server->pending_writes.size(), std::min<size_t>(1, GetParam().reports_after_ten_rolls));
    for (int i = 6; i <= 10; ++i)
        hull.stats_tick();
    EXPECT_EQ(server->pending_writes.size(), GetParam().reports_after_ten_rolls);
    // The count starts over at every fifth roll, in a server too, so ten rolls leave it at zero.
    EXPECT_EQ(hull.rolls_since_stats_sent, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StatsTimer,
                         ::testing::Values(TimerCase{EMode::client, 2}, TimerCase{EMode::server, 0}),
                         [](const ::testing::TestParamInfo<TimerCase>& info) {
                             // Puts the mode instead of an index into the test's name.
                             return std::string(info.param.mode == EMode::client ? "client" : "server");
                         });

TEST(StatsTimerGuard, CancelledTimerDoesNothing)
{
    test::TestHull hull(EMode::client);
    test::LogCapture log;
    stats_had_traffic() = true;
    hull.stats.last_minute.tap_packets_sent = 1;

    hull.start_stats_timer();
    hull.stats_timer.cancel();
    // poll runs the completion of the cancelled wait without blocking. If the handler took it for
    // a tick, the roll would move the packet into total and log a line, which the checks below
    // would show.
    hull.io.poll();
    EXPECT_EQ(log.count("info", "rate:"), 0);
    EXPECT_EQ(hull.stats.last_minute.tap_packets_sent, 1u);
    EXPECT_EQ(hull.rolls_since_stats_sent, 0);
}

TEST(SendStats, ReportCarriesTotalsRatesAndActivePeers)
{
    test::TestHull hull(EMode::client);
    test::CipherScope cipher;
    test::LogCapture log;
    TConnPtr server = open_link("127.0.0.2");
    hull.server_connections.insert(server);
    UUID active = nil_uuid(), inactive = nil_uuid();
    active.data[0] = 7;
    // Smaller than the active UUID, so the inactive peer would come first in the list if it were
    // sent by mistake.
    inactive.data[0] = 3;
    TConnPtr peer = open_link("127.0.0.3");
    hull.tracker.add_active_entry(active, IPv4(0x0a000007), peer);
    hull.tracker.add_inactive_entry(inactive, IPv4(0x0a000003));

    Statistics& t = hull.stats.total;
    t.server_bytes_received = 1;
    t.server_bytes_sent = 2;
    t.bytes_dropped = 3;
    t.direct_bytes_received = 4;
    t.direct_bytes_sent = 5;
    t.tap_bytes_received = 6;
    // Eight different bytes make the byte order visible: the lowest one, 0x08, must come first in
    // the message.
    t.tap_bytes_sent = 0x0102030405060708ull;
    t.server_packets_forwarded = 99;
    set_rate_text(t.server_bps_in, "a");
    set_rate_text(t.server_bps_out, "b");
    set_rate_text(t.server_bps_fwd, "not sent");
    set_rate_text(t.direct_bps_in, "c");
    set_rate_text(t.direct_bps_out, "d");
    set_rate_text(t.tap_bps_in, "e");
    // 31 characters are the longest text a rate can hold, and with the terminator they fill the 32
    // bytes of the message field.
    set_rate_text(t.tap_bps_out, std::string(31, 'f'));

    hull.send_stats();
    ASSERT_EQ(server->pending_writes.size(), 1u);
    EXPECT_EQ(log.count("trace", server->name + "sending recent statistics up to the server"), 1);
    // The report is taken from the write queue in decrypted form, so its fields can be compared
    // directly.
    NetBuffer* plain = server->pending_writes.front()->get(NetBuffer::fully_decrypted);
    const auto* m = reinterpret_cast<const CommStats1*>(plain->data);
    EXPECT_EQ(m->header.type(), ECommType::stats1);
    // 272 bytes come before the peer list, and one UUID adds 16: 272 + 16 = 288.
    EXPECT_EQ(m->header.size_of_packet(), 288u);
    EXPECT_EQ(plain->length, 288u);
    EXPECT_EQ(get_le64(m->server_bytes_received), 1u);
    EXPECT_EQ(get_le64(m->server_bytes_sent), 2u);
    EXPECT_EQ(get_le64(m->bytes_dropped), 3u);
    EXPECT_EQ(get_le64(m->direct_bytes_received), 4u);
    EXPECT_EQ(get_le64(m->direct_bytes_sent), 5u);
    EXPECT_EQ(get_le64(m->tap_bytes_received), 6u);
    EXPECT_EQ(m->tap_bytes_sent[0], 0x08);
    EXPECT_EQ(get_le64(m->tap_bytes_sent), 0x0102030405060708ull);
    EXPECT_EQ(read_text(m->server_bps_in, 32), "a");
    EXPECT_EQ(read_text(m->server_bps_out, 32), "b");
    EXPECT_EQ(read_text(m->direct_bps_in, 32), "c");
    EXPECT_EQ(read_text(m->direct_bps_out, 32), "d");
    EXPECT_EQ(read_text(m->tap_bps_in, 32), "e");
    EXPECT_EQ(read_text(m->tap_bps_out, 32), std::string(31, 'f'));
    // Unlike the counters, which are little-endian, the number of peers is big-endian.
    EXPECT_EQ(get_be32(m->number_of_peers), 1u);
    EXPECT_EQ(read_uuid(plain->data + 272), active);
}

// A client of a full /24 has more active peers than one message holds: the report names the
// smallest 110, stays within one buffer, and says once that it left peers out.
TEST(SendStats, MoreActivePeersThanOneMessageHoldsAreCutAtTheLimit)
{
    test::TestHull hull(EMode::client);
    test::CipherScope cipher;
    test::LogCapture log;
    TConnPtr server = open_link("127.0.0.2");
    hull.server_connections.insert(server);
    std::vector<UUID> peers;
    for (unsigned i = 0; i < 130; ++i) {
        UUID u = nil_uuid();
        // The first byte falls from 255 to 126 while peers are added, so the order of adding is
        // the reverse of the sorted order. A report that named the first 110 added would fail the
        // checks below.
        u.data[0] = static_cast<uint8_t>(255 - i);
        u.data[15] = 1;
        hull.tracker.add_active_entry(u, IPv4(0x0a000100 + i), open_link("127.0.0.3"));
        peers.push_back(u);
    }
    std::sort(peers.begin(), peers.end());
    ASSERT_EQ(hull.tracker.get_all_active_uuids().size(), 130u);

    hull.send_stats();
    ASSERT_EQ(server->pending_writes.size(), 1u);
    NetBuffer* plain = server->pending_writes.front()->get(NetBuffer::fully_decrypted);
    const auto* m = reinterpret_cast<const CommStats1*>(plain->data);
    // 272 + 110 * 16 = 2032 bytes; one more peer would make it 2048.
    EXPECT_EQ(m->header.size_of_packet(), 2032u);
    EXPECT_EQ(get_be32(m->number_of_peers), 110u);
    EXPECT_EQ(read_uuid(plain->data + 272), peers.front());
    // Index 109 is the last of the 110 places; together with the first one it shows that the list
    // is sorted and cut at its upper end.
    EXPECT_EQ(read_uuid(plain->data + 272 + 16 * 109), peers[109]);
    EXPECT_EQ(log.count("info", server->name + "statistics name the first 110 of 130 active peers: one message "
                                               "holds no more"),
              1);
}

TEST(SendStats, NothingWithoutAServerLinkOrWhenStopping)
{
    test::TestHull hull(EMode::client);
    test::CipherScope cipher;
    test::LogCapture log;
    // Without a server link the call returns before it logs anything.
    hull.send_stats();
    EXPECT_FALSE(log.contains("sending recent statistics"));

    TConnPtr server = open_link("127.0.0.2");
    hull.server_connections.insert(server);
    // With a link in place, the done flag alone has to hold the report back.
    hull.done = true;
    hull.send_stats();
    EXPECT_TRUE(server->pending_writes.empty());
    EXPECT_FALSE(log.contains("sending recent statistics"));
}

}  // namespace
}  // namespace QEL
