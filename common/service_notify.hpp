#pragma once
// What the service manager hears from a program it started with Type=notify and WatchdogSec.

#include <chrono>
#include <cstdint>

namespace QEL {

// The pause between two "alive" messages for a watchdog of `watchdog_usec` microseconds (0: no
// watchdog, and then 0): half of it, so that one late turn of the event loop is no restart.
std::chrono::milliseconds watchdog_ping_interval(uint64_t watchdog_usec);

// The watchdog time the manager asked for (WATCHDOG_USEC for this process), 0 when none.
uint64_t service_watchdog_usec();
// "READY=1" once the first set-up ran; "WATCHDOG=1" from the event loop. Both do nothing when the
// program was not started by a manager that listens (no NOTIFY_SOCKET).
void notify_service_ready();
void notify_service_alive();

}  // namespace QEL
