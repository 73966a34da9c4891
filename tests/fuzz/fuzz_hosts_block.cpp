// The hosts-block cleaning: any file text comes out no longer than it went in (plus the one
// line break that joins the parts), and a block appended to a file without one is removed
// exactly, leaving the file's own text.
#include "fuzz_support.hpp"
#include "hosts_file.hpp"
#include "messages.hpp"

using namespace QEL;

namespace {
std::string without_trailing_space(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const IPv4 own(get_be32(data));
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    if (remove_hosts_block(text, own).size() > text.size() + 1)
        __builtin_trap();
    if (text.find("# START " + hosts_marker(own)) != std::string::npos)
        return 0;
    const std::string block = hosts_block_text(own, {{"192.168.43.9", "peer-a"}, {"192.168.43.10", "peer-b"}});
    if (remove_hosts_block(text + block, own) != without_trailing_space(text) + "\n")
        __builtin_trap();
    return 0;
}
