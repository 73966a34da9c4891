#pragma once
// Wire records. Each is a packed byte layout written at byte 0 of a NetBuffer's data area;
// multi-byte fields are byte arrays so that no field is ever read misaligned.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "byte_order.hpp"
#include "types.hpp"

namespace QEL {

enum class ECommType : uint8_t {
    unknown = 0,
    hello1 = 1,
    address1 = 2,
    data1 = 3,
    list1 = 4,
    stats1 = 5,
    hello2 = 6,
    list2 = 7,
};

constexpr uint8_t PROTOCOL_VERSION = 4;
constexpr size_t MAX_MESSAGE_SIZE = 2047;  // 2048 once padded: what a NetBuffer and the cipher hold
constexpr size_t MAX_FRAME_SIZE = MAX_MESSAGE_SIZE - 32;
constexpr size_t MAX_LIST_ENTRIES = 20;
constexpr size_t MAX_STATS_PEERS = 110;

// Text of a fixed-width field: up to the first NUL, never beyond `width`.
std::string read_text(const char* field, size_t width);
// Copies at most `width` bytes of `text` and NUL-fills the rest (no terminator when it fills the field).
void write_text(char* field, size_t width, const std::string& text);
UUID read_uuid(const uint8_t* p);
void write_uuid(uint8_t* p, const UUID& u);

// The three LAN-address slots of hello2 and list2 entries (12 bytes, network byte order).
// Writes the first three of `addresses` that `keep` accepts (all, without `keep`); unused slots stay as they are.
void write_lan_addresses(uint8_t* slots, const std::set<IPv4>& addresses, bool (*keep)(const IPv4&) = nullptr);
// The addresses in the slots, without 0.0.0.0 and without those `keep` refuses.
std::set<IPv4> read_lan_addresses(const uint8_t* slots, bool (*keep)(const IPv4&) = nullptr);
// Loopback addresses mean nothing to another host: the peer list leaves them out.
bool is_not_loopback(const IPv4& a);

#pragma pack(push, 1)

struct CommHeader1 {
    uint8_t random_bytes[4];
    uint8_t reserved1[7];
    uint8_t protocol_version;
    uint8_t packet_size[2];
    uint8_t comm_type;
    uint8_t reserved2;

    CommHeader1();
    void set(ECommType type, unsigned long size);
    uint16_t size_of_packet() const;
    ECommType type() const;
};

struct CommHello2 {
    CommHeader1 header;
    uint8_t mode;
    uint8_t address[4];
    uint8_t lan_addresses[12];
    uint8_t start_time[4];
    uint8_t boot_time[4];
    char version[20];
    char uuid[40];
    char hostname[40];
    char cipher_hash[20];
    char os_name[40];

    CommHello2();
    CommHello2(const UUID& uuid, EMode mode, long start_time, const std::string& cipher_hash,
               const std::set<IPv4>& addresses, const IPv4& address);
    void set(const UUID& uuid, EMode mode, long start_time, const std::string& cipher_hash,
             const std::set<IPv4>& addresses, const IPv4& address);
};

struct CommAddress1 {
    CommHeader1 header;
    uint8_t network[4];
    uint8_t netmask[4];
    uint8_t address[4];

    CommAddress1();
    CommAddress1(const IPv4& network, const IPv4& netmask, const IPv4& address);
    void set(const IPv4& network, const IPv4& netmask, const IPv4& address);
};

struct CommData1 {
    CommHeader1 header;
    uint8_t destination_uuid[16];
    // the Ethernet frame follows at offset 32

    void set(unsigned long frame_length, const UUID& destination);
};

struct CommList2Entry {
    uint8_t uuid[16];
    uint8_t address[4];
    uint8_t lan_addresses[12];
    char hostname[40];
};

struct CommList2 {
    CommHeader1 header;
    uint8_t number_of_entries[2];
    // entries follow at offset 18

    void set(unsigned long entries);
};

struct CommStats1 {
    CommHeader1 header;
    uint8_t server_bytes_received[8];
    uint8_t server_bytes_sent[8];
    uint8_t bytes_dropped[8];
    uint8_t direct_bytes_received[8];
    uint8_t direct_bytes_sent[8];
    uint8_t tap_bytes_received[8];
    uint8_t tap_bytes_sent[8];
    uint8_t timestamp[4];
    char server_bps_in[32];
    char server_bps_out[32];
    char direct_bps_in[32];
    char direct_bps_out[32];
    char tap_bps_in[32];
    char tap_bps_out[32];
    uint8_t number_of_peers[4];
    // peer uuids follow at offset 272

    // Writes at most MAX_STATS_PEERS uuids: more would not fit into one message.
    void set(const std::set<UUID>& peers);
};

#pragma pack(pop)

static_assert(sizeof(CommHeader1) == 16, "header layout");
static_assert(sizeof(CommHello2) == 201, "hello2 layout");
static_assert(sizeof(CommAddress1) == 28, "address1 layout");
static_assert(sizeof(CommData1) == 32, "data1 layout");
static_assert(sizeof(CommList2) == 18, "list2 layout");
static_assert(sizeof(CommList2Entry) == 72, "list2 entry layout");
static_assert(sizeof(CommStats1) == 272, "stats1 layout");

// Smallest valid size of each message type (17, the smallest message accepted, for types without a record).
size_t minimum_message_size(ECommType type);

std::string comm_type_to_string(ECommType type);
std::string comm_type_to_string(unsigned char type);
// EtherType of the carried frame; the message must hold at least 46 bytes.
std::string proto_to_string(const CommData1* message);

}  // namespace QEL
