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

    // The hull's shutdown would otherwise write this entry to the machine's tracker cache.
    hull.tracker.trk_map.clear();
}
