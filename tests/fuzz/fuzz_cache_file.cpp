// The cache-file reader: any text either imports or ends with one of the documented
// exceptions, and what was imported is written and read back unchanged.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "tracker.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int64_t now = 1800000000;
    Tracker tracker;
    try {
        import_cache_text(tracker, text, now);
    } catch (const std::exception&) {
        // A damaged line stops the import on purpose; what was read before it stays.
    }
    const std::string written = cache_file_text(tracker, now);
    Tracker again;
    import_cache_text(again, written, now);
    if (cache_file_text(again, now) != written)
        __builtin_trap();
    return 0;
}
