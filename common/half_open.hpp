#pragma once
// Links that have not passed their hello yet (with TLS, their handshake included). Anyone who
// can reach the port can open them, so their number is bounded in all and per source address:
// a full bound closes the oldest, so that a flood pushes out its own links and a genuine
// newcomer always gets in. Pure logic, no I/O.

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

// Index into `open` of the link to close before one more from `source` is admitted, or -1:
// the oldest of that source when it holds per_source links, else the oldest of all when the
// total is reached.
long half_open_to_close(const std::vector<HalfOpenLink>& open, uint32_t source, const HalfOpenLimits& limits);

}  // namespace QEL
