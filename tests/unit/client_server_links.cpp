/*
 * Checks the decisions a client makes about its server links: how long to wait before a retry,
 * what to do with an offered address, whether a list may set a peer's address, and when a quiet
 * link is probed or failed. Each function gets its whole input as arguments, so no socket or clock
 * is needed.
 */
#include <gtest/gtest.h>

#include "server_links.hpp"

using namespace QEL;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerLinks, RetryBackOffDoublesFromOneSecondUpToTheCap)
{
    // Five failures give 16 s; six would give 32 and are held at 20. The last two rows would
    // overflow a plain shift by the failure count.
    const struct {
        unsigned failures;
        long expected;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 20}, {40, 20}, {4000000000u, 20}};
    for (const auto& c : cases)
        EXPECT_EQ(server_retry_delay(c.failures).count(), c.expected) << "failures " << c.failures;
}

TEST(ServerLinks, OfferedAddressIsTakenKeptDroppedOrMovedTo)
{
    const IPv4 own(0xc0a82b0b), other(0xc0a82b05);
    EXPECT_EQ(judge_offered_address(false, IPv4(), other, false), OfferedAddress::take);
    EXPECT_EQ(judge_offered_address(false, IPv4(), other, true), OfferedAddress::take);
    EXPECT_EQ(judge_offered_address(true, own, own, false), OfferedAddress::same);
    EXPECT_EQ(judge_offered_address(true, own, own, true), OfferedAddress::same);
    // Another server's different answer never moves the client; only the first server's does.
    EXPECT_EQ(judge_offered_address(true, own, other, false), OfferedAddress::drop_link);
    EXPECT_EQ(judge_offered_address(true, own, other, true), OfferedAddress::move_to_it);
}

TEST(ServerLinks, OnlyTheRelaysListMovesAKnownPeer)
{
    EXPECT_TRUE(list_may_set_address(true, IPv4(0xc0a82b0b)));
    // A zero address counts as not yet known, so any list may fill it in.
    EXPECT_TRUE(list_may_set_address(false, IPv4()));
    EXPECT_FALSE(list_may_set_address(false, IPv4(0xc0a82b0b)));
}

TEST(ServerLinks, QuietServerLinksAreProbedThenFailedOnlyWithAnotherServer)
{
    // The rows fit a probe after a fifth of the timeout, but not before 1 s: 10 s gives 2000 ms, 2
    // s gives 1000 ms. A timeout of 0, or a single joined server, turns probing off.
    const struct {
        milliseconds quiet;
        unsigned timeout;
        size_t joined;
        ServerProbe expected;
    } cases[] = {
        {milliseconds(500), 10, 2, ServerProbe::none},   {milliseconds(1999), 10, 2, ServerProbe::none},
        {milliseconds(2000), 10, 2, ServerProbe::probe}, {milliseconds(9999), 10, 3, ServerProbe::probe},
        {milliseconds(10000), 10, 2, ServerProbe::fail}, {milliseconds(60000), 10, 1, ServerProbe::none},
        {milliseconds(60000), 0, 2, ServerProbe::none},  {milliseconds(1000), 2, 2, ServerProbe::probe},
        {milliseconds(2000), 2, 2, ServerProbe::fail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_probe_step(c.quiet, c.timeout, c.joined), c.expected)
            << c.quiet.count() << " ms quiet, timeout " << c.timeout << ", " << c.joined << " joined";
    EXPECT_EQ(server_probe_interval(2), milliseconds(1000));
    EXPECT_EQ(server_probe_interval(30), milliseconds(6000));
}
