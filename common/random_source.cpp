/*
 * Draws uniform integers from one process-wide engine, built and seeded from OpenSSL by the first
 * call that needs a draw and reused by later ones.
 */
#include "random_source.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <openssl/rand.h>

#include "logging.hpp"

namespace QEL {

int get_random(int min, int max)
{
    if (min > max)
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "min value should be smaller than max value (min=" + std::to_string(min) +
                                   ", max=" + std::to_string(max) + ")");
    // Equal bounds return before the engine is touched.
    if (min == max)
        return min;
    static std::minstd_rand0 engine([] {
        unsigned int seed = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1)
            seed = static_cast<unsigned int>(std::random_device{}());
        std::srand(seed);
        // The engine's state must lie in 1 to 2147483646, hence the remainder and the 1 for 0.
        const unsigned long r = static_cast<unsigned long>(std::rand()) % 2147483647UL;
        return static_cast<std::minstd_rand0::result_type>(r == 0 ? 1 : r);
    }());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(engine);
}

}  // namespace QEL
