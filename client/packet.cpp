/*
 * Reads header fields of an Ethernet frame in place, at fixed offsets. Packet checks no bounds, so
 * its caller must know that the headers are there; classify_frame checks the length first and then
 * goes through Packet.
 */
#include "packet.hpp"

#include <iomanip>
#include <sstream>

#include "logging.hpp"
#include "text.hpp"

namespace QEL {

namespace {
uint16_t ethertype_of(const unsigned char* eth) { return uint16_t(eth[12] << 8 | eth[13]); }
}  // namespace

bool Packet::is_ipv4() const { return ethertype_of(get_ethernet_header()) == 0x0800; }

// is_ipv4() must come first: for other frames get_ipv4_header() is null.
bool Packet::is_ipv4_tcp() const { return is_ipv4() && get_ipv4_header()[9] == 6; }

void Packet::debug() const
{
    std::ostringstream os;
    const uint16_t type = ethertype_of(get_ethernet_header());
    os << "packet debug:\nethernet header:\n\tethernet header size: " << 14 << "\n\tethertype:            0x"
       << std::hex << type << std::dec << " (" << proto_to_string(type) << ")\n\tis ipv4:              "
       << (is_ipv4() ? 1 : 0);
    if (const unsigned char* ip = get_ipv4_header()) {
        os << "\nipv4 header:\n\tip header size:       " << 20 << "\n\tprotocol:             0x" << std::hex
           << std::setw(2) << std::setfill('0') << int(ip[9]) << std::dec << std::setfill(' ')
           << "\n\tsrc:                  " << IPv4::from_network_bytes(ip + 12)
           << "\n\tdst:                  " << IPv4::from_network_bytes(ip + 16)
           << "\n\tis tcp:               " << (is_ipv4_tcp() ? 1 : 0);
    } else {
        os << "\n\tno ipv4 header available";
    }
    QLOG(trace) << os.str();
}

FrameInfo classify_frame(const unsigned char* frame, size_t length)
{
    // 34 bytes reach just past the destination address, which ends at 14 + 16 + 4. IPv4 options
    // come after it and do not move it.
    if (length < 14 + 20)
        return {false, IPv4()};
    Packet p(frame, 0);
    if (!p.is_ipv4())
        return {false, IPv4()};
    return {true, IPv4::from_network_bytes(p.get_ipv4_header() + 16)};
}

}  // namespace QEL
