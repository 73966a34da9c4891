#pragma once
// Lets a recurring report through at most once per interval and counts what it held back, so
// that a flood of one event costs a log line a minute, not one per event.

#include <cstdint>
#include <ctime>

namespace QEL {

class ReportLimiter {
public:
    explicit ReportLimiter(time_t interval_seconds) : interval_(interval_seconds) {}

    // True for the first event and then at most once per interval; false counts the event as held back.
    bool allow(time_t now)
    {
        if (reported_ && now - last_ < interval_) {
            ++held_back_;
            return false;
        }
        reported_ = true;
        last_ = now;
        return true;
    }
    // Events held back since the last one let through; the count starts again from zero.
    uint64_t take_held_back()
    {
        const uint64_t n = held_back_;
        held_back_ = 0;
        return n;
    }

private:
    time_t interval_;
    time_t last_ = 0;
    bool reported_ = false;
    uint64_t held_back_ = 0;
};

}  // namespace QEL
