// The route-table check over arbitrary /proc/net/route text and any network and mask.
#include "fuzz_support.hpp"
#include "messages.hpp"
#include "tap_device.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const uint32_t network = get_be32(data);
    const uint32_t netmask = get_be32(data + 4);
    const std::string table(reinterpret_cast<const char*>(data + 8), size - 8);
    check_routes(table, network, netmask);
    return 0;
}
