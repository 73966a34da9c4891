#include "tap_offload.hpp"

#include <cstring>

#include <linux/if_tun.h>

#include "types.hpp"

namespace QEL {

namespace {

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_CWR = 0x80;
constexpr uint8_t TCP_ACK = 0x10;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be16(uint8_t* p, size_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_le16(uint8_t* p, size_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The pseudo-header sum of a TCP segment of `tcp_length` bytes (addresses from the IP header).
uint16_t pseudo_header_sum(const uint8_t* ip, bool v6, size_t tcp_length)
{
    uint8_t tail[8] = {};
    tail[0] = uint8_t(tcp_length >> 24);
    tail[1] = uint8_t(tcp_length >> 16);
    tail[2] = uint8_t(tcp_length >> 8);
    tail[3] = uint8_t(tcp_length);
    tail[7] = 6;
    const uint16_t addresses = v6 ? ones_complement_sum(ip + 8, 32) : ones_complement_sum(ip + 12, 8);
    return ones_complement_sum(tail, sizeof(tail), addresses);
}

struct Segment {
    bool v6;
    size_t tcp;      // offset of the TCP header in the frame
    size_t headers;  // Ethernet, IP and TCP headers
    size_t payload;
    uint32_t seq;
    uint8_t flags;
};

// Whether the frame is a TCP segment that may be joined: IPv4 without options, unfragmented and
// with DF set, or IPv6 without extension headers; lengths that match the frame exactly; only ACK
// (and PSH) set; some payload; and valid checksums (a joined packet's are not checked again).
bool parse_segment(const uint8_t* f, size_t length, Segment& s)
{
    if (length < ETHERNET_HEADER + 40)
        return false;
    const uint16_t ethertype = be16(f + 12);
    const uint8_t* ip = f + ETHERNET_HEADER;
    size_t ip_header;
    if (ethertype == 0x0800) {
        if (ip[0] != 0x45 || ip[9] != 6 || be16(ip + 2) != length - ETHERNET_HEADER)
            return false;
        if ((be16(ip + 6) & 0xbfff) != 0x0000 || !(ip[6] & 0x40))
            return false;
        if (ones_complement_sum(ip, 20) != 0xffff)
            return false;
        s.v6 = false;
        ip_header = 20;
    } else if (ethertype == 0x86dd) {
        if ((ip[0] >> 4) != 6 || ip[6] != 6 || be16(ip + 4) + 40u != length - ETHERNET_HEADER)
            return false;
        s.v6 = true;
        ip_header = 40;
    } else {
        return false;
    }
    s.tcp = ETHERNET_HEADER + ip_header;
    if (s.tcp + 20 > length)
        return false;
    const uint8_t* tcp = f + s.tcp;
    const size_t tcp_header = size_t(tcp[12] >> 4) * 4;
    if (tcp_header < 20 || s.tcp + tcp_header >= length)
        return false;
    s.flags = tcp[13];
    if ((s.flags & ~TCP_PSH) != TCP_ACK)
        return false;
    s.headers = s.tcp + tcp_header;
    s.payload = length - s.headers;
    s.seq = be32(tcp + 4);
    const size_t tcp_length = length - s.tcp;
    return ones_complement_sum(tcp, tcp_length, pseudo_header_sum(ip, s.v6, tcp_length)) == 0xffff;
}

}  // namespace

uint16_t ones_complement_sum(const uint8_t* data, size_t length, uint32_t sum)
{
    uint64_t acc = sum;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint32_t w;
        std::memcpy(&w, data + i, 4);
        acc += w;
    }
    if (i + 2 <= length) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        acc += w;
        i += 2;
    }
    if (i < length) {
        // The odd last byte is the high half of a word in wire order, padded with zero.
        uint16_t w = 0;
        std::memcpy(&w, data + i, 1);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

unsigned device_offload_flags()
{
    return TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
}

bool TcpSegmenter::start(uint8_t* read, size_t length)
{
    count_ = 0;
    if (length < VNET_HEADER_SIZE + ETHERNET_HEADER)
        return false;
    const uint8_t flags = read[0];
    const uint8_t gso_type = read[1];
    const size_t gso_size = size_t(read[4]) | size_t(read[5]) << 8;
    const size_t csum_start = size_t(read[6]) | size_t(read[7]) << 8;
    const size_t csum_offset = size_t(read[8]) | size_t(read[9]) << 8;
    uint8_t* p = read + VNET_HEADER_SIZE;
    packet_ = p;
    length_ = length - VNET_HEADER_SIZE;
    if (gso_type == 0) {
        split_ = false;
        if (flags & VNET_F_NEEDS_CSUM) {
            // The field holds the pseudo-header sum; the rest is summed from csum_start on.
            if (csum_start >= length_ || length_ - csum_start < 2 || csum_offset > length_ - csum_start - 2)
                return false;
            uint16_t sum = uint16_t(~ones_complement_sum(p + csum_start, length_ - csum_start));
            if (sum == 0)
                sum = 0xffff;  // the same in ones' complement, and not UDP's "no checksum"
            std::memcpy(p + csum_start + csum_offset, &sum, 2);
        }
        count_ = 1;
        return true;
    }
    if (gso_type != VNET_GSO_TCPV4 && gso_type != VNET_GSO_TCPV6)
        return false;
    const uint16_t ethertype = be16(p + 12);
    const uint8_t* ip = p + ETHERNET_HEADER;
    if (gso_type == VNET_GSO_TCPV4) {
        if (ethertype != 0x0800 || length_ < ETHERNET_HEADER + 20 || (ip[0] >> 4) != 4 || ip[9] != 6)
            return false;
        v6_ = false;
        tcp_offset_ = ETHERNET_HEADER + size_t(ip[0] & 0x0f) * 4;
        if (tcp_offset_ < ETHERNET_HEADER + 20)
            return false;
    } else {
        if (ethertype != 0x86dd || length_ < ETHERNET_HEADER + 40 || (ip[0] >> 4) != 6 || ip[6] != 6)
            return false;
        v6_ = true;
        tcp_offset_ = ETHERNET_HEADER + 40;
    }
    if (tcp_offset_ + 20 > length_)
        return false;
    headers_ = tcp_offset_ + size_t(p[tcp_offset_ + 12] >> 4) * 4;
    if (headers_ < tcp_offset_ + 20 || headers_ >= length_ || gso_size == 0)
        return false;
    const size_t payload = length_ - headers_;
    const size_t segments = (payload + gso_size - 1) / gso_size;
    if (segments > MAX_SEGMENTS)
        return false;
    segment_size_ = gso_size;
    split_ = true;
    count_ = segments;
    return true;
}

size_t TcpSegmenter::frame_length(size_t i) const
{
    if (!split_)
        return length_;
    const size_t payload = length_ - headers_;
    return headers_ + (i + 1 < count_ ? segment_size_ : payload - i * segment_size_);
}

void TcpSegmenter::write_frame(size_t i, uint8_t* out) const
{
    const size_t length = frame_length(i);
    if (!split_) {
        std::memcpy(out, packet_, length);
        return;
    }
    const size_t part = length - headers_;
    std::memcpy(out, packet_, headers_);
    std::memcpy(out + headers_, packet_ + headers_ + i * segment_size_, part);
    uint8_t* ip = out + ETHERNET_HEADER;
    if (v6_) {
        put_be16(ip + 4, length - ETHERNET_HEADER - 40);
    } else {
        put_be16(ip + 2, length - ETHERNET_HEADER);
        put_be16(ip + 4, be16(ip + 4) + i);
        ip[10] = ip[11] = 0;
        const uint16_t sum = uint16_t(~ones_complement_sum(ip, tcp_offset_ - ETHERNET_HEADER));
        std::memcpy(ip + 10, &sum, 2);
    }
    uint8_t* tcp = out + tcp_offset_;
    const uint32_t seq = be32(tcp + 4) + uint32_t(i * segment_size_);
    tcp[4] = uint8_t(seq >> 24);
    tcp[5] = uint8_t(seq >> 16);
    tcp[6] = uint8_t(seq >> 8);
    tcp[7] = uint8_t(seq);
    // FIN and PSH belong to the last segment only, CWR to the first.
    if (i + 1 < count_)
        tcp[13] &= uint8_t(~(TCP_FIN | TCP_PSH));
    if (i > 0)
        tcp[13] &= uint8_t(~TCP_CWR);
    tcp[16] = tcp[17] = 0;
    const size_t tcp_length = length - tcp_offset_;
    const uint16_t sum = uint16_t(~ones_complement_sum(tcp, tcp_length, pseudo_header_sum(ip, v6_, tcp_length)));
    std::memcpy(tcp + 16, &sum, 2);
}

TcpCoalescer::TcpCoalescer() : buffer_(VNET_HEADER_SIZE + MAX_PACKET) {}

void TcpCoalescer::clear()
{
    used_ = 0;
    frames_ = 0;
    frame_bytes_ = 0;
    closed_ = false;
}

bool TcpCoalescer::continues(const uint8_t* f, size_t length, size_t payload) const
{
    const uint8_t* first = buffer_.data() + VNET_HEADER_SIZE;
    const uint8_t* ip = f + ETHERNET_HEADER;
    const uint8_t* ip1 = first + ETHERNET_HEADER;
    const uint8_t* tcp = f + tcp_offset_;
    const uint8_t* tcp1 = first + tcp_offset_;
    if (closed_ || payload > mss_ || used_ + payload > MAX_PACKET || length != headers_ + payload)
        return false;
    if (std::memcmp(f, first, ETHERNET_HEADER) != 0)
        return false;
    if (v6_) {
        // Version, traffic class, flow label; next header and hop limit; both addresses.
        if (std::memcmp(ip, ip1, 4) != 0 || std::memcmp(ip + 6, ip1 + 6, 34) != 0)
            return false;
    } else {
        // Version, header length, type of service; flags, TTL and protocol; both addresses.
        if (std::memcmp(ip, ip1, 2) != 0 || std::memcmp(ip + 6, ip1 + 6, 4) != 0 ||
            std::memcmp(ip + 12, ip1 + 12, 8) != 0)
            return false;
    }
    // Ports; then acknowledgement, header length, window, urgent pointer and options must match,
    // and the sequence number must follow on: cut up again, the packet gives the same frames.
    if (std::memcmp(tcp, tcp1, 4) != 0 || be32(tcp + 4) != next_seq_ || std::memcmp(tcp + 8, tcp1 + 8, 5) != 0 ||
        std::memcmp(tcp + 14, tcp1 + 14, 2) != 0 || std::memcmp(tcp + 18, tcp1 + 18, 2) != 0 ||
        std::memcmp(tcp + 20, tcp1 + 20, headers_ - tcp_offset_ - 20) != 0)
        return false;
    return true;
}

bool TcpCoalescer::add(const uint8_t* frame, size_t length)
{
    if (length > MAX_PACKET)
        return false;
    Segment s;
    if (!parse_segment(frame, length, s))
        return false;
    uint8_t* data = buffer_.data() + VNET_HEADER_SIZE;
    if (frames_ == 0) {
        // A pushed segment would end the packet at once; it goes alone.
        if (s.flags & TCP_PSH)
            return false;
        std::memcpy(data, frame, length);
        used_ = length;
        frames_ = 1;
        frame_bytes_ = length;
        v6_ = s.v6;
        tcp_offset_ = s.tcp;
        headers_ = s.headers;
        mss_ = s.payload;
        next_seq_ = s.seq + uint32_t(s.payload);
        closed_ = false;
        return true;
    }
    if (s.v6 != v6_ || s.tcp != tcp_offset_ || !continues(frame, length, s.payload))
        return false;
    std::memcpy(data + used_, frame + s.headers, s.payload);
    used_ += s.payload;
    ++frames_;
    frame_bytes_ += length;
    next_seq_ += uint32_t(s.payload);
    if (s.flags & TCP_PSH) {
        data[tcp_offset_ + 13] |= TCP_PSH;
        closed_ = true;
    }
    if (s.payload < mss_)
        closed_ = true;
    return true;
}

const uint8_t* TcpCoalescer::packet()
{
    uint8_t* h = buffer_.data();
    std::memset(h, 0, VNET_HEADER_SIZE);
    if (frames_ < 2)
        return h;
    uint8_t* data = h + VNET_HEADER_SIZE;
    uint8_t* ip = data + ETHERNET_HEADER;
    const size_t ip_length = used_ - ETHERNET_HEADER;
    if (v6_) {
        put_be16(ip + 4, ip_length - 40);
    } else {
        put_be16(ip + 2, ip_length);
        ip[10] = ip[11] = 0;
        const uint16_t sum = uint16_t(~ones_complement_sum(ip, 20));
        std::memcpy(ip + 10, &sum, 2);
    }
    // With NEEDS_CSUM the checksum field holds the pseudo-header sum; the stack trusts the
    // rest (the joined segments' checksums were checked) or completes it when it segments.
    const uint16_t partial = pseudo_header_sum(ip, v6_, used_ - tcp_offset_);
    std::memcpy(data + tcp_offset_ + 16, &partial, 2);
    h[0] = VNET_F_NEEDS_CSUM;
    h[1] = v6_ ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    put_le16(h + 2, headers_);
    put_le16(h + 4, mss_);
    put_le16(h + 6, tcp_offset_);
    put_le16(h + 8, 16);
    return h;
}

}  // namespace QEL
