// The initializer of the targets that run the message handlers, which write files (/etc/hosts,
// the cache file): those files in a private view of the process's own, and a silent log.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QEL::fuzz::setup_process();
    return 0;
}
