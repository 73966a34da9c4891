#include <gtest/gtest.h>

#include <cstdio>

#include "peer_lists.hpp"
#include "types.hpp"

using namespace QEL;

namespace {

UUID nth(unsigned i)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000000", i);
    return parse_uuid(text);
}

std::set<UUID> first(unsigned n)
{
    std::set<UUID> r;
    for (unsigned i = 1; i <= n; ++i)
        r.insert(nth(i));
    return r;
}

}  // namespace

// Who gets the whole list and who only the new entries, for one list and for several.
TEST(PeerLists, WholeListToJoinersAndStaleHoldersNewEntriesToTheRest)
{
    const std::vector<PeerListRecipient> recipients = {
        {nth(1), false, true},   // holds a recent whole list
        {nth(2), true, true},    // said hello again: a new link, whatever it held before
        {nth(3), false, false},  // its whole list is too old, or it never had one on this link
        {nth(4), true, false},   // new
    };
    struct Case {
        const char* what;
        unsigned active;
        std::set<UUID> joined;
        std::vector<UUID> new_entries;
        std::vector<size_t> whole_to;
        std::vector<size_t> new_entries_to;
    };
    const Case cases[] = {
        {"one message: everyone gets the whole list, as always", 20, {nth(2), nth(4)}, {}, {0, 1, 2, 3}, {}},
        {"several messages: new entries to the holder", 21, {nth(4), nth(2)}, {nth(2), nth(4)}, {1, 2, 3}, {0}},
        // A client that said hello and left before the list has no entry to send.
        {"a joiner already gone is no new entry", 45, {nth(2), nth(4), nth(99)}, {nth(2), nth(4)}, {1, 2, 3}, {0}},
        {"nothing new: a recent holder gets nothing", 45, {nth(99)}, {}, {2, 3}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PeerListRecipient> r = recipients;
        if (!c.joined.count(nth(2)))
            r[1].joined = r[3].joined = false;
        const PeerListPlan plan = plan_peer_lists(first(c.active), c.joined, r, 20);
        EXPECT_EQ(c.new_entries, plan.new_entries);
        EXPECT_EQ(c.whole_to, plan.whole_to);
        EXPECT_EQ(c.new_entries_to, plan.new_entries_to);
    }
}
