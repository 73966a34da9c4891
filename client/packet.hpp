#pragma once
// A read-only view of an Ethernet frame, and the classification the send path needs.

#include <cstddef>
#include <cstdint>

#include "types.hpp"

namespace QEL {

class Packet {
public:
    Packet(const unsigned char* data, const unsigned long& offset) : data(data), offset(offset) {}
    const unsigned char* get_ethernet_header() const { return data + offset; }
    const unsigned char* get_ipv4_header() const { return is_ipv4() ? data + offset + 14 : nullptr; }
    bool is_ipv4() const;
    bool is_ipv4_tcp() const;
    void debug() const;

private:
    const unsigned char* data;
    uint64_t offset;
};

struct FrameInfo {
    bool ipv4;           // an IPv4 packet whose header lies wholly inside the frame
    IPv4 destination;    // its destination address
};
// Reads only within `length` bytes: a frame too short for an IPv4 header counts as non-IPv4.
FrameInfo classify_frame(const unsigned char* frame, size_t length);

}  // namespace QEL
