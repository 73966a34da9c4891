#pragma once
// Links that have not passed their hello yet (with TLS, their handshake included). Anyone who
// can reach the port can open them, so their number is bounded in all and per source address:
// a full bound closes the oldest, so that a flood pushes out its own links and a genuine
// newcomer always gets in. A source that floods, though (at its bound and opening links faster
// than any host would), has its new links refused at once instead: replacing its links one by
// one would cost the server a link's whole set-up per flood link, and the genuine links queued
// behind the flood in the kernel's accept queue would wait for all of them. Pure logic, no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QEL {

struct HalfOpenLimits {
    size_t total;
    size_t per_source;
};

// The bounds for a process that may hold `open_files` descriptors: a quarter of them at most,
// so that the clients' own links (and one older link each) always find a descriptor.
HalfOpenLimits half_open_limits(uint64_t open_files);

struct HalfOpenLink {
    // The peer's address (IPv4 as an integer; any other address family counts as one source).
    uint32_t source;
    // Larger is newer (the order of acceptance).
    uint64_t order;
};

// More new links than this from one address within a second, while it holds its bound of
// half-open links, is a flood: many hosts behind one NAT starting at once open a few dozen.
constexpr uint32_t HALF_OPEN_FLOOD_PER_SECOND = 64;

struct HalfOpenAdmission {
    // The new link is closed at once: its source is at its bound and floods.
    bool refuse;
    // Else the index into `open` of the link to close first, or -1: the oldest of that source
    // when it holds per_source links, else the oldest of all when the total is reached.
    long close;
};

// What to do with one more link from `source`, which opened `recent_from_source` links (this one
// included) within the last second, given the half-open links `open`.
HalfOpenAdmission half_open_admission(const std::vector<HalfOpenLink>& open, uint32_t source,
                                      uint32_t recent_from_source, const HalfOpenLimits& limits);

}  // namespace QEL
