/*
 * Drives the hull's mesh pass over hand-made tracker entries and checks why it refuses a peer and
 * which address it picks. A test puts a UUID into mesh_wanted, calls run_mesh_pass() and reads the
 * outcome from the entry's message or from the captured log. A pass uses up the request, so
 * another attempt needs the UUID inserted again.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace QEL;
using test::ip;
using test::random_uuid;

// Every case here ends before a connect: no test traffic leaves loopback.
TEST(MeshPass, RefusalsAndAddressRules)
{
    struct Case {
        const char* what;
        bool self;
        EMode mode;
        bool has_connection;
        bool has_pending;
        bool must_wait;
        std::set<const char*> other;
        const char* expected;
        // Refusals based on the peer's state just set the message, while those that come after an
        // address has been looked for also log a result line.
        bool logs_result;
    } cases[] = {
        {"ourselves", true, EMode::client, false, false, false, {"10.0.0.7"}, "mesh: not attempting to connect to self", false},
        {"the server", false, EMode::server, false, false, false, {"10.0.0.7"}, "mesh: cannot connect to a server", false},
        {"an unknown kind", false, EMode::unknown, false, false, false, {"10.0.0.7"}, "mesh: cannot connect to a non-client endpoint", false},
        {"already linked", false, EMode::client, true, false, false, {"10.0.0.7"}, "mesh: direct connection already exists", false},
        {"attempt in flight", false, EMode::client, false, true, false, {"10.0.0.7"}, "mesh: pending connection already exists", false},
        {"backing off", false, EMode::client, false, false, true, {"10.0.0.7"}, "mesh: must wait longer before re-trying to connect", false},
        {"only our own addresses", false, EMode::client, false, false, false, {"10.9.9.9"}, "mesh: cannot connect to empty address", true},
        {"loopback only", false, EMode::client, false, false, false, {"127.0.0.5"}, "mesh: cannot connect to loopback address", true},
        {"the server's address", false, EMode::client, false, false, false, {"10.0.0.1"}, "mesh: cannot connect to the server's address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestHull hull(EMode::client);
        hull.own_uuid = random_uuid();
        // This is the address the "only our own addresses" case offers, so it is ruled out and no
        // candidate is left.
        hull.local_addresses = {ip("10.9.9.9")};
        // A server link that is never opened: only its address matters here.
        hull.server_connections.insert(TConnPtr(new TCPConnection(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("10.0.0.1"), 43439), nil_uuid())));
        const UUID peer = c.self ? hull.own_uuid : random_uuid();
        // The reference is read again after the pass, so the entry has to stay in the tracker
        // throughout.
        TrackerData& d = hull.tracker.add_inactive_entry(peer, ip("192.168.43.9"));
        d.mode = c.mode;
        for (auto* a : c.other)
            d.other_addresses.insert(ip(a));
        // A connection object that was never opened is enough, as the case needs nothing more than
        // a non-null pointer.
        if (c.has_connection)
            d.connection = TConnPtr(new TCPConnection());
        if (c.has_pending)
            d.pending_connection = TConnPtr(new TCPConnection());
        // Five minutes ahead, so the pass certainly runs before the waiting time is over.
        if (c.must_wait)
            d.next_mesh_attempt = std::chrono::system_clock::now() + std::chrono::minutes(5);
        hull.mesh_wanted.insert(peer);
        test::LogCapture log;
        hull.run_mesh_pass();
        EXPECT_EQ(d.message, c.expected);
        EXPECT_EQ(log.count("info", "mesh connection timer result: "), c.logs_result ? 1 : 0) << log.text();
        EXPECT_TRUE(hull.mesh_wanted.empty());
        // A refusal must not leave a new pending connection behind. The case that starts with one
        // is left out.
        if (!c.has_pending) {
            EXPECT_FALSE(d.pending_connection);
        }
    }
}

TEST(MeshPass, AddressesAreTriedLowestFirstAndRefilled)
{
    test::TestHull hull(EMode::client);
    hull.own_uuid = random_uuid();
    const UUID peer = random_uuid();
    TrackerData& d = hull.tracker.add_inactive_entry(peer, ip("192.168.43.9"));
    d.mode = EMode::client;
    d.other_addresses = {ip("127.0.0.9"), ip("127.0.0.3")};
    test::LogCapture log;
    hull.mesh_wanted.insert(peer);
    hull.run_mesh_pass();
    // The first pass finds possible_mesh empty, imports .3 and .9, takes .3 and leaves .9.
    EXPECT_EQ(log.count("info", "IP address to which we should try to connect: 127.0.0.3, remaining addresses are: 127.0.0.9"), 1)
        << log.text();
    EXPECT_EQ(d.possible_mesh, std::set<IPv4>{ip("127.0.0.9")});
    hull.mesh_wanted.insert(peer);
    hull.run_mesh_pass();
    EXPECT_TRUE(d.possible_mesh.empty());
    hull.mesh_wanted.insert(peer);
    hull.run_mesh_pass();
    // The second pass took .9 and emptied the set, so the third had to import again: two imports
    // in three passes.
    EXPECT_EQ(log.count("info", "set of mesh address is empty, so importing all known \"other addresses\" for this entry: 127.0.0.3, 127.0.0.9"), 2);
}

TEST(MeshPass, UnknownPeerIsSkippedWithAWarning)
{
    test::TestHull hull(EMode::client);
    const UUID ghost = random_uuid();
    hull.mesh_wanted.insert(ghost);
    test::LogCapture log;
    hull.run_mesh_pass();
    EXPECT_EQ(log.count("warning", "cannot consider a mesh connection since UUID seems to no longer exist: " + uuid_to_string(ghost)), 1);
    // Looking up the unknown UUID must not create an entry for it.
    EXPECT_FALSE(hull.tracker.exists(ghost));
}
