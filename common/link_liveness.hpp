#pragma once
// How the kernel is told to give up on a link whose path went silent. No I/O here.

#include <chrono>
#include <cstdint>

namespace QEL {

// The smallest `link_timeout` accepted (besides 0): a keepalive probe and its answer must fit.
constexpr unsigned MIN_LINK_TIMEOUT = 2;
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

// The settings for `seconds` (MIN_LINK_TIMEOUT .. MAX_LINK_TIMEOUT; 0 is for the caller to leave the kernel's own).
LinkLiveness link_liveness(unsigned seconds);

// How often the links are checked for a silent path: a thirtieth of the timeout, at least 1 s
// (one getsockopt per link, so that a dead link goes at most a second past its timeout).
unsigned link_watch_interval(unsigned seconds);

// A link whose kernel received nothing (no data, not even an acknowledgement or a keepalive
// answer) for `seconds` while it was established: its path is dead. Idle healthy links always
// hear the answer to their keepalive probe within about half the timeout.
bool link_went_silent(uint32_t ms_since_ack, uint32_t ms_since_data, unsigned seconds);

// The bytes the peer of the established TCP socket `fd` acknowledged so far; false when the
// socket is not established or the kernel does not say (tcp_acked.cpp).
bool tcp_bytes_acked(int fd, uint64_t& acked);

// A link that had something to write for `seconds` while its peer acknowledged no new byte:
// the peer stopped reading (its receive window stayed closed) or its path is gone.
bool link_stalled(std::chrono::milliseconds since_progress, unsigned seconds);

}  // namespace QEL
