/*
 * Rules for a client with several servers, each answered from its arguments alone; the caller
 * keeps the counts and times.
 */
#include "server_links.hpp"

#include <algorithm>

namespace QEL {

std::chrono::seconds server_retry_delay(unsigned failures)
{
    // 0 and 1 failures both give 1 s; 6 give 32 s, cut to 20. The limit of 8 keeps the shift in
    // range for any count.
    const unsigned shift = failures > 1 ? std::min(failures - 1, 8u) : 0u;
    return std::min(std::chrono::seconds(1u << shift), SERVER_RETRY_CAP);
}

OfferedAddress judge_offered_address(bool have_address, const IPv4& own, const IPv4& offered, bool from_first_server)
{
    if (!have_address)
        return OfferedAddress::take;
    if (offered == own)
        return OfferedAddress::same;
    return from_first_server ? OfferedAddress::move_to_it : OfferedAddress::drop_link;
}

bool list_may_set_address(bool from_relay, const IPv4& known)
{
    return from_relay || known.is_unspecified();
}

std::chrono::milliseconds server_probe_interval(unsigned link_timeout)
{
    // The 64-bit factor keeps a large timeout from overflowing. 30 s gives 6 s; 3 s gives 600 ms,
    // raised to 1 s.
    return std::max(std::chrono::milliseconds(1000), std::chrono::milliseconds(link_timeout * 1000ull / 5));
}

ServerProbe server_probe_step(std::chrono::milliseconds quiet, unsigned link_timeout, size_t joined)
{
    if (link_timeout == 0 || joined < 2)
        return ServerProbe::none;
    // Tested before the probe interval, which such a long silence has also passed.
    if (quiet >= std::chrono::seconds(link_timeout))
        return ServerProbe::fail;
    if (quiet >= server_probe_interval(link_timeout))
        return ServerProbe::probe;
    return ServerProbe::none;
}

}  // namespace QEL
