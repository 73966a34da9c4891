#include "tap_offload.hpp"

#include <cstring>

#include <linux/if_tun.h>

#include "byte_order.hpp"
#include "types.hpp"

namespace QEL {

namespace {

// Where the fields are: the virtio-net header (little endian), Ethernet, IPv4 without options,
// IPv6 without extension headers, and TCP (all big endian).
constexpr size_t VNET_FLAGS = 0;
constexpr size_t VNET_GSO_TYPE = 1;
constexpr size_t VNET_HDR_LEN = 2;
constexpr size_t VNET_GSO_SIZE = 4;
constexpr size_t VNET_CSUM_START = 6;
constexpr size_t VNET_CSUM_OFFSET = 8;

constexpr size_t ETH_TYPE = 12;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8_t IP_PROTOCOL_TCP = 6;

constexpr size_t IP_VERSION = 0;  // in the high four bits, in IPv4 and IPv6 alike
constexpr size_t IP4_VERSION_IHL = 0;
constexpr size_t IP4_TOTAL_LENGTH = 2;
constexpr size_t IP4_ID = 4;
constexpr size_t IP4_FLAGS_FRAGMENT = 6;
constexpr size_t IP4_PROTOCOL = 9;
constexpr size_t IP4_CHECKSUM = 10;
constexpr size_t IP4_ADDRESSES = 12;  // source, then destination
constexpr size_t IP4_HEADER = 20;
constexpr uint8_t IP4_NO_OPTIONS = 0x45;  // version 4, five words of header
constexpr uint16_t IP4_DONT_FRAGMENT = 0x4000;

constexpr size_t IP6_PAYLOAD_LENGTH = 4;
constexpr size_t IP6_NEXT_HEADER = 6;
constexpr size_t IP6_ADDRESSES = 8;  // source, then destination
constexpr size_t IP6_HEADER = 40;

constexpr size_t TCP_SEQ = 4;  // after both ports
constexpr size_t TCP_ACK = 8;
constexpr size_t TCP_DATA_OFFSET = 12;  // header length in words, in the high four bits
constexpr size_t TCP_FLAGS = 13;
constexpr size_t TCP_WINDOW = 14;
constexpr size_t TCP_CHECKSUM = 16;
constexpr size_t TCP_URGENT = 18;
constexpr size_t TCP_OPTIONS = 20;
constexpr size_t TCP_HEADER = 20;

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_CWR = 0x80;
constexpr uint8_t TCP_ACK_FLAG = 0x10;

size_t ip4_header_length(const uint8_t* ip) { return size_t(ip[IP4_VERSION_IHL] & 0x0f) * 4; }
size_t tcp_header_length(const uint8_t* tcp) { return size_t(tcp[TCP_DATA_OFFSET] >> 4) * 4; }

// The pseudo-header sum of a TCP segment of `tcp_length` bytes (addresses from the IP header).
uint16_t pseudo_header_sum(const uint8_t* ip, bool v6, size_t tcp_length)
{
    uint8_t tail[8] = {};
    put_be32(tail, uint32_t(tcp_length));
    tail[7] = IP_PROTOCOL_TCP;
    const uint16_t addresses =
        v6 ? ones_complement_sum(ip + IP6_ADDRESSES, 32) : ones_complement_sum(ip + IP4_ADDRESSES, 8);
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
    if (length < ETHERNET_HEADER + IP4_HEADER + TCP_HEADER)
        return false;
    const uint16_t ethertype = get_be16(f + ETH_TYPE);
    const uint8_t* ip = f + ETHERNET_HEADER;
    size_t ip_header;
    if (ethertype == ETHERTYPE_IPV4) {
        if (ip[IP4_VERSION_IHL] != IP4_NO_OPTIONS || ip[IP4_PROTOCOL] != IP_PROTOCOL_TCP ||
            get_be16(ip + IP4_TOTAL_LENGTH) != length - ETHERNET_HEADER)
            return false;
        // DF set, and no other flag or fragment offset.
        if (get_be16(ip + IP4_FLAGS_FRAGMENT) != IP4_DONT_FRAGMENT)
            return false;
        if (ones_complement_sum(ip, IP4_HEADER) != 0xffff)
            return false;
        s.v6 = false;
        ip_header = IP4_HEADER;
    } else if (ethertype == ETHERTYPE_IPV6) {
        if ((ip[IP_VERSION] >> 4) != 6 || ip[IP6_NEXT_HEADER] != IP_PROTOCOL_TCP ||
            get_be16(ip + IP6_PAYLOAD_LENGTH) + IP6_HEADER != length - ETHERNET_HEADER)
            return false;
        s.v6 = true;
        ip_header = IP6_HEADER;
    } else {
        return false;
    }
    s.tcp = ETHERNET_HEADER + ip_header;
    if (s.tcp + TCP_HEADER > length)
        return false;
    const uint8_t* tcp = f + s.tcp;
    const size_t tcp_header = tcp_header_length(tcp);
    if (tcp_header < TCP_HEADER || s.tcp + tcp_header >= length)
        return false;
    s.flags = tcp[TCP_FLAGS];
    if ((s.flags & ~TCP_PSH) != TCP_ACK_FLAG)
        return false;
    s.headers = s.tcp + tcp_header;
    s.payload = length - s.headers;
    s.seq = get_be32(tcp + TCP_SEQ);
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
    const uint8_t flags = read[VNET_FLAGS];
    const uint8_t gso_type = read[VNET_GSO_TYPE];
    const size_t gso_size = get_le16(read + VNET_GSO_SIZE);
    const size_t csum_start = get_le16(read + VNET_CSUM_START);
    const size_t csum_offset = get_le16(read + VNET_CSUM_OFFSET);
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
    const uint16_t ethertype = get_be16(p + ETH_TYPE);
    const uint8_t* ip = p + ETHERNET_HEADER;
    if (gso_type == VNET_GSO_TCPV4) {
        if (ethertype != ETHERTYPE_IPV4 || length_ < ETHERNET_HEADER + IP4_HEADER || (ip[IP_VERSION] >> 4) != 4 ||
            ip[IP4_PROTOCOL] != IP_PROTOCOL_TCP)
            return false;
        v6_ = false;
        tcp_offset_ = ETHERNET_HEADER + ip4_header_length(ip);
        if (tcp_offset_ < ETHERNET_HEADER + IP4_HEADER)
            return false;
    } else {
        if (ethertype != ETHERTYPE_IPV6 || length_ < ETHERNET_HEADER + IP6_HEADER || (ip[IP_VERSION] >> 4) != 6 ||
            ip[IP6_NEXT_HEADER] != IP_PROTOCOL_TCP)
            return false;
        v6_ = true;
        tcp_offset_ = ETHERNET_HEADER + IP6_HEADER;
    }
    if (tcp_offset_ + TCP_HEADER > length_)
        return false;
    headers_ = tcp_offset_ + tcp_header_length(p + tcp_offset_);
    if (headers_ < tcp_offset_ + TCP_HEADER || headers_ >= length_ || gso_size == 0)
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
        put_be16(ip + IP6_PAYLOAD_LENGTH, uint16_t(length - ETHERNET_HEADER - IP6_HEADER));
    } else {
        put_be16(ip + IP4_TOTAL_LENGTH, uint16_t(length - ETHERNET_HEADER));
        put_be16(ip + IP4_ID, uint16_t(get_be16(ip + IP4_ID) + i));
        ip[IP4_CHECKSUM] = ip[IP4_CHECKSUM + 1] = 0;
        const uint16_t sum = uint16_t(~ones_complement_sum(ip, tcp_offset_ - ETHERNET_HEADER));
        std::memcpy(ip + IP4_CHECKSUM, &sum, 2);
    }
    uint8_t* tcp = out + tcp_offset_;
    put_be32(tcp + TCP_SEQ, get_be32(tcp + TCP_SEQ) + uint32_t(i * segment_size_));
    // FIN and PSH belong to the last segment only, CWR to the first.
    if (i + 1 < count_)
        tcp[TCP_FLAGS] &= uint8_t(~(TCP_FIN | TCP_PSH));
    if (i > 0)
        tcp[TCP_FLAGS] &= uint8_t(~TCP_CWR);
    tcp[TCP_CHECKSUM] = tcp[TCP_CHECKSUM + 1] = 0;
    const size_t tcp_length = length - tcp_offset_;
    const uint16_t sum = uint16_t(~ones_complement_sum(tcp, tcp_length, pseudo_header_sum(ip, v6_, tcp_length)));
    std::memcpy(tcp + TCP_CHECKSUM, &sum, 2);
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
        if (std::memcmp(ip, ip1, IP6_PAYLOAD_LENGTH) != 0 ||
            std::memcmp(ip + IP6_NEXT_HEADER, ip1 + IP6_NEXT_HEADER, IP6_HEADER - IP6_NEXT_HEADER) != 0)
            return false;
    } else {
        // Version, header length, type of service; flags, TTL and protocol; both addresses.
        if (std::memcmp(ip, ip1, IP4_TOTAL_LENGTH) != 0 ||
            std::memcmp(ip + IP4_FLAGS_FRAGMENT, ip1 + IP4_FLAGS_FRAGMENT, IP4_CHECKSUM - IP4_FLAGS_FRAGMENT) != 0 ||
            std::memcmp(ip + IP4_ADDRESSES, ip1 + IP4_ADDRESSES, IP4_HEADER - IP4_ADDRESSES) != 0)
            return false;
    }
    // Ports; then acknowledgement, header length, window, urgent pointer and options must match,
    // and the sequence number must follow on: cut up again, the packet gives the same frames.
    if (std::memcmp(tcp, tcp1, TCP_SEQ) != 0 || get_be32(tcp + TCP_SEQ) != next_seq_ ||
        std::memcmp(tcp + TCP_ACK, tcp1 + TCP_ACK, TCP_FLAGS - TCP_ACK) != 0 ||
        std::memcmp(tcp + TCP_WINDOW, tcp1 + TCP_WINDOW, TCP_CHECKSUM - TCP_WINDOW) != 0 ||
        std::memcmp(tcp + TCP_URGENT, tcp1 + TCP_URGENT, TCP_OPTIONS - TCP_URGENT) != 0 ||
        std::memcmp(tcp + TCP_OPTIONS, tcp1 + TCP_OPTIONS, headers_ - tcp_offset_ - TCP_OPTIONS) != 0)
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
        data[tcp_offset_ + TCP_FLAGS] |= TCP_PSH;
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
        put_be16(ip + IP6_PAYLOAD_LENGTH, uint16_t(ip_length - IP6_HEADER));
    } else {
        put_be16(ip + IP4_TOTAL_LENGTH, uint16_t(ip_length));
        ip[IP4_CHECKSUM] = ip[IP4_CHECKSUM + 1] = 0;
        const uint16_t sum = uint16_t(~ones_complement_sum(ip, IP4_HEADER));
        std::memcpy(ip + IP4_CHECKSUM, &sum, 2);
    }
    // With NEEDS_CSUM the checksum field holds the pseudo-header sum; the stack trusts the
    // rest (the joined segments' checksums were checked) or completes it when it segments.
    const uint16_t partial = pseudo_header_sum(ip, v6_, used_ - tcp_offset_);
    std::memcpy(data + tcp_offset_ + TCP_CHECKSUM, &partial, 2);
    h[VNET_FLAGS] = VNET_F_NEEDS_CSUM;
    h[VNET_GSO_TYPE] = v6_ ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    put_le16(h + VNET_HDR_LEN, uint16_t(headers_));
    put_le16(h + VNET_GSO_SIZE, uint16_t(mss_));
    put_le16(h + VNET_CSUM_START, uint16_t(tcp_offset_));
    put_le16(h + VNET_CSUM_OFFSET, uint16_t(TCP_CHECKSUM));
    return h;
}

}  // namespace QEL
