/*
 * Decides when a run of list messages is whole: received() ends it on a short message, expired()
 * on a deadline that each full message sets anew.
 */
#include "peer_list_completion.hpp"

namespace QEL {

bool PeerListCompletion::received(size_t entries, Clock::time_point now)
{
    const bool late_end = applied_at_deadline && entries == 0;
    // Any message clears this, so only the first one after expired() can be a late end.
    applied_at_deadline = false;
    if (entries == 0)
        server_ends_lists = true;
    if (late_end)
        return false;
    if (entries < full) {
        waiting = false;
        return true;
    }
    waiting = true;
    due = now + (server_ends_lists ? REST_WAIT_FOR_END : REST_WAIT);
    return false;
}

bool PeerListCompletion::expired(Clock::time_point now)
{
    if (!waiting || now < due)
        return false;
    waiting = false;
    applied_at_deadline = true;
    return true;
}

}  // namespace QEL
