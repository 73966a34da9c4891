#pragma once
// The operator's view of a running program: what `--status` prints and the metrics file holds.
// Plain values gathered by the hull; the texts are made here, without any I/O.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "peer_traffic.hpp"
#include "statistics.hpp"
#include "types.hpp"

namespace QEL {

// A client's link to one server.
struct ServerLinkView {
    std::string endpoint;
    time_t up_since = 0;    // 0: still connecting
    time_t last_heard = 0;  // 0: unknown
};

enum class PeerPath { direct, relayed, none };
std::string path_name(PeerPath p);

// A peer as a client sees it.
struct PeerView {
    std::string name;
    std::string uuid;
    IPv4 address;
    PeerPath path = PeerPath::none;
    time_t last_heard = 0;  // 0: never
    PeerTraffic traffic;
};

// A client as the server sees it.
struct ClientView {
    std::string name;
    std::string uuid;
    IPv4 address;
    std::string endpoint;   // empty: no link now
    time_t up_since = 0;    // 0: no link now
    time_t last_heard = 0;  // 0: unknown
    TrafficCount relayed_in;   // from this client, relayed on
    TrafficCount relayed_out;  // relayed to this client
};

struct StatusReport {
    EMode mode = EMode::unknown;
    time_t now = 0;
    time_t start_time = 0;
    std::string uuid;
    IPv4 address;                // client: its overlay address (0.0.0.0 before the server gave one)
    std::string interface_name;  // client: its TAP interface, empty until raised
    std::vector<ServerLinkView> servers;
    std::vector<PeerView> peers;
    std::vector<ClientView> clients;
};

// What a status request asks for; anything else is answered with one error line.
enum class StatusRequest { text, json, bad };
// `line` is the request without its line feed: "status" or "status json".
StatusRequest parse_status_request(const std::string& line);

// Plain text in aligned columns, for a person at a terminal.
std::string status_text(const StatusReport& r);
// One JSON object; times in seconds since the epoch (0 for never or unknown).
std::string status_json(const StatusReport& r);
// The metrics file in the Prometheus text format: the scorecard's totals, the event counts, the
// links and paths, and per-peer (client) or per-client (server) traffic.
std::string metrics_text(const StatusReport& r, const Statistics& total, const EventCounts& events);

// "12s", "4m 02s", "3h 05m", "2d 04h": how long ago or how long, for people.
std::string short_duration(int64_t seconds);

}  // namespace QEL
