#pragma once
// The managed block of peer names in /etc/hosts, as text in and text out.

#include <map>
#include <string>

#include "types.hpp"

namespace QEL {

// "QEL HOST ENTRIES FOR <own overlay address>"
std::string hosts_marker(const IPv4& own);
// The block appended to the file; `entries` maps address text to host name.
std::string hosts_block_text(const IPv4& own, const std::map<std::string, std::string>& entries);
// `text` without this client's block: the marker must match exactly to the end of its line,
// and the block ends at the first STOP line of the same marker. Unchanged when there is none.
std::string remove_hosts_block(const std::string& text, const IPv4& own);
// A name that may go into /etc/hosts: 1 to 63 letters, digits and hyphens.
bool is_valid_host_label(const std::string& name);

}  // namespace QEL
