#include "server_hull.hpp"

#include <algorithm>
#include <cstdlib>

#include "address_pool.hpp"
#include "link_fallback.hpp"
#include "logging.hpp"

namespace QEL {

ServerHull::ServerHull(int argc, char** argv) : Hull(EMode::server, argc, argv), graphviz_timer(io), peer_list_timer(io), housekeeping_timer(io)
{
    // A client's last link is gone: frames for the addresses behind it go to everyone again.
    tracker.on_deactivate = [this](const UUID& client) { mac_table.forget(client); };
    QLOG(debug) << "outer server hull constructed";
}

ServerHull::~ServerHull()
{
    QLOG(debug) << "outer server hull destruction in progress";
    // The base destructor deactivates entries after mac_table is gone.
    tracker.on_deactivate = nullptr;
    graphviz_timer.cancel();
    peer_list_timer.cancel();
    housekeeping_timer.cancel();
    done = true;
    io_error.clear();
    if (!tracker.trk_map.empty())
        tracker.export_to_cache(network);
    reset_UPnP();
}

void ServerHull::run_second_stage()
{
    open_status_socket();
    run_cycles([this] {
        setup_UPnP();
        tracker.import_from_cache(network);
        setup_address_pool();
        setup_listener();
        start_link_watch();
        start_housekeeping_timer();
        if (!gv_filename.empty())
            start_graphviz_network_diagram_timer();
    });
}

void ServerHull::setup_address_pool()
{
    address_pool = build_address_pool(network, sequential, [] { return std::rand(); });
    QLOG(debug) << "IPv4 pool contains " << address_pool.size() << " entries: " << IPv4(network.to_uint() + 1)
                << " to " << IPv4(network.to_uint() + 254);
    std::set<IPv4> remembered;
    for (const auto& entry : tracker.trk_map)
        if (!entry.second.qel_address.is_unspecified())
            remembered.insert(entry.second.qel_address);
    const size_t before = address_pool.size();
    keep_back(address_pool, remembered);
    if (address_pool.size() != before)
        QLOG(info) << before - address_pool.size() << " addresses are kept for the clients that had them; "
                   << address_pool.size() << " are free";
    if (address_lease_days == 0)
        QLOG(info) << "addresses are never given back (address_lease_days=0)";
    else
        QLOG(info) << "the address of a client away for " << address_lease_days
                   << " days goes to a new client when no other is free (address_lease_days)";
}

void ServerHull::assignments_changed()
{
    cache_dirty = true;
    if (std::chrono::steady_clock::now() >= last_cache_write + CACHE_WRITE_SPACING)
        write_cache();
}

void ServerHull::write_cache()
{
    cache_dirty = false;
    last_cache_write = std::chrono::steady_clock::now();
    tracker.export_to_cache(network);
}

void ServerHull::connection_failed(const TConnPtr& c)
{
    if (!c)
        return;
    ++stats.last_minute.connections_dropped;
    QLOG(warning) << c->name << "connection has failed and will be deleted";
    abandon_link(c);
    if (!tracker.exists(c))
        return;
    // A link that a reconnect already replaced must not take the healthy new link down with it.
    TrackerData& d = tracker.get(c);
    if (d.connection != c && d.pending_connection != c) {
        QLOG(info) << c->name << "stale link of " << d.uuid << " has ended; its newer link stays";
        return;
    }
    // A newer link of a uuid (a reconnect, or someone replaying that client's hello2) took the
    // entry while the older one stayed open: the older one serves the client again, instead of
    // cutting the client off until it restarts, but only while its peer is still heard.
    std::vector<TConnPtr> older;
    if (d.connection == c) {
        std::vector<OlderLink> candidates;
        for (const auto& w : d.older_connections) {
            const TConnPtr o = w.lock();
            OlderLink l;
            uint32_t since_ack = 0, since_data = 0;
            l.usable = o && o != c && !o->failed && o->hello_passed && o->uuid == d.uuid &&
                       o->heard_from_peer(since_ack, since_data);
            if (l.usable)
                l.ms_since_heard = std::min(since_ack, since_data);
            older.push_back(o);
            candidates.push_back(l);
        }
        d.older_connections.clear();
        const long chosen = choose_fallback(candidates, link_timeout);
        if (chosen >= 0) {
            const TConnPtr back = older[size_t(chosen)];
            QLOG(warning) << c->name << "link of " << d.uuid << " has ended; going back to its older open link "
                          << back->name;
            tracker.activate_entry(back);
            // Its peer may have missed entries while the newer link served it.
            peer_list_joined.insert(d.uuid);
            schedule_peer_list();
            return;
        }
    }
    tracker.deactivate_entry(c);
    // Older links that were not good enough to go back to hold descriptors for nothing.
    for (const TConnPtr& o : older)
        if (o && o != c && !o->failed)
            fail_link(o, "older link of " + uuid_to_string(c->uuid) + " has not been heard from recently; closing it");
}

}  // namespace QEL
