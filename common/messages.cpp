/*
 * Fills and reads the wire records that hosts exchange. Each set() writes its record in place and
 * stamps the common header with the type and the total size, any variable tail included; numbers
 * are stored big-endian and texts in NUL-padded fixed fields. The hello2, address1, list2 and
 * stats1 setters zero their record first, so fields the caller adds must come after set(), while
 * the data1 setter relies on bytes that are already zero. On the receiving side,
 * minimum_message_size tells how long a message must be before its record may be read.
 */
#include "messages.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "host_facts.hpp"
#include "logging.hpp"
#include "random_source.hpp"
#include "text.hpp"

namespace QEL {

std::string read_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void write_text(char* field, size_t width, const std::string& text)
{
    // With a width of 20, a 25-character text is cut to 20 bytes and a 3-character one is followed
    // by 17 NULs, so no stale memory is sent.
    const size_t n = std::min(width, text.size());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

UUID read_uuid(const uint8_t* p)
{
    UUID u;
    std::memcpy(u.data, p, 16);
    return u;
}

void write_uuid(uint8_t* p, const UUID& u) { std::memcpy(p, u.data, 16); }

// ---------------------------------------------------------------------------------------------

void write_lan_addresses(uint8_t* slots, const std::set<IPv4>& addresses, bool (*keep)(const IPv4&))
{
    int slot = 0;
    for (const IPv4& a : addresses) {
        if (slot == 3)
            break;
        if (keep && !keep(a))
            continue;
        a.to_network_bytes(slots + 4 * slot++);
    }
}

std::set<IPv4> read_lan_addresses(const uint8_t* slots, bool (*keep)(const IPv4&))
{
    std::set<IPv4> result;
    // Looks at all three slots instead of stopping at the first empty one, so a gap hides nothing.
    for (int i = 0; i < 3; ++i) {
        const IPv4 a = IPv4::from_network_bytes(slots + 4 * i);
        if (!a.is_unspecified() && (!keep || keep(a)))
            result.insert(a);
    }
    return result;
}

bool is_not_loopback(const IPv4& a) { return a.first_octet() != 127; }

CommHeader1::CommHeader1() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

// The size covers the whole message, header included, before cipher padding: a 1514-byte frame in
// a data1 message is announced as 1546. It must stay within MAX_MESSAGE_SIZE, or check_header on
// the other side refuses it. The reserved bytes are not written here.
void CommHeader1::set(ECommType t, unsigned long size)
{
    // Only there to make equal messages encrypt differently; the byte order carries no meaning.
    const int r = get_random(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    std::memcpy(random_bytes, &r, sizeof(random_bytes));
    protocol_version = PROTOCOL_VERSION;
    put_be16(packet_size, uint16_t(size));
    comm_type = uint8_t(t);
}

uint16_t CommHeader1::size_of_packet() const { return get_be16(packet_size); }

// Does not check the range: a byte above 7 yields a value without an enumerator, so callers need a
// default case or an earlier check_header.
ECommType CommHeader1::type() const { return ECommType(comm_type); }

// ---------------------------------------------------------------------------------------------

CommHello2::CommHello2() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

CommHello2::CommHello2(const UUID& u, EMode m, long start, const std::string& hash,
                       const std::set<IPv4>& addresses, const IPv4& own_address)
{
    set(u, m, start, hash, addresses, own_address);
}

void CommHello2::set(const UUID& u, EMode m, long start, const std::string& hash,
                     const std::set<IPv4>& addresses, const IPv4& own_address)
{
    // Must come before header.set, which it would otherwise erase; it also clears the LAN slots
    // that write_lan_addresses leaves alone.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    header.set(ECommType::hello2, sizeof(CommHello2));

    mode = uint8_t(m);
    write_lan_addresses(lan_addresses, addresses);
    own_address.to_network_bytes(address);

    put_be32(start_time, uint32_t(start));
    put_be32(boot_time, uint32_t(get_boot_timestamp()));

    write_text(uuid, sizeof(uuid), uuid_to_string(u));
    write_text(version, sizeof(version), QEL_VERSION);

    // The receiver compares this field with its whole Cipher::hash, so the hash has to fit into
    // the 20 bytes.
    write_text(cipher_hash, sizeof(cipher_hash), hash);
    QLOG(debug) << "encryption/decryption cipher hash: " << hash;

    // On a long name the C library still copies the truncated text but reports ENAMETOOLONG: keep that text.
    if (gethostname(hostname, sizeof(hostname)) != 0 && errno != ENAMETOOLONG)
        std::memset(hostname, 0, sizeof(hostname));
    // A truncated name may come without a terminator; this keeps at most 39 characters.
    hostname[sizeof(hostname) - 1] = '\0';
    // The domain part stays home: zero everything from the first dot on, not just the dot.
    if (char* dot = static_cast<char*>(std::memchr(hostname, '.', sizeof(hostname))))
        std::memset(dot, 0, size_t(hostname + sizeof(hostname) - dot));
    QLOG(debug) << "hostname: " << read_text(hostname, sizeof(hostname));

    write_text(os_name, sizeof(os_name), get_os_name());
    os_name[sizeof(os_name) - 1] = '\0';
}

// ---------------------------------------------------------------------------------------------

CommAddress1::CommAddress1() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

CommAddress1::CommAddress1(const IPv4& net, const IPv4& mask, const IPv4& addr) { set(net, mask, addr); }

void CommAddress1::set(const IPv4& net, const IPv4& mask, const IPv4& addr)
{
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    header.set(ECommType::address1, sizeof(CommAddress1));
    net.to_network_bytes(network);
    mask.to_network_bytes(netmask);
    addr.to_network_bytes(address);
}

// ---------------------------------------------------------------------------------------------

void CommData1::set(unsigned long frame_length, const UUID& destination)
{
    // The frame is already in place behind us: touch neither it nor the zeroed reserved bytes.
    header.set(ECommType::data1, frame_length + sizeof(CommData1));
    write_uuid(destination_uuid, destination);
}

void CommList2::set(unsigned long entries)
{
    // Clears the 18-byte record only; the entries behind it are the caller's to fill, unused LAN
    // slots included. With MAX_LIST_ENTRIES the message takes 18 + 20 * 72 = 1458 bytes.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    header.set(ECommType::list2, sizeof(CommList2) + entries * sizeof(CommList2Entry));
    put_be16(number_of_entries, uint16_t(entries));
}

void CommStats1::set(const std::set<UUID>& peers)
{
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // 110 uuids give 272 + 110 * 16 = 2032 bytes; one more would make 2048, just over
    // MAX_MESSAGE_SIZE.
    const size_t n = std::min(peers.size(), MAX_STATS_PEERS);
    header.set(ECommType::stats1, sizeof(CommStats1) + n * 16);
    put_be32(number_of_peers, uint32_t(n));
    put_be32(timestamp, uint32_t(std::time(nullptr)));

    // The uuids live past the end of the record, in the rest of the buffer that holds it.
    uint8_t* out = reinterpret_cast<uint8_t*>(this) + sizeof(CommStats1);
    size_t written = 0;
    // Since n never exceeds peers.size(), counting alone keeps the iterator short of end(). Peers
    // beyond the first n in set order are left out.
    for (auto it = peers.begin(); written < n; ++it, ++written, out += 16)
        write_uuid(out, *it);
}

// ---------------------------------------------------------------------------------------------

size_t minimum_message_size(ECommType type)
{
    // Covers the fixed part only: a list2 or stats1 reader must still check that the announced
    // entries fit, and a data1 message of exactly 32 bytes passes with an empty frame.
    switch (type) {
    case ECommType::hello2: return sizeof(CommHello2);
    case ECommType::address1: return sizeof(CommAddress1);
    case ECommType::data1: return sizeof(CommData1);
    case ECommType::list2: return sizeof(CommList2);
    case ECommType::stats1: return sizeof(CommStats1);
    default: return sizeof(CommHeader1) + 1;
    }
}

std::string comm_type_to_string(ECommType type) { return comm_type_to_string(static_cast<unsigned char>(type)); }

std::string comm_type_to_string(unsigned char type)
{
    // Indexed by the numeric value of ECommType, so a new type needs its name at the same
    // position.
    static const char* const names[] = {"unknown", "hello1", "address1", "data1",
                                        "list1",   "stats1", "hello2",   "list2"};
    if (type < sizeof(names) / sizeof(names[0]))
        return names[type];
    return "invalid (" + std::to_string(unsigned(type)) + ")";
}

// Reads message bytes 44 and 45. minimum_message_size vouches for only 32 bytes of a data1
// message, so the caller has to check the length itself. For a VLAN-tagged frame this is the tag's
// 0x8100, not the inner protocol.
std::string proto_to_string(const CommData1* message)
{
    // The EtherType sits 12 bytes into the frame that follows the 32-byte record.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(message) + sizeof(CommData1) + 12;
    return proto_to_string(get_be16(p));
}

}  // namespace QEL
