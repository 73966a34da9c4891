#pragma once
// What a program knows about the other devices, by uuid and by overlay address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peer_traffic.hpp"
#include "tcp_connection.hpp"
#include "types.hpp"

namespace QEL {

using TimePoint = std::chrono::system_clock::time_point;

class TrackerData {
public:
    bool active = false;
    EMode mode = EMode::unknown;
    UUID uuid{};
    IPv4 qel_address;
    std::set<IPv4> other_addresses;
    std::set<IPv4> possible_mesh;
    TConnPtr connection;
    TConnPtr pending_connection;
    // Links of this uuid that a newer link replaced, oldest first; nothing here keeps them alive.
    std::vector<std::weak_ptr<TCPConnection>> older_connections;
    TimePoint last_update{};
    TimePoint next_mesh_attempt{};
    std::string hostname;
    std::string os_name;
    std::string version;
    std::string message;
    uint64_t start_time = 0;
    uint64_t boot_time = 0;
    int64_t disconnected_at = 0;
    // What the operator's view shows of this peer (client program).
    PeerTraffic traffic;

    // Link open, active, overlay address known, at least one real address.
    bool is_fully_active() const;
    // When the device was last connected, in seconds since the epoch: `now` while it has a link
    // (or when nothing is known), else the time its last link ended.
    int64_t last_connected(int64_t now) const { return connection || disconnected_at <= 0 ? now : disconnected_at; }
    // One-line description; consults the hull's tracker (Hull::get()).
    std::string as_debug() const;
};

class Tracker {
public:
    std::map<UUID, TrackerData> trk_map;
    std::map<IPv4, UUID> qel_map;
    // Called with the uuid of every entry that deactivate_entry has just deactivated.
    std::function<void(const UUID&)> on_deactivate;

    bool exists(const IPv4& address) const;
    bool exists(const UUID& uuid) const;
    bool exists(const TConnPtr& c) const;
    UUID uuid_for_destination(const IPv4& address) const;

    TrackerData& get(const UUID& uuid);
    // The entry of `uuid`, or null: one lookup where exists() and get() would take two.
    TrackerData* find(const UUID& uuid);
    TrackerData& get(const IPv4& address);
    TrackerData& get(const TConnPtr& c);

    std::set<TConnPtr> get_all_connections_other_than(const TConnPtr& excluded) const;
    std::set<TConnPtr> get_all_connections() const;
    std::set<UUID> get_all_uuids() const;
    std::set<UUID> get_all_active_uuids() const;

    TrackerData& update_entry(const UUID& uuid);
    TrackerData& add_inactive_entry(const UUID& uuid, const IPv4& address);
    TrackerData& add_active_entry(const UUID& uuid, const IPv4& address, const TConnPtr& c);
    TrackerData& activate_entry(const TConnPtr& c);
    TrackerData& deactivate_entry(const UUID& uuid);
    TrackerData& deactivate_entry(const TConnPtr& c);
    // `now` is taken from the system clock unless a test passes one.
    void deactivate_old_entries(TimePoint now = TimePoint{});
    // Points `address` at `uuid` in the address index.
    void map_address(const IPv4& address, const UUID& uuid);
    // Forgets the device altogether (its entry and its address index); only where no reference
    // to the entry is held.
    void erase_entry(const UUID& uuid);

    TConnPtr get_shared_pointer(TCPConnection* p);
    TConnPtr create_shared_pointer(TCPConnection* p);

    void export_to_cache(const IPv4& network) const;
    void import_from_cache(const IPv4& network);
};

// The handle of the link at `p`: one of `server_links`, or a link or pending link of a
// `tracker` entry; empty when none holds it (or `p` is null). The one lookup of a link by its
// address, for completions that know only the raw pointer.
TConnPtr find_link(const std::set<TConnPtr>& server_links, const Tracker& tracker, const TCPConnection* p);

// Cache file pieces, free of I/O so tests can reach them.
std::string cache_file_path(const IPv4& network);
// One line per entry: uuid, overlay address and when the device was last connected (`now` for
// one connected at `now`, seconds since the epoch).
std::string cache_file_text(const Tracker& tracker, int64_t now);
// Feeds every matching line of `text` to add_inactive_entry, and sets the time each device was
// last connected (`now` where a line has none); throws on an unparsable uuid or address.
void import_cache_text(Tracker& tracker, const std::string& text, int64_t now);

}  // namespace QEL
