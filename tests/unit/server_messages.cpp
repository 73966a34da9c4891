#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/uuid/random_generator.hpp>

#include "server_hull.hpp"
#include "test_support.hpp"

using namespace QEL;
using boost::asio::ip::tcp;

// A joining client gets address1 and list2; each is one message sent, counted once, when written.
TEST(ServerMessages, AddressAndPeerListAreCountedOnceAsWritten)
{
    // The assignment is written to the cache file at once.
    ASSERT_EQ(test::private_var_cache(), "");
    test::CipherScope cipher;
    char arg0[] = "qel_server";
    char* argv[] = {arg0, nullptr};
    ServerHull hull(1, argv);
    hull.network = test::ip("192.168.43.0");
    hull.netmask = test::ip("255.255.255.0");
    hull.setup_address_pool();

    tcp::acceptor acceptor(hull.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(hull.io);
    client.connect(acceptor.local_endpoint());
    TConnPtr link(new TCPConnection());
    acceptor.accept(link->socket);
    link->endpoint = link->socket.remote_endpoint();
    const UUID u = boost::uuids::random_generator()();
    hull.tracker.add_active_entry(u, IPv4(), link);

    hull.processComm(link, nullptr, nullptr, ECommType::hello2);
    for (int i = 0; i < 100 && !link->pending_writes.empty(); ++i)
        hull.io.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link->pending_writes.empty());

    // address1 (28 bytes) and a list2 of one entry (90 bytes), each padded to whole blocks.
    std::vector<uint8_t> received(32 + 96);
    boost::asio::read(client, boost::asio::buffer(received));
    EXPECT_EQ(hull.stats.last_minute.server_packets_sent, 2u);
    EXPECT_EQ(hull.stats.last_minute.server_bytes_sent, received.size());
}

// Clients away for the lease are forgotten: one without an address altogether, one with an
// address down to its uuid, address and time (the address stays reserved), wherever they were
// named; a client away for less is left alone, and with leases off nothing is pruned.
TEST(ServerMessages, LongGoneClientsArePruned)
{
    ASSERT_EQ(test::private_var_cache(), "");
    char arg0[] = "qel_server";
    char* argv[] = {arg0, nullptr};
    ServerHull hull(1, argv);
    const int64_t now = 1800000000;
    const int64_t day = 86400;
    const UUID kept = test::random_uuid();
    const UUID erased = test::random_uuid();
    const UUID recent = test::random_uuid();
    TrackerData& k = hull.tracker.add_inactive_entry(kept, test::ip("192.168.43.5"));
    k.disconnected_at = now - 30 * day;
    k.hostname = "old";
    k.other_addresses = {test::ip("10.0.0.5")};
    hull.tracker.add_inactive_entry(erased, IPv4()).disconnected_at = now - 31 * day;
    TrackerData& r = hull.tracker.add_inactive_entry(recent, test::ip("192.168.43.6"));
    r.disconnected_at = now - 30 * day + 1;
    r.hostname = "recent";
    hull.client_stats[kept];
    hull.client_stats[recent];
    hull.mesh_peers[kept] = {recent};
    hull.mesh_peers[recent] = {kept, erased};

    const unsigned lease = Hull::address_lease_days;
    Hull::address_lease_days = 0;
    hull.prune_long_gone(now);
    EXPECT_EQ(hull.tracker.trk_map.size(), 3u);
    EXPECT_EQ(hull.client_stats.size(), 2u);

    Hull::address_lease_days = 30;
    hull.prune_long_gone(now);
    Hull::address_lease_days = lease;
    EXPECT_FALSE(hull.tracker.exists(erased));
    ASSERT_TRUE(hull.tracker.exists(kept));
    const TrackerData& left = hull.tracker.get(kept);
    EXPECT_EQ(left.qel_address, test::ip("192.168.43.5"));
    EXPECT_EQ(left.disconnected_at, now - 30 * day);
    EXPECT_TRUE(left.hostname.empty());
    EXPECT_TRUE(left.other_addresses.empty());
    EXPECT_EQ(hull.client_stats.count(kept), 0u);
    EXPECT_EQ(hull.mesh_peers.count(kept), 0u);
    EXPECT_EQ(hull.tracker.get(recent).hostname, "recent");
    EXPECT_EQ(hull.client_stats.count(recent), 1u);
    EXPECT_TRUE(hull.mesh_peers[recent].empty());
}
