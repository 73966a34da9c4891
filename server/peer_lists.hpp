#pragma once
// Who gets which peer list when the hellos of a moment are answered: pure logic, no I/O.

#include <chrono>
#include <set>
#include <vector>

#include "types.hpp"

namespace QEL {

// A client that already holds the whole list learns the entries of the clients that said hello
// since; everyone else gets the whole list. A client ages out the entries that no list refreshed
// for 180 s, so every client gets the whole list again within that time, each at its own phase
// of WHOLE_PEER_LIST_REFRESH (from its uuid): the refreshes of many clients spread over the
// period instead of coming back all at once after one whole list to everybody.
constexpr std::chrono::seconds WHOLE_PEER_LIST_REFRESH{120};
// The least time between two whole lists to one client.
constexpr std::chrono::seconds WHOLE_PEER_LIST_MIN_GAP{30};

// The client's phase within WHOLE_PEER_LIST_REFRESH, the same for a uuid at every call.
std::chrono::milliseconds whole_list_phase(const UUID& client);
// When the client that got its last whole list at `last_whole` is due for the next: the first
// instant of its phase at least WHOLE_PEER_LIST_MIN_GAP after `last_whole`. So whole lists reach
// a client at least 30 s and less than 150 s apart (below the 180 s of ageing), and at one
// moment only the clients whose phases fall there are due: about N / 120 per second.
std::chrono::steady_clock::time_point whole_list_due(const UUID& client,
                                                     std::chrono::steady_clock::time_point last_whole);

struct PeerListRecipient {
    UUID uuid;
    // It said hello since the last list (a new link holds nothing yet).
    bool joined = false;
    // It got the whole list on this very link within WHOLE_PEER_LIST_REFRESH.
    bool holds_recent_whole_list = false;
};

struct PeerListPlan {
    // The entries of the clients that said hello, ascending; empty when nobody gets new entries.
    std::vector<UUID> new_entries;
    // Indexes into the recipients given to plan_peer_lists.
    std::vector<size_t> whole_to;
    std::vector<size_t> new_entries_to;
};

// The list2 messages that carry `entries` entries, at most `per_message` each: a list whose last
// message would be full (or that is empty) ends with one message of fewer.
constexpr size_t list_message_count(size_t entries, size_t per_message) { return entries / per_message + 1; }

// `active`: every active client, ascending; `joined`: the clients that said hello since the last
// list. A list that fits into one message goes whole to everyone, as it always did: only lists
// of several messages are worth the difference.
PeerListPlan plan_peer_lists(const std::set<UUID>& active, const std::set<UUID>& joined,
                             const std::vector<PeerListRecipient>& recipients, size_t entries_per_message);

}  // namespace QEL
