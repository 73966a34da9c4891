/*
 * Turns a report on the program's state into the answer to a status request, as aligned text for
 * people or as JSON for programs. parse_status_request() tells which form is wanted; status_text()
 * and status_json() read the same report and show servers and peers on a client, and clients
 * otherwise. Names pass through cell() or json_string() on the way out. Missing times and
 * addresses become a dash or a word in the text form but stay 0 or empty in JSON.
 */
#include "status_report.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "logging.hpp"
#include "text.hpp"

namespace QEL {

namespace {

// Peer names come from other hosts: nothing in them may steer the terminal or break a column.
std::string cell(const std::string& text)
{
    if (text.empty())
        return "-";
    std::string out;
    out.reserve(text.size());
    // One byte gives one character: a two-byte UTF-8 letter becomes two question marks. The text
    // is then as wide as its size(), which aligned() relies on for padding.
    for (unsigned char ch : text)
        out += (ch < 0x20 || ch >= 0x7f) ? '?' : static_cast<char>(ch);
    return out;
}

// A time of 0 stands for an event that has not happened. The pattern yields 20 characters for a
// four-digit year, which fits the buffer.
std::string utc_time(time_t t)
{
    if (t == 0)
        return "-";
    char text[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &tm);
    return text;
}

std::string ago(time_t then, time_t now)
{
    if (then == 0)
        return "-";
    // A time ahead of now, as after the clock was set back, reads as "0s ago" and not as a
    // negative span.
    return short_duration(now > then ? now - then : 0) + " ago";
}

std::string address_text(const IPv4& a) { return a.is_unspecified() ? "-" : a.to_string(); }

// Columns padded to their widest cell, two blanks apart; the last column is not padded.
std::string aligned(const std::vector<std::vector<std::string>>& rows)
{
    // Two passes: padding a cell needs the widest one of its column, known only once the rows were
    // all seen. Widths are added as longer rows turn up, so rows may differ in length.
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // In a column 7 wide a 4-character cell is followed by 7 - 4 + 2 = 5 blanks.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    // The loop variable is unsigned so that a high byte stays 128 to 255; as a negative number it
    // would print as eight hex digits and not fit the escape.
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            // Names are not trusted to be UTF-8: any byte outside ASCII is written as its value.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", ch);
            out += escaped;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string json_count(const TrafficCount& c)
{
    return "{\"frames\": " + std::to_string(c.frames) + ", \"bytes\": " + std::to_string(c.bytes) + "}";
}

}  // namespace

std::string path_name(PeerPath p)
{
    switch (p) {
    case PeerPath::direct: return "direct";
    case PeerPath::relayed: return "relayed";
    default: return "none";
    }
}

// Exact match: a trailing blank, a line end or a capital letter makes the request bad, so the line
// end must be cut off first.
StatusRequest parse_status_request(const std::string& line)
{
    if (line == "status")
        return StatusRequest::text;
    if (line == "status json")
        return StatusRequest::json;
    return StatusRequest::bad;
}

// Shows at most two units, cut off and not rounded: 59 gives "59s", 3725 gives "1h 02m" and 90061
// gives "1d 01h". A negative span counts as 0.
std::string short_duration(int64_t s)
{
    if (s < 0)
        s = 0;
    char text[32];
    if (s < 60)
        std::snprintf(text, sizeof(text), "%llds", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(text, sizeof(text), "%lldm %02llds", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else if (s < 86400)
        std::snprintf(text, sizeof(text), "%lldh %02lldm", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
    else
        std::snprintf(text, sizeof(text), "%lldd %02lldh", static_cast<long long>(s / 86400),
                      static_cast<long long>(s / 3600 % 24));
    return text;
}

std::string status_text(const StatusReport& r)
{
    std::ostringstream os;
    os << "qel " << mode_to_string(r.mode) << " " << QEL_VERSION << ", up " << short_duration(r.now - r.start_time)
       << ", uuid " << r.uuid << "\n";
    if (r.mode == EMode::client) {
        os << "address: " << address_text(r.address);
        if (!r.interface_name.empty())
            os << " on " << cell(r.interface_name);
        os << "\n\n";
        std::vector<std::vector<std::string>> servers{{"SERVER", "UP SINCE", "LAST HEARD"}};
        // An up_since of 0 marks a link that is not up yet.
        for (const ServerLinkView& s : r.servers)
            servers.push_back({cell(s.endpoint), s.up_since ? utc_time(s.up_since) : "connecting",
                               ago(s.last_heard, r.now)});
        os << aligned(servers) << "\n";
        std::vector<std::vector<std::string>> peers{{"PEER", "ADDRESS", "PATH", "LAST HEARD", "FRAMES IN", "BYTES IN",
                                                     "FRAMES OUT", "BYTES OUT", "DIRECT TRIES"}};
        for (const PeerView& p : r.peers)
            peers.push_back({cell(p.name), address_text(p.address), path_name(p.path), ago(p.last_heard, r.now),
                             std::to_string(p.traffic.in.frames), std::to_string(p.traffic.in.bytes),
                             std::to_string(p.traffic.out.frames), std::to_string(p.traffic.out.bytes),
                             std::to_string(p.traffic.direct_attempts)});
        os << aligned(peers);
    } else {
        os << "\n";
        std::vector<std::vector<std::string>> clients{{"CLIENT", "ADDRESS", "LINK FROM", "LINK AGE", "LAST HEARD",
                                                       "RELAYED FROM (BYTES)", "RELAYED TO (BYTES)"}};
        for (const ClientView& c : r.clients)
            clients.push_back({cell(c.name), address_text(c.address), c.endpoint.empty() ? "-" : cell(c.endpoint),
                               c.up_since ? short_duration(r.now - c.up_since) : "-", ago(c.last_heard, r.now),
                               std::to_string(c.relayed_in.bytes), std::to_string(c.relayed_out.bytes)});
        os << aligned(clients);
    }
    return os.str();
}

// Times are plain seconds with 0 for none, an unspecified address is an empty string and names are
// escaped rather than masked, so a program reads values and not display text. The uuids of peers
// and clients and the direct successes appear here and not in the text form.
std::string status_json(const StatusReport& r)
{
    std::ostringstream os;
    os << "{\"mode\": " << json_string(mode_to_string(r.mode)) << ", \"version\": " << json_string(QEL_VERSION)
       << ", \"uuid\": " << json_string(r.uuid) << ", \"now\": " << r.now << ", \"start_time\": " << r.start_time;
    if (r.mode == EMode::client) {
        os << ", \"address\": " << json_string(r.address.is_unspecified() ? "" : r.address.to_string())
           << ", \"interface\": " << json_string(r.interface_name) << ", \"servers\": [";
        for (size_t i = 0; i < r.servers.size(); ++i) {
            const ServerLinkView& s = r.servers[i];
            // The comma goes before each element but the first, since JSON allows none after the
            // last.
            os << (i ? ", " : "") << "{\"endpoint\": " << json_string(s.endpoint) << ", \"up_since\": " << s.up_since
               << ", \"last_heard\": " << s.last_heard << "}";
        }
        os << "], \"peers\": [";
        for (size_t i = 0; i < r.peers.size(); ++i) {
            const PeerView& p = r.peers[i];
            os << (i ? ", " : "") << "{\"name\": " << json_string(p.name) << ", \"uuid\": " << json_string(p.uuid)
               << ", \"address\": " << json_string(p.address.is_unspecified() ? "" : p.address.to_string())
               << ", \"path\": " << json_string(path_name(p.path)) << ", \"last_heard\": " << p.last_heard
               << ", \"in\": " << json_count(p.traffic.in) << ", \"out\": " << json_count(p.traffic.out)
               << ", \"direct_attempts\": " << p.traffic.direct_attempts
               << ", \"direct_successes\": " << p.traffic.direct_successes << "}";
        }
        os << "]";
    } else {
        os << ", \"clients\": [";
        for (size_t i = 0; i < r.clients.size(); ++i) {
            const ClientView& c = r.clients[i];
            os << (i ? ", " : "") << "{\"name\": " << json_string(c.name) << ", \"uuid\": " << json_string(c.uuid)
               << ", \"address\": " << json_string(c.address.is_unspecified() ? "" : c.address.to_string())
               << ", \"endpoint\": " << json_string(c.endpoint) << ", \"up_since\": " << c.up_since
               << ", \"last_heard\": " << c.last_heard << ", \"relayed_from\": " << json_count(c.relayed_in)
               << ", \"relayed_to\": " << json_count(c.relayed_out) << "}";
        }
        os << "]";
    }
    // The object holds no line break of its own, as json_string() escapes those in names, so this
    // newline ends the answer.
    os << "}\n";
    return os.str();
}

}  // namespace QEL
