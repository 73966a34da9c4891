/*
 * Scans from the back, so the first link to pass both tests is the newest; silence as long as the
 * window fails.
 */
#include "link_fallback.hpp"

namespace QEL {

long choose_fallback(const std::vector<OlderLink>& older, unsigned link_timeout)
{
    const uint64_t window_ms = uint64_t(link_timeout ? link_timeout : FALLBACK_SILENCE_SECONDS) * 1000;
    for (size_t i = older.size(); i-- > 0;)
        if (older[i].usable && older[i].ms_since_heard < window_ms)
            return long(i);
    return -1;
}

}  // namespace QEL
