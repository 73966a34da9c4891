#pragma once
// Lets a recurring report through at most once per interval and counts what it held back, so
// that a flood of one event costs a log line a minute, not one per event.

#include <cstdint>
#include <ctime>

namespace QEL {

// Two ways of use: allow() reports the first event at once and then at most once per interval;
// tally() stays silent on the first event and asks for one summary once `max_count` events
// or more than the interval have gathered since the first.
class ReportLimiter {
public:
    explicit ReportLimiter(time_t interval_seconds, uint64_t max_count = 0)
        : interval_(interval_seconds), max_count_(max_count)
    {
    }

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

    // Counts one event; true when the gathered events are due for a summary (then take_tally()).
    bool tally(time_t now)
    {
        ++tally_;
        if (window_start_ == 0) {
            window_start_ = now;
            return false;
        }
        return now > window_start_ + interval_ || tally_ >= max_count_;
    }
    // When the current gathering began (0: none yet).
    time_t window_start() const { return window_start_; }
    // Events gathered for the summary; starts a new gathering with the next event.
    uint64_t take_tally()
    {
        const uint64_t n = tally_;
        tally_ = 0;
        window_start_ = 0;
        return n;
    }

private:
    time_t interval_;
    uint64_t max_count_;
    uint64_t tally_ = 0;
    time_t window_start_ = 0;
    time_t last_ = 0;
    bool reported_ = false;
    uint64_t held_back_ = 0;
};

}  // namespace QEL
