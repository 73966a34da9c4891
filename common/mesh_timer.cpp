/*
 * Turns the uuids collected in mesh_wanted into direct connection attempts. A timer that draws a
 * new random delay after each run starts a pass, which checks every wanted uuid against the
 * tracker, takes one candidate address and starts an asynchronous connect. The pass then empties
 * mesh_wanted, so a uuid that was skipped or refused must be put there again before a later pass
 * considers it. The outcome stays in the entry's message, and untried addresses stay in
 * possible_mesh for later passes.
 */
#include "hull.hpp"
#include "logging.hpp"
#include "random_source.hpp"
#include "repeating_timer.hpp"
#include "text.hpp"

namespace QEL {

namespace {
// Drawn anew before every pass.
std::chrono::seconds next_mesh_pass()
{
    const int n = get_random(30, 300);
    QLOG(trace) << "next mesh connection timer is in " << n << " seconds";
    return std::chrono::seconds(n);
}
}  // namespace

void Hull::start_connect_timer()
{
    repeat_timer(connect_timer, done, next_mesh_pass(), [this] {
        run_mesh_pass();
        return next_mesh_pass();
    });
}

void Hull::run_mesh_pass()
{
    const auto now = std::chrono::system_clock::now();
    // While the client is still connecting there is no server address to avoid yet.
    bool have_server = false;
    IPv4 server_address;
    if (!server_connections.empty()) {
        const auto& ep = (*server_connections.begin())->endpoint;
        if (ep.address().is_v4()) {
            have_server = true;
            server_address = IPv4(ep.address().to_v4().to_uint());
        }
    }
    QLOG(debug) << "number of UUIDs to which we'd like to establish a new mesh connection: " << mesh_wanted.size();
    for (const UUID& u : mesh_wanted) {
        if (!tracker.exists(u)) {
            QLOG(warning) << "cannot consider a mesh connection since UUID seems to no longer exist: " << u;
            continue;
        }
        TrackerData& d = tracker.get(u);
        d.message.clear();
        if (u == own_uuid) {
            d.message = "mesh: not attempting to connect to self";
            continue;
        }
        if (d.mode == EMode::server) {
            d.message = "mesh: cannot connect to a server";
            continue;
        }
        if (d.mode != EMode::client) {
            d.message = "mesh: cannot connect to a non-client endpoint";
            continue;
        }
        if (d.connection) {
            d.message = "mesh: direct connection already exists";
            continue;
        }
        if (d.pending_connection) {
            d.message = "mesh: pending connection already exists";
            continue;
        }
        // Set only when a connect is really started. If that happened at 12:00 and 5 minutes were
        // drawn, a pass at 12:03 drops the request.
        if (now < d.next_mesh_attempt) {
            d.message = "mesh: must wait longer before re-trying to connect";
            continue;
        }
        // Refilled only once the earlier candidates are used up, so each address gets its turn
        // before one is repeated.
        if (d.possible_mesh.empty()) {
            QLOG(info) << "set of mesh address is empty, so importing all known \"other addresses\" for this entry: "
                       << ipset_to_string(d.other_addresses);
            d.possible_mesh = d.other_addresses;
        }
        // Must follow the refill, which can bring our own addresses back; connecting to one would
        // reach this host, not the peer.
        for (const IPv4& own : local_addresses)
            d.possible_mesh.erase(own);
        if (d.possible_mesh.empty()) {
            d.message = "mesh: cannot connect to empty address";
        } else {
            const IPv4 a = *d.possible_mesh.begin();
            d.possible_mesh.erase(d.possible_mesh.begin());
            QLOG(info) << "mesh connection timer: IP address to which we should try to connect: " << a
                       << ", remaining addresses are: " << ipset_to_string(d.possible_mesh);
            if (a.is_unspecified()) {
                d.message = "mesh: cannot connect to empty address";
            } else if (a.first_octet() == 127) {
                d.message = "mesh: cannot connect to loopback address";
            } else if (have_server && a == server_address) {
                d.message = "mesh: cannot connect to the server's address";
            } else {
                d.message = "mesh: creating new mesh connection to " + a.to_string();
                const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4(a.to_uint()), port);
                TConnPtr link(new TCPConnection(ep, u));
                QLOG(info) << link->name << "attempting to connect to " << u << " at " << ep;
                // Stored before the connect starts: find_handle finds a link that is still
                // connecting through this field, and later passes see that an attempt is under
                // way.
                d.pending_connection = link;
                link->async_connect();
                note_direct_attempt(d);
                d.next_mesh_attempt = now + std::chrono::minutes(get_random(5, 45));
            }
        }
        QLOG(info) << "mesh connection timer result: " << d.as_debug();
    }
    mesh_wanted.clear();
}

}  // namespace QEL
