#pragma once
// One link between two programs: owns the socket and the queue of encrypted frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "frame_reader.hpp"
#include "link_tls.hpp"
#include "peer_traffic.hpp"
#include "types.hpp"
#include "write_queue.hpp"

namespace QEL {

class Hull;
class NetBuffer;
class TCPConnection;
using TConnPtr = std::shared_ptr<TCPConnection>;

class Connection {
public:
    Connection();
    virtual ~Connection() = default;
    virtual void set_socket_options() = 0;

    uint64_t id;
    std::string name;
    UUID uuid;
    Hull* hull;
    boost::system::error_code last_error;

    static uint64_t next_connection_id;
};

class TCPConnection : public Connection, public std::enable_shared_from_this<TCPConnection> {
public:
    // For a link about to be accepted by the listener.
    TCPConnection();
    // For an outgoing link; a non-nil uuid makes it a direct client-to-client link.
    TCPConnection(const boost::asio::ip::tcp::endpoint& endpoint, const UUID& uuid);
    ~TCPConnection() override;

    void set_socket_options() override;
    // Must be called on a link owned by a TConnPtr: the pending connect holds one.
    virtual void async_connect();
    virtual void accepted();
    // Milliseconds since the kernel last received an acknowledgement (or keepalive answer) and
    // data from the peer (TCP_INFO); false unless the link is open and established.
    bool heard_from_peer(uint32_t& ms_since_ack, uint32_t& ms_since_data) const;
    // The bytes the peer acknowledged so far (TCP_INFO); false unless open and established.
    bool bytes_acked(uint64_t& acked) const;

    bool is_direct = false;
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint endpoint;
    // Encrypted frames waiting to be written, and the batch being written; owned.
    WriteQueue pending_writes;
    // What the socket delivered and the message layer has not taken yet.
    FrameReader reader;
    // A gather write of pending_writes.sending() is outstanding; `write_buffers` describes it.
    bool writing = false;
    std::vector<boost::asio::const_buffer> write_buffers;
    // Listed in the hull's held_links: its write starts when the held batch ends.
    bool write_held = false;

    // Set once the peer's hello2 passed every check; until then only hello2 is acted on.
    bool hello_passed = false;
    // Set on links that this program's listener accepted.
    bool inbound = false;
    // Set once the link has been handed to connection_failed: no further read or write starts.
    bool failed = false;
    // When the last message of the peer arrived (any type), and the kernel's count of bytes the
    // peer acknowledged with the time it last grew while we had something to write.
    std::chrono::steady_clock::time_point last_message{};
    uint64_t acked_seen = 0;
    std::chrono::steady_clock::time_point acked_progress{};
    // When the hello passed (0 before), and the frames the server relayed from and to this link.
    time_t up_since = 0;
    TrafficCount relayed_in;
    TrafficCount relayed_out;
    // Closes links that never deliver a valid hello2 (with TLS, its handshake is inside that time).
    boost::asio::steady_timer hello_timer;

    // With link_security=tls: the session (the socket reads into its input), the ciphertext
    // being written, and the batch joined for one TLS write. Unused (empty) otherwise.
    std::unique_ptr<TlsSession> tls;
    std::vector<uint8_t> tls_out;
    std::vector<uint8_t> tls_plain;
};

// Unsent bytes a link leaves in the kernel (TCP_NOTSENT_LOWAT); the rest waits in pending_writes.
constexpr int NOTSENT_LOWAT_BYTES = 32 * 1024;

// Builds "<id>-><address>:<port>: ".
std::string connection_name(uint64_t id, const boost::asio::ip::tcp::endpoint& ep);

}  // namespace QEL
