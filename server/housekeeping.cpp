// The server's slow duties, once a second: writing the cache file soon after assignments change,
// refreshing whole peer lists at each client's own phase, and forgetting clients long gone.

#include <ctime>

#include "address_pool.hpp"
#include "logging.hpp"
#include "peer_lists.hpp"
#include "repeating_timer.hpp"
#include "server_hull.hpp"
#include "text.hpp"

namespace QEL {

void ServerHull::start_housekeeping_timer()
{
    // Cancelled by the destructor, when this class is already going: the wait's completion then
    // touches nothing of it.
    repeat_timer(housekeeping_timer, done, std::chrono::seconds(1), [this] {
        housekeeping(std::chrono::steady_clock::now());
        return std::chrono::seconds(1);
    });
}

void ServerHull::housekeeping(std::chrono::steady_clock::time_point now)
{
    if (cache_dirty && now >= last_cache_write + CACHE_WRITE_SPACING)
        write_cache();
    // A gathered list about to go out carries the refreshes that are due by then.
    if (!peer_list_pending && whole_list_refresh_due(now))
        send_peer_list();
    if (last_cache_refresh == std::chrono::steady_clock::time_point{} || now >= last_cache_refresh + CACHE_REFRESH) {
        last_cache_refresh = now;
        prune_long_gone(std::time(nullptr));
        // Also keeps the times of the connected clients fresh in the file, for a crash.
        if (!tracker.trk_map.empty())
            write_cache();
    }
}

bool ServerHull::whole_list_refresh_due(std::chrono::steady_clock::time_point now)
{
    const std::set<UUID> active = tracker.get_all_active_uuids();
    // A list of one message goes whole to everyone at every hello, as it always did.
    if (active.size() <= MAX_LIST_ENTRIES)
        return false;
    for (const UUID& u : active) {
        const auto sent = whole_list_sent.find(u);
        if (sent == whole_list_sent.end() || now >= whole_list_due(u, sent->second.at))
            return true;
    }
    return false;
}

namespace {
Lease lease_of(const TrackerData& d)
{
    return Lease{d.uuid, d.qel_address, d.connection || d.pending_connection, d.disconnected_at};
}
}  // namespace

void ServerHull::forget_client(const UUID& u)
{
    client_stats.erase(u);
    mesh_peers.erase(u);
    for (auto& peers : mesh_peers)
        peers.second.erase(u);
    whole_list_sent.erase(u);
    peer_list_joined.erase(u);
    mac_table.forget(u);
}

bool ServerHull::give_back_oldest_lease(const UUID& keep, int64_t now)
{
    std::vector<Lease> leases;
    for (const auto& entry : tracker.trk_map)
        if (entry.first != keep)
            leases.push_back(lease_of(entry.second));
    const std::optional<Lease> oldest = oldest_expired_lease(leases, now, address_lease_days);
    if (!oldest)
        return false;
    QLOG(warning) << "no free overlay address is left: " << oldest->address << " of uuid " << oldest->uuid
                  << ", not connected since " << get_utc_timestamp(static_cast<time_t>(oldest->last_connected))
                  << ", goes back to the pool (address_lease_days=" << address_lease_days << ")";
    forget_client(oldest->uuid);
    tracker.erase_entry(oldest->uuid);
    address_pool.push_back(oldest->address);
    assignments_changed();
    return true;
}

void ServerHull::prune_long_gone(int64_t now)
{
    if (address_lease_days == 0)
        return;
    std::vector<UUID> gone;
    for (const auto& entry : tracker.trk_map)
        if (lease_expired(lease_of(entry.second), now, address_lease_days))
            gone.push_back(entry.first);
    size_t erased = 0;
    size_t kept = 0;
    for (const UUID& u : gone) {
        const bool known = client_stats.count(u) || mesh_peers.count(u);
        forget_client(u);
        TrackerData& d = tracker.get(u);
        if (d.qel_address.is_unspecified()) {
            tracker.erase_entry(u);
            ++erased;
            continue;
        }
        // The address stays reserved for its client until another needs it (give_back_oldest_lease).
        if (!known && d.hostname.empty() && d.other_addresses.empty() && d.os_name.empty())
            continue;
        d.hostname.clear();
        d.os_name.clear();
        d.version.clear();
        d.message.clear();
        d.other_addresses.clear();
        d.possible_mesh.clear();
        d.older_connections.clear();
        d.start_time = d.boot_time = 0;
        ++kept;
    }
    if (erased + kept > 0)
        QLOG(info) << "pruned the records of " << erased + kept << " clients not connected for " << address_lease_days
                   << " days or more; " << kept << " of them keep their address until another client needs it";
    if (erased > 0)
        assignments_changed();
}

}  // namespace QEL
