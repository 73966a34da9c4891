/*
 * Checks, on tables of plain values, how half-open links are bounded. One function turns the open
 * files limit into a total and a per-source bound. The other takes the links now open and a
 * newcomer's source, and answers whether to refuse it or which link to close for it.
 */
#include <gtest/gtest.h>

#include "half_open.hpp"

namespace QEL {
namespace {

TEST(HalfOpen, LimitsFollowTheOpenFilesLimit)
{
    // The expected totals are a quarter of the limit, held between 16 and 256: 400 gives 100, 64
    // gives 16, and 0 still gives 16.
    const struct {
        uint64_t open_files;
        size_t total, per_source;
    } cases[] = {
        {1024, 256, 16}, {524288, 256, 16}, {UINT64_MAX, 256, 16}, {400, 100, 16}, {64, 16, 16}, {0, 16, 16},
    };
    for (const auto& c : cases) {
        const HalfOpenLimits l = half_open_limits(c.open_files);
        EXPECT_EQ(l.total, c.total) << c.open_files;
        EXPECT_EQ(l.per_source, c.per_source) << c.open_files;
    }
}

TEST(HalfOpen, TheOldestOfTheSourceOrOfAllMakesRoomAndAFloodingSourceIsRefused)
{
    const HalfOpenLimits limits{4, 2};
    const uint32_t a = 1, b = 2, c = 3;
    const uint32_t calm = 3, flooding = HALF_OPEN_FLOOD_PER_SECOND + 1;
    const struct {
        const char* what;
        std::vector<HalfOpenLink> open;
        uint32_t source;
        uint32_t recent;
        bool refused;
        // Index into open of the link to close, or -1 for none. With {b, 1}, {a, 9}, {a, 5} and
        // newcomer a it is 2: the lower number is the older link, and b's 1 does not count against
        // a.
        long closed;
    } cases[] = {
        {"room everywhere", {}, a, calm, false, -1},
        {"one of a's two places left", {{a, 7}}, a, calm, false, -1},
        {"a holds its two: its oldest goes", {{b, 1}, {a, 9}, {a, 5}}, a, calm, false, 2},
        {"a holds its two and floods: the newcomer is refused", {{b, 1}, {a, 9}, {a, 5}}, a, flooding, true, -1},
        {"a flood below its bound is admitted", {{a, 1}}, a, flooding, false, -1},
        {"a full source does not cost another source", {{a, 1}, {a, 2}}, b, calm, false, -1},
        {"all four places taken: the oldest of all goes", {{a, 3}, {b, 2}, {c, 5}, {b, 4}}, c, calm, false, 1},
        {"the source's own bound comes first", {{a, 1}, {b, 2}, {c, 5}, {c, 6}}, c, calm, false, 2},
        {"other address families count as one source", {{0, 1}, {0, 2}}, 0, calm, false, 0},
    };
    for (const auto& k : cases) {
        const HalfOpenAdmission got = half_open_admission(k.open, k.source, k.recent, limits);
        EXPECT_EQ(got.refuse, k.refused) << k.what;
        EXPECT_EQ(got.close, k.closed) << k.what;
    }
}

}  // namespace
}  // namespace QEL
