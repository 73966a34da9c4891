#pragma once
// How the kernel is told to give up on a link whose path went silent. No I/O here.

namespace QEL {

// The largest `link_timeout` accepted: a day.
constexpr unsigned MAX_LINK_TIMEOUT = 86400;

// Socket options (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT in seconds and counts,
// TCP_USER_TIMEOUT in milliseconds) under which a link fails within the timeout both when it is
// idle (keepalive probes go unanswered) and when data it sent stays unacknowledged.
struct LinkLiveness {
    int idle;
    int interval;
    int count;
    unsigned user_timeout_ms;
};

// The settings for `seconds` (1 .. MAX_LINK_TIMEOUT; 0 is for the caller to leave the kernel's own).
LinkLiveness link_liveness(unsigned seconds);

}  // namespace QEL
