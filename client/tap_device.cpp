#include "tap_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/regex.hpp>

#include "files.hpp"
#include "logging.hpp"
#include "tap_offload.hpp"

namespace QEL {

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

void raise_tun_tap_interface(uint32_t address, std::string& name, FILE_HANDLE_DESCRIPTOR& fd)
{
    // The text that scripts watching the log know; the compiler's own spells the types differently.
    const char* fn = "void QEL::raise_tun_tap_interface(uint32_t, std::__cxx11::string&, QEL::FILE_HANDLE_DESCRIPTOR&)";
    name.clear();
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw_runtime_error(fn, errno, "failed to open /dev/net/tun");

    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, "qel%d", IFNAMSIZ - 1);
    // With the virtio-net header the device takes many TCP segments joined into one write
    // (see TcpCoalescer); reads then carry the header too.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    int rc = ioctl(fd, TUNSETIFF, &ifr);
    if (rc < 0) {
        if (errno == EPERM)
            throw_runtime_error(fn, errno,
                                "permission denied while setting up TUN/TAP interface (need to run as root?)");
        throw_runtime_error(fn, errno, "failed to setup TUN/TAP interface: err=" + std::to_string(rc));
    }
    name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    QLOG(info) << "TUN/TAP device " << name << " has been created";
    // Large TCP packets from the host's stack are cut into frames here (TcpSegmenter), which
    // costs one read instead of one per frame. Without it the stack cuts them itself.
    if (ioctl(fd, TUNSETOFFLOAD, device_offload_flags()) < 0)
        QLOG(debug) << "TUN/TAP device " << name << " takes no offloads: " << std::strerror(errno);

    FileDescriptor config(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (config.get() < 0)
        throw_runtime_error(fn, errno, "failed to create a new socket to configure the TUN/TAP interface");

    sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    rc = ioctl(config.get(), SIOCSIFADDR, &ifr);
    if (rc < 0)
        throw_runtime_error(fn, errno,
                            "failed to set the address for the TUN/TAP interface: err=" + std::to_string(rc));

    rc = ioctl(config.get(), SIOCGIFFLAGS, &ifr);
    if (rc >= 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        rc = ioctl(config.get(), SIOCSIFFLAGS, &ifr);
    }
    if (rc < 0)
        throw_runtime_error(fn, errno,
                            "failed to set the flags on the TUN/TAP interface: err=" + std::to_string(rc));

    QLOG(info) << "TUN/TAP device " << name << " (fd=" << fd << ") has been set to "
               << IPv4::from_network_bytes(reinterpret_cast<const uint8_t*>(&address));
}

namespace {

// One SIOCSIF* request that carries an IPv4 address (network order) for the interface `name`:
// the address itself or the netmask, which share the request's union.
int set_interface_ipv4(const char* caller, const std::string& name, unsigned long request, uint32_t value)
{
    FileDescriptor config(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (config.get() < 0)
        throw_runtime_error(caller, errno, "failed to create a new socket to configure the TUN/TAP interface");
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = value;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ioctl(config.get(), request, &ifr);
}

}  // namespace

void set_tun_tap_address(uint32_t address, const std::string& name)
{
    if (set_interface_ipv4(__PRETTY_FUNCTION__, name, SIOCSIFADDR, address) < 0)
        throw_runtime_error(__PRETTY_FUNCTION__, errno, "failed to set the address for the TUN/TAP interface");
    QLOG(info) << "TUN/TAP device " << name << " has been set to "
               << IPv4::from_network_bytes(reinterpret_cast<const uint8_t*>(&address));
}

void set_tun_tap_routes(uint32_t network, uint32_t netmask, const std::string& name)
{
    // Without an explicit mask the kernel picks the classful one (a 10.x overlay would claim 10/8).
    const int rc = set_interface_ipv4(__PRETTY_FUNCTION__, name, SIOCSIFNETMASK, htonl(netmask));
    if (rc < 0)
        throw_runtime_error(__PRETTY_FUNCTION__, errno,
                            "failed to set the netmask for the TUN/TAP interface: err=" + std::to_string(rc));
    QLOG(info) << "TUN/TAP device " << name << " serves the network " << IPv4(network) << " with netmask "
               << IPv4(netmask);
}

void close_tun_tap_interface(std::string&, FILE_HANDLE_DESCRIPTOR&) {}

bool validate_network_against_existing_routes(uint32_t network, uint32_t netmask)
{
    const std::string table = read_file("/proc/net/route");
    if (table.empty())
        return true;
    return check_routes(table, network, netmask);
}

namespace {
// /proc/net/route prints each address as the hex of its in-memory (network order) value.
IPv4 route_address(const std::string& hex)
{
    const uint32_t raw = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    return IPv4(ntohl(raw));
}
}  // namespace

bool check_routes(const std::string& route_table, uint32_t network, uint32_t netmask)
{
    static const boost::regex route_re(
        "^(\\w+)\\s+([\\dA-Fa-f]{8})\\s+([\\dA-Fa-f]{8})\\s+\\d+\\s+\\d+\\s+\\d+\\s+(\\d+)\\s+([\\dA-Fa-f]{8})\\s+(\\d+)\\s+.*$");
    std::istringstream in(route_table);
    std::string line;
    int number = 0;
    const IPv4 net(network);
    while (std::getline(in, line)) {
        boost::smatch m;
        if (!boost::regex_match(line, m, route_re))
            continue;
        ++number;
        const std::string ifname = m[1].str();
        const IPv4 destination = route_address(m[2].str());
        const IPv4 gateway = route_address(m[3].str());
        const IPv4 mask = route_address(m[5].str());
        QLOG(trace) << "existing route #" << number << ": if=" << ifname << " dst=" << destination
                    << " gw=" << gateway << " nm=" << mask;
        // The wider of the two masks: a route inside the overlay (a /25 of a /24) collides too.
        const uint32_t m_used = mask.is_unspecified() ? netmask : (mask.to_uint() & netmask);
        if ((m_used & destination.to_uint()) == (m_used & network)) {
            QLOG(error) << ifname << ": destination " << destination << " conflicts with the QEL network address " << net;
            return false;
        }
        if ((m_used & gateway.to_uint()) == (m_used & network)) {
            QLOG(error) << ifname << ": gateway " << gateway << " conflicts with the QEL network address " << net;
            return false;
        }
    }
    return true;
}

}  // namespace QEL
