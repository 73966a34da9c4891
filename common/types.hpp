#pragma once
// Value types shared by every part of QEL; nothing here touches the network.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace QEL {

// 1 = client program, 2 = server program; the value travels in every hello2.
enum class EMode : uint8_t { unknown = 0, client = 1, server = 2 };

using UUID = boost::uuids::uuid;
using StrMap = std::map<std::string, std::string>;
using FILE_HANDLE_DESCRIPTOR = int;

// Two Ethernet addresses and the EtherType.
constexpr size_t ETHERNET_HEADER = 14;

// An IPv4 address kept as a 32-bit number in host order, so that ordering is numeric.
class IPv4 {
public:
    IPv4() = default;
    explicit IPv4(uint32_t host_order) : value_(host_order) {}

    // Reads/writes the 4 bytes exactly as they lie in an IPv4 header.
    static IPv4 from_network_bytes(const uint8_t* p);
    void to_network_bytes(uint8_t* p) const;

    // Dotted-quad parsing; false for anything inet_pton rejects.
    static bool parse(const std::string& text, IPv4& out);

    uint32_t to_uint() const { return value_; }
    bool is_unspecified() const { return value_ == 0; }
    uint8_t first_octet() const { return static_cast<uint8_t>(value_ >> 24); }
    std::string to_string() const;

    friend bool operator<(const IPv4& a, const IPv4& b) { return a.value_ < b.value_; }
    friend bool operator==(const IPv4& a, const IPv4& b) { return a.value_ == b.value_; }
    friend bool operator!=(const IPv4& a, const IPv4& b) { return a.value_ != b.value_; }

private:
    uint32_t value_ = 0;
};

std::ostream& operator<<(std::ostream& os, const IPv4& a);

// Lower-case 8-4-4-4-12 text.
std::string uuid_to_string(const UUID& u);
// Parses any form the uuid library accepts; throws std::runtime_error "invalid uuid string".
UUID parse_uuid(const std::string& text);
// Non-throwing variant for text that arrived from the network.
bool try_parse_uuid(const std::string& text, UUID& out);
UUID nil_uuid();

}  // namespace QEL
