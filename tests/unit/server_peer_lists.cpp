#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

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

TEST(PeerLists, ListMessageCountIncludesTheEndOfAFullList)
{
    EXPECT_EQ(1u, list_message_count(0, 20));
    EXPECT_EQ(1u, list_message_count(19, 20));
    EXPECT_EQ(2u, list_message_count(20, 20));
    EXPECT_EQ(3u, list_message_count(45, 20));
    EXPECT_EQ(13u, list_message_count(250, 20));
    EXPECT_EQ(13u, list_message_count(240, 20));
}

// Whole lists reach each client 30 to 150 s apart, at a phase of its own.
TEST(PeerLists, WholeListRefreshAtEachClientsOwnPhase)
{
    using namespace std::chrono;
    using T = steady_clock::time_point;
    for (unsigned i = 1; i <= 50; ++i) {
        const UUID u = nth(i * 7919);
        for (const milliseconds last : {0ms, 1ms, 29999ms, 123456789ms, -5000ms}) {
            const T due = whole_list_due(u, T(last));
            EXPECT_GE(due - T(last), WHOLE_PEER_LIST_MIN_GAP) << i << " " << last.count();
            EXPECT_LT(due - T(last), WHOLE_PEER_LIST_MIN_GAP + WHOLE_PEER_LIST_REFRESH) << i << " " << last.count();
            const auto since_phase = duration_cast<milliseconds>(due.time_since_epoch()) - whole_list_phase(u);
            EXPECT_EQ(0, since_phase.count() % 120000) << i << " " << last.count();
        }
    }
}

// N = 250 clients that all got the whole list at one moment (a server restart), refreshed once a
// second when due: after 10 minutes of quiet, one hello reaches everyone with its new entry and
// gives the whole list to the joiner and to the few clients due, within 2N + 13 messages.
TEST(PeerLists, AHelloAfterAQuietSpellCostsAboutOneMessagePerClient)
{
    using namespace std::chrono;
    using T = steady_clock::time_point;
    const size_t n = 250;
    const std::set<UUID> active = first(n);
    std::map<UUID, T> last_whole;
    for (const UUID& u : active)
        last_whole[u] = T(1000s);
    size_t most_in_one_second = 0;
    for (T now = T(1001s); now <= T(1600s); now += 1s) {
        size_t due = 0;
        for (auto& entry : last_whole) {
            EXPECT_LT(now - entry.second, 180s) << "aged out";
            if (now >= whole_list_due(entry.first, entry.second)) {
                entry.second = now;
                ++due;
            }
        }
        most_in_one_second = std::max(most_in_one_second, due);
    }
    EXPECT_LE(most_in_one_second, 10u);

    const UUID joiner = nth(n + 1);
    std::set<UUID> with_joiner = active;
    with_joiner.insert(joiner);
    const T hello = T(1600s) + 500ms;
    std::vector<PeerListRecipient> recipients;
    for (const UUID& u : with_joiner)
        recipients.push_back({u, u == joiner, u != joiner && hello < whole_list_due(u, last_whole[u])});
    const PeerListPlan plan = plan_peer_lists(with_joiner, {joiner}, recipients, 20);
    const size_t messages = plan.whole_to.size() * list_message_count(with_joiner.size(), 20) +
                            plan.new_entries_to.size() * list_message_count(plan.new_entries.size(), 20);
    EXPECT_EQ(n + 1, plan.whole_to.size() + plan.new_entries_to.size());
    EXPECT_LE(messages, 2 * (n + 1) + 13);
}
