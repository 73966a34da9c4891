/*
 * Exercises the helpers that read addresses from Ethernet frames, and the table that remembers
 * which peer a source MAC address belongs to. Tests feed frames to observe() with a sender and a
 * time, then ask destination() about a frame sent to the learned address; a nil UUID stands for
 * "send to everyone". Times are passed in explicitly, so ageing is tested without waiting. The
 * order of calls matters, since a lookup drops an aged entry and an observation can evict another
 * one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ethernet_frames.hpp"
#include "mac_table.hpp"

using namespace QEL;
using namespace QEL::test;
using std::chrono::seconds;

namespace {

// Times in the tests are offsets from this fixed point, so the results do not depend on the real
// clock.
const MacTable::Clock::time_point T0{seconds(1000)};

}  // namespace

TEST(MacFrames, SenderAddressOnlyFromIPv4AndArp)
{
    // An Ethernet header of 14 bytes and an IPv4 header of 20 make 34, so 33 is one byte short.
    Frame short_ipv4 = ipv4(MAC_B, MAC_C, "192.168.43.2");
    short_ipv4.resize(33);
    // An ARP body for IPv4 over Ethernet has 28 bytes, which makes 42 with the Ethernet header; 41
    // is one byte short.
    Frame short_arp = arp(BROADCAST, MAC_C, "192.168.43.3");
    short_arp.resize(41);
    Frame arp_other_lengths = arp(BROADCAST, MAC_C, "192.168.43.3");
    // Byte 4 of the ARP body is the hardware address length. With 8 instead of 6 the sender's IPv4
    // address would sit at another offset, so none may be read.
    arp_other_lengths[14 + 4] = 8;
    const struct Case {
        const char* what;
        Frame frame;
        const char* expected;
    } cases[] = {
        {"IPv4 source", ipv4(MAC_B, MAC_C, "192.168.43.3"), "192.168.43.3"},
        {"ARP sender", arp(BROADCAST, MAC_C, "192.168.43.3"), "192.168.43.3"},
        {"IPv6", ipv6(MAC_B, MAC_C), "0.0.0.0"},
        {"IPv4 cut short", short_ipv4, "0.0.0.0"},
        {"ARP cut short", short_arp, "0.0.0.0"},
        {"ARP for other address sizes", arp_other_lengths, "0.0.0.0"},
        {"header only", ethernet(MAC_B, MAC_C, 0x0800, 0), "0.0.0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sender_address(c.frame.data(), c.frame.size()), ip(c.expected)) << c.what;
    // Even a good frame gives the default address when the stated length is below the 14 bytes of
    // an Ethernet header.
    EXPECT_EQ(sender_address(cases[0].frame.data(), 13), IPv4());
    EXPECT_EQ(destination_mac(cases[0].frame.data()), MAC_B);
    EXPECT_EQ(source_mac(cases[0].frame.data()), MAC_C);
}

TEST(MacTable, LearnsOnlyUnicastSourcesOfKnownOtherPeers)
{
    Frame tiny = ipv6(MAC_C, MAC_B);
    // Thirteen bytes hold both MAC addresses but not the full header, and such a frame must not
    // teach the table anything.
    tiny.resize(13);
    const struct Case {
        const char* what;
        Frame frame;
        UUID sender;
        MacAddress asked;
        UUID expected;
    } cases[] = {
        {"a peer's frame", ipv6(MAC_C, MAC_B), PEER_B, MAC_B, PEER_B},
        {"a frame that tells no sender", ipv6(MAC_C, MAC_B), UUID{}, MAC_B, UUID{}},
        {"our own uuid", ipv6(MAC_C, MAC_B), OWN, MAC_B, UUID{}},
        {"a broadcast source", ipv6(MAC_C, BROADCAST), PEER_B, BROADCAST, UUID{}},
        {"a multicast source", ipv6(MAC_C, IPV6_ALL_NODES), PEER_B, IPV6_ALL_NODES, UUID{}},
        {"a frame shorter than its header", tiny, PEER_B, MAC_B, UUID{}},
    };
    for (const Case& c : cases) {
        MacTable table;
        // The table has to know our own UUID before it observes a frame, or the "our own uuid"
        // case would be learned like any peer.
        table.set_own_uuid(OWN);
        table.observe(c.frame.data(), c.frame.size(), c.sender, T0);
        // The lookup uses the same time as the observation, so ageing cannot be the reason for a
        // nil answer.
        const Frame f = to(c.asked);
        EXPECT_EQ(table.destination(f.data(), f.size(), T0), c.expected) << c.what;
    }
}

TEST(MacTable, GroupDestinationsAndUnknownAddressesGoToEveryone)
{
    MacTable table;
    // 54 is an Ethernet header plus the fixed IPv6 header, 14 + 40. The temporary frame lives
    // until the end of the statement.
    table.observe(ipv6(BROADCAST, MAC_B).data(), 54, PEER_B, T0);
    for (MacAddress group : {BROADCAST, IPV6_ALL_NODES, IPV4_MULTICAST}) {
        const Frame f = to(group);
        EXPECT_TRUE(table.destination(f.data(), f.size(), T0).is_nil()) << std::hex << group;
    }
    const Frame unknown = to(MAC_C);
    EXPECT_TRUE(table.destination(unknown.data(), unknown.size(), T0).is_nil());
    const Frame known = to(MAC_B);
    EXPECT_EQ(table.destination(known.data(), known.size(), T0), PEER_B);
    // The address is known, but a length of 13 is too short to be looked up.
    EXPECT_TRUE(table.destination(known.data(), 13, T0).is_nil());
}

TEST(MacTable, AnAddressMovesToItsLatestPeer)
{
    MacTable table;
    const Frame from_b = ipv6(BROADCAST, MAC_B);
    table.observe(from_b.data(), from_b.size(), PEER_B, T0);
    table.observe(from_b.data(), from_b.size(), PEER_C, T0 + seconds(1));
    const Frame f = to(MAC_B);
    EXPECT_EQ(table.destination(f.data(), f.size(), T0 + seconds(1)), PEER_C);
    // The second observation replaced the owner of the entry and did not add another one.
    EXPECT_EQ(table.size(), 1u);
}

TEST(MacTable, EntriesAgeOutUnlessFramesKeepComing)
{
    const Frame from_b = ipv6(BROADCAST, MAC_B);
    const Frame from_c = ipv6(BROADCAST, MAC_C);
    const Frame to_b = to(MAC_B);
    const Frame to_c = to(MAC_C);
    MacTable table;
    table.observe(from_b.data(), from_b.size(), PEER_B, T0);
    table.observe(from_c.data(), from_c.size(), PEER_C, T0);
    // Any frame from B's address keeps it, even one that does not say whose it is.
    table.observe(from_b.data(), from_b.size(), UUID{}, T0 + seconds(200));
    // C was last seen at T0, so it is still valid at an age of exactly MAX_AGE and gone one second
    // later.
    const auto at_limit = T0 + MacTable::MAX_AGE;
    EXPECT_EQ(table.destination(to_c.data(), to_c.size(), at_limit), PEER_C);
    EXPECT_TRUE(table.destination(to_c.data(), to_c.size(), at_limit + seconds(1)).is_nil());
    // The failed lookup itself removed C; before it the table held two entries.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.destination(to_b.data(), to_b.size(), at_limit + seconds(1)), PEER_B);
    // B's age counts from the refresh at 200 seconds and not from T0.
    EXPECT_TRUE(table.destination(to_b.data(), to_b.size(), T0 + seconds(200) + MacTable::MAX_AGE + seconds(1)).is_nil());

    // An aged entry is not brought back by a frame that does not say whose it is.
    table.observe(from_c.data(), from_c.size(), PEER_C, T0);
    // The test needs MAX_AGE to lie between the two offsets: B's refresh at 200 seconds must come
    // in time, this one at 400 must come too late.
    table.observe(from_c.data(), from_c.size(), UUID{}, T0 + seconds(400));
    EXPECT_TRUE(table.destination(to_c.data(), to_c.size(), T0 + seconds(400)).is_nil());
}

TEST(MacTable, BoundedByEvictingTheLeastRecentlySeen)
{
    MacTable table(3);
    std::vector<Frame> from;
    for (int i = 0; i < 4; ++i)
        from.push_back(ipv6(BROADCAST, 0x020000000100ULL + i));
    // Addresses #0, #1 and #2 are stamped 0, 1 and 2 seconds after T0 and fill the table.
    for (int i = 0; i < 3; ++i)
        table.observe(from[i].data(), from[i].size(), uuid_of(10 + i), T0 + seconds(i));
    table.observe(from[0].data(), from[0].size(), UUID{}, T0 + seconds(3));  // #0 seen again
    // After the refresh #0 is stamped 3, so #1 with its 1 is the oldest and makes room for #3.
    table.observe(from[3].data(), from[3].size(), uuid_of(13), T0 + seconds(4));
    EXPECT_EQ(table.size(), 3u);
    const UUID expected[] = {uuid_of(10), UUID{}, uuid_of(12), uuid_of(13)};
    for (int i = 0; i < 4; ++i) {
        const Frame f = to(0x020000000100ULL + i);
        EXPECT_EQ(table.destination(f.data(), f.size(), T0 + seconds(4)), expected[i]) << i;
    }
}

TEST(MacTable, ForgetDropsOnlyThatPeersAddresses)
{
    MacTable table;
    // Adding 0x100 changes the last byte but one, which gives peer B a second address.
    const Frame b1 = ipv6(BROADCAST, MAC_B), b2 = ipv6(BROADCAST, MAC_B + 0x100), c = ipv6(BROADCAST, MAC_C);
    table.observe(b1.data(), b1.size(), PEER_B, T0);
    table.observe(b2.data(), b2.size(), PEER_B, T0);
    table.observe(c.data(), c.size(), PEER_C, T0);
    table.forget(PEER_B);
    // One entry left means both of B's addresses went; the lookup below shows that the remaining
    // one is C's.
    EXPECT_EQ(table.size(), 1u);
    const Frame f = to(MAC_C);
    EXPECT_EQ(table.destination(f.data(), f.size(), T0), PEER_C);
}

TEST(MacTable, FramesWithinASecondDoNotReorderAndForgedAddressesReuseTheirPlaces)
{
    MacTable table(2);
    const Frame from_b = ipv6(BROADCAST, MAC_B), from_c = ipv6(BROADCAST, MAC_C);
    table.observe(from_b.data(), from_b.size(), PEER_B, T0);
    table.observe(from_c.data(), from_c.size(), PEER_C, T0 + std::chrono::milliseconds(500));
    // Within a second B is not stamped again, so it is still the least recently seen...
    table.observe(from_b.data(), from_b.size(), PEER_B, T0 + std::chrono::milliseconds(900));
    const Frame from_x = ipv6(BROADCAST, 0x020000000999ULL);
    // B still counts as seen at 0 ms and C at 500 ms, so B is evicted. Had the frame at 900 ms
    // stamped B again, C would have gone instead.
    table.observe(from_x.data(), from_x.size(), PEER_C, T0 + seconds(2));
    EXPECT_TRUE(table.destination(to(MAC_B).data(), 54, T0 + seconds(2)).is_nil());
    // ...but a move is taken at once, however soon it comes.
    table.observe(from_c.data(), from_c.size(), PEER_B, T0 + seconds(2));
    EXPECT_EQ(table.destination(to(MAC_C).data(), 54, T0 + seconds(2)), PEER_B);

    // A peer sending a new source address in every frame keeps the table at its bound.
    for (int i = 0; i < 10000; ++i) {
        const Frame forged = ipv6(BROADCAST, 0x020000100000ULL + i);
        // These frames share one time, so the order of arrival has to decide who is evicted; the
        // last two, 9998 and 9999, must remain.
        table.observe(forged.data(), forged.size(), PEER_C, T0 + seconds(3));
    }
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.destination(to(0x020000100000ULL + 9999).data(), 54, T0 + seconds(3)), PEER_C);
    EXPECT_EQ(table.destination(to(0x020000100000ULL + 9998).data(), 54, T0 + seconds(3)), PEER_C);
}
