#include "types.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace QEL {

IPv4 IPv4::from_network_bytes(const uint8_t* p)
{
    // Each byte is widened before the shift, because a first octet of 128 or more would overflow a
    // signed int.
    return IPv4((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}

void IPv4::to_network_bytes(uint8_t* p) const
{
    p[0] = uint8_t(value_ >> 24);
    p[1] = uint8_t(value_ >> 16);
    p[2] = uint8_t(value_ >> 8);
    p[3] = uint8_t(value_);
}

bool IPv4::parse(const std::string& text, IPv4& out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    out = IPv4(ntohl(a.s_addr));
    return true;
}

std::string IPv4::to_string() const
{
    return std::to_string(value_ >> 24) + "." + std::to_string((value_ >> 16) & 0xff) + "." +
           std::to_string((value_ >> 8) & 0xff) + "." + std::to_string(value_ & 0xff);
}

std::ostream& operator<<(std::ostream& os, const IPv4& a) { return os << a.to_string(); }

std::string uuid_to_string(const UUID& u) { return boost::uuids::to_string(u); }

UUID parse_uuid(const std::string& text)
{
    boost::uuids::string_generator gen;
    return gen(text);
}

bool try_parse_uuid(const std::string& text, UUID& out)
{
    try {
        // A failed parse throws before the assignment, so `out` keeps its old value.
        out = parse_uuid(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

UUID nil_uuid() { return boost::uuids::nil_uuid(); }

}  // namespace QEL
