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
    const unsigned t = std::clamp(seconds, 1u, MAX_LINK_TIMEOUT);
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

}  // namespace QEL
