#pragma once
// Links that have not passed their hello yet (with TLS, their handshake included). Anyone who
// can reach the port can open them, so their number is bounded in all and per source address.
// A source at its bound has its new links refused at once: a flood from one host then costs
// the server an accept and a close per link, not a link's whole set-up, and the genuine links
// queued behind the flood in the kernel's accept queue are reached in time. When the bound in
// all is reached (many sources), the oldest of all goes, so that a newcomer still gets in.
// Pure logic, no I/O.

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

struct HalfOpenAdmission {
    // The new link is closed at once: its source holds per_source links already.
    bool refuse;
    // Else the index into `open` of the link to close first (the oldest of all, when the total
    // is reached), or -1.
    long close;
};

// What to do with one more link from `source`, given the half-open links `open`.
HalfOpenAdmission half_open_admission(const std::vector<HalfOpenLink>& open, uint32_t source,
                                      const HalfOpenLimits& limits);

}  // namespace QEL
