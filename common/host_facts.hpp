#pragma once
// What this host is: when it booted and which operating system it runs (for hello2, the
// diagram and the operator). The answer of get_os_name is kept once found.

#include <ctime>
#include <string>

namespace QEL {

time_t get_boot_timestamp();
std::string get_os_name();

}  // namespace QEL
