#include "client_hull.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "logging.hpp"
#include "tap_device.hpp"
#include "text.hpp"

namespace QEL {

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
    : Hull(EMode::client, argc, argv), tun_tap_stream(io), server_retry_timer(io), peer_list_timer(io)
{
    tracker.on_deactivate = [this](const UUID& peer) { mac_table.forget(peer); };
    QLOG(debug) << "outer client hull constructed";
}

ClientHull::~ClientHull()
{
    QLOG(debug) << "outer client hull destruction in progress";
    // The base destructor deactivates entries after mac_table is gone.
    tracker.on_deactivate = nullptr;
    done = true;
    server_retry_timer.cancel();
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
    run_cycles([this] {
        async_find_and_connect_to_server();
        setup_listener();
        start_connect_timer();
        start_link_watch();
    });
}

void ClientHull::async_find_and_connect_to_server()
{
    static std::set<IPv4> server_addresses_tried;
    QLOG(debug) << "server field is set to \"" << addr << "\"";
    server_addresses_tried.clear();
    // Links that survive from an earlier cycle are not opened twice.
    for (const TConnPtr& c : server_connections)
        if (c->endpoint.address().is_v4())
            server_addresses_tried.insert(IPv4(c->endpoint.address().to_v4().to_uint()));

    for (const std::string& token : split_server_list(addr)) {
        QLOG(info) << "next server to which we'll try to connect:  \"" << token << "\"";
        ++pending_resolutions;
        using boost::asio::ip::tcp;
        resolver.async_resolve(
            token, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::address_configured,
            [this, token](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                --pending_resolutions;
                if (done || ec == boost::asio::error::operation_aborted)
                    return;
                if (ec) {
                    QLOG(error) << "failed to resolve server name \"" << token << ":" << port << "\": ec=" << ec.message();
                } else {
                    for (const auto& r : results) {
                        const tcp::endpoint ep = r.endpoint();
                        if (!ep.address().is_v4()) {
                            QLOG(info) << "skipping IPv6 server address " << ep.address().to_string() << " of \""
                                       << token << "\"";
                            continue;
                        }
                        const IPv4 a(ep.address().to_v4().to_uint());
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
                if (pending_resolutions == 0 && server_connections.empty())
                    schedule_server_retry();
            });
    }
    if (pending_resolutions == 0 && server_connections.empty())
        schedule_server_retry();
}

void ClientHull::schedule_server_retry()
{
    // A name that does not resolve yet (at boot, before the network is up) is tried again.
    if (server_retry_pending || done)
        return;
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

void ClientHull::connection_failed(const TConnPtr& connection)
{
    if (connection) {
        QLOG(warning) << connection->name << "connection has failed and will be deleted";
        abandon_link(connection);
        ++stats.last_minute.connections_dropped;
        server_connections.erase(connection);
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
    if (server_connections.empty() && !server_search_pending())
        // Scripts that watch the log key on this text; the compiler's own spells TConnPtr out.
        throw_runtime_error("virtual void QEL::ClientHull::connection_failed(const TConnPtr&)", -1,
                            "No connection remains to the QEL server.");
}

}  // namespace QEL
