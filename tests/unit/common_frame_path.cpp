// The pure pieces of the frame path: taking messages out of a byte stream, the cipher's
// continuation after the header block, flow keys and the order a link's queue writes in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cipher.hpp"
#include "frame_reader.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "test_support.hpp"
#include "write_queue.hpp"

using namespace QEL;

namespace {
using Bytes = std::vector<uint8_t>;

// A data1 message carrying `frame_bytes` bytes of pattern `seed`; returns the plain message.
Bytes plain_data1(size_t frame_bytes, uint8_t seed)
{
    NetBuffer b(NetBuffer::fully_decrypted);
    for (size_t i = 0; i < frame_bytes; ++i)
        b.data[sizeof(CommData1) + i] = uint8_t(seed + i * 7);
    reinterpret_cast<CommData1*>(b.data)->set(frame_bytes, nil_uuid());
    b.length = sizeof(CommData1) + frame_bytes;
    return Bytes(b.data, b.data + b.length);
}

Bytes encrypt(const Bytes& plain)
{
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    std::memcpy(b->data, plain.data(), plain.size());
    b->length = plain.size();
    const NetBuffer* e = b->get(NetBuffer::encrypted);
    return Bytes(e->data, e->data + e->length);
}

// A received message as the reader hands it on: the wire bytes, its header block decrypted.
std::unique_ptr<NetBuffer> received(const Bytes& wire)
{
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
    std::memcpy(b->data, wire.data(), wire.size());
    b->length = wire.size();
    b->get(NetBuffer::partially_decrypted);
    return b;
}

// A header block announcing `size` bytes of `type`, encrypted as the programs do.
Bytes header_only(uint8_t type, unsigned size, uint8_t version = PROTOCOL_VERSION)
{
    NetBuffer b(NetBuffer::fully_decrypted);
    auto* h = reinterpret_cast<CommHeader1*>(b.data);
    h->set(ECommType::data1, 16);
    h->comm_type = type;
    h->protocol_version = version;
    put_be16(h->packet_size, uint16_t(size));
    b.length = 16;
    const NetBuffer* e = b.get(NetBuffer::encrypted);
    return Bytes(e->data, e->data + 16);
}

// Feeds `stream` to a reader in pieces of `chunk` bytes and collects the plain messages.
std::vector<Bytes> read_all(const Bytes& stream, size_t chunk, FrameReader& reader)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at < stream.size()) {
        const BufferView space = reader.space();
        const size_t n = std::min({chunk, space.size, stream.size() - at});
        std::memcpy(space.data, stream.data() + at, n);
        reader.commit(n);
        at += n;
        for (;;) {
            std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
            HeaderCheck check;
            const FrameReader::Status s = reader.next(*b, check);
            if (s == FrameReader::Status::need_more)
                break;
            EXPECT_EQ(s, FrameReader::Status::message) << check.error;
            if (s != FrameReader::Status::message)
                return out;
            const NetBuffer* plain = b->get(NetBuffer::fully_decrypted);
            EXPECT_EQ(plain->type, NetBuffer::fully_decrypted);
            out.emplace_back(plain->data, plain->data + plain->length);
        }
    }
    return out;
}
}  // namespace

TEST(FrameReader, EveryMessageComesOutWholeWhateverTheReadsBring)
{
    test::CipherScope cipher;
    std::vector<Bytes> sent;
    Bytes stream;
    // Sizes from the smallest message to the largest, so that padding of every length shows.
    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 1400, MAX_FRAME_SIZE, 3, 1000};
    for (int round = 0; round < 8; ++round)
        for (size_t s : sizes) {
            sent.push_back(plain_data1(s, uint8_t(round * 31 + s)));
            const Bytes wire = encrypt(sent.back());
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
    ASSERT_GT(stream.size(), FrameReader::CAPACITY) << "the reader must wrap its buffer at least once";
    for (size_t chunk : {size_t(1), size_t(7), size_t(16), size_t(1441), size_t(4096), FrameReader::CAPACITY}) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        EXPECT_EQ(read_all(stream, chunk, reader), sent);
        EXPECT_FALSE(reader.in_message());
    }
}

TEST(FrameReader, PartialMessageIsReportedAndBadHeadersStopTheStream)
{
    test::CipherScope cipher;
    const Bytes wire = encrypt(plain_data1(1400, 9));
    FrameReader reader;
    BufferView space = reader.space();
    std::memcpy(space.data, wire.data(), 100);
    reader.commit(100);
    NetBuffer b(NetBuffer::encrypted);
    HeaderCheck check;
    EXPECT_EQ(reader.next(b, check), FrameReader::Status::need_more);
    EXPECT_TRUE(reader.in_message());
    EXPECT_EQ(reader.body_expected(), wire.size() - 16);
    EXPECT_EQ(reader.body_buffered(), 84u);

    const struct {
        Bytes header;
        const char* error;
        bool key_suspect;  // the caller adds the hint about the key
    } cases[] = {
        {header_only(3, 2048), "invalid number of bytes in communication command: 2048", false},
        {header_only(3, 16), "invalid number of bytes in communication command: 16", false},
        {header_only(9, 100), "invalid communication type: #9", true},
        {header_only(3, 100, 3), "peer is using QEL protocol v3 which is not compatible with our own QEL protocol v4",
         true},
    };
    for (const auto& c : cases) {
        FrameReader r;
        space = r.space();
        std::memcpy(space.data, c.header.data(), 16);
        r.commit(16);
        HeaderCheck result;
        EXPECT_EQ(r.next(b, result), FrameReader::Status::bad_header) << c.error;
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.key_suspect, c.key_suspect) << c.error;
    }
}

TEST(Cipher, BodyDecryptedAfterItsHeaderEqualsAWholeDecryption)
{
    test::CipherScope cipher;
    for (size_t size : {size_t(0), size_t(1), size_t(200), size_t(MAX_FRAME_SIZE)}) {
        const Bytes plain = plain_data1(size, 3);
        const Bytes wire = encrypt(plain);
        std::unique_ptr<NetBuffer> whole(new NetBuffer(NetBuffer::encrypted));
        std::memcpy(whole->data, wire.data(), wire.size());
        whole->length = wire.size();
        const std::unique_ptr<NetBuffer> split = received(wire);
        const NetBuffer* a = whole->get(NetBuffer::fully_decrypted);
        const NetBuffer* b = split->get(NetBuffer::fully_decrypted);
        ASSERT_EQ(b->type, NetBuffer::fully_decrypted);
        EXPECT_EQ(Bytes(b->data, b->data + b->length), plain);
        EXPECT_EQ(Bytes(a->data, a->data + a->length), plain);
    }
    // A corrupt last block still fails its padding check on the continued path.
    // Flipping a byte of the block before the last flips the same plaintext byte: the last
    // byte (the padding count) becomes 0, which no valid padding has, whatever the key.
    const Bytes corrupt_plain = plain_data1(100, 1);
    Bytes wire = encrypt(corrupt_plain);
    const uint8_t padding = uint8_t(wire.size() - corrupt_plain.size());
    wire[wire.size() - 17] ^= padding;
    const std::unique_ptr<NetBuffer> b = received(wire);
    test::LogCapture log;
    const NetBuffer* plain = b->get(NetBuffer::fully_decrypted);
    EXPECT_EQ(plain->type, NetBuffer::invalid);
    EXPECT_EQ(plain->length, 0u);
}

// What a relay decrypts (head and last block) must accept and refuse exactly the messages
// that a whole decryption accepts and refuses, with the same length, and agree on every byte it
// decrypted. Flipping a bit of ciphertext block i garbles plain block i and flips that bit of
// plain block i + 1, so corruptions are placed around the head's end and the last block.
TEST(Cipher, HeadDecryptionAcceptsAndRefusesAsAWholeDecryption)
{
    test::CipherScope cipher;
    constexpr size_t head = 112;
    struct Flip {
        long block;  // from the start when >= 0, from the end when < 0 (-1: the last block)
        size_t byte;
        uint8_t mask;
    };
    const std::vector<Flip> flips = {
        {0, 0, 0},                          // untouched
        {-2, 15, 0x01},                     // padding count changed by one
        {-2, 15, 0x1f},                     // padding count out of range (or zero)
        {-2, 15, 0xf0},
        {-2, 3, 0x80},                      // a padding byte that is not the count
        {-1, 0, 0xff},                      // the last block garbled
        {long(head / 16) - 1, 15, 0x40},    // the head's last block garbled, the next one flipped
        {long(head / 16), 2, 0x08},         // the first block after the head
        {3, 7, 0x01},                       // inside the head (the frame's headers)
        {0, 5, 0x01},                       // the header block: the next block flips
    };
    for (size_t frame_bytes : {size_t(0), size_t(80), size_t(95), size_t(96), size_t(97), size_t(1400),
                               size_t(1407), size_t(MAX_FRAME_SIZE)}) {
        const Bytes plain = plain_data1(frame_bytes, 5);
        const Bytes clean = encrypt(plain);
        const size_t blocks = clean.size() / 16;
        for (const Flip& f : flips) {
            const long block = f.block >= 0 ? f.block : long(blocks) + f.block;
            if (block < 0 || size_t(block) >= blocks)
                continue;
            Bytes wire = clean;
            wire[size_t(block) * 16 + f.byte] ^= f.mask;
            const std::unique_ptr<NetBuffer> whole = received(wire);
            const std::unique_ptr<NetBuffer> part = received(wire);
            test::LogCapture log;
            const NetBuffer* a = whole->get(NetBuffer::fully_decrypted);
            // The error records (the debug dump also shows whatever lay beyond the message).
            const auto errors = [&log] {
                std::string out;
                std::istringstream lines(log.text());
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind("error: ", 0) == 0)
                        out += line + "\n";
                return out;
            };
            const std::string whole_log = errors();
            log.clear();
            const NetBuffer* b = Cipher::decrypt_head(*part, head);
            const std::string what = "frame of " + std::to_string(frame_bytes) + " bytes, block " +
                                     std::to_string(block) + " byte " + std::to_string(f.byte);
            ASSERT_EQ(b->type, a->type) << what;
            ASSERT_EQ(b->length, a->length) << what;
            EXPECT_EQ(errors(), whole_log) << what;
            if (a->type != NetBuffer::fully_decrypted)
                continue;
            const size_t n = a->length;
            const size_t head_n = std::min(n, head);
            EXPECT_EQ(Bytes(b->data, b->data + head_n), Bytes(a->data, a->data + head_n)) << what;
            const size_t last = wire.size() - 16;
            if (last < n) {
                EXPECT_EQ(Bytes(b->data + last, b->data + n), Bytes(a->data + last, a->data + n)) << what;
            }
            if (f.mask == 0) {
                EXPECT_EQ(Bytes(a->data, a->data + n), plain);
            }
        }
    }
}

namespace {
// An Ethernet frame: MACs, EtherType, then the payload given.
Bytes frame(uint16_t ether_type, const Bytes& payload, uint8_t mac_seed = 1)
{
    Bytes f(14 + payload.size(), 0);
    for (int i = 0; i < 12; ++i)
        f[size_t(i)] = uint8_t(mac_seed + i);
    f[12] = uint8_t(ether_type >> 8);
    f[13] = uint8_t(ether_type);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

Bytes ipv4(uint8_t protocol, uint8_t src_last, uint16_t sport, uint16_t dport, uint16_t fragment = 0, uint8_t ttl = 64)
{
    Bytes p(20, 0);
    p[0] = 0x45;
    p[6] = uint8_t(fragment >> 8);
    p[7] = uint8_t(fragment);
    p[8] = ttl;
    p[9] = protocol;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = src_last;
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
    p.insert(p.end(), {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0xaa, 0xbb});
    return p;
}

Bytes ipv6(uint8_t next, uint8_t src_last, uint16_t sport, uint8_t hop = 64)
{
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = next;
    p[7] = hop;
    p[23] = src_last;
    p[39] = 2;
    p.insert(p.end(), {uint8_t(sport >> 8), uint8_t(sport), 0, 80});
    return p;
}

uint64_t key(const Bytes& f) { return flow_key(f.data(), f.size()); }
}  // namespace

TEST(FlowKey, SameFlowSameKeyOtherFlowsApart)
{
    const struct {
        const char* what;
        Bytes a;
        Bytes b;
        bool same;
    } cases[] = {
        {"tcp: fields outside the 5-tuple", frame(0x0800, ipv4(6, 1, 1000, 80, 0, 64)), frame(0x0800, ipv4(6, 1, 1000, 80, 0, 3), 9), true},
        {"tcp: other source port", frame(0x0800, ipv4(6, 1, 1000, 80)), frame(0x0800, ipv4(6, 1, 1001, 80)), false},
        {"udp: other source address", frame(0x0800, ipv4(17, 1, 53, 53)), frame(0x0800, ipv4(17, 3, 53, 53)), false},
        {"tcp and udp with the same numbers", frame(0x0800, ipv4(6, 1, 5, 5)), frame(0x0800, ipv4(17, 1, 5, 5)), false},
        {"icmp ignores the bytes after the header", frame(0x0800, ipv4(1, 1, 1, 2)), frame(0x0800, ipv4(1, 1, 7, 8)), true},
        {"a later fragment has no ports", frame(0x0800, ipv4(17, 1, 1, 2, 0x0010)), frame(0x0800, ipv4(17, 1, 9, 9, 0x0010)), true},
        {"ipv6: hop limit aside", frame(0x86dd, ipv6(6, 1, 443, 64)), frame(0x86dd, ipv6(6, 1, 443, 1), 5), true},
        {"ipv6: other port", frame(0x86dd, ipv6(6, 1, 443)), frame(0x86dd, ipv6(6, 1, 444)), false},
        {"arp by MAC pair", frame(0x0806, Bytes(28, 1)), frame(0x0806, Bytes(28, 2)), true},
        {"arp of other hosts", frame(0x0806, Bytes(28, 1)), frame(0x0806, Bytes(28, 1), 40), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.what;
    // Truncated headers are read only as far as they go.
    for (size_t n : {0, 5, 14, 20, 33, 34, 37})
        flow_key(frame(0x0800, ipv4(6, 1, 1, 2)).data(), n);
}

namespace {
NetBuffer* tagged(size_t length, uint8_t tag)
{
    auto* b = new NetBuffer(NetBuffer::encrypted);
    b->length = length;
    b->data[0] = tag;
    return b;
}

// Tags of every frame, in the order the queue hands them out, one per batch.
std::vector<uint8_t> drain(WriteQueue& q)
{
    std::vector<uint8_t> order;
    while (!q.empty()) {
        EXPECT_EQ(q.take_batch(1, 1).size(), 1u);
        order.push_back(q.sending()[0]->data[0]);
        q.finish(1);
    }
    return order;
}
}  // namespace

TEST(WriteQueue, ControlFirstThenFlowsInTurnsEachInOrder)
{
    WriteQueue q;
    // A bulk flow queued 6 frames before a ping and a second flow showed up.
    for (uint8_t i = 0; i < 6; ++i)
        q.push(tagged(1440, uint8_t(10 + i)), true, 1);
    q.push(tagged(112, 50), true, 2);
    q.push(tagged(1440, 60), true, 3);
    q.push(tagged(1440, 61), true, 3);
    q.push(tagged(208, 1), false, 0);
    q.push(tagged(48, 2), false, 0);
    EXPECT_EQ(q.size(), 11u);
    EXPECT_EQ(q.data_frames(), 9u);
    const std::vector<uint8_t> order = drain(q);
    ASSERT_EQ(order.size(), 11u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    auto position = [&order](uint8_t tag) { return std::find(order.begin(), order.end(), tag) - order.begin(); };
    EXPECT_LE(position(50), 4) << "the ping waited behind the bulk backlog";
    EXPECT_LE(position(60), 5);
    for (uint8_t i = 0; i + 1 < 6; ++i)
        EXPECT_LT(position(uint8_t(10 + i)), position(uint8_t(11 + i))) << "a flow's frames changed order";
    EXPECT_LT(position(60), position(61));
}

TEST(WriteQueue, BatchesAreBoundedAndFramesStayCountedUntilFinished)
{
    WriteQueue q;
    for (uint8_t i = 0; i < 10; ++i)
        q.push(tagged(1440, i), true, 7);
    EXPECT_EQ(q.front()->data[0], 0);
    EXPECT_EQ(q.take_batch(64, 4 * 1440).size(), 4u);
    EXPECT_EQ(q.size(), 10u) << "frames being written are still the link's";
    EXPECT_EQ(q.take_batch(3, 1 << 20).size(), 4u) << "a batch only grows up to its limits";
    q.finish(4);
    EXPECT_EQ(q.size(), 6u);
    // A frame larger than the byte limit still goes out, alone.
    q.push(tagged(2048, 99), false, 0);
    EXPECT_EQ(q.take_batch(64, 100).size(), 1u);
    EXPECT_EQ(q.front()->data[0], 99);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
}

// A bulk transfer fills the queue; the frames it then loses are its own, and a ping or a second,
// slower flow still gets through.
TEST(WriteQueue, AFullQueueDropsFramesOfTheLongestFlowOnly)
{
    WriteQueue q;
    constexpr size_t SMALL = 10;
    q.push(tagged(1440, 1), true, 1);
    for (size_t i = 2; i + SMALL < WriteQueue::MAX_DATA_FRAMES; ++i)
        EXPECT_EQ(q.push(tagged(1440, 2), true, 1), nullptr);
    q.push(tagged(1440, 5), true, 1);
    for (size_t i = 0; i < SMALL; ++i)
        EXPECT_EQ(q.push(tagged(1440, 3), true, 2), nullptr);
    ASSERT_EQ(q.data_frames(), WriteQueue::MAX_DATA_FRAMES);

    std::unique_ptr<NetBuffer> dropped = q.push(tagged(112, 50), true, 3);
    ASSERT_NE(dropped, nullptr) << "a full queue drops one frame for the new one";
    EXPECT_EQ(dropped->data[0], 5) << "the bulk flow's newest frame, not the ping";
    dropped = q.push(tagged(1440, 3), true, 2);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->data[0], 2) << "the longest flow pays, not the short one that added a frame";
    dropped = q.push(tagged(1440, 4), true, 1);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->data[0], 4) << "the longest flow's own new frame is the one dropped";
    EXPECT_EQ(q.push(tagged(208, 9), false, 0), nullptr) << "a control message is always queued";
    EXPECT_EQ(q.data_frames(), WriteQueue::MAX_DATA_FRAMES);

    const std::vector<uint8_t> order = drain(q);
    EXPECT_EQ(order.size(), WriteQueue::MAX_DATA_FRAMES + 1);
    EXPECT_EQ(order.front(), 9);
    EXPECT_EQ(std::count(order.begin(), order.end(), 50), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), 3), long(SMALL + 1));
    EXPECT_EQ(std::count(order.begin(), order.end(), 1), 1) << "the bulk flow's oldest frame stays";
    EXPECT_EQ(order.back(), 2);
}

TEST(WriteQueue, BatchesOfAnySizeKeepTheOrderOfOneFrameAtATime)
{
    // Three flows of unlike frame sizes (the deficits then differ turn by turn) and control
    // messages among them: however a batch is cut, the frames leave in the same order.
    const auto fill = [](WriteQueue& q) {
        uint8_t tag = 0;
        for (int round = 0; round < 12; ++round) {
            q.push(tagged(1440, tag++), true, 1);
            q.push(tagged(1440, tag++), true, 1);
            q.push(tagged(64 + 100 * size_t(round), tag++), true, 2);
            q.push(tagged(2048, tag++), true, 3);
            if (round % 5 == 0)
                q.push(tagged(80, tag++), false, 0);
        }
    };
    WriteQueue one;
    fill(one);
    const std::vector<uint8_t> expected = drain(one);
    struct Cut {
        size_t count;
        size_t bytes;
    };
    for (const Cut cut : {Cut{2, 1 << 20}, Cut{7, 5000}, Cut{64, 32 * 1024}, Cut{64, 100}}) {
        WriteQueue q;
        fill(q);
        std::vector<uint8_t> order;
        while (!q.empty()) {
            const std::vector<NetBuffer*>& batch = q.take_batch(cut.count, cut.bytes);
            ASSERT_FALSE(batch.empty());
            EXPECT_LE(batch.size(), cut.count);
            for (const NetBuffer* b : batch)
                order.push_back(b->data[0]);
            q.finish(batch.size());
        }
        EXPECT_EQ(order, expected) << "batches of " << cut.count << " frames / " << cut.bytes << " bytes";
    }
}
