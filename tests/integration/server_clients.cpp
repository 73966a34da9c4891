// What a real server does for its clients: overlay addresses, peer lists, relaying, the
// tracker cache across a restart, and a client that reconnects before its old link ends.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include <boost/regex.hpp>

#include "files.hpp"
#include "server_fixture.hpp"

namespace QEL {
namespace test {
namespace {

using ServerClientTest = ServerTest;

std::string short_hostname()
{
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    std::string n(name);
    n = n.substr(0, n.find('.'));
    return n.substr(0, 39);
}

// Reads the next list2 and returns its entries.
std::vector<ListEntry> next_list(ProtoClient& c)
{
    const Message m = c.read_message(5s);
    EXPECT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(ECommType::list2, m.type);
    return parse_list2(m);
}

std::vector<UUID> uuids_of(const std::vector<ListEntry>& list)
{
    std::vector<UUID> r;
    for (const ListEntry& e : list)
        r.push_back(e.uuid);
    return r;
}

TEST_F(ServerClientTest, SequentialServerGivesTheFirstClientDotOne)
{
    ServerOptions o;
    o.sequential = true;
    start(o);
    ProtoClient a;
    const UUID a_uuid = U("a1000000-0000-4000-8000-0000000000a1");
    const AddressInfo first = join(a, a_uuid, {A("10.1.1.5")});
    EXPECT_EQ(A("192.168.43.1"), first.address);
    EXPECT_EQ(A("192.168.43.0"), first.network);
    EXPECT_EQ(A("255.255.255.0"), first.netmask);
    EXPECT_TRUE(server->has_record("trace", "",
                                   "assigned 192.168.43.1 to uuid " + uuid_to_string(a_uuid) +
                                       " (number of IPv4 addresses remaining in pool: 253)"));
    ProtoClient b;
    EXPECT_EQ(A("192.168.43.2"), join(b, U("a2000000-0000-4000-8000-0000000000a2"), {A("10.1.1.6")}).address);
}

// What a client of several servers relies on: a server gives the address the client already
// holds (from another server) unless an active client holds it there, and relays an empty data1
// addressed to its sender back to it alone (the echo that shows the server process is alive).
TEST_F(ServerClientTest, RequestedAddressIsGivenUnlessAnotherHoldsItAndAnEmptyFrameToOneselfComesBack)
{
    ServerOptions o;
    o.sequential = true;
    start(o);
    const UUID a_uuid = U("a1000000-0000-4000-8000-0000000000a1");
    ProtoClient a, b;
    EXPECT_EQ(A("192.168.43.77"), join(a, a_uuid, {A("10.1.1.5")}, A("192.168.43.77")).address);
    EXPECT_EQ(A("192.168.43.1"), join(b, U("a2000000-0000-4000-8000-0000000000a2"), {A("10.1.1.6")},
                                      A("192.168.43.77")).address);
    ProtoClient outsider;
    EXPECT_EQ(A("192.168.43.2"), join(outsider, U("a3000000-0000-4000-8000-0000000000a3"), {A("10.1.1.7")},
                                      A("10.9.9.9")).address)
        << "an address outside the overlay is not given";

    Bytes sent;
    ASSERT_TRUE(a.send_data1(a_uuid, Bytes(), &sent));
    const Message echo = a.read_until(ECommType::data1, 5s);
    ASSERT_TRUE(echo.ok()) << to_string(echo.status);
    EXPECT_EQ(sent, echo.wire);
    EXPECT_TRUE(data1_frame(echo).empty());
    EXPECT_FALSE(b.read_until(ECommType::data1, 300ms).ok()) << "the echo went to another client";
}

TEST_F(ServerClientTest, AddressesFollowRealAddressesAndReconnectsKeepTheirs)
{
    start();
    // b sorts before a, so list order cannot be join order.
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    const UUID b_uuid = U("0b000000-0000-4000-8000-00000000000b");
    const std::string host = short_hostname();

    ProtoClient a;
    // The link's own remote address (127.0.0.1) is one of a's addresses too; 10.1.1.5 is lower.
    EXPECT_EQ(A("192.168.43.5"), join(a, a_uuid, {A("10.1.1.5")}).address);
    std::vector<ListEntry> list = next_list(a);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(a_uuid, list[0].uuid);
    EXPECT_EQ(A("192.168.43.5"), list[0].address);
    EXPECT_EQ((std::vector<IPv4>{A("10.1.1.5"), IPv4(), IPv4()}), list[0].lan_addresses);
    EXPECT_EQ(host, list[0].hostname);

    ProtoClient b;
    const IPv4 b_address = join(b, b_uuid, {A("10.2.2.5")}).address;
    EXPECT_NE(A("192.168.43.5"), b_address);
    EXPECT_EQ(A("192.168.43.0").to_uint(), b_address.to_uint() & 0xffffff00u);
    EXPECT_TRUE(server->has_record("trace", "",
                                   "assigned " + b_address.to_string() + " to uuid " + uuid_to_string(b_uuid) +
                                       " (number of IPv4 addresses remaining in pool: 252)"));
    for (ProtoClient* c : {&b, &a}) {
        list = next_list(*c);
        EXPECT_EQ((std::vector<UUID>{b_uuid, a_uuid}), uuids_of(list));
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ(b_address, list[0].address);
        EXPECT_EQ(A("192.168.43.5"), list[1].address);
    }

    // a comes back on a new link, from a host whose real address would suggest .9.
    const std::string old_link = a.link_suffix();
    a.close();
    ASSERT_TRUE(server->wait_for_record("warning", old_link, "connection has failed and will be deleted", 5s));
    ProtoClient a2;
    EXPECT_EQ(A("192.168.43.5"), join(a2, a_uuid, {A("10.9.9.9")}).address);
    EXPECT_TRUE(server->has_record("trace", "",
                                   "re-using previous address 192.168.43.5 for uuid " + uuid_to_string(a_uuid)));
    for (ProtoClient* c : {&a2, &b}) {
        list = next_list(*c);
        EXPECT_EQ((std::vector<UUID>{b_uuid, a_uuid}), uuids_of(list));
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ(A("192.168.43.5"), list[1].address);
    }
}

TEST_F(ServerClientTest, RelayReachesTheDestinationOrEveryoneElseOrNobody)
{
    start();
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    const UUID b_uuid = U("b0000000-0000-4000-8000-00000000000b");
    const UUID c_uuid = U("c0000000-0000-4000-8000-00000000000c");
    const UUID d_uuid = U("d0000000-0000-4000-8000-00000000000d");
    ProtoClient a, b, c, d;
    join(a, a_uuid);
    join(b, b_uuid);
    join(c, c_uuid);
    join(d, d_uuid);
    // d leaves: the server still knows it, but it is no longer fully active.
    const std::string d_link = d.link_suffix();
    d.close();
    ASSERT_TRUE(server->wait_for_record("warning", d_link, "connection has failed and will be deleted", 5s));

    const struct {
        const char* what;
        UUID destination;
        bool to_b;
        bool to_c;
    } cases[] = {
        {"known and active", b_uuid, true, false},
        {"nil", nil_uuid(), true, true},
        {"unknown", U("99999999-0000-4000-8000-000000000099"), true, true},
        {"known but gone", d_uuid, false, false},
    };
    int row = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string n = std::to_string(++row);
        const Bytes frame = frame_of("frame-" + n);
        const Bytes marker = frame_of("marker-" + n);
        const Bytes back = frame_of("back-" + n);
        Bytes sent;
        ASSERT_TRUE(a.send_data1(k.destination, frame, &sent));
        // A later frame to everyone marks where the first one would have been.
        ASSERT_TRUE(a.send_data1(nil_uuid(), marker));
        for (const auto& r : {std::make_pair(&b, k.to_b), std::make_pair(&c, k.to_c)}) {
            bool got = false;
            for (;;) {
                const Message m = r.first->read_until(ECommType::data1, 5s);
                ASSERT_TRUE(m.ok()) << to_string(m.status);
                if (data1_frame(m) == marker)
                    break;
                ASSERT_EQ(frame, data1_frame(m));
                EXPECT_EQ(sent, m.wire) << "relayed ciphertext differs from what was sent";
                EXPECT_EQ(k.destination, data1_destination(m));
                got = true;
            }
            EXPECT_EQ(r.second, got);
        }
        // Nothing of a's own comes back to a: the next frame it sees is b's.
        ASSERT_TRUE(b.send_data1(nil_uuid(), back));
        const Message m = a.read_until(ECommType::data1, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        EXPECT_EQ(back, data1_frame(m));
        EXPECT_EQ(back, data1_frame(c.read_until(ECommType::data1, 5s)));
    }

    // The frame for d was dropped, not kept: d's first frame after its return is a new one.
    ProtoClient d2;
    join(d2, d_uuid);
    ASSERT_TRUE(a.send_data1(d_uuid, frame_of("welcome-back")));
    const Message m = d2.read_until(ECommType::data1, 5s);
    ASSERT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(frame_of("welcome-back"), data1_frame(m));
}

TEST_F(ServerClientTest, LargestAndEmptyFramesAreRelayedIntact)
{
    start();
    const UUID b_uuid = U("b0000000-0000-4000-8000-00000000000b");
    ProtoClient a, b;
    join(a, U("a0000000-0000-4000-8000-00000000000a"));
    join(b, b_uuid);
    for (const size_t size : {MAX_FRAME_SIZE, size_t(0), size_t(1500)}) {
        SCOPED_TRACE(std::to_string(size) + "-byte frame");
        Bytes frame(size);
        for (size_t i = 0; i < size; ++i)
            frame[i] = static_cast<uint8_t>(i * 7);
        Bytes sent;
        ASSERT_TRUE(a.send_data1(b_uuid, frame, &sent));
        EXPECT_EQ(length_including_pkcs_padding(32 + size), sent.size());
        const Message m = b.read_until(ECommType::data1, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        EXPECT_EQ(sent, m.wire);
        EXPECT_EQ(frame, data1_frame(m));
    }
}

TEST_F(ServerClientTest, StatisticsAreTakenWithoutClosingTheLink)
{
    start();
    const UUID b_uuid = U("b0000000-0000-4000-8000-00000000000b");
    ProtoClient a, b;
    join(a, U("a0000000-0000-4000-8000-00000000000a"));
    join(b, b_uuid);
    ASSERT_TRUE(a.send_stats1({b_uuid, U("c0000000-0000-4000-8000-00000000000c")}));
    EXPECT_TRUE(server->wait_for_record("trace", a.link_suffix(),
                                        "received statistics from client (mesh connections: 2, in: 1.00 KBps, "
                                        "out: 2.00 KBps)",
                                        5s));
    // A count that promises more peers than the message holds is read no further than the message.
    Bytes lying(272 - 16, 0);
    put_be32(lying.data() + 268 - 16, 110);
    ASSERT_TRUE(a.send_plain(plain_message(5, lying)));
    EXPECT_TRUE(server->wait_for_record("trace", a.link_suffix(),
                                        "received statistics from client (mesh connections: 110, in: , out: )", 5s));
    ASSERT_TRUE(a.send_data1(b_uuid, frame_of("after-stats")));
    const Message m = b.read_until(ECommType::data1, 5s);
    ASSERT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(frame_of("after-stats"), data1_frame(m));
}

// A list whose last message is full is followed by an empty one, so that a client knows the
// list is complete at once.
TEST_F(ServerClientTest, PeerListOfTwentyEndsWithAnEmptyMessage)
{
    start();
    std::vector<std::unique_ptr<ProtoClient>> clients;
    std::vector<UUID> uuids;
    for (int i = 20; i >= 1; --i) {
        char text[40];
        std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i) << 20);
        uuids.push_back(U(text));
        clients.emplace_back(new ProtoClient);
        join(*clients.back(), uuids.back());
    }
    const Message m = clients.back()->read_until(ECommType::list2, 5s);
    ASSERT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(18u + 20u * 72u, m.packet_size);
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, uuids_of(parse_list2(m)));
    const Message end = clients.back()->read_until(ECommType::list2, 5s);
    ASSERT_TRUE(end.ok()) << to_string(end.status);
    EXPECT_EQ(18u, end.packet_size);
    EXPECT_TRUE(parse_list2(end).empty());
    EXPECT_TRUE(server->wait_for_record("info", "", "sending the peer list of 20 entries in 2 messages to 20 clients", 5s));
}

// Past 20 clients the list goes on in further messages of up to 20 entries, in uuid order, the
// first one being the 20 smallest; hellos that come close together share one list; and a
// client that holds the whole list learns only the new entries.
TEST_F(ServerClientTest, PeerListGoesOnPastTwentyAndHellosOfAMomentShareOne)
{
    start();
    const size_t n = 45;
    std::vector<std::unique_ptr<ProtoClient>> clients;
    std::vector<UUID> uuids;
    const auto uuid_of = [](size_t i) {
        char text[40];
        std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i) << 20);
        return U(text);
    };
    const auto begin = std::chrono::steady_clock::now();
    // Joined in descending uuid order, so the 20 smallest are not the first 20 to join.
    for (size_t i = n; i >= 1; --i) {
        uuids.push_back(uuid_of(i));
        clients.emplace_back(new ProtoClient);
        join(*clients.back(), uuids.back());
    }
    const auto joined = std::chrono::steady_clock::now();
    std::sort(uuids.begin(), uuids.end());

    // The last to join gets one whole list: 20, 20 and 5 entries.
    std::vector<UUID> seen;
    for (const size_t expected : {20u, 20u, 5u}) {
        const Message m = clients.back()->read_until(ECommType::list2, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        const std::vector<ListEntry> part = parse_list2(m);
        EXPECT_EQ(expected, part.size());
        for (const ListEntry& e : part)
            seen.push_back(e.uuid);
    }
    EXPECT_EQ(uuids, seen);
    EXPECT_TRUE(server->wait_for_record("info", "", "sending the peer list of 45 entries in 3 messages to ", 5s));
    EXPECT_FALSE(server->has_record("warning", "", "too many entries"));

    // The first to join got a list for itself at once, then at most about one list per
    // spacing while the others joined: whole lists up to 20 clients, then the new entries. One
    // list per hello would have been 45 lists; and from all of them it knows every client.
    // Each list ends with its first message of fewer than 20 entries.
    const auto drain = [](ProtoClient& c, std::set<UUID>& known, std::chrono::milliseconds quiet) {
        size_t lists = 0;
        for (;;) {
            const Message m = c.read_message(quiet);
            if (!m.ok())
                return lists;
            if (m.type != ECommType::list2)
                continue;
            const std::vector<ListEntry> part = parse_list2(m);
            if (part.size() < 20)
                ++lists;
            for (const ListEntry& e : part)
                known.insert(e.uuid);
        }
    };
    std::set<UUID> known;
    const size_t messages = drain(*clients.front(), known, 2s);
    EXPECT_EQ(std::set<UUID>(uuids.begin(), uuids.end()), known);
    // The server's least time between two lists for everyone (PEER_LIST_SPACING).
    const double spacings = std::chrono::duration<double>(joined - begin) / std::chrono::milliseconds(750);
    EXPECT_GE(messages, 2u);
    EXPECT_LE(messages, static_cast<size_t>(spacings) + 4) << "joins took " << spacings << " spacings";
    EXPECT_LT(messages, n);
    // The server has been quiet for 2 s: whatever the others got is already there.
    for (size_t i = 1; i < clients.size(); ++i)
        drain(*clients[i], known, 50ms);

    // One more: it gets the whole list, everyone else one message with its entry alone.
    const UUID last = uuid_of(n + 1);
    clients.emplace_back(new ProtoClient);
    join(*clients.back(), last);
    size_t whole = 0;
    for (const size_t expected : {20u, 20u, 6u}) {
        const Message m = clients.back()->read_until(ECommType::list2, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        EXPECT_EQ(expected, parse_list2(m).size());
        whole += parse_list2(m).size();
    }
    EXPECT_EQ(n + 1, whole);
    for (const size_t i : {size_t{0}, n / 2, n - 1}) {
        const Message m = clients[i]->read_until(ECommType::list2, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        const std::vector<ListEntry> part = parse_list2(m);
        ASSERT_EQ(1u, part.size()) << "client " << i;
        EXPECT_EQ(last, part.front().uuid);
        EXPECT_FALSE(clients[i]->read_message(1s).ok()) << "client " << i << " got more than the new entry";
    }
    EXPECT_TRUE(server->wait_for_record(
        "info", "", "sending the 1 new entry of the peer list of 46 entries in 1 message to 45 clients", 5s));
}

// The cache file follows every assignment within moments: a server killed outright gives every
// client its address back, and a new client none of the remembered ones; an orderly stop
// writes it too.
TEST_F(ServerClientTest, CacheKeepsAddressesAcrossAKillAndARestart)
{
    ServerOptions o;
    o.sequential = true;
    start(o);
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    const UUID b_uuid = U("b0000000-0000-4000-8000-00000000000b");
    const UUID c_uuid = U("c0000000-0000-4000-8000-00000000000c");
    {
        ProtoClient a, b;
        EXPECT_EQ(A("192.168.43.1"), join(a, a_uuid).address);
        EXPECT_EQ(A("192.168.43.2"), join(b, b_uuid).address);
        ASSERT_TRUE(server->wait_for_record("trace", "", "saved 2 entries to ", 10s));
        server->kill_now();
        EXPECT_EQ(-1, server->stop(5s));
    }

    start(o);
    EXPECT_TRUE(server->has_record("info", "", "2 addresses are kept for the clients that had them; 252 are free"));
    {
        // A new client first: a fresh sequential server would give it .1.
        ProtoClient c, b, a;
        EXPECT_EQ(A("192.168.43.3"), join(c, c_uuid).address);
        EXPECT_EQ(A("192.168.43.2"), join(b, b_uuid).address);
        EXPECT_TRUE(server->has_record("trace", "",
                                       "re-using previous address 192.168.43.2 for uuid " + uuid_to_string(b_uuid)));
        EXPECT_EQ(A("192.168.43.1"), join(a, a_uuid).address);
        ASSERT_EQ(0, server->stop(10s));
    }
    const std::string cache = read_whole_file(server->cache_path());
    const std::string when = " [0-9]+ \n";
    EXPECT_TRUE(boost::regex_match(
        cache, boost::regex("# QEL Varrels v0\\.0\\.2-2198\n# [^\n]*\n" + uuid_to_string(a_uuid) + " 192\\.168\\.43\\.1" +
                            when + uuid_to_string(b_uuid) + " 192\\.168\\.43\\.2" + when + uuid_to_string(c_uuid) +
                            " 192\\.168\\.43\\.3" + when)))
        << cache;
}

// A pool emptied by 254 remembered clients: a known client still gets its own address, a new
// one is refused while leases never end, and with a lease of one day it gets the address of
// the client away longest, then the next oldest.
TEST_F(ServerClientTest, FullPoolKeepsKnownClientsAndGivesBackTheOldestLease)
{
    const auto uuid_of = [](unsigned i) {
        char text[40];
        std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000001", i << 8);
        return std::string(text);
    };
    const long long now = std::time(nullptr);
    std::string text = "# QEL Varrels v0.0.2-2198\n";
    for (unsigned i = 1; i <= 254; ++i)
        text += uuid_of(i) + " 192.168.43." + std::to_string(i) + " " +
                std::to_string(now - (i == 100 ? 40 : 2) * 86400LL - i) + " \n";
    ASSERT_EQ(0, ::mkdir((dir + "/cache").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/cache/qel").c_str(), 0700));
    ASSERT_TRUE(write_file(dir + "/cache/qel/192.168.43.0.cache", text));

    ServerOptions o;
    o.extra_arguments = {"--address_lease_days", "0"};
    start(o);
    EXPECT_TRUE(server->has_record("info", "", "254 addresses are kept for the clients that had them; 0 are free"));
    {
        ProtoClient known, stranger;
        EXPECT_EQ(A("192.168.43.7"), join(known, U(uuid_of(7))).address);
        std::string error;
        EXPECT_TRUE(stranger.join(port(), U("f0000000-0000-4000-8000-00000000000f"), {}, &error).address.is_unspecified());
        expect_closed_with(stranger, "warning", "no free overlay address is left for uuid ");
        ASSERT_EQ(0, server->stop(10s));
    }

    o.extra_arguments = {"--address_lease_days", "1"};
    start(o);
    ProtoClient known, first, second;
    EXPECT_EQ(A("192.168.43.8"), join(known, U(uuid_of(8))).address);
    EXPECT_EQ(A("192.168.43.100"), join(first, U("f0000000-0000-4000-8000-00000000000f")).address);
    EXPECT_TRUE(server->has_record("warning", "",
                                   "no free overlay address is left: 192.168.43.100 of uuid " + uuid_of(100) +
                                       ", not connected since "));
    // The oldest after that: .254 (each address's client left a second later than the next one's).
    EXPECT_EQ(A("192.168.43.254"), join(second, U("f0000000-0000-4000-8000-0000000000f0")).address);
}

TEST_F(ServerClientTest, FramesReachTheNewLinkAfterTheStaleOneCloses)
{
    start();
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    const UUID b_uuid = U("b0000000-0000-4000-8000-00000000000b");
    ProtoClient a1, b, a2;
    const IPv4 address = join(a1, a_uuid, {A("10.1.1.7")}).address;
    join(b, b_uuid);
    // a reconnects while its first link is still open.
    EXPECT_EQ(address, join(a2, a_uuid, {A("10.1.1.7")}).address);
    const std::string old_link = a1.link_suffix();
    a1.close();
    ASSERT_TRUE(server->wait_for_record("warning", old_link, "connection has failed and will be deleted", 5s));

    ASSERT_TRUE(b.send_data1(a_uuid, frame_of("to-a")));
    const Message m = a2.read_until(ECommType::data1, 5s);
    ASSERT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(frame_of("to-a"), data1_frame(m));

    // a is still listed once, with its address.
    ProtoClient c;
    join(c, U("c0000000-0000-4000-8000-00000000000c"));
    const std::vector<ListEntry> list = next_list(c);
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(a_uuid, list[0].uuid);
    EXPECT_EQ(address, list[0].address);
}

TEST_F(ServerClientTest, OneOlderLinkPerUuidIsKeptAndServesAgainWithAPeerList)
{
    start();
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    ProtoClient a1, a2, a3, b;
    join(b, U("b0000000-0000-4000-8000-00000000000b"));
    join(a1, a_uuid, {A("10.1.1.7")});
    join(a2, a_uuid, {A("10.1.1.7")});
    // A third hello of the uuid (a reconnect, or a replay) closes the oldest: one older link stays.
    join(a3, a_uuid, {A("10.1.1.7")});
    EXPECT_TRUE(a1.wait_closed(5s)) << "the oldest link must be closed";
    EXPECT_TRUE(a2.is_open());

    // The newest ends: the older one, heard from a moment ago, serves again and gets the list.
    // What a2 got while it was current (its join's list) is read now: the list below is new.
    while (a2.read_message(300ms).ok()) {
    }
    const std::string newest = a3.link_suffix();
    a3.close();
    ASSERT_TRUE(server->wait_for_record(
        "warning", newest, "link of " + uuid_to_string(a_uuid) + " has ended; going back to its older open link", 5s));
    const Message list = a2.read_until(ECommType::list2, 5s);
    EXPECT_TRUE(list.ok()) << "a peer list follows the fallback: " << to_string(list.status);
    ASSERT_TRUE(b.send_data1(a_uuid, frame_of("to-a")));
    const Message m = a2.read_until(ECommType::data1, 5s);
    ASSERT_TRUE(m.ok()) << to_string(m.status);
    EXPECT_EQ(frame_of("to-a"), data1_frame(m));
}

}  // namespace
}  // namespace test
}  // namespace QEL
