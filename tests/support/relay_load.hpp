#pragma once
// Many protocol-speaking clients, spread over one or more event loops (threads): they join a
// running server, then send data1 frames to each other through it. Used by the bounded load test
// and by the relay benchmark, which needs several loops so that the server, not the driver, is
// what limits the rates.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "types.hpp"

namespace QEL {
namespace test {

struct LoadConfig {
    uint16_t port = 0;
    size_t clients = 100;
    // 0: every frame goes to a peer drawn at random among the clients of its event loop.
    // Otherwise the clients carry this many one-way flows: flow k goes from client k to client
    // (k + clients / 2) % clients, so that no two flows share a sender or a receiver (clients even,
    // flows <= clients; 2 x flows clients make flows disjoint pairs).
    size_t flows = 0;
    // Event loops, each with its own thread and every `threads`-th client (client i runs on loop
    // i % threads); with random peers each loop needs at least two clients.
    size_t threads = 1;
    // CPUs the loops are pinned to, loop i to cpus[i % size] (empty: not pinned).
    std::vector<int> cpus;
    // Each client sends at most this many frames.
    size_t frames_per_client = 20;
    // The carried Ethernet frame: Ethernet, IPv4 and TCP headers of the client pair's flow, then
    // the driver's marks and filler; at least 70 bytes.
    size_t frame_bytes = 1400;
    // Frames of one sender that may be on their way at once; keeps the server's queues short.
    size_t window = 4;
    // Joins that may be unfinished at once, in all loops together: the server closes links from
    // one address beyond 16 that have not said hello.
    size_t join_parallel = 4;
    std::chrono::milliseconds join_timeout{30000};
    // No new frame is sent after this much relaying time...
    std::chrono::milliseconds send_time{10000};
    // ...and frames still on their way are waited for this much longer.
    std::chrono::milliseconds drain_timeout{10000};
    // The first part of the sending time that the measured figures leave out (the start of every
    // flow at once).
    std::chrono::milliseconds warmup{0};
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
    uint64_t duplicates = 0;            // the frame before it of the same pair arrived again
    uint64_t out_of_order = 0;          // not the next frame of its pair: reordered, or one went missing
    uint64_t altered = 0;               // ciphertext differs from what the sender sent
    double join_seconds = 0;
    double relay_seconds = 0;  // first frame sent to last frame delivered (or drain end)

    // From `warmup` until the sending stopped (the send time ran out or every frame was sent).
    double measured_seconds = 0;
    uint64_t measured_frames = 0;       // delivered in that time
    uint64_t measured_wire_bytes = 0;
    std::vector<double> loop_cpu_seconds;  // each event loop's CPU time in that time
};

// `on_phase` is called, from the calling thread, with "relay-start" just before the first frame
// is sent, "measure-start" and "measure-end" around the measured time, and "relay-end" once
// relaying is over, so that callers can sample the server around them.
LoadResult run_relay_load(const LoadConfig& config, const std::function<void(const std::string&)>& on_phase = {});

}  // namespace test
}  // namespace QEL
