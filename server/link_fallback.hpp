#pragma once
// Which older link of a client serves it again when its current link ends: pure logic, no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QEL {

// What the server knows of one link that a newer link of the same uuid replaced.
struct OlderLink {
    // Still open, not failed, past its hello, and still carrying that uuid.
    bool usable = false;
    // Milliseconds since its kernel last heard anything from the peer (data, acknowledgement or
    // keepalive answer); unknown counts as never.
    uint32_t ms_since_heard = UINT32_MAX;
};

// Without a link_timeout (0, the system's timing) a link must have been heard within this.
constexpr unsigned FALLBACK_SILENCE_SECONDS = 30;

// Index into `older` (oldest first) of the link to go back to, or -1: the newest usable link
// that heard from its peer within `link_timeout` seconds. A silent one may be a replay whose
// sender left, or a path that died: going back to it would only hide the client's loss.
long choose_fallback(const std::vector<OlderLink>& older, unsigned link_timeout);

}  // namespace QEL
