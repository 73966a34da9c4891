// The configuration-line reader: whatever a line holds, an accepted item has a key of the
// allowed characters and a value without surrounding blanks or a comment.
#include <sstream>

#include "fuzz_support.hpp"
#include "options.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream file(text);
    StrMap config;
    read_config_items(file, config);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string key, value;
        if (!parse_config_line(line, key, value))
            continue;
        const bool key_ok = !key.empty() && key.find_first_not_of("-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
        const bool value_ok = !value.empty() && value.find('#') == std::string::npos &&
                              !std::isspace(static_cast<unsigned char>(value.front())) &&
                              !std::isspace(static_cast<unsigned char>(value.back()));
        if (!key_ok || !value_ok || config.count(key) == 0)
            __builtin_trap();
    }
    return 0;
}
