#include <gtest/gtest.h>

#include "half_open.hpp"

namespace QEL {
namespace {

TEST(HalfOpen, LimitsFollowTheOpenFilesLimit)
{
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

TEST(HalfOpen, AFullSourceIsRefusedAndAFullTotalClosesTheOldest)
{
    const HalfOpenLimits limits{4, 2};
    const uint32_t a = 1, b = 2, c = 3;
    const struct {
        const char* what;
        std::vector<HalfOpenLink> open;
        uint32_t source;
        bool refused;
        long closed;
    } cases[] = {
        {"room everywhere", {}, a, false, -1},
        {"one of a's two places left", {{a, 7}}, a, false, -1},
        {"a holds its two: the newcomer from a is refused", {{b, 1}, {a, 9}, {a, 5}}, a, true, -1},
        {"a full source does not cost another source", {{a, 1}, {a, 2}}, b, false, -1},
        {"all four places taken: the oldest of all goes", {{a, 3}, {b, 2}, {c, 5}, {b, 4}}, c, false, 1},
        {"the source's own bound comes first", {{a, 1}, {b, 2}, {c, 5}, {c, 6}}, c, true, -1},
        {"other address families count as one source", {{0, 1}, {0, 2}}, 0, true, -1},
    };
    for (const auto& k : cases) {
        const HalfOpenAdmission got = half_open_admission(k.open, k.source, limits);
        EXPECT_EQ(got.refuse, k.refused) << k.what;
        EXPECT_EQ(got.close, k.closed) << k.what;
    }
}

}  // namespace
}  // namespace QEL
