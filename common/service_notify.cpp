/*
 * Tells systemd through sd_notify that the program is ready, at most once, and that it is alive,
 * on each call.
 */
#include "service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>

#include "logging.hpp"

namespace QEL {

std::chrono::milliseconds watchdog_ping_interval(uint64_t watchdog_usec)
{
    if (watchdog_usec == 0)
        return std::chrono::milliseconds(0);
    // 2000 halves the time and turns microseconds into milliseconds: 30000000 gives 15000 ms.
    // Below 2000 the quotient is 0, which would read as no watchdog, so 1 ms is the least.
    return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(watchdog_usec / 2000));
}

uint64_t service_watchdog_usec()
{
    uint64_t usec = 0;
    // 0: unset, or meant for another process; below 0: a malformed setting.
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return 0;
    return usec;
}

void notify_service_ready()
{
    static bool sent = false;
    if (sent)
        return;
    // Set before sending, so a failed message is not repeated.
    sent = true;
    const int rc = sd_notify(0, "READY=1");
    if (rc > 0)
        QLOG(info) << "told the service manager that the program is ready";
    else if (rc < 0)
        QLOG(warning) << "cannot tell the service manager that the program is ready: error " << -rc;
}

void notify_service_alive()
{
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace QEL
