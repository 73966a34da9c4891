#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "cipher.hpp"
#include "link_liveness.hpp"
#include "test_support.hpp"

using namespace QEL;
using boost::asio::ip::tcp;
using test::random_uuid;

namespace {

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

// A data1 message carrying a 1400-byte frame (1440 bytes once encrypted).
NetBuffer* data1_of_1400()
{
    auto* b = new NetBuffer(NetBuffer::fully_decrypted);
    reinterpret_cast<CommData1*>(b->data)->set(1400, nil_uuid());
    b->length = 1432;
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

TEST(Links, SocketBufferSizesAreRequestedOnlyWhenConfigured)
{
    test::TestHull hull(EMode::server);
    struct Sizes {
        int send;
        int receive;
    };
    auto sizes_after_options = [](size_t configured) {
        Hull::socket_buffer = configured;
        TCPConnection link;
        link.socket.open(tcp::v4());
        link.set_socket_options();
        boost::asio::socket_base::send_buffer_size send;
        boost::asio::socket_base::receive_buffer_size receive;
        link.socket.get_option(send);
        link.socket.get_option(receive);
        return Sizes{send.value(), receive.value()};
    };
    tcp::socket plain(hull.io);
    plain.open(tcp::v4());
    boost::asio::socket_base::send_buffer_size kernel_send;
    boost::asio::socket_base::receive_buffer_size kernel_receive;
    plain.get_option(kernel_send);
    plain.get_option(kernel_receive);

    const Sizes automatic = sizes_after_options(0);
    EXPECT_EQ(automatic.send, kernel_send.value());
    EXPECT_EQ(automatic.receive, kernel_receive.value());
    // The kernel doubles a request and raises it to its own minimum (4608 for sending).
    const Sizes small = sizes_after_options(2048);
    EXPECT_LE(small.send, 4608);
    EXPECT_LE(small.receive, 4608);
    EXPECT_LT(small.receive, kernel_receive.value());
    Hull::socket_buffer = 0;
}

TEST(Links, LivenessSettingsEndASilentLinkWithinTheTimeout)
{
    const LinkLiveness d = link_liveness(30);
    EXPECT_EQ(d.idle, 15);
    EXPECT_EQ(d.interval, 5);
    EXPECT_EQ(d.count, 3);
    EXPECT_EQ(d.user_timeout_ms, 30000u);
    // Below the smallest accepted value the settings are those of the smallest.
    EXPECT_EQ(link_liveness(1).user_timeout_ms, MIN_LINK_TIMEOUT * 1000u);
    for (unsigned t : {2u, 3u, 7u, 30u, 61u, 3600u, 40000u, MAX_LINK_TIMEOUT}) {
        const LinkLiveness l = link_liveness(t);
        EXPECT_EQ(l.user_timeout_ms, t * 1000u) << t;
        // Probes start early enough to find a dead path before the timeout, and every value
        // is one the kernel takes.
        EXPECT_GE(l.idle, 1) << t;
        EXPECT_LE(l.idle, 32767) << t;
        EXPECT_LT(static_cast<unsigned>(l.idle), t) << t;
        EXPECT_GE(l.interval, 1) << t;
        EXPECT_LE(l.interval, 32767) << t;
        EXPECT_GE(l.count, 1) << t;
        EXPECT_LE(l.count, 127) << t;
        // Without the user timeout the probes alone would still give up no earlier than it.
        EXPECT_GE(static_cast<unsigned>(l.idle + l.interval * l.count), std::min(t, 32767u + 3 * 32767u)) << t;
    }
}

TEST(Links, ALinkIsSilentOnlyWhenItHeardNothingForTheTimeout)
{
    struct Case {
        uint32_t since_ack, since_data;
        unsigned timeout;
        bool silent;
    };
    const Case cases[] = {
        {29999, 50000, 30, false},  // the last keepalive answer came just in time
        {30000, 30000, 30, true},
        {90000, 1000, 30, false},  // data arrived, so the path works
        {1000, 90000, 30, false},  // an acknowledgement (or keepalive answer) arrived
        {UINT32_MAX, UINT32_MAX, 30, true},
        {UINT32_MAX, UINT32_MAX, 0, false},  // the system's timing: never judged here
        {86400000, 86400000, 86400, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(link_went_silent(c.since_ack, c.since_data, c.timeout), c.silent)
            << c.since_ack << " " << c.since_data << " " << c.timeout;
    EXPECT_EQ(link_watch_interval(30), 1u);
    EXPECT_EQ(link_watch_interval(1), 1u);
    EXPECT_EQ(link_watch_interval(600), 20u);
}

// The kernel answers keepalive probes on loopback: an idle healthy link outlives its timeout.
TEST(Links, TheWatchLeavesAnIdleHealthyLinkAlone)
{
    test::TestHull hull(EMode::client);
    Hull::link_timeout = 2;
    tcp::acceptor acceptor(hull.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    TConnPtr link(new TCPConnection(acceptor.local_endpoint(), nil_uuid()));
    link->socket.open(tcp::v4());
    link->set_socket_options();
    link->socket.connect(acceptor.local_endpoint());
    tcp::socket peer(hull.io);
    acceptor.accept(peer);
    hull.server_connections.insert(link);
    hull.start_link_watch();
    hull.io.run_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(hull.failed.empty()) << "failed after more than twice its timeout of idleness";
    Hull::link_timeout = 30;
}

TEST(Links, LinkTimeoutSetsTheKernelsLivenessOptionsOrLeavesItsOwn)
{
    test::TestHull hull(EMode::server);
    struct Options {
        int keepalive, idle, interval, count, user_timeout;
    };
    auto read_options = [](tcp::socket& s) {
        auto get = [&s](int level, int name) {
            int v = -1;
            socklen_t n = sizeof(v);
            EXPECT_EQ(getsockopt(s.native_handle(), level, name, &v, &n), 0);
            return v;
        };
        return Options{get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL),
                       get(IPPROTO_TCP, TCP_KEEPCNT), get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
    };
    auto options_with = [&](unsigned seconds) {
        Hull::link_timeout = seconds;
        TCPConnection link;
        link.socket.open(tcp::v4());
        link.set_socket_options();
        EXPECT_FALSE(link.last_error) << link.last_error.message();
        return read_options(link.socket);
    };
    tcp::socket plain(hull.io);
    plain.open(tcp::v4());
    const Options kernel = read_options(plain);

    const Options set = options_with(30);
    EXPECT_EQ(set.keepalive, 1);
    EXPECT_EQ(set.idle, 15);
    EXPECT_EQ(set.interval, 5);
    EXPECT_EQ(set.count, 3);
    EXPECT_EQ(set.user_timeout, 30000);

    const Options system = options_with(0);
    EXPECT_EQ(system.keepalive, 1);
    EXPECT_EQ(system.idle, kernel.idle);
    EXPECT_EQ(system.interval, kernel.interval);
    EXPECT_EQ(system.count, kernel.count);
    EXPECT_EQ(system.user_timeout, 0);
    Hull::link_timeout = 30;
}

TEST(Links, AFailedLinksQueueIsDroppedAndCountedOnce)
{
    test::CipherScope cipher;
    test::TestHull hull(EMode::client);
    TConnPtr link(new TCPConnection());
    // The first frame goes into the write that starts at once (and fails on the closed socket
    // only when the loop runs); the others wait behind it.
    for (int i = 0; i < 3; ++i)
        hull.async_write(link, data1_of_1400());
    NetBuffer* hello = hello_from(random_uuid(), EMode::client);
    const size_t bytes = 3 * 1440 + length_including_pkcs_padding(hello->length);
    hull.async_write(link, hello);
    ASSERT_EQ(link->pending_writes.size(), 4u);
    EXPECT_EQ(link->pending_writes.bytes(), bytes);

    test::LogCapture log;
    hull.abandon_link(link);
    EXPECT_TRUE(link->failed);
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 4u);
    EXPECT_EQ(hull.stats.last_minute.bytes_dropped, bytes);
    EXPECT_EQ(log.count("warning", "dropping 4 queued messages with the failed link"), 1) << log.text();
    // Nothing more is queued on it, and failing it again counts nothing twice.
    hull.async_write(link, data1_of_1400());
    hull.abandon_link(link);
    hull.io.poll();
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 4u);
    EXPECT_EQ(link->pending_writes.size(), 4u) << "freed with the link, never sent elsewhere";
    EXPECT_TRUE(hull.failed.empty()) << "the cancelled write does not fail the link again";
}

TEST(Links, DataFramesBeyondTheQueueBoundAreDroppedOtherMessagesQueued)
{
    test::CipherScope cipher;
    test::TestHull hull(EMode::server);
    TConnPtr link(new TCPConnection());
    test::LogCapture log;
    // The first frame goes into the write that starts at once; the bound is on what waits behind it.
    const size_t offered = 1 + WriteQueue::MAX_DATA_FRAMES + 50;
    for (size_t i = 0; i < offered; ++i)
        hull.async_write(link, data1_of_1400());
    EXPECT_EQ(link->pending_writes.size(), 1 + WriteQueue::MAX_DATA_FRAMES);
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 50u);
    EXPECT_EQ(hull.stats.last_minute.bytes_dropped, 50u * 1440);
    EXPECT_EQ(log.count("warning", "send queue holds 2048 data messages; dropping further data messages for this link"), 1)
        << "one warning per minute, not one per frame";
    // A relayed (encrypted only) frame is held to the same bound; a control message never is.
    std::unique_ptr<NetBuffer> relayed(data1_of_1400());
    hull.async_write(link, new NetBuffer(*relayed->get(NetBuffer::encrypted)), 0);
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 51u);
    hull.async_write(link, hello_from(random_uuid(), EMode::server));
    EXPECT_EQ(link->pending_writes.size(), 2 + WriteQueue::MAX_DATA_FRAMES);
}

// While a batch is handled, queued messages wait; at the batch's end each link starts one gather
// write for all of them (a send per message costs a system call and an outer segment each).
TEST(Links, HeldWritesStartOneGatherWritePerLinkWhenTheBatchEnds)
{
    test::CipherScope cipher;
    test::TestHull hull(EMode::server);
    TConnPtr a(new TCPConnection());
    TConnPtr b(new TCPConnection());
    {
        const Hull::HeldWrites outer(hull);
        {
            const Hull::HeldWrites inner(hull);
            for (int i = 0; i < 3; ++i) {
                hull.async_write(a, data1_of_1400());
                hull.async_write(b, data1_of_1400());
            }
        }
        EXPECT_FALSE(a->writing) << "the end of a nested batch starts nothing";
        EXPECT_FALSE(b->writing);
        EXPECT_EQ(hull.held_links.size(), 2u) << "each link is listed once";
    }
    EXPECT_TRUE(hull.held_links.empty());
    for (const TConnPtr& c : {a, b}) {
        EXPECT_TRUE(c->writing);
        EXPECT_EQ(c->pending_writes.sending().size(), 3u) << "all three messages in one gather write";
        EXPECT_FALSE(c->write_held);
    }
    // Without a batch a message is written at once, as before.
    TConnPtr d(new TCPConnection());
    hull.async_write(d, data1_of_1400());
    EXPECT_TRUE(d->writing);
}
