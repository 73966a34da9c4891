#pragma once
// Traffic counters, the 60-second roll-up and the scorecard text.

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "peer_traffic.hpp"
#include "types.hpp"

namespace QEL {

class Tracker;

// Which way a message crossed a link.
enum class LinkWay { received, sent };

class Statistics {
public:
    uint64_t server_packets_forwarded = 0;
    uint64_t server_bytes_forwarded = 0;
    uint64_t server_packets_received = 0;
    uint64_t server_bytes_received = 0;
    uint64_t server_packets_sent = 0;
    uint64_t server_bytes_sent = 0;
    uint64_t packets_dropped = 0;
    uint64_t bytes_dropped = 0;
    uint64_t direct_packets_received = 0;
    uint64_t direct_bytes_received = 0;
    uint64_t direct_packets_sent = 0;
    uint64_t direct_bytes_sent = 0;
    uint64_t tap_packets_received = 0;
    uint64_t tap_bytes_received = 0;
    uint64_t tap_packets_sent = 0;
    uint64_t tap_bytes_sent = 0;
    uint64_t connections_established = 0;
    uint64_t connections_dropped = 0;
    char server_bps_in[32] = {};
    char server_bps_out[32] = {};
    char server_bps_fwd[32] = {};
    char direct_bps_in[32] = {};
    char direct_bps_out[32] = {};
    char tap_bps_in[32] = {};
    char tap_bps_out[32] = {};

    Statistics() = default;
    // One message of `bytes` read from or written to a link: a direct link's pair of counters,
    // else the server pair.
    void count_link_message(LinkWay way, bool direct, uint64_t bytes)
    {
        const bool sent = way == LinkWay::sent;
        uint64_t& packets = direct ? (sent ? direct_packets_sent : direct_packets_received)
                                   : (sent ? server_packets_sent : server_packets_received);
        uint64_t& total_bytes = direct ? (sent ? direct_bytes_sent : direct_bytes_received)
                                       : (sent ? server_bytes_sent : server_bytes_received);
        ++packets;
        total_bytes += bytes;
    }
    void clear();
    Statistics& operator+=(const Statistics& other);
    bool empty() const;
    std::string to_string() const;
    void export_scorecard(std::ostream& file, const std::string& prefix) const;
};

// Facts about the running program that the scorecard shows.
struct ScorecardInfo {
    time_t now;
    time_t start_time;
    std::string mode_name;
    long pid;
};

class Stats {
public:
    Statistics last_minute;
    Statistics total;
    bool logging_enabled = false;
    bool scorecard_enabled = false;
    std::string scorecard_filename;
    // Totals kept apart from the scorecard's counters, whose keys scripts rely on.
    EventCounts events;

    void roll();
    std::string to_string() const;
};

// Whether the previous roll saw traffic (process-wide, starts true); tests may reset it.
bool& stats_had_traffic();

// The whole scorecard file; peer lines come from `tracker` (none when it is empty).
std::string scorecard_text(const Stats& stats, const ScorecardInfo& info, const Tracker& tracker);
// The "rate:" line of a roll; empty `last_minute` gives the idle form.
std::string rate_line(const Statistics& last_minute);
// Copies `text` into a 32-byte rate field, always NUL-terminated (at most 31 characters).
void set_rate_text(char (&field)[32], const std::string& text);

}  // namespace QEL
