// The client's part of the operator's view: its server links and every peer with its path.

#include "client_hull.hpp"

namespace QEL {

void ClientHull::count_frame_from(const UUID& sender, size_t length)
{
    if (sender.is_nil())
        return;
    const auto found = tracker.trk_map.find(sender);
    if (found == tracker.trk_map.end())
        return;
    found->second.traffic.in.add(length);
    found->second.traffic.last_frame_in = std::time(nullptr);
}

void ClientHull::fill_status(StatusReport& r) const
{
    r.address = overlay_address;
    r.interface_name = tun_tap_name;
    bool server_up = false;
    for (const TConnPtr& c : server_connections) {
        const bool up = c->hello_passed && !c->failed;
        server_up = server_up || up;
        r.servers.push_back({link_endpoint_text(*c), up ? c->up_since : 0, up ? link_last_heard(*c, r.now) : 0});
    }
    for (const auto& entry : tracker.trk_map) {
        const TrackerData& d = entry.second;
        if (entry.first == own_uuid || d.mode == EMode::server || server_connections.count(d.connection))
            continue;
        PeerView p;
        p.name = d.hostname;
        p.uuid = uuid_to_string(entry.first);
        p.address = d.qel_address;
        p.traffic = d.traffic;
        p.last_heard = d.traffic.last_frame_in;
        const TConnPtr& link = d.connection;
        if (link && link->is_direct && link->hello_passed && !link->failed) {
            p.path = PeerPath::direct;
            p.last_heard = std::max(p.last_heard, link_last_heard(*link, r.now));
        } else if (server_up && !d.qel_address.is_unspecified() && tracker.uuid_for_destination(d.qel_address) == entry.first) {
            // The server listed it and it has not aged out: frames for it go through the server.
            p.path = PeerPath::relayed;
        }
        r.peers.push_back(p);
    }
}

}  // namespace QEL
