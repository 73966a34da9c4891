#pragma once
// The TAP device's offloads, done here so that the wire still carries ordinary Ethernet frames:
// what the device hands over as one large TCP packet is cut into segments before it is sent
// (TcpSegmenter), and consecutive TCP segments received from a peer are joined into one large
// packet for the device (TcpCoalescer). One device read or write and one pass through the
// host's TCP stack then carry many frames instead of one each.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QEL {

// Every read from and write to the device starts with this header (IFF_VNET_HDR). Fields are
// little endian; a header of zeros describes one plain frame.
constexpr size_t VNET_HEADER_SIZE = 10;
constexpr uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_TCPV6 = 4;

// The 16-bit ones' complement sum (RFC 1071) of `length` bytes added to `sum`, folded, in the
// byte order of the data: stored with a plain 16-bit store it reads correctly on the wire.
uint16_t ones_complement_sum(const uint8_t* data, size_t length, uint32_t sum = 0);

// The offloads the device is asked for (TUNSETOFFLOAD): checksums, and TCP over IPv4 and IPv6
// handed over in packets of up to 64 KiB.
unsigned device_offload_flags();

// One device read (virtio-net header, then the packet) as the frames that cross the wire.
class TcpSegmenter {
public:
    // Reads the header and the packet's headers; completes a checksum the stack left to the
    // device. False: a malformed or unsupported read that yields no frame.
    bool start(uint8_t* read, size_t length);
    // Frames the read yields, and the length of frame `i` (< count()).
    size_t count() const { return count_; }
    size_t frame_length(size_t i) const;
    // Writes frame `i`: headers with the segment's lengths, IPv4 identification, sequence
    // number, flags and checksums, then its part of the payload.
    void write_frame(size_t i, uint8_t* out) const;

    // A large packet of more segments than this is refused (a segment size the stack would never pick).
    static constexpr size_t MAX_SEGMENTS = 1024;

private:
    const uint8_t* packet_ = nullptr;
    size_t length_ = 0;
    size_t count_ = 0;
    bool split_ = false;
    bool v6_ = false;
    size_t tcp_offset_ = 0;
    size_t headers_ = 0;
    size_t segment_size_ = 0;
};

class TcpCoalescer {
public:
    TcpCoalescer();

    // Copies `frame` into the pending packet when it continues that packet's segments, or starts
    // a pending packet with it when none is pending and the frame is a TCP segment that may be
    // joined. False: nothing was taken; the caller writes the pending packet first (if any) and
    // offers the frame again, or writes the frame alone.
    bool add(const uint8_t* frame, size_t length);

    bool empty() const { return frames_ == 0; }
    // Frames in the pending packet, and the sum of their lengths.
    size_t frames() const { return frames_; }
    size_t frame_bytes() const { return frame_bytes_; }

    // The pending packet, virtio-net header first, ready for one device write. A single frame
    // goes out exactly as it came; joined ones get the lengths, the IPv4 header checksum and the
    // offload fields set. Valid until the next add or clear.
    const uint8_t* packet();
    size_t packet_size() const { return VNET_HEADER_SIZE + used_; }
    void clear();

    // The largest frame data a pending packet holds (an IP packet's length field limits it).
    static constexpr size_t MAX_PACKET = 14 + 65535;

private:
    bool continues(const uint8_t* frame, size_t length, size_t payload) const;

    std::vector<uint8_t> buffer_;  // virtio-net header, then the frame data
    size_t used_ = 0;              // frame data bytes held
    size_t frames_ = 0;
    size_t frame_bytes_ = 0;
    bool v6_ = false;
    size_t tcp_offset_ = 0;  // from the frame's start
    size_t headers_ = 0;     // Ethernet, IP and TCP headers of the first frame
    size_t mss_ = 0;         // payload of the first frame; all but the last carry exactly this
    uint32_t next_seq_ = 0;
    bool closed_ = false;    // a short or pushed segment ends the packet
};

}  // namespace QEL
