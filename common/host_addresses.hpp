#pragma once
// Which of this host's addresses a hello2 announces to the peer (for its direct links).

#include <set>
#include <string>

#include "types.hpp"

namespace QEL {

// Interfaces of the overlay itself ("qel<N>") are never announced.
bool is_overlay_interface(const std::string& ifname);
// Loopback, multicast and the unspecified address are not announced from interfaces.
bool is_announceable_address(const IPv4& a);
// This host's IPv4 interface addresses that a hello2 announces.
std::set<IPv4> collect_host_addresses();

}  // namespace QEL
