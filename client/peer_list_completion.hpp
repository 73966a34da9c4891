#pragma once
// When the list2 messages taken from the servers make one whole list: pure logic, time passed in.

#include <chrono>
#include <cstddef>

namespace QEL {

// A list ends with its first message of fewer than `full` entries (a server that has exactly
// 20, 40, ... entries to send follows them with an empty message). A server that sends no such
// message leaves a list ending in a full one: it is applied REST_WAIT after that message. Only
// list messages set that deadline; no other traffic moves it. Our servers never send an empty
// list but as an end marker (a client is always in its own list), so an empty message right
// after a list that the deadline applied is that list's late end, not a list of its own; and
// once one came, the server is known to end its lists and a list split by a slow path waits
// up to REST_WAIT_FOR_END for the rest.
class PeerListCompletion {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds REST_WAIT{1000};
    static constexpr std::chrono::milliseconds REST_WAIT_FOR_END{10000};

    explicit PeerListCompletion(size_t full) : full(full) {}

    // A list2 message of `entries` entries was taken at `now`; true when it ends the list, which
    // is then to be applied at once. False either with pending() (wait for more) or without
    // (the late end of a list already applied: nothing to do).
    bool received(size_t entries, Clock::time_point now);
    // A list is waiting for its next message; deadline() is when it is applied without one.
    bool pending() const { return waiting; }
    Clock::time_point deadline() const { return due; }
    // True once, when a waiting list's deadline has come at `now`: apply it.
    bool expired(Clock::time_point now);

private:
    size_t full;
    bool waiting = false;
    bool applied_at_deadline = false;
    bool server_ends_lists = false;
    Clock::time_point due{};
};

}  // namespace QEL
