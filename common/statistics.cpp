/*
 * Keeps traffic counters for the current minute and for the whole run, and turns them into log
 * text, a rate line and the scorecard file. Stats::roll() adds last_minute to total, computes the
 * rates, writes the scorecard, logs and empties the minute, in this order. Two tables of member
 * pointers drive the adding, testing and printing, so those methods hold no list of counters of
 * their own.
 */
#include "statistics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "files.hpp"
#include "hull.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "tracker.hpp"

namespace QEL {

namespace {

// One row per counter. A counter of Statistics without a row would be left out of sums, of
// empty(), of the log and of the scorecard.
struct Counter {
    uint64_t Statistics::*member;
    const char* label;    // statistics log text
    const char* key;      // scorecard key
    bool bytes;
};

// The order here is the order of the log text and of the scorecard.
const Counter COUNTERS[] = {
    {&Statistics::server_packets_forwarded, " server packets forwarded", "server_packets_forwarded", false},
    {&Statistics::server_bytes_forwarded, " server bytes forwarded", "server_bytes_forwarded", true},
    {&Statistics::server_packets_received, " server packets received", "server_packets_received", false},
    {&Statistics::server_bytes_received, " server bytes received", "server_bytes_received", true},
    {&Statistics::server_packets_sent, " server packets sent", "server_packets_sent", false},
    {&Statistics::server_bytes_sent, " server bytes sent", "server_bytes_sent", true},
    {&Statistics::packets_dropped, " packets dropped", "packets_dropped", false},
    {&Statistics::bytes_dropped, " bytes dropped", "bytes_dropped", true},
    {&Statistics::direct_packets_received, " direct packets received", "direct_packets_received", false},
    {&Statistics::direct_bytes_received, " direct bytes received", "direct_bytes_received", true},
    {&Statistics::direct_packets_sent, " direct packets sent", "direct_packets_sent", false},
    {&Statistics::direct_bytes_sent, " direct bytes sent", "direct_bytes_sent", true},
    // Singular on purpose: log watchers match this exact text.
    {&Statistics::tap_packets_received, " tap packet received", "tap_packets_received", false},
    {&Statistics::tap_bytes_received, " tap bytes received", "tap_bytes_received", true},
    {&Statistics::tap_packets_sent, " tap packets sent", "tap_packets_sent", false},
    {&Statistics::tap_bytes_sent, " tap bytes sent", "tap_bytes_sent", true},
    {&Statistics::connections_established, " connections established", "connections_established", false},
    {&Statistics::connections_dropped, " connections dropped", "connections_dropped", false},
};

// One row per rate: roll() computes it from the byte counter in last_minute and stores the text in
// the field of total.
struct Rate {
    char (Statistics::*field)[32];
    uint64_t Statistics::*bytes;  // the minute counter the rate is computed from
    const char* label;            // statistics log text
    const char* key;              // scorecard key
    const char* rate_key;         // "rate:" line key
};

const Rate RATES[] = {
    {&Statistics::server_bps_in, &Statistics::server_bytes_received, "\tserver bps received: ", "server_bps_in",
     " server_in="},
    {&Statistics::server_bps_out, &Statistics::server_bytes_sent, "\tserver bps sent: ", "server_bps_out",
     " server_out="},
    {&Statistics::server_bps_fwd, &Statistics::server_bytes_forwarded, "\tserver bps forwarded: ", "server_bps_fwd",
     " server_fwd="},
    {&Statistics::direct_bps_in, &Statistics::direct_bytes_received, "\tdirect bps received: ", "direct_bps_in",
     " direct_in="},
    {&Statistics::direct_bps_out, &Statistics::direct_bytes_sent, "\tdirect bps sent: ", "direct_bps_out",
     " direct_out="},
    {&Statistics::tap_bps_in, &Statistics::tap_bytes_received, "\ttap bps received: ", "tap_bps_in", " tap_in="},
    {&Statistics::tap_bps_out, &Statistics::tap_bytes_sent, "\ttap bps sent: ", "tap_bps_out", " tap_out="},
};

// The divisor of the rates. It must equal the pause between two rolls, ROLL_INTERVAL in
// common/stats_timer.cpp, or the rates come out wrong.
constexpr int ROLL_SECONDS = 60;

std::string field_text(const char (&field)[32]) { return std::string(field, ::strnlen(field, sizeof(field))); }

// Facts of the running program, taken from the hull the first time a scorecard is written.
struct ProgramFacts {
    time_t start_time;
    std::string mode_name;
    long pid;
};

// Built once and then kept, so the hull's start time and mode name must be set before the first
// scorecard; later changes to them do not show.
const ProgramFacts& program_facts()
{
    static const ProgramFacts facts = [] {
        const Hull& hull = Hull::get();
        return ProgramFacts{hull.start_time, hull.mode_name, static_cast<long>(::getpid())};
    }();
    return facts;
}

void write_scorecard(const Stats& stats)
{
    const ProgramFacts& facts = program_facts();
    const ScorecardInfo info{std::time(nullptr), facts.start_time, facts.mode_name, facts.pid};
    const std::string text = scorecard_text(stats, info, Hull::get().tracker);
    // Readers of the scorecard see the old or the new file, never a half-written one; a failed
    // write (full disk) leaves the old one. Failures are not reported: the next roll tries again.
    replace_file(stats.scorecard_filename, text, mode_of_existing(stats.scorecard_filename, 0644));
}

}  // namespace

bool& stats_had_traffic()
{
    // Starts true so that the first roll after start-up shows a rate line.
    static bool had_traffic = true;
    return had_traffic;
}

void set_rate_text(char (&field)[32], const std::string& text)
{
    // Zeroing the whole field first leaves nothing of a longer earlier text and puts a NUL in the
    // last byte: of a 40-character text 31 characters are kept.
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field) - 1));
}

void Statistics::clear() { *this = Statistics(); }

// Adds the counters only; the rate texts cannot be summed and stay as they are.
Statistics& Statistics::operator+=(const Statistics& other)
{
    for (const Counter& c : COUNTERS)
        this->*c.member += other.*c.member;
    return *this;
}

// Looks at the counters, not the rate texts. One established connection without a byte of traffic
// is enough to make a minute count as busy.
bool Statistics::empty() const
{
    for (const Counter& c : COUNTERS)
        if (this->*c.member != 0)
            return false;
    return true;
}

// Leaves out counters at zero and rates without text. roll() fills the rates of total only, so the
// 60-second part of the log shows none.
std::string Statistics::to_string() const
{
    std::ostringstream os;
    for (const Counter& c : COUNTERS) {
        const uint64_t value = this->*c.member;
        if (value == 0)
            continue;
        os << "\n\t" << value << c.label;
        if (c.bytes)
            os << " (" << format_bytes(value) << ")";
    }
    for (const Rate& r : RATES)
        if ((this->*r.field)[0] != '\0')
            os << "\n" << r.label << field_text(this->*r.field);
    return os.str();
}

// Unlike to_string() this writes counters at zero too, so a script finds the same counter keys in
// each scorecard. The rate keys carry no prefix: as roll() leaves the rates of last_minute blank,
// they appear once, in the block of total, and do not overwrite each other.
void Statistics::export_scorecard(std::ostream& file, const std::string& prefix) const
{
    for (const Counter& c : COUNTERS) {
        const uint64_t value = this->*c.member;
        file << prefix << c.key << "=" << value << "\n";
        if (c.bytes)
            file << prefix << c.key << "_text=\"" << format_bytes(value) << "\"\n";
    }
    // The forwarding rate alone does not open the block: only the server has one.
    const bool any_rate = server_bps_in[0] || server_bps_out[0] || direct_bps_in[0] || direct_bps_out[0] ||
                          tap_bps_in[0] || tap_bps_out[0];
    if (!any_rate)
        return;
    file << "\n";
    for (const Rate& r : RATES)
        file << r.key << "=\"" << field_text(this->*r.field) << "\"\n";
    file << "\n";
}

std::string rate_line(const Statistics& last_minute)
{
    if (last_minute.empty())
        return "rate: " + format_bps(0, ROLL_SECONDS) + " (no qel varrel network traffic recorded)";
    std::string line = "rate:";
    // Directions without bytes are left out: a minute with 6000 bytes received from the server and
    // nothing else shows server_in alone, for 6000 bytes over 60 seconds.
    for (const Rate& r : RATES) {
        const uint64_t bytes = last_minute.*r.bytes;
        if (bytes != 0)
            line += std::string(r.rate_key) + format_bps(bytes, ROLL_SECONDS);
    }
    return line;
}

// total must take in the minute before the scorecard is written, and last_minute may be cleared
// only after the scorecard and the log have read it. The first idle minute after a busy one is
// still logged and the following idle ones are silent: busy, idle, idle, busy logs rolls one, two
// and four.
void Stats::roll()
{
    bool& had_traffic = stats_had_traffic();
    const bool idle = last_minute.empty();
    bool show = true;
    if (idle) {
        show = had_traffic;
        had_traffic = false;
    } else {
        total += last_minute;
        had_traffic = true;
    }
    // Runs for an idle minute too, so the rates drop to that of zero bytes instead of keeping the
    // last busy minute's.
    for (const Rate& r : RATES)
        set_rate_text(total.*r.field, format_bps(last_minute.*r.bytes, ROLL_SECONDS));

    if (scorecard_enabled && !scorecard_filename.empty())
        write_scorecard(*this);

    if (show) {
        if (logging_enabled)
            QLOG(info) << "QEL statistics:\n" << to_string();
        QLOG(info) << rate_line(last_minute);
    }
    if (!idle)
        last_minute.clear();
}

std::string Stats::to_string() const
{
    return "60-second stats:" + last_minute.to_string() + "\ntotal stats:" + total.to_string();
}

// The result is a bash file of assignments, which a script can source; the peer lines begin with a
// hash sign and are skipped by the shell.
std::string scorecard_text(const Stats& stats, const ScorecardInfo& info, const Tracker& tracker)
{
    std::ostringstream os;
    os << "#!/bin/bash\n"
       << "\n"
       << "timestamp=\"" << get_utc_timestamp(info.now) << "\"\n"
       << "timestamp_in_seconds=" << info.now << "\n"
       << "qel_uptime_in_seconds=" << (info.now - info.start_time) << "\n"
       << "qel_uptime_duration=\"" << get_approximate_time(info.start_time, info.now) << "\"\n"
       << "qel_mode=" << info.mode_name << "\n"
       << "qel_ver=" << QEL_VERSION << "\n"
       << "qel_pid=" << info.pid << "\n"
       << "\n";
    stats.last_minute.export_scorecard(os, "minute_");
    os << "\n";
    stats.total.export_scorecard(os, "total_");
    if (!tracker.trk_map.empty()) {
        os << "# the following peer information is included for debug reasons, and will be removed in a future "
              "release\n";
        for (const auto& entry : tracker.trk_map)
            os << "# " << entry.second.as_debug() << "\n";
    }
    os << "\n";
    return os.str();
}

}  // namespace QEL
