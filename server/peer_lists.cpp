/*
 * Works out when a client is next due for a whole peer list, and splits recipients between the
 * whole list, the new entries and nothing. The due time comes from a phase hashed from the uuid;
 * the server compares it with the clock to set holds_recent_whole_list, which the planning step
 * then reads. No state is kept between calls.
 */
#include "peer_lists.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace QEL {

std::chrono::milliseconds whole_list_phase(const UUID& client)
{
    // FNV-1a over the uuid's bytes: sequential or similar uuids still land far apart.
    uint64_t h = 14695981039346656037ULL;
    for (const uint8_t b : client) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(WHOLE_PEER_LIST_REFRESH).count();
    return std::chrono::milliseconds(static_cast<int64_t>(h % static_cast<uint64_t>(period)));
}

std::chrono::steady_clock::time_point whole_list_due(const UUID& client,
                                                     std::chrono::steady_clock::time_point last_whole)
{
    using std::chrono::milliseconds;
    const milliseconds period = WHOLE_PEER_LIST_REFRESH;
    const milliseconds earliest =
        std::chrono::duration_cast<milliseconds>((last_whole + WHOLE_PEER_LIST_MIN_GAP).time_since_epoch());
    const milliseconds phase = whole_list_phase(client);
    // The first phase + k * period at or after `earliest` (floor division for any sign).
    int64_t k = (earliest - phase).count() / period.count();
    // The division drops the remainder, so k can fall one period short: with phase 10 s and
    // earliest 230 s, k is 1, 130 s is too early, and k = 2 gives 250 s.
    if (phase + k * period < earliest)
        ++k;
    else if (phase + (k - 1) * period >= earliest)
        --k;
    return std::chrono::steady_clock::time_point(phase + k * period);
}

PeerListPlan plan_peer_lists(const std::set<UUID>& active, const std::set<UUID>& joined,
                             const std::vector<PeerListRecipient>& recipients, size_t entries_per_message)
{
    PeerListPlan plan;
    const bool one_message = active.size() <= entries_per_message;
    // Both sets share one ordering, as the intersection requires; a client that said hello but is
    // no longer active drops out here.
    if (!one_message)
        std::set_intersection(active.begin(), active.end(), joined.begin(), joined.end(),
                              std::back_inserter(plan.new_entries));
    // Indexes are stored so that the caller can map them back to its links; a recipient with a
    // recent whole list gets nothing when there are no new entries.
    for (size_t i = 0; i < recipients.size(); ++i) {
        const PeerListRecipient& r = recipients[i];
        if (one_message || r.joined || !r.holds_recent_whole_list)
            plan.whole_to.push_back(i);
        else if (!plan.new_entries.empty())
            plan.new_entries_to.push_back(i);
    }
    return plan;
}

}  // namespace QEL
