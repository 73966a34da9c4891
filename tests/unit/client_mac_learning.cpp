/*
 * Hands frames to a client hull as if they had come over a link, then asks its MAC table which
 * peer now owns an address. receive() is the way in and learnt() the way to look at the result.
 * The fixture lists the client itself, B and C in the tracker first, because a relayed frame is
 * matched to a peer by its overlay source address. The last test leaves learning aside and checks
 * which link is chosen for a peer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "client_hull.hpp"
#include "ethernet_frames.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"

using namespace QEL;
using namespace QEL::test;

namespace {

// A writable array, since argv elements are char* and cannot point to a string literal.
char arg0[] = "qel_client";
char* client_argv[] = {arg0, nullptr};

// A client hull with one server link and a peer B at 192.168.43.2 that the server listed.
class ClientFrames : public ::testing::Test {
protected:
    ClientFrames() : hull(1, client_argv)
    {
        // The hull and its MAC table each hold the own UUID, so both have to be set.
        hull.own_uuid = OWN;
        hull.mac_table.set_own_uuid(OWN);
        hull.tracker.add_inactive_entry(OWN, ip("192.168.43.1"));
        hull.tracker.add_inactive_entry(PEER_B, ip("192.168.43.2")).mode = EMode::client;
        hull.tracker.add_inactive_entry(PEER_C, ip("192.168.43.3")).mode = EMode::client;
        // The server link has a nil UUID, while direct links in the tests carry their peer's; this
        // is what tells the two kinds apart here.
        server.reset(new TCPConnection(endpoint("10.0.0.1"), nil_uuid()));
        hull.server_connections.insert(server);
    }
    ~ClientFrames() override { hull.done = true; }

    static boost::asio::ip::tcp::endpoint endpoint(const char* address)
    {
        return {boost::asio::ip::make_address_v4(address), 43439};
    }

    // Hands `frame` to the client as a data1 received on `link`.
    void receive(const TConnPtr& link, const Frame& frame)
    {
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
        // The frame goes behind the space for the CommData1 header. set() has to come before
        // size_of_packet(), which gives the buffer length from the header just filled in.
        std::copy(frame.begin(), frame.end(), b->data + sizeof(CommData1));
        auto* m = reinterpret_cast<CommData1*>(b->data);
        m->set(frame.size(), nil_uuid());
        b->length = m->header.size_of_packet();
        hull.processComm(link, b.get(), &m->header, ECommType::data1);
    }

    // Looks up the destination of a frame addressed to `mac`; a nil UUID means that no peer is
    // known for it.
    UUID learnt(MacAddress mac)
    {
        const Frame f = to(mac);
        return hull.mac_table.destination(f.data(), f.size(), MacTable::Clock::now());
    }

    ClientHull hull;
    TConnPtr server;
};

}  // namespace

TEST_F(ClientFrames, LearnsFromFramesThatTellWhoseTheyAre)
{
    // Over the server, the overlay source address names the peer, so IPv6 and unlisted addresses
    // teach nothing, nor does our own address although the tracker lists it. Over a direct link
    // the link's peer counts, even when the IPv4 source is B's.
    const struct Case {
        const char* what;
        bool direct_from_c;
        Frame frame;
        UUID expected;
    } cases[] = {
        {"relayed IPv4 from B's overlay address", false, ipv4(BROADCAST, MAC_B, "192.168.43.2"), PEER_B},
        {"relayed ARP from B's overlay address", false, arp(BROADCAST, MAC_B, "192.168.43.2"), PEER_B},
        {"relayed IPv4 from an address no peer has", false, ipv4(BROADCAST, MAC_B, "192.168.43.77"), UUID{}},
        {"relayed IPv4 from our own address", false, ipv4(BROADCAST, MAC_B, "192.168.43.1"), UUID{}},
        {"relayed IPv6", false, ipv6(BROADCAST, MAC_B), UUID{}},
        {"IPv6 over C's direct link", true, ipv6(BROADCAST, MAC_B), PEER_C},
        {"IPv4 naming B over C's direct link", true, ipv4(BROADCAST, MAC_B, "192.168.43.2"), PEER_C},
    };
    for (const Case& c : cases) {
        // Each case uses MAC_B, so what an earlier one taught must go first or it could answer for
        // this one.
        hull.mac_table.forget(PEER_B);
        hull.mac_table.forget(PEER_C);
        TConnPtr direct(new TCPConnection(endpoint("10.0.0.3"), PEER_C));
        receive(c.direct_from_c ? direct : server, c.frame);
        EXPECT_EQ(learnt(MAC_B), c.expected) << c.what;
    }
}

TEST_F(ClientFrames, DeactivatingAPeerForgetsItsAddresses)
{
    receive(server, ipv4(BROADCAST, MAC_B, "192.168.43.2"));
    receive(server, arp(BROADCAST, MAC_C, "192.168.43.3"));
    // Without this the nil result after deactivation would prove nothing.
    ASSERT_EQ(learnt(MAC_B), PEER_B);
    hull.tracker.deactivate_entry(PEER_B);
    EXPECT_TRUE(learnt(MAC_B).is_nil());
    // Only the deactivated peer's addresses go; C's stay.
    EXPECT_EQ(learnt(MAC_C), PEER_C);
}

TEST_F(ClientFrames, APeersLinkIsItsDirectLinkElseTheServerAndAMeshWish)
{
    // B has no direct connection yet, so the server link is used and B is noted as wanted for the
    // mesh.
    EXPECT_EQ(hull.link_to_peer(PEER_B, server, 100), server);
    EXPECT_EQ(hull.mesh_wanted, std::set<UUID>{PEER_B});

    TConnPtr direct(new TCPConnection(endpoint("10.0.0.2"), PEER_B));
    hull.tracker.get(PEER_B).connection = direct;
    // Emptied so that the check below shows that a working direct link adds no new wish.
    hull.mesh_wanted.clear();
    EXPECT_EQ(hull.link_to_peer(PEER_B, server, 100), direct);
    EXPECT_TRUE(hull.mesh_wanted.empty());

    // The tracker still holds the failed link, but it must be passed over in favour of the server.
    direct->failed = true;
    EXPECT_EQ(hull.link_to_peer(PEER_B, server, 100), server);
    // Every frame counts towards the peer, whichever link it takes.
    EXPECT_EQ(hull.tracker.get(PEER_B).traffic.out.frames, 3u);
    // Three calls of 100 bytes, two answered with the server link and one with the direct link,
    // add up to 300.
    EXPECT_EQ(hull.tracker.get(PEER_B).traffic.out.bytes, 300u);
}
