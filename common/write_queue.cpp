/*
 * Queues outgoing frames so that one busy flow cannot hold up the others. flow_key hashes a frame
 * to a flow, push sorts data frames into buckets by that key, and control frames wait in their own
 * queue that goes first. The buckets take turns by bytes, through a deficit that grows each round.
 * take_batch moves frames to sending_, where they stay owned by the queue until finish deletes
 * them.
 */
#include "write_queue.hpp"

#include "net_buffer.hpp"
#include "types.hpp"

namespace QEL {

namespace {

uint64_t mix(uint64_t h, const uint8_t* p, size_t n)
{
    // FNV-1a: cheap, and spreads neighbouring addresses and ports over the buckets.
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool has_ports(uint8_t protocol) { return protocol == 6 || protocol == 17; }
}  // namespace

uint64_t flow_key(const uint8_t* frame, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    if (n < ETHERNET_HEADER)
        return mix(h, frame, n);
    const uint16_t ether_type = uint16_t(frame[12] << 8 | frame[13]);
    const uint8_t* ip = frame + ETHERNET_HEADER;
    const size_t ip_bytes = n - ETHERNET_HEADER;
    // The length check covers the smallest IPv4 header, so the protocol and both addresses can be
    // read.
    if (ether_type == 0x0800 && ip_bytes >= 20 && (ip[0] >> 4) == 4) {
        const size_t header = size_t(ip[0] & 0x0f) * 4;
        const uint8_t protocol = ip[9];
        h = mix(h, &protocol, 1);
        h = mix(h, ip + 12, 8);
        // Later fragments carry payload where the ports would be, so only a fragment offset of
        // zero allows reading them.
        const bool first_fragment = ((ip[6] & 0x1f) | ip[7]) == 0;
        if (has_ports(protocol) && first_fragment && header >= 20 && ip_bytes >= header + 4)
            h = mix(h, ip + header, 4);
        return h;
    }
    if (ether_type == 0x86dd && ip_bytes >= 40 && (ip[0] >> 4) == 6) {
        const uint8_t next = ip[6];
        h = mix(h, &next, 1);
        h = mix(h, ip + 8, 32);
        // Ports count only when TCP or UDP directly follows the fixed 40-byte header; with an
        // extension header the addresses and that header's number make the key.
        if (has_ports(next) && ip_bytes >= 44)
            h = mix(h, ip + 40, 4);
        return h;
    }
    // Other traffic is told apart by its two Ethernet addresses.
    return mix(h, frame, 12);
}

WriteQueue::~WriteQueue() { clear(); }

// Takes ownership of `b` and returns the frame that had to give way, or null. Control frames are
// neither limited nor counted in data_frames_.
std::unique_ptr<NetBuffer> WriteQueue::push(NetBuffer* b, bool data, uint64_t flow)
{
    if (!data) {
        control_.push_back(b);
        return nullptr;
    }
    if (buckets_.empty())
        buckets_.resize(BUCKETS);
    const uint16_t index = uint16_t(flow % BUCKETS);
    Bucket& bucket = buckets_[index];
    std::unique_ptr<NetBuffer> dropped;
    if (data_frames_ >= MAX_DATA_FRAMES) {
        // The flow that filled the queue loses its newest frame, as a tail drop would have it
        // for that flow alone. A full queue holds more frames than it has buckets, so the
        // longest bucket keeps frames (and its place in the turns) after the drop.
        static_assert(MAX_DATA_FRAMES > 2 * BUCKETS, "a full queue's longest bucket holds at least two frames");
        Bucket* longest = longest_bucket();
        // On a tie the new frame itself is returned. If the longest bucket holds 5 frames, a flow
        // with 5 loses its new frame, while one with 4 gets in.
        if (!longest || longest->frames.size() <= bucket.frames.size())
            return std::unique_ptr<NetBuffer>(b);
        dropped.reset(longest->frames.back());
        longest->frames.pop_back();
        --data_frames_;
    }
    // A bucket is in active_ exactly while it holds frames, which lets peek_next read its front
    // unchecked.
    if (bucket.frames.empty())
        active_.push_back(index);
    bucket.frames.push_back(b);
    ++data_frames_;
    return dropped;
}

WriteQueue::Bucket* WriteQueue::longest_bucket()
{
    // Only a full queue asks, so a scan of the active buckets costs little.
    Bucket* longest = nullptr;
    for (const uint16_t i : active_)
        if (!longest || buckets_[i].frames.size() > longest->frames.size())
            longest = &buckets_[i];
    return longest;
}

NetBuffer* WriteQueue::peek_next()
{
    if (!control_.empty())
        return control_.front();
    // Rotating here is what take_next would do next; it changes no order within a bucket.
    while (!active_.empty()) {
        Bucket& bucket = buckets_[active_.front()];
        // A frame may go once the bucket's credit covers its length. Otherwise the bucket gains a
        // quantum and moves to the end, so large frames wait more rounds and flows share bytes,
        // not frame counts.
        if (bucket.deficit >= bucket.frames.front()->length)
            return bucket.frames.front();
        bucket.deficit += QUANTUM;
        active_.push_back(active_.front());
        active_.pop_front();
    }
    return nullptr;
}

// `b` must be what peek_next has just returned, with no push in between: a control frame added
// meanwhile would be popped in its place.
NetBuffer* WriteQueue::take_peeked(NetBuffer* b)
{
    if (!control_.empty()) {
        control_.pop_front();
        return b;
    }
    Bucket& bucket = buckets_[active_.front()];
    bucket.deficit -= b->length;
    bucket.frames.pop_front();
    --data_frames_;
    if (bucket.frames.empty()) {
        // An emptied bucket loses its unused credit, so an idle flow cannot save up for a burst.
        bucket.deficit = 0;
        active_.pop_front();
    }
    return b;
}

NetBuffer* WriteQueue::take_next()
{
    NetBuffer* b = peek_next();
    return b ? take_peeked(b) : nullptr;
}

NetBuffer* WriteQueue::front() { return sending_.empty() ? peek_next() : sending_.front(); }

// Frames left from an earlier batch stay in front and count towards both limits.
const std::vector<NetBuffer*>& WriteQueue::take_batch(size_t max_count, size_t max_bytes)
{
    size_t bytes = 0;
    for (const NetBuffer* b : sending_)
        bytes += b->length;
    while (sending_.size() < max_count) {
        NetBuffer* next = peek_next();
        // The first frame is taken whatever its size, or an oversized one would block the queue.
        // With max_bytes 3000 and frames of 1400, two are taken, since a third would make 4200.
        if (!next || (!sending_.empty() && bytes + next->length > max_bytes))
            break;
        sending_.push_back(take_peeked(next));
        bytes += next->length;
    }
    return sending_;
}

// Frees the first `n` frames of the batch, so pointers obtained from take_batch are invalid
// afterwards. A larger `n` is cut to the batch size.
void WriteQueue::finish(size_t n)
{
    if (n > sending_.size())
        n = sending_.size();
    for (size_t i = 0; i < n; ++i)
        delete sending_[i];
    sending_.erase(sending_.begin(), sending_.begin() + long(n));
}

void WriteQueue::clear()
{
    finish(sending_.size());
    while (NetBuffer* b = take_next())
        delete b;
}

// Each frame lies in exactly one of the three places, so nothing is counted twice.
size_t WriteQueue::bytes() const
{
    size_t total = 0;
    for (const NetBuffer* b : sending_)
        total += b->length;
    for (const NetBuffer* b : control_)
        total += b->length;
    for (const Bucket& bucket : buckets_)
        for (const NetBuffer* b : bucket.frames)
            total += b->length;
    return total;
}

}  // namespace QEL
