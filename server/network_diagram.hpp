#pragma once
// The Graphviz picture of the overlay, as plain text built from values; no I/O here.

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "messages.hpp"
#include "statistics.hpp"
#include "types.hpp"

namespace QEL {

// What the diagram shows of one tracker entry.
struct DiagramClient {
    bool fully_active = false;
    std::string hostname;
    std::string os_name;
    std::string version;
    IPv4 qel_address;
    std::set<IPv4> other_addresses;
    uint64_t start_time = 0;
    uint64_t boot_time = 0;
    int64_t disconnected_at = 0;
};

// Everything the diagram text depends on, so that it can be built without a hull.
struct DiagramInput {
    std::string network_str;
    std::string gv_filename;
    UUID own_uuid{};
    std::string hostname;  // the server machine's; empty leaves the host facts out
    std::string os_name;
    time_t start_time = 0;  // when the server hull was built
    time_t boot_time = 0;   // when the server machine booted
    Statistics total;
    std::map<UUID, DiagramClient> clients;
    std::map<UUID, CommStats1> client_stats;
    std::map<UUID, std::set<UUID>> mesh_peers;
    time_t now = 0;
};

// "uuid_" and the uuid text with everything but letters, digits and "_" turned into "_".
std::string gv_uuid(const UUID& uuid);
// A light "#rrggbb" fill colour derived from the uuid's last six bytes.
std::string gv_colour(const UUID& uuid);
// Makes a received text safe inside a double-quoted DOT label.
std::string gv_escape(const std::string& text);
// The whole DOT file, every line ending in "\n".
std::string network_diagram_text(const DiagramInput& in);

}  // namespace QEL
