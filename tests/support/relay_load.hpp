#pragma once
// Many protocol-speaking clients in one thread: they join a running server, then send data1
// frames to each other through it. Used by the bounded load test and the relay benchmark.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "types.hpp"

namespace QEL {
namespace test {

struct LoadConfig {
    uint16_t port = 0;
    size_t clients = 100;
    // Each client sends at most this many frames, each to a peer drawn at random.
    size_t frames_per_client = 20;
    size_t frame_bytes = 1400;
    // Frames of one sender that may be on their way at once; keeps the server's queues short.
    size_t window = 4;
    // Joins that may be unfinished at once; the server listens with a short backlog.
    size_t join_parallel = 4;
    std::chrono::milliseconds join_timeout{30000};
    // No new frame is sent after this much relaying time...
    std::chrono::milliseconds send_time{10000};
    // ...and frames still on their way are waited for this much longer.
    std::chrono::milliseconds drain_timeout{10000};
    unsigned seed = 1;
};

struct LoadResult {
    std::string error;  // empty when every client joined and nothing unexpected arrived
    size_t joined = 0;
    std::set<IPv4> addresses;  // distinct overlay addresses handed out
    uint64_t frames_sent = 0;
    uint64_t frames_delivered = 0;
    uint64_t wire_bytes_delivered = 0;  // padded ciphertext bytes that reached their destination
    uint64_t misdelivered = 0;          // arrived at a client that was not the destination
    uint64_t duplicates = 0;
    uint64_t altered = 0;               // ciphertext differs from what the sender sent
    double join_seconds = 0;
    double relay_seconds = 0;  // first frame sent to last frame delivered (or drain end)
};

// `on_phase` is called with "relay-start" just before the first frame is sent and with
// "relay-end" once relaying is over, so that callers can sample the server around it.
LoadResult run_relay_load(const LoadConfig& config, const std::function<void(const std::string&)>& on_phase = {});

}  // namespace test
}  // namespace QEL
