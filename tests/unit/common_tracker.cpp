/*
 * Checks the tracker that ties device UUIDs, overlay addresses and TCP links together. trk_map
 * holds the entry for a UUID, and qel_map leads from an overlay address to a UUID.
 * add_inactive_entry() fills both, add_active_entry() also attaches a link, and deactivate_entry()
 * removes the link and the address mapping but keeps the entry. The fixture gives each test a new
 * hull with its tracker and a log capture. Tests often read the maps with [], which inserts
 * missing keys, so a key has to be known to exist beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "hull.hpp"
#include "test_support.hpp"
#include "tracker.hpp"

namespace QEL {
namespace {

using namespace std::chrono_literals;

// The number goes into the first and the last byte, so different numbers give different UUIDs.
// Zero would give the nil UUID, which add_inactive_entry() refuses; the tests therefore count from
// 1.
UUID make_uuid(uint8_t n)
{
    UUID u = nil_uuid();
    u.data[0] = n;
    u.data[15] = n;
    return u;
}

using test::ip;

class TrackerTest : public ::testing::Test {
protected:
    // A link with an open socket whose peer is `peer` (stored, never connected).
    TConnPtr link(const std::string& peer = "127.0.0.2")
    {
        auto c = std::make_shared<TCPConnection>();
        // An open socket is enough for activate_entry() to mark the entry active, so no peer has
        // to answer.
        c->socket.open(boost::asio::ip::tcp::v4());
        c->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(peer), 43439);
        return c;
    }

    // t refers into hull, so hull must be declared first.
    test::TestHull hull;
    Tracker& t = hull.tracker;
    test::LogCapture log;
};

TEST_F(TrackerTest, GetCreatesOneEntryAndStampsItOnce)
{
    const UUID u = make_uuid(1);
    TrackerData& d = t.get(u);
    EXPECT_EQ(t.trk_map.size(), 1u);
    EXPECT_EQ(d.uuid, u);
    EXPECT_NE(d.last_update, TimePoint{});
    EXPECT_FALSE(d.active);

    // The old time makes a second stamp visible. get() stamps an entry when it creates it, but not
    // when it finds it; otherwise a mere lookup would keep an entry from ageing.
    d.last_update = TimePoint(1s);
    EXPECT_EQ(&t.get(u), &d);
    EXPECT_EQ(d.last_update, TimePoint(1s));
    EXPECT_EQ(t.trk_map.size(), 1u);
}

// exists() and uuid_for_destination() only ask: an unknown address yields the nil UUID and both
// maps stay empty. get() by address behaves differently, as the next test shows.
TEST_F(TrackerTest, LookupsOfUnknownKeysAddNothing)
{
    EXPECT_TRUE(t.uuid_for_destination(ip("10.0.0.9")).is_nil());
    EXPECT_FALSE(t.exists(ip("10.0.0.9")));
    EXPECT_FALSE(t.exists(make_uuid(1)));
    EXPECT_FALSE(t.exists(TConnPtr()));
    EXPECT_FALSE(t.exists(link()));
    EXPECT_TRUE(t.trk_map.empty());
    EXPECT_TRUE(t.qel_map.empty());
}

TEST_F(TrackerTest, GetByUnknownAddressMapsItToTheNilEntry)
{
    TrackerData& d = t.get(ip("10.0.0.9"));
    EXPECT_TRUE(d.uuid.is_nil());
    // Counted before [] is used, because [] would itself insert a nil UUID and make the next check
    // pass.
    ASSERT_EQ(t.qel_map.count(ip("10.0.0.9")), 1u);
    EXPECT_TRUE(t.qel_map[ip("10.0.0.9")].is_nil());

    t.add_inactive_entry(make_uuid(4), ip("10.0.0.4"));
    EXPECT_EQ(&t.get(ip("10.0.0.4")), &t.trk_map[make_uuid(4)]);
}

TEST_F(TrackerTest, AddInactiveEntryRecordsAddressUnlessUnspecified)
{
    const UUID a = make_uuid(1), b = make_uuid(2);
    t.add_inactive_entry(a, ip("10.0.0.1"));
    // An unspecified address gives b an entry in trk_map but no mapping, so qel_map holds just the
    // one for a.
    t.add_inactive_entry(b, IPv4());
    EXPECT_EQ(log.count("trace", "creating new entry for " + uuid_to_string(a) + " aka 10.0.0.1"), 1);
    EXPECT_EQ(t.trk_map[a].qel_address, ip("10.0.0.1"));
    EXPECT_EQ(t.uuid_for_destination(ip("10.0.0.1")), a);
    EXPECT_TRUE(t.trk_map[b].qel_address.is_unspecified());
    EXPECT_EQ(t.qel_map.size(), 1u);

    // A new address for `a` is added; the old one keeps pointing at `a`.
    TrackerData& d = t.add_inactive_entry(a, ip("10.0.0.5"));
    EXPECT_EQ(log.count("trace", "updating entry for " + uuid_to_string(a) + " aka 10.0.0.5"), 1);
    EXPECT_EQ(d.qel_address, ip("10.0.0.5"));
    EXPECT_EQ(t.uuid_for_destination(ip("10.0.0.1")), a);
    EXPECT_EQ(t.uuid_for_destination(ip("10.0.0.5")), a);

    // Another device taking the address takes the mapping over.
    t.add_inactive_entry(b, ip("10.0.0.5"));
    EXPECT_EQ(t.uuid_for_destination(ip("10.0.0.5")), b);
    EXPECT_EQ(t.trk_map[a].qel_address, ip("10.0.0.5"));
}

TEST_F(TrackerTest, AddActiveEntryLinksAndActivates)
{
    const UUID u = make_uuid(1);
    TConnPtr c = link("127.0.0.7");
    TConnPtr pending = link();
    t.get(u).pending_connection = pending;
    t.get(u).disconnected_at = 77;
    t.get(u).hostname = "kept";

    TrackerData& d = t.add_active_entry(u, ip("10.0.0.1"), c);
    EXPECT_EQ(c->uuid, u);
    EXPECT_EQ(d.connection, c);
    EXPECT_FALSE(d.pending_connection);
    EXPECT_TRUE(d.active);
    EXPECT_EQ(d.disconnected_at, 0);
    EXPECT_EQ(d.other_addresses, std::set<IPv4>{ip("127.0.0.7")});
    EXPECT_EQ(d.hostname, "kept");
    EXPECT_TRUE(d.is_fully_active());
    EXPECT_EQ(t.uuid_for_destination(ip("10.0.0.1")), u);
    EXPECT_TRUE(t.exists(c));
    EXPECT_EQ(&t.get(c), &d);
    EXPECT_EQ(log.count("trace", "adding an active entry for " + uuid_to_string(u) + " at 10.0.0.1"), 1);
    EXPECT_EQ(log.count("trace", "activated entry: uuid: " + uuid_to_string(u)), 1);
}

TEST_F(TrackerTest, ActivatingAClosedLinkLeavesTheEntryInactive)
{
    TConnPtr c = link();
    c->socket.close();
    c->uuid = make_uuid(1);
    TrackerData& d = t.activate_entry(c);
    // The link is stored in either case, but the active flag depends on the socket being open.
    EXPECT_EQ(d.connection, c);
    EXPECT_FALSE(d.active);
}

// An IPv6 peer and the unspecified address are both passed over. The entry is then active but not
// fully active, because other_addresses stays empty. Each round needs a new link, since
// add_active_entry() writes the UUID into it and would refuse it for the next device.
TEST_F(TrackerTest, LinkWithoutKnownIPv4PeerAddsNoAddress)
{
    const boost::asio::ip::tcp::endpoint endpoints[] = {
        {boost::asio::ip::make_address("::1"), 43439},
        {boost::asio::ip::address_v4::any(), 0},
    };
    uint8_t n = 1;
    for (const auto& ep : endpoints) {
        TConnPtr c = link();
        c->endpoint = ep;
        TrackerData& d = t.add_active_entry(make_uuid(n++), ip("10.0.0.1"), c);
        EXPECT_TRUE(d.other_addresses.empty()) << ep;
        EXPECT_TRUE(d.active) << ep;
        EXPECT_FALSE(d.is_fully_active()) << ep;
    }
}

// The refusal undoes nothing: the entry for the second device is created before the UUIDs are
// compared and remains, inactive and without a link. The link itself stays with its owner.
TEST_F(TrackerTest, LinkOfAnotherDeviceIsRefusedAfterTheInactiveEntryExists)
{
    const UUID owner = make_uuid(1), other = make_uuid(2);
    TConnPtr c = link();
    t.add_active_entry(owner, ip("10.0.0.1"), c);
    try {
        t.add_active_entry(other, ip("10.0.0.2"), c);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UUID for connection to 10.0.0.2 has already been set to something else.");
    }
    // This check is fatal because trk_map[other] below would create a missing entry and hide the
    // failure.
    ASSERT_TRUE(t.exists(other));
    EXPECT_FALSE(t.trk_map[other].active);
    EXPECT_FALSE(t.trk_map[other].connection);
    EXPECT_EQ(c->uuid, owner);
}

// One faulty call with the exception and the log lines it must cause. The function text is
// compared with the log as it stands, signature included.
struct ErrorCase {
    const char* name;
    std::function<void(Tracker&, const TConnPtr& untracked)> call;
    bool invalid_argument;  // else std::runtime_error
    std::string function;
    std::string message;
};

TEST_F(TrackerTest, ErrorsAreReportedAndThrown)
{
    // Its socket is open, but its UUID is nil and no entry holds it, so it can serve as the
    // unknown link in the cases below.
    TConnPtr untracked = link();
    const std::string get_fn = "QEL::TrackerData& QEL::Tracker::get(const TConnPtr&)";
    const std::string activate_fn = "QEL::TrackerData& QEL::Tracker::activate_entry(const TConnPtr&)";
    const std::string shared_fn = "QEL::TConnPtr QEL::Tracker::get_shared_pointer(QEL::TCPConnection*)";
    // deactivate_entry() finds the entry of a link through get(), which is why an untracked link
    // is reported under the signature of get().
    const ErrorCase cases[] = {
        {"get empty", [](Tracker& tr, const TConnPtr&) { tr.get(TConnPtr()); }, true, get_fn,
         "connection pointer cannot be null"},
        {"get untracked", [](Tracker& tr, const TConnPtr& c) { tr.get(c); }, false, get_fn,
         "failed to find a valid connection"},
        {"deactivate untracked", [](Tracker& tr, const TConnPtr& c) { tr.deactivate_entry(c); }, false, get_fn,
         "failed to find a valid connection"},
        {"inactive nil uuid", [](Tracker& tr, const TConnPtr&) { tr.add_inactive_entry(nil_uuid(), IPv4(1)); },
         true, "QEL::TrackerData& QEL::Tracker::add_inactive_entry(const UUID&, const IPv4&)",
         "Cannot add a tracker entry with a null uuid."},
        {"active empty link",
         [](Tracker& tr, const TConnPtr&) { tr.add_active_entry(make_uuid(9), IPv4(1), TConnPtr()); }, true,
         "QEL::TrackerData& QEL::Tracker::add_active_entry(const UUID&, const IPv4&, const TConnPtr&)",
         "Cannot activate a tracker entry with a null connection."},
        {"activate empty", [](Tracker& tr, const TConnPtr&) { tr.activate_entry(TConnPtr()); }, true, activate_fn,
         "Cannot activate a tracker entry with a null connection."},
        {"activate nil uuid", [](Tracker& tr, const TConnPtr& c) { tr.activate_entry(c); }, true, activate_fn,
         "Cannot activate a tracker entry for " + untracked->name + " with a null uuid."},
        {"shared null", [](Tracker& tr, const TConnPtr&) { tr.get_shared_pointer(nullptr); }, true, shared_fn,
         "Cannot find a shared pointer for \"nullptr\""},
        {"shared untracked", [](Tracker& tr, const TConnPtr& c) { tr.get_shared_pointer(c.get()); }, true,
         shared_fn, "Cannot find a shared pointer for " + untracked->name},
        {"create null", [](Tracker& tr, const TConnPtr&) { tr.create_shared_pointer(nullptr); }, true,
         "QEL::TConnPtr QEL::Tracker::create_shared_pointer(QEL::TCPConnection*)",
         "Cannot create a shared pointer for \"nullptr\""},
    };
    // The cases share one tracker and one log, so the log is cleared in each round and a count of
    // 1 belongs to that case alone. invalid_argument does not derive from runtime_error, so
    // neither handler can take the other's exception, and the flag exposes a wrong type.
    for (const ErrorCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        log.clear();
        try {
            ec.call(t, untracked);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(ec.invalid_argument);
            EXPECT_EQ(e.what(), ec.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(ec.invalid_argument);
            EXPECT_EQ(e.what(), ec.message);
        }
        EXPECT_EQ(log.count("error", "Error in " + ec.function + ": errno -1"), 1);
        EXPECT_EQ(log.count("error", "ERROR!  " + ec.message), 1);
    }
}

TEST_F(TrackerTest, DeactivateDropsTheLinkButKeepsTheAddresses)
{
    const UUID u = make_uuid(1);
    TConnPtr c = link("127.0.0.7");
    t.add_active_entry(u, ip("10.0.0.1"), c);
    t.get(u).pending_connection = link();
    t.get(u).possible_mesh.insert(ip("192.0.2.1"));

    TrackerData& d = t.deactivate_entry(c);
    EXPECT_FALSE(d.active);
    EXPECT_FALSE(d.connection);
    EXPECT_FALSE(d.pending_connection);
    EXPECT_TRUE(d.possible_mesh.empty());
    EXPECT_TRUE(c->uuid.is_nil());
    // Only the pointer of this test is left, as the entry has released its copy. The trace line
    // says usage=2 because it is written while the entry still holds the link.
    EXPECT_EQ(c.use_count(), 1);
    EXPECT_EQ(d.qel_address, ip("10.0.0.1"));
    EXPECT_EQ(d.other_addresses, std::set<IPv4>{ip("127.0.0.7")});
    // The mapping is gone although the entry remembers the address, so lookups by address no
    // longer find the device.
    EXPECT_FALSE(t.exists(ip("10.0.0.1")));
    EXPECT_NE(d.disconnected_at, 0);
    EXPECT_EQ(log.count("trace", c->name + "de-activate entry for " + uuid_to_string(u) + " (usage=2)"), 1);

    // A repeated deactivation must keep the time of the first one; the marker value would show an
    // overwrite.
    d.disconnected_at = 12345;
    t.deactivate_entry(u);
    EXPECT_EQ(d.disconnected_at, 12345);

    // Reactivation clears the disconnection time again.
    TConnPtr again = link();
    t.add_active_entry(u, ip("10.0.0.1"), again);
    EXPECT_EQ(d.disconnected_at, 0);
    EXPECT_TRUE(d.active);
}

// By UUID, an unknown device is entered and marked as disconnected at once. By link, the same call
// throws, because there is no UUID to enter it under.
TEST_F(TrackerTest, DeactivatingAnUnknownUuidCreatesADeactivatedEntry)
{
    TrackerData& d = t.deactivate_entry(make_uuid(3));
    EXPECT_TRUE(t.exists(make_uuid(3)));
    EXPECT_FALSE(d.active);
    EXPECT_NE(d.disconnected_at, 0);
}

// Passing now in makes the ages exactly 179 s and 181 s, however long the test takes. The times
// are set after adding because adding stamps the entry. Ageing also covers an entry that was
// inactive before: it gets a disconnection time and loses its address mapping. All three entries
// stay in trk_map.
TEST_F(TrackerTest, AgeingDeactivatesOnlyEntriesOlderThan180Seconds)
{
    const TimePoint now = std::chrono::system_clock::now();
    const UUID young = make_uuid(1), old = make_uuid(2), old_inactive = make_uuid(3);
    TConnPtr c1 = link(), c2 = link();
    t.add_active_entry(young, ip("10.0.0.1"), c1).last_update = now - 179s;
    t.add_active_entry(old, ip("10.0.0.2"), c2).last_update = now - 181s;
    t.add_inactive_entry(old_inactive, ip("10.0.0.3")).last_update = now - 181s;

    t.deactivate_old_entries(now);
    EXPECT_TRUE(t.trk_map[young].active);
    EXPECT_EQ(t.trk_map[young].connection, c1);
    EXPECT_FALSE(t.trk_map[old].active);
    EXPECT_FALSE(t.trk_map[old].connection);
    EXPECT_NE(t.trk_map[old_inactive].disconnected_at, 0);
    EXPECT_FALSE(t.exists(ip("10.0.0.3")));
    EXPECT_EQ(t.trk_map.size(), 3u);
    EXPECT_EQ(log.count("trace", "from tracker (entry too old)"), 2);
    EXPECT_EQ(log.count("trace", "de-activate " + uuid_to_string(old) + " from tracker (entry too old)"), 1);
}

TEST_F(TrackerTest, AgeingWithoutAnExplicitTimeUsesTheClock)
{
    t.add_inactive_entry(make_uuid(1), ip("10.0.0.1"));
    // Adding stamps the entry with the current time, so subtracting 181 s puts it just past the
    // limit, while the first entry is new.
    t.add_inactive_entry(make_uuid(2), ip("10.0.0.2")).last_update -= 181s;
    t.deactivate_old_entries();
    EXPECT_EQ(t.trk_map[make_uuid(1)].disconnected_at, 0);
    EXPECT_NE(t.trk_map[make_uuid(2)].disconnected_at, 0);
}

// A refresh may raise next_mesh_attempt to the present but must not lower it: a time 20 minutes
// ahead survives, while one that has passed moves up to now. If it were reset, each peer list
// would cancel the wait and the peer would be due again at once.
TEST_F(TrackerTest, RefreshKeepsTheMeshBackOffOfAPeerThatWasTried)
{
    const UUID tried = make_uuid(1), untried = make_uuid(2);
    const TimePoint later = std::chrono::system_clock::now() + std::chrono::minutes(20);
    t.add_inactive_entry(tried, ip("10.0.0.1")).next_mesh_attempt = later;
    t.add_inactive_entry(untried, ip("10.0.0.2")).next_mesh_attempt -= 1s;
    // Taken after the setup, so a stamp that is not earlier can only come from the refreshes
    // below.
    const TimePoint before = std::chrono::system_clock::now();

    // The refreshes that every peer list brings.
    for (int i = 0; i < 2; ++i) {
        t.update_entry(tried);
        t.add_inactive_entry(tried, ip("10.0.0.1"));
        t.update_entry(untried);
    }
    EXPECT_EQ(t.trk_map[tried].next_mesh_attempt, later);
    EXPECT_GE(t.trk_map[tried].last_update, before);
    EXPECT_GE(t.trk_map[untried].next_mesh_attempt, before);
    EXPECT_LE(t.trk_map[untried].next_mesh_attempt, std::chrono::system_clock::now());
}

// One combination of the conditions with the expected verdict. Without a link, socket_open has no
// effect.
struct ActiveCase {
    const char* name;
    bool has_link;
    bool socket_open;
    bool active;
    const char* qel_address;
    bool has_other_address;
    bool fully_active;
};

TEST_F(TrackerTest, FullyActiveNeedsAllFiveConditions)
{
    const ActiveCase cases[] = {
        {"all", true, true, true, "10.0.0.1", true, true},
        {"no link", false, true, true, "10.0.0.1", true, false},
        {"closed socket", true, false, true, "10.0.0.1", true, false},
        {"not active", true, true, false, "10.0.0.1", true, false},
        {"no overlay address", true, true, true, "0.0.0.0", true, false},
        {"no real address", true, true, true, "10.0.0.1", false, false},
    };
    uint8_t n = 1;
    std::set<UUID> expected;
    for (const ActiveCase& ac : cases) {
        SCOPED_TRACE(ac.name);
        const UUID u = make_uuid(n++);
        // The fields are set directly because add_active_entry() would set several of them
        // together. Each row after the first breaks a single condition, so a condition that is no
        // longer checked shows up under its own name.
        TrackerData& d = t.get(u);
        if (ac.has_link) {
            d.connection = link();
            if (!ac.socket_open)
                d.connection->socket.close();
        }
        d.active = ac.active;
        d.qel_address = ip(ac.qel_address);
        if (ac.has_other_address)
            d.other_addresses.insert(ip("192.0.2.7"));
        EXPECT_EQ(d.is_fully_active(), ac.fully_active);
        EXPECT_NE(d.as_debug().find(std::string(", is_active: ") + (ac.fully_active ? "yes" : "no")),
                  std::string::npos);
        if (ac.fully_active)
            expected.insert(u);
    }
    // Only the first row is expected here, while get_all_uuids() must return the inactive ones
    // too.
    EXPECT_EQ(t.get_all_active_uuids(), expected);
    EXPECT_EQ(t.get_all_uuids().size(), std::size(cases));
}

TEST_F(TrackerTest, ConnectionSetsPreferEstablishedLinks)
{
    TConnPtr a_link = link(), a_pending = link(), b_pending = link();
    t.get(make_uuid(1)).connection = a_link;
    t.get(make_uuid(1)).pending_connection = a_pending;
    t.get(make_uuid(2)).pending_connection = b_pending;
    t.get(make_uuid(3));

    // An entry contributes its established link, or its pending one if there is no other. Entry 1
    // gives a_link, entry 2 gives b_pending, and entry 3 has neither and adds no null pointer.
    EXPECT_EQ(t.get_all_connections(), (std::set<TConnPtr>{a_link, b_pending}));
    // Excluding a link makes its entry fall back to the pending one: entry 1 now gives a_pending.
    // Entry 2 has nothing besides b_pending, so it drops out when that is excluded.
    EXPECT_EQ(t.get_all_connections_other_than(a_link), (std::set<TConnPtr>{a_pending, b_pending}));
    EXPECT_EQ(t.get_all_connections_other_than(b_pending), std::set<TConnPtr>{a_link});

    // Links without a uuid are found through the entries holding them.
    EXPECT_TRUE(t.exists(a_pending));
    EXPECT_EQ(&t.get(b_pending), &t.trk_map[make_uuid(2)]);
}

TEST_F(TrackerTest, SharedPointersComeFromTheTrackerOrTheServerLinks)
{
    TConnPtr tracked = link(), server = link();
    t.get(make_uuid(1)).pending_connection = tracked;
    hull.server_connections.insert(server);

    EXPECT_EQ(t.get_shared_pointer(tracked.get()), tracked);
    EXPECT_EQ(t.get_shared_pointer(server.get()), server);
    // A raw pointer that already has an owner must lead back to it. A second, independent shared
    // pointer to the same object would delete it twice.
    EXPECT_EQ(t.create_shared_pointer(tracked.get()), tracked);

    TConnPtr fresh = t.create_shared_pointer(new TCPConnection());
    // A count of 1 shows that the tracker keeps no copy, so the object lives only as long as the
    // caller holds the result.
    EXPECT_EQ(fresh.use_count(), 1);
}

TEST_F(TrackerTest, DebugTextOfADefaultEntry)
{
    const TrackerData d;
    const std::string text = d.as_debug();
    // rfind() from position 0 tests for a prefix, so whatever follows is left open. An empty
    // message is omitted together with its label.
    EXPECT_EQ(text.rfind("uuid: 00000000-0000-0000-0000-000000000000, mode: unknown, qel address: 0.0.0.0, "
                         "other address: , possible mesh: , connection: 0, hostname: , os name: , use count: 0, "
                         "active: no, is_active: no, trk_map[uuid]: no, qel_map[addr]: no",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find(", message: "), std::string::npos);
}

TEST_F(TrackerTest, DebugTextOfALinkedEntry)
{
    const UUID u = make_uuid(1);
    TConnPtr c = link("127.0.0.7");
    TrackerData& d = t.add_active_entry(u, ip("10.0.0.1"), c);
    d.mode = EMode::client;
    d.hostname = "alpha";
    d.os_name = "Debian";
    d.possible_mesh = {ip("192.0.2.2"), ip("192.0.2.1")};
    d.message = "valid client connection";
    const std::string text = d.as_debug();
    // The two patterns stop before and resume after the connection value, which is not compared.
    // The mesh addresses come out in order although they were given in reverse, and the use count
    // of 2 is c plus the copy in the entry.
    EXPECT_NE(text.find("uuid: " + uuid_to_string(u) + ", mode: client, qel address: 10.0.0.1, "
                        "other address: 127.0.0.7, possible mesh: 192.0.2.1, 192.0.2.2, connection: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", hostname: alpha, os name: Debian, use count: 2, active: yes, is_active: yes, "
                        "trk_map[uuid]: yes, qel_map[addr]: yes, message: valid client connection"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace QEL
