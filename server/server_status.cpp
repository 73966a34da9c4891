// The server's part of the operator's view: every client it knows, with its link and relaying.

#include "server_hull.hpp"

namespace QEL {

void ServerHull::fill_status(StatusReport& r) const
{
    for (const auto& entry : tracker.trk_map) {
        const TrackerData& d = entry.second;
        ClientView v;
        v.name = d.hostname;
        v.uuid = uuid_to_string(entry.first);
        v.address = d.qel_address;
        const TConnPtr& link = d.connection;
        if (link && link->hello_passed && !link->failed) {
            v.endpoint = link_endpoint_text(*link);
            v.up_since = link->up_since;
            v.last_heard = link_last_heard(*link, r.now);
            v.relayed_in = link->relayed_in;
            v.relayed_out = link->relayed_out;
        }
        r.clients.push_back(v);
    }
}

}  // namespace QEL
