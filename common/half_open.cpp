#include "half_open.hpp"

#include <algorithm>

namespace QEL {

namespace {
// Measured (tests/e2e/test_flood.sh, bench/half_open_flood.sh): with these, a genuine client
// joins within about two seconds while one host holds 3,000 links, and the server's memory
// stays within a few MB. A handshake is a few hundred bytes, so a NAT with many genuine clients
// starting at once rarely has 16 of them between accept and hello.
constexpr size_t MAX_TOTAL = 256;
constexpr size_t MIN_TOTAL = 16;
constexpr size_t PER_SOURCE = 16;
}  // namespace

HalfOpenLimits half_open_limits(uint64_t open_files)
{
    const size_t total = size_t(std::clamp<uint64_t>(open_files / 4, MIN_TOTAL, MAX_TOTAL));
    return HalfOpenLimits{total, std::min(PER_SOURCE, total)};
}

HalfOpenAdmission half_open_admission(const std::vector<HalfOpenLink>& open, uint32_t source,
                                      uint32_t recent_from_source, const HalfOpenLimits& limits)
{
    long oldest = -1, oldest_of_source = -1;
    size_t of_source = 0;
    for (size_t i = 0; i < open.size(); ++i) {
        if (oldest < 0 || open[i].order < open[size_t(oldest)].order)
            oldest = long(i);
        if (open[i].source != source)
            continue;
        ++of_source;
        if (oldest_of_source < 0 || open[i].order < open[size_t(oldest_of_source)].order)
            oldest_of_source = long(i);
    }
    if (of_source >= limits.per_source)
        return recent_from_source > HALF_OPEN_FLOOD_PER_SECOND ? HalfOpenAdmission{true, -1}
                                                                : HalfOpenAdmission{false, oldest_of_source};
    if (open.size() >= limits.total)
        return HalfOpenAdmission{false, oldest};
    return HalfOpenAdmission{false, -1};
}

}  // namespace QEL
