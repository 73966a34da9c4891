#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "peer_list_completion.hpp"

using namespace QEL;
using namespace std::chrono_literals;

namespace {

using Clock = PeerListCompletion::Clock;

struct Applied {
    Clock::time_point at;
    size_t entries;  // entries taken since the previous apply
};

struct Arrival {
    Clock::time_point at;
    size_t list;
    size_t entries;
};

// The list2 messages of `sizes` as the server sends them: at most 20 entries each, an empty one
// after a full last one when `server_ends_lists` (a server without it leaves lists ending full).
// The lists go 5 s apart; within a list, the messages after index `split_after` arrive `gap`
// later (a read boundary, a round trip, a retransmission).
std::vector<Arrival> deliver(const std::vector<size_t>& sizes, bool server_ends_lists, size_t split_after,
                             std::chrono::milliseconds gap)
{
    std::vector<Arrival> out;
    const Clock::time_point start{};
    for (size_t l = 0; l < sizes.size(); ++l) {
        std::vector<size_t> messages;
        for (size_t left = sizes[l];; left -= 20) {
            messages.push_back(std::min<size_t>(left, 20));
            if (left <= 20)
                break;
        }
        if (server_ends_lists && messages.back() == 20)
            messages.push_back(0);
        for (size_t m = 0; m < messages.size(); ++m) {
            const auto at = start + l * 5s + (m > split_after ? gap : 0ms) + m * 1ms;
            out.push_back({at, l, messages[m]});
        }
    }
    return out;
}

// Runs the arrivals through a PeerListCompletion with a timer that fires at the deadline the last
// list message set, and other traffic every `traffic` (waking the loop, which may look at the
// timer at any moment); returns when each list was applied.
std::vector<Applied> run(const std::vector<Arrival>& arrivals, std::chrono::milliseconds traffic)
{
    PeerListCompletion completion(20);
    std::vector<Applied> applied;
    size_t taken = 0;  // entries
    const auto never = Clock::time_point::max();
    auto next_traffic = traffic.count() ? Clock::time_point{} : never;
    const auto end = arrivals.back().at + 10s;
    size_t a = 0;
    for (;;) {
        const auto arrival = a < arrivals.size() ? arrivals[a].at : never;
        const auto timer = completion.pending() ? completion.deadline() : never;
        const auto now = std::min({arrival, timer, next_traffic});
        if (now > end)
            break;
        if (now == arrival) {
            taken += arrivals[a].entries;
            if (completion.received(arrivals[a].entries, now)) {
                applied.push_back({now, taken});
                taken = 0;
            }
            ++a;
        } else if (now == timer || now == next_traffic) {
            if (now == next_traffic)
                next_traffic += traffic;
            if (completion.expired(now)) {
                applied.push_back({now, taken});
                taken = 0;
            }
        }
    }
    return applied;
}

}  // namespace

// Every list is applied once, with all its entries, after its last message that carries entries
// and within a second of it (of its end marker, where a slow path holds that back), wherever the
// reads split it, whether its last message is full or short, whatever other traffic does.
TEST(PeerListCompletion, EveryListAppliedOnceAndPromptly)
{
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
        bool server_ends_lists;
        size_t split_after;
        std::chrono::milliseconds gap;
        std::chrono::milliseconds traffic;
    };
    const size_t none = std::numeric_limits<size_t>::max();
    const Case cases[] = {
        {"short lists, together", {5, 45, 1}, true, none, 0ms, 0ms},
        {"full lists end with an empty message", {20, 40, 60}, true, none, 0ms, 0ms},
        {"full lists under steady traffic", {20, 40, 60}, true, none, 0ms, 10ms},
        {"a full list split by a long round trip", {40}, true, 0, 700ms, 10ms},
        {"the end marker delayed by a retransmission", {20, 40}, true, 1, 1500ms, 10ms},
        // The first list's end marker comes late: the list is applied at the deadline, and from
        // then on the client knows that this server ends its lists and waits for the rest.
        {"split by seconds, after a list that taught the end marker", {20, 45, 40}, true, 0, 2500ms, 100ms},
        {"an empty list", {0, 3}, true, none, 0ms, 10ms},
        // A server that sends no end marker: the list is applied REST_WAIT after its last message,
        // and traffic does not put it off.
        {"no end marker, traffic every 10 ms", {20, 40, 60}, false, none, 0ms, 10ms},
        {"no end marker, split by 300 ms", {40, 45}, false, 0, 300ms, 10ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Arrival> arrivals = deliver(c.sizes, c.server_ends_lists, c.split_after, c.gap);
        const std::vector<Applied> applied = run(arrivals, c.traffic);
        ASSERT_EQ(c.sizes.size(), applied.size());
        for (size_t l = 0; l < c.sizes.size(); ++l) {
            SCOPED_TRACE(l);
            Clock::time_point last = Clock::time_point::max();
            Clock::time_point end{};
            for (const Arrival& a : arrivals)
                if (a.list == l) {
                    if (a.entries > 0 || last == Clock::time_point::max())
                        last = a.at;
                    end = a.at;
                }
            EXPECT_EQ(c.sizes[l], applied[l].entries);
            EXPECT_GE(applied[l].at, last);
            EXPECT_TRUE(applied[l].at - last <= 1s || applied[l].at == end);
        }
    }
}

// A list that ends short is applied at its last message, not a moment later.
TEST(PeerListCompletion, ShortMessageAppliesAtOnceFullOneWaits)
{
    PeerListCompletion c(20);
    const Clock::time_point t{};
    EXPECT_FALSE(c.received(20, t));
    EXPECT_TRUE(c.pending());
    EXPECT_EQ(t + PeerListCompletion::REST_WAIT, c.deadline());
    EXPECT_FALSE(c.expired(t + PeerListCompletion::REST_WAIT - 1ms));
    EXPECT_TRUE(c.received(0, t + 5ms));
    EXPECT_FALSE(c.pending());
    EXPECT_FALSE(c.expired(t + 2s));

    // The server is now known to end its lists: a full message waits longer for the rest.
    EXPECT_FALSE(c.received(20, t + 3s));
    EXPECT_EQ(t + 3s + PeerListCompletion::REST_WAIT_FOR_END, c.deadline());

    // Applied at the deadline, then its end marker comes: nothing more to apply.
    PeerListCompletion d(20);
    EXPECT_FALSE(d.received(20, t));
    EXPECT_TRUE(d.expired(t + 1s));
    EXPECT_FALSE(d.received(0, t + 1500ms));
    EXPECT_FALSE(d.pending());
    // A list that follows is applied as usual.
    EXPECT_TRUE(d.received(3, t + 5s));
}
