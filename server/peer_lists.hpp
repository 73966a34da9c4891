#pragma once
// Who gets which peer list when the hellos of a moment are answered: pure logic, no I/O.

#include <chrono>
#include <set>
#include <vector>

#include "types.hpp"

namespace QEL {

// A client that already holds the whole list learns the entries of the clients that said hello
// since; everyone else gets the whole list. A client ages out the entries that no list refreshed
// for 180 s, so the whole list goes again to anyone whose last whole list is older than this.
constexpr std::chrono::seconds WHOLE_PEER_LIST_REFRESH{120};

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

// `active`: every active client, ascending; `joined`: the clients that said hello since the last
// list. A list that fits into one message goes whole to everyone, as it always did: only lists
// of several messages are worth the difference.
PeerListPlan plan_peer_lists(const std::set<UUID>& active, const std::set<UUID>& joined,
                             const std::vector<PeerListRecipient>& recipients, size_t entries_per_message);

}  // namespace QEL
