/*
 * Checks the joining of TCP segments into one large packet behind a virtio-net header, and the
 * cutting of such a packet back into frames. build() turns a Seg into a complete Ethernet frame,
 * offer() hands frames to a TcpCoalescer until one is refused, and split() runs a packet through a
 * TcpSegmenter. Tests change fields of a Seg and build it again, so lengths and checksums follow
 * the change unless a bad_ flag spoils them. The round trip compares the cut frames byte for byte
 * with those that were joined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tap_offload.hpp"

using namespace QEL;

namespace {

// One Ethernet frame holding a TCP segment, with checksums computed here independently of the
// code under test (plain big-endian RFC 1071 sums).
struct Seg {
    bool v6 = false;
    // A test that continues the stream has to add the payload size to this after each segment,
    // since build() does not advance it.
    uint32_t seq = 1000;
    uint32_t ack = 7000;
    uint16_t window = 502;
    uint8_t flags = 0x10;  // ACK
    size_t payload = 1388;
    uint16_t sport = 40000;
    uint8_t ttl = 64;
    bool df = true;
    uint8_t protocol = 6;
    // Shares a 16-bit word with the DF bit: 0x2000 sets More Fragments, and the low 13 bits are
    // the offset.
    uint16_t fragment = 0;
    bool ip_options = false;
    uint32_t tsval = 12345;
    uint16_t ip_id = 0x1234;
    uint8_t source_mac = 0x11;
    uint16_t ethertype = 0;  // 0: the one of the IP version
    size_t ethernet_padding = 0;
    bool bad_tcp_checksum = false;
    bool bad_ip_checksum = false;
};

// The byte depends on its absolute sequence number, so payload put in the wrong place shows up.
// Sequence number 1000 gives 7003, which is 91 in the low byte; the pattern repeats only after 256
// bytes.
uint8_t payload_byte(uint32_t stream_offset) { return uint8_t(stream_offset * 7 + 3); }

// Returns the folded sum without the final complement, so the result can be passed on as `sum` to
// another call. An odd last byte counts as the high half of a word padded with zero.
uint16_t reference_sum(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint32_t sum = 0)
{
    for (size_t i = from; i < to; i += 2)
        sum += uint32_t(bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0);
    // Adds the carries back into the low 16 bits, as in 0x1fffe becoming 0xffff. It loops because
    // that addition can itself carry.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

void put16(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xffff);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The reference TCP checksum of the segment at `tcp` (to the end of the IP packet).
uint16_t reference_tcp_checksum(const std::vector<uint8_t>& f, bool v6, size_t ip, size_t tcp, size_t end)
{
    std::vector<uint8_t> pseudo;
    // The source and destination addresses: 32 bytes from offset 8 in IPv6, 8 bytes from offset 12
    // in IPv4.
    if (v6)
        pseudo.assign(f.begin() + long(ip) + 8, f.begin() + long(ip) + 40);
    else
        pseudo.assign(f.begin() + long(ip) + 12, f.begin() + long(ip) + 20);
    // The length is laid out in 32 bits as IPv6 wants it. This serves IPv4 too, because the extra
    // words are zero and the order of words does not change the sum.
    const uint32_t length = uint32_t(end - tcp);
    for (uint8_t b : {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                      uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(6)})
        pseudo.push_back(b);
    const uint16_t p = reference_sum(pseudo, 0, pseudo.size());
    // The segment's checksum field must still be zero here, or its old value would be summed as
    // well.
    return uint16_t(~reference_sum(f, tcp, end, p));
}

std::vector<uint8_t> build(const Seg& s)
{
    // With options the IPv4 header has four more bytes, left at zero.
    const size_t ip_header = s.v6 ? 40 : (s.ip_options ? 24 : 20);
    const size_t tcp_header = 32;  // with the timestamp option, as Linux sends
    const size_t ip = 14, tcp = ip + ip_header, data = tcp + tcp_header;
    // Starting from zeros keeps both checksum fields zero until their sums have been taken.
    std::vector<uint8_t> f(data + s.payload + s.ethernet_padding, 0);
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x22}, src[6] = {0x02, 0, 0, 0, 0, s.source_mac};
    std::memcpy(&f[0], dst, 6);
    std::memcpy(&f[6], src, 6);
    put16(f, 12, s.ethertype ? s.ethertype : (s.v6 ? 0x86dd : 0x0800));
    if (s.v6) {
        f[ip] = 0x60;
        // IPv6 counts only what follows its header, IPv4 the header too: a payload of 1388 gives
        // 1420 here and 1440 below.
        put16(f, ip + 4, uint32_t(tcp_header + s.payload));
        f[ip + 6] = s.protocol;
        f[ip + 7] = s.ttl;
        // The addresses come out as fd00::1 and fd00::2.
        f[ip + 8] = 0xfd;
        f[ip + 23] = 1;
        f[ip + 24] = 0xfd;
        f[ip + 39] = 2;
    } else {
        // The header length is in 32-bit words, so 20 bytes give 0x45 and 24 give 0x46.
        f[ip] = uint8_t(0x40 | ip_header / 4);
        put16(f, ip + 2, uint32_t(ip_header + tcp_header + s.payload));
        put16(f, ip + 4, s.ip_id);
        put16(f, ip + 6, (s.df ? 0x4000u : 0u) | s.fragment);
        f[ip + 8] = s.ttl;
        f[ip + 9] = s.protocol;
        const uint8_t a[8] = {192, 168, 43, 11, 192, 168, 43, 12};
        std::memcpy(&f[ip + 12], a, 8);
        // Comes last in the IPv4 header because it covers all the other fields; the bad case flips
        // a single bit.
        put16(f, ip + 10, uint16_t(~reference_sum(f, ip, ip + ip_header)) ^ (s.bad_ip_checksum ? 1 : 0));
    }
    put16(f, tcp, s.sport);
    put16(f, tcp + 2, 5201);
    put32(f, tcp + 4, s.seq);
    put32(f, tcp + 8, s.ack);
    // The data offset sits in the upper four bits, in words: 32 / 4 = 8 gives 0x80.
    f[tcp + 12] = uint8_t(tcp_header / 4 << 4);
    f[tcp + 13] = s.flags;
    put16(f, tcp + 14, s.window);
    // Two no-ops and a timestamp option of kind 8 and length 10 fill the 12 bytes between the
    // basic header and the payload.
    f[tcp + 20] = 1;
    f[tcp + 21] = 1;
    f[tcp + 22] = 8;
    f[tcp + 23] = 10;
    put32(f, tcp + 24, s.tsval);
    put32(f, tcp + 28, 777);
    for (size_t i = 0; i < s.payload; ++i)
        f[data + i] = payload_byte(s.seq + uint32_t(i));
    // Ethernet padding lies beyond this end and is counted neither in the IP length nor in the
    // checksum.
    const size_t end = data + s.payload;
    put16(f, tcp + 16, reference_tcp_checksum(f, s.v6, ip, tcp, end) ^ (s.bad_tcp_checksum ? 0x100 : 0));
    return f;
}

bool offer(TcpCoalescer& c, const std::vector<uint8_t>& f) { return c.add(f.data(), f.size()); }

// The numbers in the offload header are read low byte first, unlike those in the packet behind it.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

TEST(TcpCoalescer, JoinsAStreamIntoOneOffloadPacketThatCompletesToTheRightChecksums)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        TcpCoalescer c;
        Seg s;
        s.v6 = v6;
        size_t frame_bytes = 0;
        for (int i = 0; i < 5; ++i) {
            const auto f = build(s);
            ASSERT_TRUE(offer(c, f)) << "segment " << i;
            frame_bytes += f.size();
            // The next segment has to begin exactly where this one ended, or it would be refused
            // as a gap.
            s.seq += uint32_t(s.payload);
        }
        s.payload = 300;  // a short last segment, pushed
        s.flags = 0x18;
        const auto last = build(s);
        ASSERT_TRUE(offer(c, last));
        frame_bytes += last.size();
        EXPECT_EQ(c.frames(), 6u);
        EXPECT_EQ(c.frame_bytes(), frame_bytes);
        s.seq += 300;
        s.flags = 0x10;
        EXPECT_FALSE(offer(c, build(s))) << "a short or pushed segment ends the packet";

        const uint8_t* h = c.packet();
        const std::vector<uint8_t> p(h + VNET_HEADER_SIZE, h + c.packet_size());
        const size_t ip = 14, tcp = v6 ? 54 : 34, data = tcp + 32;
        // One set of headers, then five full payloads and the short one: 7240 bytes of payload in
        // all.
        ASSERT_EQ(p.size(), data + 5 * 1388 + 300);
        EXPECT_EQ(h[0], VNET_F_NEEDS_CSUM);
        EXPECT_EQ(h[1], v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        // Covers the Ethernet, IP and TCP headers together: 66 bytes for IPv4, 86 for IPv6.
        EXPECT_EQ(le16(h + 2), data) << "header length";
        // The payload of a full segment, not that of the shorter last one.
        EXPECT_EQ(le16(h + 4), 1388) << "segment size";
        EXPECT_EQ(le16(h + 6), tcp) << "checksum start";
        EXPECT_EQ(le16(h + 8), 16) << "checksum offset";
        if (v6) {
            EXPECT_EQ(size_t(p[ip + 4] << 8 | p[ip + 5]), p.size() - ip - 40);
        } else {
            EXPECT_EQ(size_t(p[ip + 2] << 8 | p[ip + 3]), p.size() - ip);
            // A header summed together with its own correct checksum gives 0xffff.
            EXPECT_EQ(reference_sum(p, ip, ip + 20), 0xffff) << "IPv4 header checksum";
        }
        EXPECT_EQ(get32(&p[tcp + 4]), 1000u) << "the first segment's sequence number";
        EXPECT_EQ(p[tcp + 13], 0x18) << "the last segment's push carries over";
        for (size_t i = 0; i < p.size() - data; ++i)
            ASSERT_EQ(p[data + i], payload_byte(1000 + uint32_t(i))) << "payload byte " << i;
        // What the stack does with a partial checksum: sum from checksum start to the end
        // (the field holds the pseudo-header sum) and store the complement.
        std::vector<uint8_t> completed = p;
        const uint16_t finished = uint16_t(~reference_sum(completed, tcp, completed.size()));
        // Cleared only after the sum above, which needs the pseudo-header sum held in this field,
        // and before the reference sum, which needs zero there.
        completed[tcp + 16] = completed[tcp + 17] = 0;
        EXPECT_EQ(finished, reference_tcp_checksum(completed, v6, ip, tcp, completed.size()));
    }
}

TEST(TcpCoalescer, ASingleFrameGoesOutUnchangedWithAPlainHeader)
{
    TcpCoalescer c;
    const auto f = build(Seg{});
    ASSERT_TRUE(offer(c, f));
    const uint8_t* h = c.packet();
    ASSERT_EQ(c.packet_size(), VNET_HEADER_SIZE + f.size());
    // An all-zero header asks for neither segmentation nor checksum work, since the frame's
    // checksums are already complete.
    EXPECT_EQ(std::vector<uint8_t>(h, h + VNET_HEADER_SIZE), std::vector<uint8_t>(VNET_HEADER_SIZE, 0));
    EXPECT_EQ(std::vector<uint8_t>(h + VNET_HEADER_SIZE, h + c.packet_size()), f);
    c.clear();
    EXPECT_TRUE(c.empty());
}

TEST(TcpCoalescer, RefusesWhatCannotStartOrContinueAPacket)
{
    // `can_start`: the changed frame is fine on its own and may start a packet of its own.
    struct Case {
        std::string name;
        void (*change)(Seg&);
        bool can_start;
    };
    const std::vector<Case> cannot_continue = {
        {"a gap in the sequence", [](Seg& s) { s.seq += 1; }, true},
        {"another connection", [](Seg& s) { s.sport = 40001; }, true},
        {"another acknowledgement", [](Seg& s) { s.ack += 1; }, true},
        {"another window", [](Seg& s) { s.window = 503; }, true},
        {"other options", [](Seg& s) { s.tsval += 1; }, true},
        {"another TTL", [](Seg& s) { s.ttl = 63; }, true},
        {"another sender's Ethernet address", [](Seg& s) { s.source_mac = 0x33; }, true},
        {"a larger segment", [](Seg& s) { s.payload += 1; }, true},
        {"a FIN", [](Seg& s) { s.flags = 0x11; }, false},
        {"a SYN", [](Seg& s) { s.flags = 0x12; }, false},
        {"a reset", [](Seg& s) { s.flags = 0x14; }, false},
        {"urgent data", [](Seg& s) { s.flags = 0x30; }, false},
        {"congestion marks", [](Seg& s) { s.flags = 0x50; }, false},
        {"a bad TCP checksum", [](Seg& s) { s.bad_tcp_checksum = true; }, false},
        {"a bad IPv4 header checksum", [](Seg& s) { s.bad_ip_checksum = true; }, false},
        {"IPv4 options", [](Seg& s) { s.ip_options = true; }, false},
        {"no DF bit", [](Seg& s) { s.df = false; }, false},
        {"a fragment", [](Seg& s) { s.fragment = 0x2000; }, false},
        {"UDP", [](Seg& s) { s.protocol = 17; }, false},
        {"Ethernet padding", [](Seg& s) { s.ethernet_padding = 4; }, false},
        {"a VLAN tag", [](Seg& s) { s.ethertype = 0x8100; }, false},
        {"no payload", [](Seg& s) { s.payload = 0; }, false},
        {"the other IP version", [](Seg& s) { s.v6 = true; }, true},
    };
    for (const Case& k : cannot_continue) {
        SCOPED_TRACE(k.name);
        TcpCoalescer c;
        Seg s;
        ASSERT_TRUE(offer(c, build(s)));
        // `next` would fit the packet exactly, so a refusal below is due to the one change the
        // case makes.
        s.seq += uint32_t(s.payload);
        Seg next = s;
        k.change(next);
        EXPECT_FALSE(offer(c, build(next)));
        // A refused frame must leave the packet already collected as it was.
        EXPECT_EQ(c.frames(), 1u);
        // An empty coalescer shows whether the frame is unusable in itself or merely does not
        // belong to that packet.
        TcpCoalescer fresh;
        EXPECT_EQ(offer(fresh, build(next)), k.can_start);
    }
    {
        SCOPED_TRACE("after a short segment");
        TcpCoalescer c;
        Seg s;
        ASSERT_TRUE(offer(c, build(s)));
        s.seq += uint32_t(s.payload);
        s.payload = 500;
        // The shorter segment is still accepted, but it closes the packet to further ones.
        ASSERT_TRUE(offer(c, build(s)));
        s.seq += 500;
        s.payload = 1388;
        EXPECT_FALSE(offer(c, build(s))) << "only the last segment may be shorter";
    }
    {
        SCOPED_TRACE("an IPv6 frame that ends inside its TCP header");
        Seg v6;
        v6.v6 = true;
        const auto whole = build(v6);
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + 14 + 40 + 6);
        // The IPv6 length is set to the six bytes that remain, so that it agrees with the frame
        // and only the incomplete TCP header is left as a ground for refusal.
        cut[14 + 4] = 0;
        cut[14 + 5] = 6;
        TcpCoalescer c;
        EXPECT_FALSE(offer(c, cut));
    }
    Seg pushed;
    pushed.flags = 0x18;
    TcpCoalescer c;
    EXPECT_FALSE(offer(c, build(pushed))) << "a pushed segment would end the packet at once";
    EXPECT_FALSE(c.add(nullptr, 0));
}

TEST(TcpCoalescer, StopsBeforeTheIpLengthFieldOverflows)
{
    TcpCoalescer c;
    Seg s;
    s.payload = 1448;
    size_t taken = 0;
    // The bound of 100 ends the loop even if no segment is ever refused.
    while (taken < 100 && offer(c, build(s))) {
        ++taken;
        s.seq += uint32_t(s.payload);
    }
    // 20 + 32 + 45 * 1448 = 65212 bytes fit in the IPv4 length field; a 46th would not.
    EXPECT_EQ(taken, 45u);
    const uint8_t* h = c.packet();
    // Offset 16 is the 14-byte Ethernet header plus 2, the place of the IPv4 total length.
    EXPECT_EQ(size_t(h[VNET_HEADER_SIZE + 16] << 8 | h[VNET_HEADER_SIZE + 17]), 20 + 32 + 45 * 1448u);
}

namespace {

// A stream of `n` segments (the last one shorter and pushed), as the peer's wire carried them.
std::vector<std::vector<uint8_t>> stream(bool v6, size_t n)
{
    std::vector<std::vector<uint8_t>> frames;
    Seg s;
    s.v6 = v6;
    for (size_t i = 0; i < n; ++i) {
        if (i + 1 == n) {
            s.payload = 211;
            s.flags = 0x18;
        }
        frames.push_back(build(s));
        s.seq += uint32_t(s.payload);
        // The ID counts up with each segment, so the cut frames must be numbered the same way to
        // match. The joining test above keeps it constant, and that has to be accepted too.
        ++s.ip_id;
    }
    return frames;
}

// Takes the read by value, so the segmenter works on a buffer of its own. An empty result means
// that start() refused it.
std::vector<std::vector<uint8_t>> split(std::vector<uint8_t> read)
{
    TcpSegmenter t;
    std::vector<std::vector<uint8_t>> frames;
    if (!t.start(read.data(), read.size()))
        return frames;
    for (size_t i = 0; i < t.count(); ++i) {
        // The length must be asked first, because write_frame() is given only a pointer and the
        // buffer has to be large enough.
        std::vector<uint8_t> f(t.frame_length(i));
        t.write_frame(i, f.data());
        frames.push_back(f);
    }
    return frames;
}

}  // namespace

// What the joiner builds is what the host's stack would hand back when it sends such a packet
// on; cutting it up must give back the very frames that were joined.
TEST(TcpSegmenter, CutsALargePacketIntoTheFramesItWasJoinedFrom)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // Eight segments of 1388 bytes and a last one of 211.
        const auto frames = stream(v6, 9);
        TcpCoalescer c;
        for (const auto& f : frames)
            ASSERT_TRUE(offer(c, f));
        const uint8_t* p = c.packet();
        const auto cut = split(std::vector<uint8_t>(p, p + c.packet_size()));
        ASSERT_EQ(cut.size(), frames.size());
        for (size_t i = 0; i < cut.size(); ++i)
            EXPECT_EQ(cut[i], frames[i]) << "frame " << i;
    }
}

TEST(TcpSegmenter, PassesAPlainFrameAndCompletesAChecksumLeftToTheDevice)
{
    const auto f = build(Seg{});
    std::vector<uint8_t> read(VNET_HEADER_SIZE, 0);
    read.insert(read.end(), f.begin(), f.end());
    EXPECT_EQ(split(read), std::vector<std::vector<uint8_t>>{f});

    // The stack left the TCP checksum to the device: the field holds the pseudo-header sum.
    const size_t tcp = 34;
    std::vector<uint8_t> pseudo(f.begin() + 14 + 12, f.begin() + 14 + 20);
    // Here the pseudo-header has the IPv4 layout: zero, protocol 6, then the 16-bit TCP length,
    // 1420 or 0x058c for this frame.
    for (uint8_t b : {uint8_t(0), uint8_t(6), uint8_t((f.size() - tcp) >> 8), uint8_t(f.size() - tcp)})
        pseudo.push_back(b);
    const uint16_t partial = reference_sum(pseudo, 0, pseudo.size());
    // The segmentation type stays 0, so a single frame must come out, with its checksum completed
    // to the value build() had put there.
    read[0] = VNET_F_NEEDS_CSUM;
    // The checksum starts at the TCP header and its field lies 16 bytes further on. Both values
    // fit in the low byte of their fields.
    read[6] = tcp;
    read[8] = 16;
    read[VNET_HEADER_SIZE + tcp + 16] = uint8_t(partial >> 8);
    read[VNET_HEADER_SIZE + tcp + 17] = uint8_t(partial);
    EXPECT_EQ(split(read), std::vector<std::vector<uint8_t>>{f});
}

TEST(TcpSegmenter, RefusesReadsItCannotCut)
{
    const auto frames = stream(false, 3);
    TcpCoalescer c;
    for (const auto& f : frames)
        ASSERT_TRUE(offer(c, f));
    const uint8_t* p = c.packet();
    const std::vector<uint8_t> good(p, p + c.packet_size());
    // Shows that the unchanged packet can be cut, so each refusal below comes from its case's
    // change.
    ASSERT_EQ(split(good).size(), 3u);
    // In the "too many segments" case the size becomes 1, so the 2 * 1388 + 211 = 2987 payload
    // bytes would need as many frames. The cut TCP header keeps 10 of its bytes.
    struct Case {
        std::string name;
        void (*change)(std::vector<uint8_t>&);
    };
    const std::vector<Case> cases = {
        {"shorter than the header", [](std::vector<uint8_t>& r) { r.resize(VNET_HEADER_SIZE + 5); }},
        {"UDP segmentation", [](std::vector<uint8_t>& r) { r[1] = 5; }},
        {"TCPv6 on an IPv4 packet", [](std::vector<uint8_t>& r) { r[1] = VNET_GSO_TCPV6; }},
        {"segment size 0", [](std::vector<uint8_t>& r) { r[4] = r[5] = 0; }},
        {"too many segments", [](std::vector<uint8_t>& r) { r[4] = 1, r[5] = 0; }},
        {"not TCP", [](std::vector<uint8_t>& r) { r[VNET_HEADER_SIZE + 14 + 9] = 17; }},
        {"TCP header beyond the packet", [](std::vector<uint8_t>& r) { r.resize(VNET_HEADER_SIZE + 14 + 20 + 10); }},
        {"checksum start beyond the frame",
         [](std::vector<uint8_t>& r) {
             // Without a segmentation type only the request to complete a checksum remains, and
             // its start is now 65535.
             r[1] = 0;
             r[6] = 0xff;
             r[7] = 0xff;
         }},
        {"checksum field beyond the frame",
         [](std::vector<uint8_t>& r) {
             r[1] = 0;
             // The offset of the frame's last byte. With a field offset of 0, the two-byte
             // checksum would reach one byte past the end.
             const size_t at = r.size() - VNET_HEADER_SIZE - 1;
             r[6] = uint8_t(at);
             r[7] = uint8_t(at >> 8);
             r[8] = 0;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> r = good;
        k.change(r);
        EXPECT_TRUE(split(r).empty());
    }
}
