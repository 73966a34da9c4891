/*
 * Runs the client's side of the server links: it resolves the configured server list, opens a TCP
 * link to each distinct IPv4 address and picks one joined server as the relay. Every address gets
 * a rank from its place in the list, and the joined, unfailed link with the lowest rank carries
 * the relayed traffic. A timer watches how long joined links have been quiet and probes or fails
 * them. A lost link is dropped from the shared sets first, then the relay is chosen again and,
 * while another server link remains, a retry is timed. When the last server link is gone and no
 * search is pending, an exception ends the attempt.
 */
#include "client_hull.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "logging.hpp"
#include "repeating_timer.hpp"
#include "server_links.hpp"
#include "tap_device.hpp"
#include "text.hpp"

namespace QEL {

// Cuts at each space, comma or semicolon and drops empty pieces, so mixed separators are harmless:
// "a, b;c" yields "a", then an empty piece between the comma and the space, then "b" and "c". The
// order is kept because the ranks are derived from it.
std::vector<std::string> split_server_list(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string rest = text;
    while (!rest.empty()) {
        const size_t sep = rest.find_first_of(" ,;");
        std::string token = sep == std::string::npos ? rest : rest.substr(0, sep);
        rest = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
        trim(token);
        if (!token.empty())
            tokens.push_back(token);
    }
    return tokens;
}

ClientHull::ClientHull(int argc, char** argv)
    : Hull(EMode::client, argc, argv), tun_tap_stream(io), server_retry_timer(io), server_watch_timer(io),
      peer_list_timer(io)
{
    // A deactivated peer must not keep its MAC entries, or frames would still be directed to it.
    tracker.on_deactivate = [this](const UUID& peer) { mac_table.forget(peer); };
    QLOG(debug) << "outer client hull constructed";
}

ClientHull::~ClientHull()
{
    QLOG(debug) << "outer client hull destruction in progress";
    // The base destructor deactivates entries after mac_table is gone.
    tracker.on_deactivate = nullptr;
    // Set before the timers are cancelled: cancelling does not recall a handler that is already
    // queued with a success code, and such a handler checks this flag.
    done = true;
    server_retry_timer.cancel();
    server_watch_timer.cancel();
    for (auto& r : server_retries)
        if (r.second.timer)
            r.second.timer->cancel();
    peer_list_timer.cancel();
    if (tun_tap_fd != -1) {
        QLOG(debug) << "closing TUN/TAP interface " << tun_tap_name;
        close_tun_tap_interface(tun_tap_name, tun_tap_fd);
        // The stream lets go of the number so that it is closed exactly once, here.
        if (tun_tap_stream.is_open()) {
            boost::system::error_code ignored;
            tun_tap_stream.cancel(ignored);
            tun_tap_stream.release();
        }
        ::close(tun_tap_fd);
        tun_tap_fd = -1;
    }
    // An exception that left a destructor would terminate the process, so it is logged here
    // instead.
    try {
        remove_hosts_block_at_exit();
    } catch (const std::exception& e) {
        QLOG(error) << "failed to remove the hosts block: " << e.what();
    }
}

void ClientHull::run_second_stage()
{
    mac_table.set_own_uuid(own_uuid);
    open_status_socket();
    // The server search only starts the name lookups and returns, so the listener and the timers
    // are set up without waiting for an answer.
    run_cycles([this] {
        async_find_and_connect_to_server();
        setup_listener();
        start_connect_timer();
        start_link_watch();
        start_server_watch();
    });
}

void ClientHull::async_find_and_connect_to_server()
{
    // Static because the resolver handlers use it after this call has returned. It is emptied at
    // the start of each pass, so a later pass can try the same addresses again.
    static std::set<IPv4> server_addresses_tried;
    QLOG(debug) << "server field is set to \"" << addr << "\"";
    server_addresses_tried.clear();
    // Links that survive from an earlier cycle are not opened twice.
    for (const TConnPtr& c : server_connections)
        if (c->endpoint.address().is_v4())
            server_addresses_tried.insert(IPv4(c->endpoint.address().to_v4().to_uint()));

    const std::vector<std::string> tokens = split_server_list(addr);
    for (size_t index = 0; index < tokens.size(); ++index) {
        const std::string& token = tokens[index];
        QLOG(info) << "next server to which we'll try to connect:  \"" << token << "\"";
        // Counted up before the lookup starts and down first thing in its handler, on every path,
        // so that the handler which brings it to zero knows it is the last one.
        ++pending_resolutions;
        using boost::asio::ip::tcp;
        resolver.async_resolve(
            token, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::address_configured,
            [this, token, index](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                --pending_resolutions;
                if (done || ec == boost::asio::error::operation_aborted)
                    return;
                if (ec) {
                    QLOG(error) << "failed to resolve server name \"" << token << ":" << port << "\": ec=" << ec.message();
                } else {
                    unsigned place = 0;
                    for (const auto& r : results) {
                        const tcp::endpoint ep = r.endpoint();
                        if (!ep.address().is_v4()) {
                            QLOG(info) << "skipping IPv6 server address " << ep.address().to_string() << " of \""
                                       << token << "\"";
                            continue;
                        }
                        const IPv4 a(ep.address().to_v4().to_uint());
                        // The name's position decides first, then the address's place among that
                        // name's IPv4 results. The third address of the second name gets 1 * 1024
                        // + 2 = 1026. Capping the place at 1023 keeps every address of one name
                        // below those of the next, which start at 2048 here.
                        const unsigned rank = static_cast<unsigned>(index) * 1024 + std::min(place++, 1023u);
                        auto known = server_rank.find(a);
                        // An address reached through several names keeps its lowest rank. This
                        // comes before the duplicate check so that a link surviving from an
                        // earlier cycle is ranked too.
                        if (known == server_rank.end() || known->second > rank)
                            server_rank[a] = rank;
                        if (server_addresses_tried.count(a)) {
                            QLOG(info) << "ignoring duplicate server address \"" << a
                                       << "\" to which we've already opened a beam";
                            continue;
                        }
                        server_addresses_tried.insert(a);
                        QLOG(info) << "creating a new tcp beam to the server at " << ep;
                        TConnPtr c(new TCPConnection(ep, nil_uuid()));
                        server_connections.insert(c);
                        c->async_connect();
                    }
                }
                // Only the last lookup may decide this, as an earlier failure says nothing about
                // the names still being resolved.
                if (pending_resolutions == 0 && server_connections.empty())
                    schedule_server_retry();
            });
    }
    // Covers an empty server list, for which no handler would ever run. Otherwise the lookups just
    // started are still counted, since their handlers do not run inside async_resolve.
    if (pending_resolutions == 0 && server_connections.empty())
        schedule_server_retry();
}

void ClientHull::schedule_server_retry()
{
    // A name that does not resolve yet (at boot, before the network is up) is tried again.
    if (server_retry_pending || done)
        return;
    // Keeps a second caller from restarting the wait. The handler clears it before any early
    // return, so a cancelled wait does not block later retries.
    server_retry_pending = true;
    QLOG(warning) << "no server link; trying to reach the server again in " << restart_delay << " seconds";
    server_retry_timer.expires_after(std::chrono::seconds(restart_delay));
    server_retry_timer.async_wait([this](const boost::system::error_code& ec) {
        server_retry_pending = false;
        if (ec || done)
            return;
        if (server_connections.empty())
            async_find_and_connect_to_server();
    });
}

// UINT_MAX stands for an unranked address, so such a link loses to every ranked one.
unsigned ClientHull::server_rank_of(const TConnPtr& c) const
{
    if (!c->endpoint.address().is_v4())
        return UINT_MAX;
    const auto it = server_rank.find(IPv4(c->endpoint.address().to_v4().to_uint()));
    return it == server_rank.end() ? UINT_MAX : it->second;
}

// With fewer than two ranked addresses there is no order to speak of, and the answer is false even
// for the sole server.
bool ClientHull::is_first_server(const TConnPtr& c) const
{
    if (server_rank.size() < 2)
        return false;
    unsigned first = UINT_MAX;
    for (const auto& r : server_rank)
        first = std::min(first, r.second);
    return server_rank_of(c) == first;
}

// Takes the lowest rank among the joined links that have not failed. If none qualifies, the relay
// becomes null. Call it after joined_servers or a link's failed flag has changed.
void ClientHull::choose_relay()
{
    TConnPtr best;
    for (const TConnPtr& c : joined_servers)
        if (!c->failed && (!best || server_rank_of(c) < server_rank_of(best)))
            best = c;
    if (best == relay)
        return;
    relay = best;
    if (relay && server_rank.size() > 1)
        QLOG(info) << relay->name << "relaying through this server (the first of the joined servers in the option's order)";
}

void ClientHull::retry_server_link(const boost::asio::ip::tcp::endpoint& ep)
{
    ServerRetry& r = server_retries[ep];
    ++r.failures;
    if (!r.timer)
        r.timer.reset(new boost::asio::steady_timer(io));
    const auto delay = server_retry_delay(r.failures);
    QLOG(info) << "trying the server at " << ep << " again in " << delay.count() << " seconds";
    // The state is checked again when the wait ends: a link to this endpoint may exist by then,
    // and with no server link left this single retry gives way to the full search.
    after_wait(*r.timer, done, delay, [this, ep] {
        for (const TConnPtr& c : server_connections)
            if (c->endpoint == ep)
                return;
        if (server_connections.empty())
            return;
        QLOG(info) << "creating a new tcp beam to the server at " << ep;
        TConnPtr c(new TCPConnection(ep, nil_uuid()));
        server_connections.insert(c);
        c->async_connect();
    });
}

void ClientHull::start_server_watch()
{
    if (link_timeout == 0)
        return;
    repeat_timer(server_watch_timer, done, server_probe_interval(link_timeout), [this] {
        watch_server_links();
        return server_probe_interval(link_timeout);
    });
}

void ClientHull::watch_server_links()
{
    const auto now = std::chrono::steady_clock::now();
    // Silence counts only while echoes go out: a link that was quiet while it was the only one
    // (nothing asked it to answer) is not failed the moment a second server joins.
    if (joined_servers.size() < 2)
        probing_since = {};
    else if (probing_since == std::chrono::steady_clock::time_point{})
        probing_since = now;
    // Iterates over a copy, since connection_failed erases from joined_servers and would
    // invalidate the iterator of a loop over the set itself.
    const std::vector<TConnPtr> links(joined_servers.begin(), joined_servers.end());
    for (const TConnPtr& c : links) {
        if (done)
            return;
        if (c->failed)
            continue;
        // Quiet time starts at the later of the two moments. With the last message at 100 s,
        // probing since 160 s and now at 170 s, it is 10 s, not 70 s.
        const auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(c->last_message, probing_since));
        switch (server_probe_step(quiet, link_timeout, joined_servers.size())) {
        case ServerProbe::none: break;
        case ServerProbe::fail:
            fail_link(c, "the server answered nothing for " + std::to_string(link_timeout) +
                             " seconds (its process hangs?); another server takes over");
            break;
        case ServerProbe::probe: {
            // The server relays a data1 to its destination, here ourselves; without a frame
            // nothing reaches the interface.
            std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
            auto* m = reinterpret_cast<CommData1*>(b->data);
            std::memset(b->data, 0, sizeof(CommData1));
            m->set(0, own_uuid);
            // The length is taken from the header, so it has to follow set().
            b->length = m->header.size_of_packet();
            QLOG(trace) << c->name << "quiet server link: sending an echo probe";
            async_write(c, b.release());
            break;
        }
        }
    }
}

void ClientHull::connection_failed(const TConnPtr& connection)
{
    if (connection) {
        QLOG(warning) << connection->name << "connection has failed and will be deleted";
        abandon_link(connection);
        ++stats.last_minute.connections_dropped;
        // The erase count tells a server link from a direct link to a peer; only the former
        // affects the relay and the retries.
        const bool server_link = server_connections.erase(connection) > 0;
        if (server_link) {
            // Removed before choose_relay runs, so the lost link cannot be picked again.
            joined_servers.erase(connection);
            if (relay == connection)
                choose_relay();
            // Another server keeps the client in the overlay; this one is tried again.
            if (!done && !server_connections.empty() && server_rank.size() > 1)
                retry_server_link(connection->endpoint);
        }
        // The same peer may have an active and a pending link, so each slot is cleared only if it
        // holds this very connection.
        if (tracker.exists(connection)) {
            TrackerData& d = tracker.get(connection);
            if (d.connection == connection) {
                QLOG(warning) << connection->name << "resetting active direct connection";
                d.connection.reset();
            }
            if (d.pending_connection == connection) {
                QLOG(warning) << connection->name << "resetting pending direct connection";
                d.pending_connection.reset();
            }
        }
    }
    // Also reached when a direct link fails or the pointer is null; any remaining server link or a
    // pending search prevents the throw.
    if (server_connections.empty() && !server_search_pending())
        // Scripts that watch the log key on this text; the compiler's own spells TConnPtr out.
        throw_runtime_error("virtual void QEL::ClientHull::connection_failed(const TConnPtr&)", -1,
                            "No connection remains to the QEL server.");
}

}  // namespace QEL
