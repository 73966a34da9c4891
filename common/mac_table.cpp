/*
 * Learns from passing Ethernet frames which peer each MAC address sits behind, and answers which
 * peer a frame should go to. observe records a frame's source address, and destination looks up
 * its target. The entries live in a list ordered from least to most recently refreshed, while the
 * index maps each address to its list position, so both must change together. Removed list and
 * index nodes are kept as spares and reused by later inserts, which spares the frame path
 * allocations.
 */
#include "mac_table.hpp"

#include <time.h>

namespace QEL {

namespace {
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;

MacAddress read_mac(const unsigned char* p)
{
    // The first byte on the wire ends up in bits 40 to 47, which is_group_mac relies on.
    MacAddress m = 0;
    for (int i = 0; i < 6; ++i)
        m = m << 8 | p[i];
    return m;
}
}  // namespace

CoarseClock::time_point CoarseClock::now() noexcept
{
    // The coarse clock trades precision, about a kernel tick, for a cheaper read, and being
    // monotonic it does not jump when the wall time is set.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// Neither this nor source_mac checks a length; the caller must know that the frame holds a full
// header.
MacAddress destination_mac(const unsigned char* frame) { return read_mac(frame); }

MacAddress source_mac(const unsigned char* frame) { return read_mac(frame + 6); }

// Tests the lowest bit of the first byte, set for multicast such as 01:00:5e:00:00:01 and for
// broadcast.
bool is_group_mac(MacAddress mac) { return (mac >> 40 & 1) != 0; }

IPv4 sender_address(const unsigned char* frame, size_t length)
{
    if (length < ETHERNET_HEADER)
        return IPv4();
    const uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    const unsigned char* payload = frame + ETHERNET_HEADER;
    const size_t payload_length = length - ETHERNET_HEADER;
    // 20 bytes is the shortest IPv4 header; the source address is at offset 12.
    if (type == ETHERTYPE_IPV4 && payload_length >= 20)
        return IPv4::from_network_bytes(payload + 12);
    // Ethernet/IPv4 ARP only: hardware type 1, protocol 0x0800, address lengths 6 and 4.
    if (type == ETHERTYPE_ARP && payload_length >= 28 && payload[0] == 0 && payload[1] == 1 && payload[2] == 0x08 &&
        payload[3] == 0x00 && payload[4] == 6 && payload[5] == 4)
        return IPv4::from_network_bytes(payload + 14);
    return IPv4();
}

MacTable::MacTable(size_t capacity, Clock::duration max_age) : capacity(capacity), max_age(max_age)
{
    // No rehashing and no growing of the spare list on the frame path.
    index.reserve(capacity);
    spare_nodes.reserve(capacity);
}

void MacTable::observe(const unsigned char* frame, size_t length, const UUID& sender, Clock::time_point now)
{
    // Zero and group addresses name no single host, so they are not learned.
    if (length < ETHERNET_HEADER)
        return;
    const MacAddress mac = source_mac(frame);
    if (mac == 0 || is_group_mac(mac))
        return;
    const auto found = index.find(mac);
    if (sender.is_nil() || sender == own_uuid) {
        // A frame that does not say whose it is still shows that the address is in use.
        if (sender.is_nil() && found != index.end() && !aged(*found->second, now))
            touch(found->second, found->second->peer, now);
        return;
    }
    // A known address seen from another peer moves to that peer at once.
    if (found != index.end())
        touch(found->second, sender, now);
    else
        insert(mac, sender, now);
}

void MacTable::touch(Entries::iterator it, const UUID& peer, Clock::time_point now)
{
    // Skips the update for a recent entry, so seen may lag by up to REFRESH; a changed peer is
    // always stored.
    if (it->peer == peer && now - it->seen < REFRESH)
        return;
    it->peer = peer;
    it->seen = now;
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    by_age.splice(by_age.end(), by_age, it);
}

void MacTable::insert(MacAddress mac, const UUID& peer, Clock::time_point now)
{
    // The oldest entry is in front, so the loop can stop at the first one worth keeping. With
    // capacity 2 and two fresh entries, one goes and the new one brings the size back to 2. The
    // address must not be in the index yet, which observe has checked.
    while (!by_age.empty() && (aged(by_age.front(), now) || index.size() >= capacity))
        erase(by_age.begin());
    if (spare_entries.empty()) {
        by_age.push_back({mac, peer, now});
    } else {
        by_age.splice(by_age.end(), spare_entries, spare_entries.begin());
        by_age.back() = {mac, peer, now};
    }
    const auto it = std::prev(by_age.end());
    if (spare_nodes.empty()) {
        index.emplace(mac, it);
        return;
    }
    Index::node_type node = std::move(spare_nodes.back());
    spare_nodes.pop_back();
    // A key can be changed only while its node is outside the map.
    node.key() = mac;
    node.mapped() = it;
    index.insert(std::move(node));
}

UUID MacTable::destination(const unsigned char* frame, size_t length, Clock::time_point now)
{
    if (length < ETHERNET_HEADER)
        return UUID{};
    const MacAddress mac = destination_mac(frame);
    if (is_group_mac(mac))
        return UUID{};
    const auto found = index.find(mac);
    if (found == index.end())
        return UUID{};
    // An expired entry is dropped on lookup, and the caller gets the same nil UUID as for an
    // unknown address.
    if (aged(*found->second, now)) {
        erase(found->second);
        return UUID{};
    }
    return found->second->peer;
}

void MacTable::forget(const UUID& peer)
{
    for (auto it = by_age.begin(); it != by_age.end();) {
        // Taken before erase, which moves the node to the spare list, where stepping on from it
        // would leave by_age.
        const auto next = std::next(it);
        if (it->peer == peer)
            erase(it);
        it = next;
    }
}

void MacTable::erase(Entries::iterator it)
{
    // Each removal adds one spare of both kinds and an insert uses up one of both, so the two stay
    // equal in number.
    spare_nodes.push_back(index.extract(it->mac));
    spare_entries.splice(spare_entries.end(), by_age, it);
}

}  // namespace QEL
