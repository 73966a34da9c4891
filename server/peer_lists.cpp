#include "peer_lists.hpp"

#include <algorithm>
#include <iterator>

namespace QEL {

PeerListPlan plan_peer_lists(const std::set<UUID>& active, const std::set<UUID>& joined,
                             const std::vector<PeerListRecipient>& recipients, size_t entries_per_message)
{
    PeerListPlan plan;
    const bool one_message = active.size() <= entries_per_message;
    if (!one_message)
        std::set_intersection(active.begin(), active.end(), joined.begin(), joined.end(),
                              std::back_inserter(plan.new_entries));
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
