// What happens to a link between accept and its hello: the bound on such half-open links, the
// short deadline of a TLS handshake, and the open-files limit that the bound is taken from.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hull.hpp"
#include "logging.hpp"
#include "report_limiter.hpp"

namespace QEL {

namespace {
ReportLimiter half_open_reports(60);
ReportLimiter handshake_deadline_reports(60);

uint32_t source_of(const TCPConnection& c)
{
    const auto a = c.endpoint.address();
    return a.is_v4() ? a.to_v4().to_uint() : 0;
}
}  // namespace

uint64_t raise_open_files_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 1024;
    if (r.rlim_cur < r.rlim_max) {
        const rlim_t before = r.rlim_cur;
        r.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
            QLOG(warning) << "cannot raise the open files limit from " << before << " to " << r.rlim_max << ": "
                          << std::strerror(errno);
            r.rlim_cur = before;
        }
    }
    return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(r.rlim_cur);
}

bool Hull::admit_half_open(const TConnPtr& c)
{
    half_open.erase(std::remove_if(half_open.begin(), half_open.end(),
                                   [](const HalfOpenEntry& e) {
                                       const TConnPtr l = e.link.lock();
                                       return !l || l->failed || l->hello_passed;
                                   }),
                    half_open.end());
    std::vector<HalfOpenLink> open;
    open.reserve(half_open.size());
    for (const HalfOpenEntry& e : half_open)
        open.push_back(e.info);
    const HalfOpenLink mine{source_of(*c), ++half_open_accepted};
    // New links per source in the current second: the map holds only this second's sources.
    const auto now = std::chrono::steady_clock::now();
    if (now - recent_accepts_since >= std::chrono::seconds(1)) {
        recent_accepts.clear();
        recent_accepts_since = now;
    }
    const uint32_t recent = ++recent_accepts[mine.source];
    const HalfOpenAdmission verdict = half_open_admission(open, mine.source, recent, half_open_limits_now);
    if (verdict.refuse) {
        ++stats.last_minute.connections_dropped;
        // One line a minute: a flood would otherwise write one per link.
        if (half_open_reports.allow(std::time(nullptr))) {
            const uint64_t held_back = half_open_reports.take_held_back();
            QLOG(warning) << connection_name(c->id, c->endpoint) << "refusing new links from this address: "
                          << half_open_limits_now.per_source << " of its links have not said hello yet and it opened "
                          << recent << " within a second (the limit per address)"
                          << (held_back ? " (" + std::to_string(held_back) + " more closed before)" : std::string());
        }
        // A reset before anything is set up: a flood link costs an accept and a close.
        boost::system::error_code ignored;
        c->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        c->socket.close(ignored);
        return false;
    }
    if (verdict.close >= 0) {
        const TConnPtr old = half_open[size_t(verdict.close)].link.lock();
        half_open.erase(half_open.begin() + verdict.close);
        ++stats.last_minute.connections_dropped;
        if (half_open_reports.allow(std::time(nullptr))) {
            const uint64_t held_back = half_open_reports.take_held_back();
            QLOG(warning) << old->name << "closing this link, which has not said hello yet: "
                          << (open.size() >= half_open_limits_now.total
                                  ? std::to_string(open.size()) + " links wait for their hello (the limit in all)"
                                  : std::to_string(half_open_limits_now.per_source) +
                                        " links from that address wait for their hello (the limit per address)")
                          << (held_back ? " (" + std::to_string(held_back) + " more closed before)" : std::string());
        }
        // Quietly and at once: it never joined, so its unsent hello is no lost message, and a
        // reset leaves nothing of it in the kernel.
        abandon_link(old, false);
        old->hello_timer.cancel();
        boost::system::error_code ignored;
        old->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        old->socket.close(ignored);
    }
    half_open.push_back(HalfOpenEntry{c, mine});
    return true;
}

void Hull::start_hello_deadline(const TConnPtr& c)
{
    // Anyone who can reach the port could otherwise hold a descriptor forever without a key.
    // A TLS handshake is a round trip or two: it gets a few seconds of the hello's time.
    const bool handshake = c->tls && !c->tls->established();
    std::weak_ptr<TCPConnection> weak = c;
    c->hello_timer.expires_after(std::chrono::seconds(handshake ? TLS_HANDSHAKE_SECONDS : HELLO_TIMEOUT_SECONDS));
    c->hello_timer.async_wait([this, weak, handshake](const boost::system::error_code& e) {
        if (e || done)
            return;
        TConnPtr link = weak.lock();
        if (!link || link->hello_passed || link->failed)
            return;
        if (!handshake) {
            fail_link(link, "no valid 'hello2' received within " + std::to_string(HELLO_TIMEOUT_SECONDS) +
                                " seconds; closing the link");
            return;
        }
        if (link->tls->established()) {
            link->hello_timer.expires_after(std::chrono::seconds(HELLO_TIMEOUT_SECONDS - TLS_HANDSHAKE_SECONDS));
            link->hello_timer.async_wait([this, weak](const boost::system::error_code& e2) {
                TConnPtr l = weak.lock();
                if (!e2 && !done && l && !l->hello_passed && !l->failed)
                    fail_link(l, "no valid 'hello2' received within " + std::to_string(HELLO_TIMEOUT_SECONDS) +
                                     " seconds; closing the link");
            });
            return;
        }
        if (handshake_deadline_reports.allow(std::time(nullptr))) {
            const uint64_t held_back = handshake_deadline_reports.take_held_back();
            QLOG(error) << link->name << "TLS handshake not finished within " << TLS_HANDSHAKE_SECONDS
                        << " seconds; closing the link"
                        << (held_back ? " (" + std::to_string(held_back) + " more closed before)" : std::string());
        }
        connection_failed(link);
    });
}

}  // namespace QEL
