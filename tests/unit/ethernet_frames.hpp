/*
 * Builds small Ethernet frames and supplies the addresses and uuids that go with them. The
 * function ethernet lays a 14-byte header over a zeroed payload, and ipv4 and arp then fill in
 * only the fields that carry addresses.
 */
#pragma once
// Ethernet frames built byte by byte for the tests of address learning.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mac_table.hpp"
#include "test_support.hpp"

namespace QEL {
namespace test {

using Frame = std::vector<unsigned char>;

const MacAddress BROADCAST = 0xffffffffffffULL;
const MacAddress IPV6_ALL_NODES = 0x333300000001ULL;
const MacAddress IPV4_MULTICAST = 0x01005e000001ULL;

inline UUID uuid_of(int n)
{
    UUID u{};
    u.data[15] = uint8_t(n);
    return u;
}

// Writes the lowest byte last, so 0x01005e000001 becomes 01 00 5e 00 00 01. The caller provides
// room for six bytes.
inline void put_mac(unsigned char* p, MacAddress m)
{
    for (int i = 5; i >= 0; --i, m >>= 8)
        p[i] = uint8_t(m & 0xff);
}

inline Frame ethernet(MacAddress dst, MacAddress src, uint16_t type, size_t payload)
{
    Frame f(14 + payload, 0);
    put_mac(f.data(), dst);
    put_mac(f.data() + 6, src);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

inline Frame ipv4(MacAddress dst, MacAddress src, const char* from, const char* to = "192.168.43.99")
{
    Frame f = ethernet(dst, src, 0x0800, 20);
    // Version 4 and a header of 5 words, that is the 20 bytes of payload asked for above.
    f[14] = 0x45;
    ip(from).to_network_bytes(f.data() + 14 + 12);
    ip(to).to_network_bytes(f.data() + 14 + 16);
    return f;
}

inline Frame arp(MacAddress dst, MacAddress src, const char* sender)
{
    Frame f = ethernet(dst, src, 0x0806, 28);
    // Ethernet hardware, protocol 0x0800, address lengths 6 and 4, operation 1 (request). The
    // sender's MAC and IPv4 address follow at offsets 8 and 14.
    const unsigned char head[] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::copy(head, head + 8, f.begin() + 14);
    put_mac(f.data() + 14 + 8, src);
    ip(sender).to_network_bytes(f.data() + 14 + 14);
    return f;
}

inline Frame ipv6(MacAddress dst, MacAddress src) { return ethernet(dst, src, 0x86dd, 40); }

const MacAddress MAC_B = 0x02000000000bULL;
const MacAddress MAC_C = 0x02000000000cULL;
const UUID OWN = uuid_of(1);
const UUID PEER_B = uuid_of(2);
const UUID PEER_C = uuid_of(3);

// A frame addressed to `dst`, as the send path asks about it.
inline Frame to(MacAddress dst) { return ipv6(dst, MAC_C); }

}  // namespace test
}  // namespace QEL
