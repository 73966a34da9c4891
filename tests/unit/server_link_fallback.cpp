/*
 * Checks which older link choose_fallback picks when a replacement is needed. The cases form a
 * table of links, a timeout and the expected index.
 */
#include <gtest/gtest.h>

#include "link_fallback.hpp"

namespace QEL {
namespace {

TEST(LinkFallback, OnlyAUsableLinkHeardWithinTheTimeout)
{
    // The second field is the silence in milliseconds, while the timeout in the table is in
    // seconds.
    const OlderLink heard{true, 1000};
    const OlderLink silent{true, 30000};
    const OlderLink closed{false, 10};
    const OlderLink unknown{true, UINT32_MAX};
    // `older` runs from oldest to newest, `chosen` is an index into it, and -1 means none. With a
    // timeout of 30, a silence of 29999 passes and 30000 does not; a timeout of 0 falls back to 30
    // seconds.
    const struct {
        const char* what;
        std::vector<OlderLink> older;
        unsigned timeout;
        long chosen;
    } cases[] = {
        {"none at all", {}, 30, -1},
        {"one heard a second ago", {heard}, 30, 0},
        {"silent for the whole timeout", {silent}, 30, -1},
        {"just inside the timeout", {{true, 29999}}, 30, 0},
        {"a longer timeout forgives longer silences", {silent}, 60, 0},
        {"closed, failed or before its hello", {closed}, 30, -1},
        {"state unknown (not established)", {unknown}, 30, -1},
        {"the newest usable one wins", {heard, heard}, 30, 1},
        {"a silent newer one is passed over", {heard, silent}, 30, 0},
        {"a closed newer one is passed over", {heard, closed}, 30, 0},
        {"the system's timing: 30 s of silence at most", {{true, 29000}, {true, 31000}}, 0, 0},
        {"the system's timing, all silent", {{true, 31000}}, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_fallback(c.older, c.timeout), c.chosen) << c.what;
}

}  // namespace
}  // namespace QEL
