// The initializer of the targets that touch no file: a silent log.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QEL::fuzz::silence_logging();
    return 0;
}
