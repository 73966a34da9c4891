#pragma once
// What the operator's view counts per peer and per link. Plain values, counted on the frame
// path where the peer's entry or the link is already at hand (no look-up of their own).

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace QEL {

struct TrafficCount {
    uint64_t frames = 0;
    uint64_t bytes = 0;

    void add(size_t n)
    {
        ++frames;
        bytes += n;
    }
};

// A client's traffic with one peer, whichever path it took (frame sizes), and its direct links.
struct PeerTraffic {
    TrafficCount in;
    TrafficCount out;
    // When the last frame from the peer arrived; 0 for never.
    time_t last_frame_in = 0;
    // Direct links this client started to the peer, and those of them that passed the hello.
    uint64_t direct_attempts = 0;
    uint64_t direct_successes = 0;
};

// Events the statistics roll-up does not keep, for the metrics file (totals since start).
struct EventCounts {
    uint64_t tls_handshake_failures = 0;
    uint64_t direct_link_attempts = 0;
    uint64_t direct_link_successes = 0;
};

}  // namespace QEL
