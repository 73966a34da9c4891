#include "link_liveness.hpp"

#include <algorithm>

namespace QEL {

namespace {
// The kernel refuses larger TCP_KEEPIDLE / TCP_KEEPINTVL values and TCP_KEEPCNT counts.
constexpr unsigned MAX_KEEP_SECONDS = 32767;
constexpr unsigned MAX_KEEP_COUNT = 127;
}  // namespace

LinkLiveness link_liveness(unsigned seconds)
{
    // One second cannot work: the first probe would go out when the link already counts as dead.
    const unsigned t = std::clamp(seconds, MIN_LINK_TIMEOUT, MAX_LINK_TIMEOUT);
    // The first probe after half the timeout of silence: a healthy idle link costs one probe
    // and its answer per half timeout, and NAT or firewall state along the path stays fresh.
    const unsigned idle = std::clamp(t / 2, 1u, MAX_KEEP_SECONDS);
    // Three more chances before the timeout, for a probe or an answer lost on a lossy path.
    const unsigned left = t > idle ? t - idle : 0;
    const unsigned interval = std::clamp(left / 3, 1u, MAX_KEEP_SECONDS);
    const unsigned count = std::clamp((left + interval - 1) / interval, 1u, MAX_KEEP_COUNT);
    // With TCP_USER_TIMEOUT set, the kernel ends an idle link at the first probe that finds it
    // silent for that long (the count then no longer decides), and a link with unacknowledged
    // data once that data is as old; its retransmission timer is cut short to end it in time.
    return LinkLiveness{static_cast<int>(idle), static_cast<int>(interval), static_cast<int>(count), t * 1000u};
}

unsigned link_watch_interval(unsigned seconds) { return std::max(1u, seconds / 30); }

bool link_went_silent(uint32_t ms_since_ack, uint32_t ms_since_data, unsigned seconds)
{
    return seconds > 0 && std::min(ms_since_ack, ms_since_data) >= uint64_t(seconds) * 1000;
}

bool link_stalled(std::chrono::milliseconds since_progress, unsigned seconds)
{
    return seconds > 0 && since_progress >= std::chrono::seconds(seconds);
}

}  // namespace QEL
