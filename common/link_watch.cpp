// The kernel's own timers miss one case of a dead path: a link that sends something after its
// path died (a frame, a peer list, a statistics report) before its keepalive probes have given
// up. While that data is unacknowledged the kernel sends no probes, and TCP_USER_TIMEOUT counts
// from the data's first send, so the link could live on for almost twice link_timeout. The
// kernel does record when the link last heard anything from its peer (TCP_INFO); a link that
// heard nothing for link_timeout is failed here. On an idle healthy link the keepalive answer
// arrives every half timeout, and on a busy one the acknowledgements do, so neither is touched.
//
// Nor do they see a peer whose process stopped reading: its kernel still acknowledges what it
// can hold and answers the probes of a closed receive window for ever. A link that has had a
// write outstanding for link_timeout while the peer acknowledged no new byte fails here too.

#include <cerrno>
#include <vector>

#include "hull.hpp"
#include "link_liveness.hpp"
#include "logging.hpp"
#include "repeating_timer.hpp"

namespace QEL {

void Hull::start_link_watch()
{
    if (link_timeout == 0)
        return;
    repeat_timer(link_watch_timer, done, std::chrono::seconds(link_watch_interval(link_timeout)), [this] {
        check_link_liveness();
        return std::chrono::seconds(link_watch_interval(link_timeout));
    });
}

void Hull::check_link_liveness()
{
    std::vector<TConnPtr> links(server_connections.begin(), server_connections.end());
    for (const auto& entry : tracker.trk_map) {
        if (entry.second.connection)
            links.push_back(entry.second.connection);
        if (entry.second.pending_connection)
            links.push_back(entry.second.pending_connection);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto stalled = [this](TCPConnection& c, std::chrono::steady_clock::time_point at) {
        uint64_t acked = 0;
        if (!c.writing || !c.bytes_acked(acked) || acked != c.acked_seen || c.acked_progress == decltype(at){}) {
            c.acked_seen = acked;
            c.acked_progress = at;
            return false;
        }
        return link_stalled(std::chrono::duration_cast<std::chrono::milliseconds>(at - c.acked_progress), link_timeout);
    };
    const std::string reason = boost::system::error_code(ETIMEDOUT, boost::system::system_category()).message();
    for (const TConnPtr& c : links) {
        if (done)
            return;
        uint32_t since_ack = 0, since_data = 0;
        if (c->failed || !c->heard_from_peer(since_ack, since_data))
            continue;
        if (stalled(*c, now)) {
            fail_link(c, "the peer took no data for " + std::to_string(link_timeout) + " seconds: " + reason);
            continue;
        }
        if (!link_went_silent(since_ack, since_data, link_timeout))
            continue;
        // A server link failing may end the cycle (the client's last one); the rest waits.
        fail_link(c, "nothing heard from the peer for " + std::to_string(link_timeout) + " seconds: " + reason);
    }
}

}  // namespace QEL
