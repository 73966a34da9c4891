/*
 * Drives the limiter with made-up times instead of a clock, in its two ways of use: allow passes
 * or holds back single events, while tally gathers events into one summary.
 */
#include <gtest/gtest.h>

#include "report_limiter.hpp"

using namespace QEL;

TEST(ReportLimiter, FirstEventAtOnceThenOncePerIntervalWithTheHeldBackCount)
{
    ReportLimiter limiter(60);
    const time_t t0 = 1000000;
    EXPECT_TRUE(limiter.allow(t0));
    EXPECT_EQ(limiter.take_held_back(), 0u);
    EXPECT_FALSE(limiter.allow(t0 + 1));
    EXPECT_FALSE(limiter.allow(t0 + 59));
    EXPECT_TRUE(limiter.allow(t0 + 60));
    EXPECT_EQ(limiter.take_held_back(), 2u);
    EXPECT_FALSE(limiter.allow(t0 + 61));
}

TEST(ReportLimiter, TallyIsSilentFirstAndSummarisesAtTheCountOrAfterTheInterval)
{
    const time_t t0 = 1000000;
    ReportLimiter by_count(300, 1000);
    EXPECT_FALSE(by_count.tally(t0)) << "the first event only opens the gathering";
    EXPECT_EQ(by_count.window_start(), t0);
    // The opening event counts as one, so this loop brings the count to 999 and the next event is
    // the thousandth.
    for (int i = 2; i < 1000; ++i)
        ASSERT_FALSE(by_count.tally(t0 + 1)) << i;
    EXPECT_TRUE(by_count.tally(t0 + 1));
    EXPECT_EQ(by_count.take_tally(), 1000u);
    EXPECT_EQ(by_count.window_start(), 0);
    EXPECT_FALSE(by_count.tally(t0 + 2));

    ReportLimiter by_time(300, 1000);
    EXPECT_FALSE(by_time.tally(t0));
    // Exactly 300 seconds still belongs to the gathering; the summary is due at 301.
    EXPECT_FALSE(by_time.tally(t0 + 300));
    EXPECT_TRUE(by_time.tally(t0 + 301));
    EXPECT_EQ(by_time.take_tally(), 3u);
}
