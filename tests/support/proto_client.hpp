#pragma once
// A blocking test client that speaks the wire protocol to a real server over loopback.
// Every wait is bounded by a timeout; nothing here touches the hull.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "messages.hpp"
#include "net_buffer.hpp"
#include "types.hpp"

namespace QEL {
namespace test {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// Milliseconds left until the deadline, 0 once it has passed (a poll timeout).
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// Silences the test process's own log records (the server's log file is what tests read).
void quiet_logging();

// Raw AES-256-CBC over whole 16-byte blocks, restarted from the IV as the programs do.
// Without `key`/`iv` the process cipher's values are used.
Bytes encrypt_blocks(const Bytes& plain, const uint8_t* key = nullptr, const uint8_t* iv = nullptr);
Bytes decrypt_blocks(const uint8_t* cipher_text, size_t n);
// PKCS#7 padding to the next multiple of 16 (a whole block when already aligned).
Bytes pkcs_pad(const Bytes& plain);

// A 16-byte header block followed by `body`; packet_size is `packet_size` when given, else 16 + body size.
Bytes plain_message(uint8_t comm_type, const Bytes& body, long packet_size = -1);
// A plain hello2 record (201 bytes) with the given uuid text.
Bytes hello_record(const std::string& uuid_text, EMode mode, const std::set<IPv4>& lan, const IPv4& overlay);

enum class ReadStatus { ok, timeout, closed, bad_header };
std::string to_string(ReadStatus s);

struct Message {
    ReadStatus status = ReadStatus::timeout;
    ECommType type = ECommType::unknown;
    uint16_t packet_size = 0;
    Bytes plain;  // the decrypted message, padding removed
    Bytes wire;   // the padded ciphertext exactly as it arrived

    bool ok() const { return status == ReadStatus::ok; }
};

struct HelloInfo {
    EMode mode = EMode::unknown;
    IPv4 address;
    std::vector<IPv4> lan_addresses;  // the three slots, zeros included
    std::string version;
    std::string uuid;
    std::string hostname;
    std::string cipher_hash;
};

struct AddressInfo {
    IPv4 network;
    IPv4 netmask;
    IPv4 address;
};

struct ListEntry {
    UUID uuid;
    IPv4 address;
    std::vector<IPv4> lan_addresses;  // the three slots, zeros included
    std::string hostname;
};

HelloInfo parse_hello2(const Message& m);
AddressInfo parse_address1(const Message& m);
std::vector<ListEntry> parse_list2(const Message& m);
// The carried frame and destination of a data1.
UUID data1_destination(const Message& m);
Bytes data1_frame(const Message& m);

class ProtoClient {
public:
    ProtoClient() = default;
    ~ProtoClient();
    ProtoClient(const ProtoClient&) = delete;
    ProtoClient& operator=(const ProtoClient&) = delete;

    bool connect(uint16_t port, Millis timeout = Millis(5000));
    void close();
    bool is_open() const { return fd_ >= 0; }
    uint16_t local_port() const { return local_port_; }
    // How the server names this link in its log after the id: "->127.0.0.1:<port>: ".
    std::string link_suffix() const;

    bool send_raw(const Bytes& bytes, Millis timeout = Millis(5000));
    // Encrypts a fully decrypted NetBuffer (length set) as the programs do and sends it;
    // `wire` receives the ciphertext that was sent.
    bool send_message(NetBuffer& plain, Bytes* wire = nullptr);
    // Pads and encrypts a plain message of any content and sends it.
    bool send_plain(const Bytes& plain, Bytes* wire = nullptr);
    bool send_hello(const UUID& uuid, EMode mode, const std::set<IPv4>& lan_addresses, const IPv4& overlay);
    bool send_data1(const UUID& destination, const Bytes& frame, Bytes* wire = nullptr);
    bool send_stats1(const std::set<UUID>& peers);

    // Reads one whole message: the header block, then the padded remainder.
    Message read_message(Millis timeout);
    // Reads until a message of `type` arrives, skipping others; bounded by `timeout` overall.
    Message read_until(ECommType type, Millis timeout);
    // True when the peer closes the link (EOF or reset) within `timeout`; data that arrives meanwhile is discarded.
    bool wait_closed(Millis timeout);

    // Connects, checks that the server's hello2 comes first, sends our hello2 and returns the address1.
    // Leaves the list2 that follows unread. Returns an address of 0.0.0.0 on any failure (see `error`).
    // `requested` goes in the hello2's address field (the address a client already holds).
    AddressInfo join(uint16_t port, const UUID& uuid, const std::set<IPv4>& lan_addresses, std::string* error,
                     const IPv4& requested = IPv4());

private:
    ReadStatus read_exact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    uint16_t local_port_ = 0;
};

}  // namespace test
}  // namespace QEL
