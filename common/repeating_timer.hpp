#pragma once
// The one way a timer repeats: wait, then (unless the wait was cancelled or failed, or the
// program stops) do the work and wait again.

#include <boost/system/error_code.hpp>

namespace QEL {

// Waits `delay` on `timer`, then runs `action` unless the wait ended with an error (cancelled,
// or re-armed meanwhile) or `stopped` is set by then. `timer`, `stopped` and what `action` holds
// must outlive the wait (the hull's members do).
template <typename Timer, typename Action>
void after_wait(Timer& timer, const bool& stopped, typename Timer::duration delay, Action action)
{
    timer.expires_after(delay);
    timer.async_wait([&stopped, action](const boost::system::error_code& ec) {
        if (ec || stopped)
            return;
        action();
    });
}

// Waits `first`, then runs `tick` after every wait that ended on its own, each time waiting
// again for as long as `tick` returns; ends with the first wait cancelled or failed, or once
// `stopped` is set. Arming the timer again starts the cycle anew (the pending wait is cancelled).
template <typename Timer, typename Tick>
void repeat_timer(Timer& timer, const bool& stopped, typename Timer::duration first, Tick tick)
{
    after_wait(timer, stopped, first, [&timer, &stopped, tick] { repeat_timer(timer, stopped, tick(), tick); });
}

}  // namespace QEL
