#pragma once
// Which device each Ethernet address lives behind, learnt from frames the way a switch learns its
// ports: the client learns its peers' addresses so that unicast of any protocol reaches only its peer,
// and the server learns the addresses behind each client (bridged sites) so that a relayed frame
// without a destination uuid still goes only where its destination lives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "types.hpp"

namespace QEL {

// The six bytes of an Ethernet address, the first one most significant.
using MacAddress = uint64_t;

// Both read the first 14 bytes of a frame; the caller checks the length.
MacAddress destination_mac(const unsigned char* frame);
MacAddress source_mac(const unsigned char* frame);
// Broadcast and multicast addresses have the group bit (lowest bit of the first byte) set.
bool is_group_mac(MacAddress mac);
// The IPv4 address that an IPv4 packet or an ARP request or reply names as its sender;
// 0.0.0.0 for other frames and for frames too short to hold it.
IPv4 sender_address(const unsigned char* frame, size_t length);

// The monotonic clock at the kernel's tick: ageing counts minutes, and reading this clock costs no
// system call on the frame path (the precise one can, on virtual machines).
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class MacTable {
public:
    using Clock = CoarseClock;
    // A switch's customary ageing time: a peer that stays silent this long is asked for again by flooding.
    static constexpr std::chrono::seconds MAX_AGE{300};
    // Room for the hosts of several bridged sites; bounds what a peer sending forged addresses can cost.
    static constexpr size_t CAPACITY = 8192;
    // A fresh entry is not re-stamped by every frame: ageing counts minutes, and the frame path
    // then costs one lookup.
    static constexpr std::chrono::seconds REFRESH{1};

    explicit MacTable(size_t capacity = CAPACITY, Clock::duration max_age = MAX_AGE);

    // Addresses are never learnt for this uuid (our own frames must not be sent back to us).
    void set_own_uuid(const UUID& own) { own_uuid = own; }
    // A frame of `length` bytes was received from `sender`, or from an unknown device when `sender` is nil.
    // A known sender gets the frame's source address (replacing whoever had it); an unknown one only
    // keeps an address already learnt fresh. Group source addresses and frames shorter than an
    // Ethernet header teach nothing. Allocates only while the table holds more entries than ever before.
    void observe(const unsigned char* frame, size_t length, const UUID& sender, Clock::time_point now);
    // The peer whose address the frame is sent to; nil for broadcast, multicast, unknown or aged addresses.
    UUID destination(const unsigned char* frame, size_t length, Clock::time_point now);
    // Drops every address learnt for `peer`.
    void forget(const UUID& peer);
    size_t size() const { return index.size(); }

private:
    struct Entry {
        MacAddress mac;
        UUID peer;
        Clock::time_point seen;
    };
    using Entries = std::list<Entry>;
    using Index = std::unordered_map<MacAddress, Entries::iterator>;

    bool aged(const Entry& e, Clock::time_point now) const { return now - e.seen > max_age; }
    void touch(Entries::iterator it, const UUID& peer, Clock::time_point now);
    void insert(MacAddress mac, const UUID& peer, Clock::time_point now);
    void erase(Entries::iterator it);

    size_t capacity;
    Clock::duration max_age;
    UUID own_uuid{};
    // Least recently seen first: ageing and eviction take from the front.
    Entries by_age;
    Index index;
    // Nodes of erased entries, kept for the next ones: learning a new address on the frame path
    // then allocates nothing.
    Entries spare_entries;
    std::vector<Index::node_type> spare_nodes;
};

}  // namespace QEL
