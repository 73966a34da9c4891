#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include "cipher.hpp"
#include "test_support.hpp"

using namespace QEL;
using boost::asio::ip::tcp;

namespace {
UUID random_uuid()
{
    static boost::uuids::random_generator generate;
    return generate();
}

// A loopback port on which nothing listens, so a connect is refused at once.
uint16_t refused_port(boost::asio::io_context& io)
{
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const uint16_t port = probe.local_endpoint().port();
    probe.close();
    return port;
}

NetBuffer* hello_from(const UUID& peer, EMode mode)
{
    auto* b = new NetBuffer(NetBuffer::fully_decrypted);
    auto* hello = reinterpret_cast<CommHello2*>(b->data);
    hello->set(peer, mode, 0, Cipher::hash, {}, IPv4());
    b->length = hello->header.size_of_packet();
    return b;
}
}  // namespace

TEST(Links, RefusedConnectOfATrackedLinkIsReportedOnce)
{
    test::TestHull hull(EMode::client);
    const UUID peer = random_uuid();
    TConnPtr link(new TCPConnection(tcp::endpoint(boost::asio::ip::address_v4::loopback(), refused_port(hull.io)), peer));
    hull.tracker.get(peer).pending_connection = link;
    link->async_connect();
    hull.io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(hull.failed.size(), 1u);
    EXPECT_EQ(hull.failed[0], link);
}

TEST(Links, ConnectCompletionOfAForgottenLinkKeepsItAliveAndDoesNothing)
{
    test::TestHull hull(EMode::client);
    const UUID peer = random_uuid();
    TConnPtr link(new TCPConnection(tcp::endpoint(boost::asio::ip::address_v4::loopback(), refused_port(hull.io)), peer));
    std::weak_ptr<TCPConnection> watch = link;
    hull.tracker.get(peer).pending_connection = link;
    link->async_connect();
    // Replaced or aged out while the connect is in flight: only the completion holds the link now.
    hull.tracker.get(peer).pending_connection.reset();
    link.reset();
    EXPECT_FALSE(watch.expired());
    hull.io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(hull.failed.empty());
}

TEST(Links, HelloChecksOnADirectLink)
{
    test::CipherScope cipher;
    struct Case {
        const char* what;
        EMode peer_mode;
        bool have_server_link;
        bool peer_known;
        bool peer_is_our_server;  // the uuid is the one our server link said hello with
        const char* error;        // nullptr: accepted
    } cases[] = {
        {"a server on a direct link", EMode::server, true, true, false, "'hello2' on a direct link comes from a server, not a client"},
        {"no server link yet", EMode::client, false, true, false, "'hello2' comes from a client -- need to connect to a server first"},
        {"an unknown client", EMode::client, true, false, false, "refusing connection from unknown device (peer is not in our known list of peers)"},
        {"a client claiming our server's uuid", EMode::client, true, true, true, "'hello2' on a direct link carries the uuid of a server"},
        {"a known client", EMode::client, true, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestHull hull(EMode::client);
        hull.own_uuid = random_uuid();
        TConnPtr server_link(new TCPConnection());
        if (c.have_server_link)
            hull.server_connections.insert(server_link);
        const UUID peer = random_uuid();
        if (c.peer_known)
            hull.tracker.add_inactive_entry(peer, IPv4());
        if (c.peer_is_our_server) {
            hull.tracker.get(peer).connection = server_link;
            hull.tracker.get(peer).mode = EMode::server;
        }
        TConnPtr link(new TCPConnection());
        link->inbound = true;
        link->is_direct = true;
        test::LogCapture log;
        hull.processComm(link, hello_from(peer, c.peer_mode));
        if (c.error) {
            EXPECT_EQ(log.count("error", c.error), 1) << log.text();
            ASSERT_EQ(hull.failed.size(), 1u);
            EXPECT_EQ(hull.failed[0], link);
            EXPECT_EQ(hull.messages, 0);
            EXPECT_FALSE(link->hello_passed);
        } else {
            EXPECT_TRUE(hull.failed.empty()) << log.text();
            EXPECT_EQ(hull.messages, 1);
            EXPECT_EQ(hull.last_type, ECommType::hello2);
            EXPECT_EQ(hull.tracker.get(peer).connection, link);
            EXPECT_TRUE(link->hello_passed);
        }
    }
}

TEST(Links, OnlyHelloIsActedOnBeforeAHelloPassed)
{
    test::CipherScope cipher;
    test::TestHull hull(EMode::server);
    TConnPtr link(new TCPConnection());
    auto* b = new NetBuffer(NetBuffer::fully_decrypted);
    reinterpret_cast<CommData1*>(b->data)->set(60, nil_uuid());
    b->length = 92;
    test::LogCapture log;
    hull.processComm(link, b);
    EXPECT_EQ(log.count("error", "received 'data1' before a valid 'hello2'"), 1) << log.text();
    EXPECT_EQ(hull.messages, 0);
    ASSERT_EQ(hull.failed.size(), 1u);
}
