#pragma once
// Pure pieces of the message layer: which host addresses a hello2 announces, header checks.

#include <cstddef>
#include <set>
#include <string>

#include "messages.hpp"
#include "types.hpp"

namespace QEL {

// Interfaces of the overlay itself ("qel<N>") are never announced.
bool is_overlay_interface(const std::string& ifname);
// Loopback, multicast and the unspecified address are not announced from interfaces.
bool is_announceable_address(const IPv4& a);
// This host's IPv4 interface addresses that a hello2 announces.
std::set<IPv4> collect_host_addresses();

// Result of checking a freshly decrypted header block; `error` is the log text when not ok.
struct HeaderCheck {
    bool ok;
    std::string error;
    std::string warning;
    size_t body_bytes;  // bytes still to read after the 16-byte header block
};
HeaderCheck check_header(const CommHeader1& h, const std::string& conf_filename);

}  // namespace QEL
