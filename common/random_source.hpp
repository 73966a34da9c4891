#pragma once
// The process's one source of random integers for timers and choices (never for keys, which
// come from OpenSSL). Seeded on first use.

namespace QEL {

// Uniform in [min, max]; throws std::invalid_argument when min > max.
int get_random(int min, int max);

}  // namespace QEL
