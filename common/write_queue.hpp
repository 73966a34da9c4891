#pragma once
// The frames waiting on one link. Control messages leave first and in their order; data frames
// are served in turns between flows (deficit round robin over hashed flow buckets), so that a
// ping or a keystroke does not wait behind a bulk transfer's backlog. Frames of one flow keep
// their order. No I/O here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace QEL {

class NetBuffer;

// A key of the flow an Ethernet frame belongs to: IPv4/IPv6 addresses, protocol and (TCP, UDP,
// unfragmented) ports; other frames by their MAC pair. Reads only within `n` bytes.
uint64_t flow_key(const uint8_t* frame, size_t n);

class WriteQueue {
public:
    // A link holds at most this many data frames waiting (a peer that stopped reading must not
    // make us hold every frame relayed to it); control messages are always queued.
    static constexpr size_t MAX_DATA_FRAMES = 2048;
    static constexpr size_t BUCKETS = 64;
    // Every bucket may send at least one whole message per turn.
    static constexpr size_t QUANTUM = 2048;
    // What one write of a link takes (take_batch): enough to need few system calls, little
    // enough that a newly queued ping does not wait behind a long batch.
    static constexpr size_t BATCH_FRAMES = 64;
    static constexpr size_t BATCH_BYTES = 32 * 1024;

    WriteQueue() = default;
    ~WriteQueue();
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Takes ownership of `b` (the encrypted member of a pair). A data frame that finds
    // MAX_DATA_FRAMES waiting is dropped and returned when its flow has the most frames waiting;
    // else the newest frame of the flow that has is dropped for it, so that a bulk transfer
    // filling the queue loses its own frames, never a ping's or a keystroke's.
    std::unique_ptr<NetBuffer> push(NetBuffer* b, bool data, uint64_t flow);
    // Frames queued or being written.
    size_t size() const { return sending_.size() + control_.size() + data_frames_; }
    bool empty() const { return size() == 0; }
    size_t data_frames() const { return data_frames_; }
    // The first frame being written, else the next one to be taken; null when empty.
    NetBuffer* front();
    // Moves the next frames into the batch being written: at least one (when any), then while
    // fewer than `max_count` and at most `max_bytes` in all.
    const std::vector<NetBuffer*>& take_batch(size_t max_count, size_t max_bytes);
    const std::vector<NetBuffer*>& sending() const { return sending_; }
    // Frees the first `n` frames of the batch.
    void finish(size_t n);
    // Frees everything.
    void clear();
    // Bytes of all frames queued or being written.
    size_t bytes() const;

private:
    struct Bucket {
        std::deque<NetBuffer*> frames;
        size_t deficit = 0;
    };
    NetBuffer* peek_next();
    NetBuffer* take_next();
    // Takes `b`, which peek_next() has just returned (and so stands first where it found it).
    NetBuffer* take_peeked(NetBuffer* b);
    // The active bucket with the most frames waiting; null when none waits.
    Bucket* longest_bucket();

    std::vector<NetBuffer*> sending_;
    std::deque<NetBuffer*> control_;
    std::vector<Bucket> buckets_;
    std::deque<uint16_t> active_;
    size_t data_frames_ = 0;
};

}  // namespace QEL
