/*
 * Lists the IPv4 addresses of this host's interfaces, leaving out those of the overlay and those
 * that make no sense to a peer. A failed query looks the same as a host without addresses: an
 * empty set.
 */
#include "host_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <boost/regex.hpp>

namespace QEL {

bool is_overlay_interface(const std::string& ifname)
{
    static const boost::regex overlay_re("^qel[0-9]+$");
    return boost::regex_match(ifname, overlay_re);
}

bool is_announceable_address(const IPv4& a)
{
    // The mask covers first octets 224 to 239, the multicast range.
    return !a.is_unspecified() && a.first_octet() != 127 && (a.first_octet() & 0xf0) != 0xe0;
}

std::set<IPv4> collect_host_addresses()
{
    std::set<IPv4> result;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return result;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // An interface may have no address, so the null test must come first.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || is_overlay_interface(i->ifa_name))
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        IPv4 a = IPv4::from_network_bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr));
        if (is_announceable_address(a))
            result.insert(a);
    }
    return result;
}

}  // namespace QEL
