// The cache-file reader: any text either imports or ends with one of the documented
// exceptions, and what was imported is written and read back unchanged.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "tracker.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Tracker tracker;
    try {
        import_cache_text(tracker, text);
    } catch (const std::exception&) {
        // A damaged line stops the import on purpose; what was read before it stays.
    }
    const std::string written = cache_file_text(tracker);
    Tracker again;
    import_cache_text(again, written);
    if (cache_file_text(again) != written)
        __builtin_trap();
    return 0;
}
