// The road of one frame, from client A's TAP device to client B's:
//
//  1. ClientHull::async_read_tun_tap reads from A's device: one frame, or a TCP packet of up to
//     64 KiB that TcpSegmenter cuts into the frames the host's stack would have sent. Each frame
//     is copied into a NetBuffer, 32 bytes in, where the data1 record will go in front of it.
//     On one wake-up it goes on reading what the device already holds (up to 64 reads) under a
//     Hull::HeldWrites, so that step 4 runs once per link for all of them.
//  2. ClientHull::process_tun_tap_packet picks the link: A's direct link to B when there is one,
//     else the first server link with B's uuid as destination; it writes the data1 header.
//  3. Hull::async_write(link, buffer) keys the frame's flow (flow_key), encrypts it
//     (NetBuffer::get -> Cipher::encrypt: the key was expanded once, only the IV restarts) and
//     Hull::queue_write puts it in the link's WriteQueue: control messages first, data frames
//     in turns between flows, at most WriteQueue::MAX_DATA_FRAMES of them waiting.
//  4. Hull::async_write(link) takes a batch off the queue and writes it with one gather write;
//     TCP_NOTSENT_LOWAT keeps most unsent data in that queue rather than in the kernel.
//  5. On the server, Hull::readComm reads whatever the socket holds into the link's
//     FrameReader; Hull::take_messages takes every complete message out of it
//     (FrameReader::next decrypts and checks the header block once), decrypts the rest
//     (Cipher::decrypt goes on from the header block) and calls Hull::processComm, all under
//     one Hull::HeldWrites: what the messages queue leaves in one gather write per link.
//  6. ServerHull::processComm -> relay_data -> forward queues a copy of the very ciphertext
//     on B's link (steps 3 and 4, without encrypting again). relay_data also learns the
//     frame's source Ethernet address as living behind A (MacTable); a nil or unknown
//     destination goes to the client where the frame's destination address was learnt,
//     else to every other client.
//  7. On B, step 5 again; ClientHull::processComm -> handle_data -> write_to_tun_tap hands the
//     frame to the TcpCoalescer, which joins consecutive segments of one TCP connection; the
//     joined packet (or a frame that cannot be joined) goes into B's device with one write that
//     does not wait (frames the device refuses are dropped); the batch's end
//     (end_of_received_batch) writes what is still held.
//
// With link_security=tls, step 4 joins the batch and encrypts it with one TLS write
// (Hull::tls_write: records of up to 16 KiB, one socket write), and step 5 first passes what
// the socket brought through the link's TlsSession (Hull::tls_received); the messages inside
// are the same, and the server relays them as they are.

#include "messaging.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/asio/write.hpp>
#include <boost/regex.hpp>

#include "cipher.hpp"
#include "frame_reader.hpp"
#include "hull.hpp"
#include "link_tls.hpp"
#include "logging.hpp"
#include "report_limiter.hpp"
#include "text.hpp"

namespace QEL {

namespace {
// One report per 30 seconds for the whole process: "later than the last report + 30".
ReportLimiter queue_reports(31);
ReportLimiter full_queue_reports(60);
ReportLimiter accept_warnings(60);
// A host with the other link_security setting retries every few seconds: one line a minute.
ReportLimiter tls_handshake_reports(60);
ReportLimiter tls_hint_reports(60);
ReportLimiter tls_impostor_reports(60);
// Ciphertext taken from the socket per read on a TLS link: two full records.
constexpr size_t TLS_READ_BYTES = 32 * 1024 + 64;
// During the handshake: a flight of ours is a few hundred bytes; a larger one takes more reads.
constexpr size_t TLS_HANDSHAKE_READ_BYTES = 2048;

std::string held_back_note(ReportLimiter& limiter)
{
    const uint64_t n = limiter.take_held_back();
    return n ? " (" + std::to_string(n) + " similar failures not shown)" : std::string();
}
}  // namespace

bool is_overlay_interface(const std::string& ifname)
{
    static const boost::regex overlay_re("^qel[0-9]+$");
    return boost::regex_match(ifname, overlay_re);
}

bool is_announceable_address(const IPv4& a)
{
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
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || is_overlay_interface(i->ifa_name))
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        IPv4 a = IPv4::from_network_bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr));
        if (is_announceable_address(a))
            result.insert(a);
    }
    return result;
}

HeaderCheck check_header(const CommHeader1& h, const std::string& conf_filename)
{
    HeaderCheck r{false, "", "", 0};
    if (h.protocol_version != PROTOCOL_VERSION) {
        r.error = "peer is using QEL protocol v" + std::to_string(h.protocol_version) +
                  " which is not compatible with our own QEL protocol v" + std::to_string(PROTOCOL_VERSION);
        // A peer with another key decrypts to a random version byte far more often than to a bad type.
        r.warning = "possible cause: has the cipher key and iv been setup correctly in " + conf_filename + "?";
        return r;
    }
    const unsigned t = h.comm_type;
    if (t < 1 || t > 7) {
        r.error = "invalid communication type: #" + std::to_string(t);
        r.warning = "possible cause: has the cipher key and iv been setup correctly in " + conf_filename + "?";
        return r;
    }
    // 2047 is the largest message: 2048 bytes would pad to 2064, more than a buffer holds.
    const size_t size = h.size_of_packet();
    if (size <= 16 || size > MAX_MESSAGE_SIZE) {
        r.error = "invalid number of bytes in communication command: " + std::to_string(size);
        return r;
    }
    r.ok = true;
    r.body_bytes = length_including_pkcs_padding(size) - 16;
    return r;
}

TConnPtr Hull::find_handle(TCPConnection* p) const
{
    if (!p)
        return TConnPtr();
    for (const TConnPtr& c : server_connections)
        if (c.get() == p)
            return c;
    for (const auto& entry : tracker.trk_map) {
        if (entry.second.connection.get() == p)
            return entry.second.connection;
        if (entry.second.pending_connection.get() == p)
            return entry.second.pending_connection;
    }
    return TConnPtr();
}

void Hull::setup_listener()
{
    using boost::asio::ip::tcp;
    const tcp::endpoint ep(boost::asio::ip::address_v4::any(), port);
    boost::system::error_code ignored;
    if (acceptor.is_open())
        acceptor.close(ignored);
    acceptor.open(tcp::v4(), io_error);
    if (io_error)
        throw_runtime_error(__PRETTY_FUNCTION__, io_error.value(), "Failed to open listener socket: " + io_error.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(ep, io_error);
    if (io_error) {
        QLOG(error) << "failed to bind to endpoint TCP:" << ep << ": " << io_error.message();
        if (mode == EMode::client) {
            QLOG(warning) << "this client can only make outgoing mesh connections due to the previous error";
            io_error.clear();
        }
        return;
    }
    // A short queue drops the SYNs of a genuine client behind a flood, which then waits for its
    // retransmissions (1, 3, 7 s); a long one is drained at once, the bound on half-open links
    // closing the flood's oldest.
    acceptor.listen(boost::asio::socket_base::max_listen_connections, io_error);
    if (io_error) {
        QLOG(error) << "failed to listen on " << ep << ": " << io_error.message();
        return;
    }
    start_async_accept();
    QLOG(info) << "tcp listener waiting for inbound beams on " << ep;
}

void Hull::start_async_accept()
{
    TConnPtr c(new TCPConnection());
    QLOG(trace) << c->name << "waiting for incoming TCP connection";
    acceptor.async_accept(c->socket, [this, c](const boost::system::error_code& ec) {
        if (done || ec == boost::asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors and similar: pause instead of spinning, and say so rarely.
            ++stats.last_minute.connections_dropped;
            if (accept_warnings.allow(std::time(nullptr))) {
                const uint64_t held_back = accept_warnings.take_held_back();
                QLOG(warning) << c->name << "failed to accept tcp connection: " << ec.message()
                              << (held_back ? " (" + std::to_string(held_back) + " similar failures not shown)"
                                            : std::string());
            }
            accept_retry_timer.expires_after(std::chrono::milliseconds(500));
            accept_retry_timer.async_wait([this](const boost::system::error_code& e) {
                if (!e && !done)
                    start_async_accept();
            });
            return;
        }
        c->inbound = true;
        if (mode == EMode::client) {
            c->is_direct = true;
            c->accepted();
            admit_half_open(c);
            validate_new_connection(c);
        } else {
            // Even with no address left: a known client keeps its own, and the hello tells.
            c->accepted();
            admit_half_open(c);
            validate_new_connection(c);
        }
        if (!done)
            start_async_accept();
    });
}

void Hull::validate_new_connection(TCPConnection* p)
{
    TConnPtr c = find_handle(p);
    if (!c) {
        QLOG(trace) << p->name << "link is no longer tracked; dropping it";
        return;
    }
    if (mode == EMode::client && !server_connections.count(c))
        c->is_direct = true;
    validate_new_connection(c);
}

void Hull::validate_new_connection(const TConnPtr& c)
{
    QLOG(debug) << c->name << "validating new TCP beam";
    ++stats.last_minute.connections_established;
    if (tls_context && !c->tls) {
        // The accepting end answers; the connecting end has its ClientHello ready at once.
        c->tls.reset(new TlsSession(*tls_context, c->inbound));
        c->tls_in.resize(TLS_HANDSHAKE_READ_BYTES);
    }

    std::set<IPv4> addresses = collect_host_addresses();
    boost::system::error_code ec;
    const auto local = c->socket.local_endpoint(ec);
    if (!ec && local.address().is_v4())
        addresses.insert(IPv4(local.address().to_v4().to_uint()));
    local_addresses = addresses;

    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    auto* hello = reinterpret_cast<CommHello2*>(b->data);
    hello->set(own_uuid, mode, start_time, Cipher::hash, addresses, overlay_address);
    b->length = hello->header.size_of_packet();
    QLOG(trace) << c->name << "sending initial 'hello2' with the following addresses: " << ipset_to_string(addresses);

    start_hello_deadline(c);

    async_write(c, b.release());
    readComm(c);
}

void Hull::readComm(const TConnPtr& c)
{
    if (done || c->failed)
        return;
    if (c->tls) {
        c->socket.async_read_some(boost::asio::buffer(c->tls_in),
                                  [this, c](const boost::system::error_code& ec, size_t n) {
                                      if (done || ec == boost::asio::error::operation_aborted || c->failed)
                                          return;
                                      if (ec) {
                                          if (!c->tls->established())
                                              tls_failed(c, "the peer closed the connection: " + ec.message());
                                          else
                                              read_failed(c, ec);
                                          return;
                                      }
                                      tls_received(c, n);
                                  });
        return;
    }
    const BufferView space = c->reader.space();
    c->socket.async_read_some(boost::asio::buffer(space.data, space.size),
                              [this, c](const boost::system::error_code& ec, size_t n) {
                                  // A link already failed elsewhere (its write saw the same
                                  // error first) is not failed twice.
                                  if (done || ec == boost::asio::error::operation_aborted || c->failed)
                                      return;
                                  if (ec) {
                                      read_failed(c, ec);
                                      return;
                                  }
                                  c->reader.commit(n);
                                  take_messages(c);
                              });
}

void Hull::tls_hint(const TConnPtr& c)
{
    const BufferView first = c->reader.unread();
    if (!c->tls && !c->hello_passed && looks_like_tls_record(first.data, first.size) &&
        tls_hint_reports.allow(std::time(nullptr)))
        QLOG(error) << c->name << "the peer " << (first.data[0] == 0x16 ? "starts a TLS handshake" : "sends a TLS alert")
                    << " but link_security is none here; check that link_security and the cipher values are "
                    << "the same on every host" << held_back_note(tls_hint_reports);
}

void Hull::read_failed(const TConnPtr& c, const boost::system::error_code& ec)
{
    // A TLS peer that refused our hello answers with an alert and closes.
    tls_hint(c);
    if (!c->reader.in_message()) {
        fail_link(c, "failed to read communication command: " + ec.message());
        return;
    }
    // The link ended inside a message: what arrived of it still counts as received.
    const size_t n = c->reader.body_buffered();
    count_received(c, 16 + n);
    fail_link(c, "failed to read communication command (read " + std::to_string(n) + " of " +
                     std::to_string(c->reader.body_expected()) + " bytes): " + ec.message());
}

void Hull::count_received(const TConnPtr& c, size_t bytes)
{
    Statistics& s = stats.last_minute;
    if (c->is_direct) {
        ++s.direct_packets_received;
        s.direct_bytes_received += bytes;
    } else {
        ++s.server_packets_received;
        s.server_bytes_received += bytes;
    }
}

Hull::HeldWrites::HeldWrites(Hull& h) : hull(h), exceptions_at_start(std::uncaught_exceptions())
{
    ++hull.writes_held;
}

Hull::HeldWrites::~HeldWrites()
{
    if (--hull.writes_held > 0)
        return;
    std::vector<TConnPtr> links;
    links.swap(hull.held_links);
    for (const TConnPtr& c : links)
        c->write_held = false;
    // On the way out of a failed cycle the links are torn down with the hull; nothing starts.
    if (std::uncaught_exceptions() > exceptions_at_start || hull.done)
        return;
    for (const TConnPtr& c : links)
        hull.async_write(c);
}

void Hull::take_messages(const TConnPtr& c)
{
    take_held_messages(c);
    if (!done)
        end_of_received_batch();
    readComm(c);
}

void Hull::take_held_messages(const TConnPtr& c)
{
    const HeldWrites held(*this);
    // A handler may fail this link (or stop the program) on any message: check before each one.
    while (!done && !c->failed) {
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
        HeaderCheck check;
        const FrameReader::Status status = c->reader.next(*b, conf_filename, check);
        if (status == FrameReader::Status::need_more)
            break;
        if (status == FrameReader::Status::bad_header) {
            QLOG(error) << c->name << check.error;
            if (!check.warning.empty())
                QLOG(warning) << c->name << check.warning;
            tls_hint(c);
            connection_failed(c);
            return;
        }
        count_received(c, b->length);
        const size_t announced =
            reinterpret_cast<const CommHeader1*>(b->get(NetBuffer::partially_decrypted)->data)->size_of_packet();
        NetBuffer* plain = b->get(NetBuffer::fully_decrypted);
        // A broken padding byte means a corrupt or forged frame: that peer is not trusted further.
        if (plain->type != NetBuffer::fully_decrypted) {
            fail_link(c, "discarding a message whose padding is invalid");
            return;
        }
        if (plain->length < announced) {
            fail_link(c, "decrypted message holds " + std::to_string(plain->length) + " bytes, fewer than the " +
                             std::to_string(announced) + " it announces");
            return;
        }
        // The pair (ciphertext included, which the server relays) now belongs to processComm.
        b.release();
        processComm(c, plain);
    }
}

void Hull::processComm(const TConnPtr& c, NetBuffer* b)
{
    if (!b) {
        fail_link(c, "cannot process null NetBuffer");
        return;
    }
    std::unique_ptr<NetBuffer> owner(b);
    const auto* h = reinterpret_cast<const CommHeader1*>(b->get(NetBuffer::partially_decrypted)->data);
    const ECommType t = h->type();
    if (b->length < minimum_message_size(t)) {
        fail_link(c, "'" + comm_type_to_string(t) + "' message of " + std::to_string(b->length) +
                         " bytes is too short");
        return;
    }
    if (t != ECommType::hello2) {
        // Replayed ciphertext from someone without the key must not act before a hello has passed.
        if (!c->hello_passed) {
            fail_link(c, "received '" + comm_type_to_string(t) + "' before a valid 'hello2'");
            return;
        }
        processComm(c, b, h, t);
        return;
    }

    const auto* m = reinterpret_cast<const CommHello2*>(b->data);
    auto reject = [&](const std::string& error, bool warn) {
        QLOG(error) << c->name << error;
        if (warn)
            QLOG(warning) << c->name << "connection will be closed due to previous error";
        connection_failed(c);
    };

    const std::string peer_hash = printable(read_text(m->cipher_hash, sizeof(m->cipher_hash)));
    if (peer_hash != Cipher::hash) {
        QLOG(error) << c->name << "local encryption/decryption cipher key and iv hash " << Cipher::hash
                    << " does not match peer hash " << peer_hash;
        QLOG(warning) << c->name << "connection will be closed due to previous error";
        QLOG(info) << c->name << "verify the cipher settings in " << conf_filename << " and try again";
        connection_failed(c);
        return;
    }
    const std::string version = printable(read_text(m->version, sizeof(m->version)));
    if (version != QEL_VERSION) {
        QLOG(warning) << c->name << "peer version string " << version << " does not match local version string "
                      << QEL_VERSION;
        QLOG(warning) << c->name << "our local version of QEL is "
                      << (std::string(QEL_VERSION) < version ? "older" : "newer")
                      << " than the peer; please consider upgrading";
    }
    UUID u;
    const std::string uuid_text = read_text(m->uuid, sizeof(m->uuid));
    if (!try_parse_uuid(uuid_text, u) || u.is_nil()) {
        reject("'hello2' carries an unusable uuid \"" + printable(uuid_text) + "\"", true);
        return;
    }
    if (u == own_uuid) {
        reject("'hello2' carries our own uuid", true);
        return;
    }
    const EMode peer_mode = static_cast<EMode>(m->mode);
    if (!c->uuid.is_nil() && c->uuid != u) {
        reject("uuid already assigned to this connection (" + uuid_to_string(c->uuid) + ") but new hello2 received from " +
                   mode_to_string(peer_mode) + " with uuid " + uuid_to_string(u),
               true);
        return;
    }
    const bool known = tracker.exists(u);
    const bool server_link = server_connections.count(c) != 0;
    if (mode == EMode::client && !server_link && peer_mode != EMode::client) {
        // Only another client may use a direct link; a "server" there could claim any overlay address.
        reject("'hello2' on a direct link comes from a " + mode_to_string(peer_mode) + ", not a client", true);
        return;
    }
    if (peer_mode == EMode::client && mode == EMode::client) {
        if (server_connections.empty()) {
            reject("'hello2' comes from a client -- need to connect to a server first", true);
            return;
        }
        if (!known) {
            reject("refusing connection from unknown device (peer is not in our known list of peers)", true);
            return;
        }
        TrackerData& d = tracker.get(u);
        // Taking over a server's entry would replace, and so drop, the link to that server.
        if (!server_link && (d.mode == EMode::server || server_connections.count(d.connection) ||
                             server_connections.count(d.pending_connection))) {
            reject("'hello2' on a direct link carries the uuid of a server", true);
            return;
        }
        if (d.pending_connection && d.pending_connection != c) {
            TConnPtr old = d.pending_connection;
            QLOG(warning) << c->name << "is replacing the previous pending connections to " << d.as_debug();
            connection_failed(old);
        }
        if (d.connection && d.connection != c) {
            TConnPtr old = d.connection;
            QLOG(warning) << c->name << "is replacing the previous direct connections to " << d.as_debug();
            connection_failed(old);
        }
    }

    TrackerData& d = tracker.add_active_entry(u, IPv4::from_network_bytes(m->address), c);
    d.hostname = printable(read_text(m->hostname, sizeof(m->hostname)));
    d.os_name = printable(read_text(m->os_name, sizeof(m->os_name)));
    d.version = version;
    d.start_time = get_be32(m->start_time);
    d.boot_time = get_be32(m->boot_time);
    d.mode = peer_mode;
    d.message = "valid " + mode_to_string(peer_mode) + " connection";
    const std::set<IPv4> lan = read_lan_addresses(m->lan_addresses);
    d.other_addresses.insert(lan.begin(), lan.end());
    if (c->endpoint.address().is_v4() && !c->endpoint.address().is_unspecified())
        d.other_addresses.insert(IPv4(c->endpoint.address().to_v4().to_uint()));
    c->hello_passed = true;
    note_hello_passed(*c, d);
    c->hello_timer.cancel();
    // One older link per uuid at most (the most recently replaced, for a fallback): each
    // repeated or replayed hello2 would otherwise keep a descriptor for ever.
    auto& older = d.older_connections;
    older.erase(std::remove_if(older.begin(), older.end(),
                               [](const std::weak_ptr<TCPConnection>& w) {
                                   const TConnPtr l = w.lock();
                                   return !l || l->failed;
                               }),
                older.end());
    while (older.size() > 1) {
        const TConnPtr old = older.front().lock();
        older.erase(older.begin());
        if (old != c)
            fail_link(old, "a newer link of uuid " + uuid_to_string(u) +
                               " replaced this one, and one older link is kept; closing it");
    }
    QLOG(info) << c->name << "received 'hello2' from uuid " << u << " and the following addresses: "
               << ipset_to_string(d.other_addresses);

    processComm(c, b, h, ECommType::hello2);
}

void Hull::async_write(const TConnPtr& c, NetBuffer* b)
{
    if (!b) {
        QLOG(error) << c->name << "cannot write NULL buffer";
        return;
    }
    std::unique_ptr<NetBuffer> owner(b);
    if (c->failed)
        return;
    if (b->length == 0) {
        if (b->type == NetBuffer::partially_decrypted || b->type == NetBuffer::fully_decrypted) {
            b->length = reinterpret_cast<const CommHeader1*>(b->data)->size_of_packet();
            QLOG(warning) << "buffer length was incorrectly set to zero; updating it to " << b->length
                          << " bytes (from header)";
        }
        if (b->length == 0) {
            QLOG(error) << c->name << "invalid write of 0-byte buffer";
            return;
        }
    }
    bool data = false;
    uint64_t flow = 0;
    if (b->type == NetBuffer::fully_decrypted && b->length > sizeof(CommData1) &&
        reinterpret_cast<const CommHeader1*>(b->data)->type() == ECommType::data1) {
        data = true;
        flow = flow_key(b->data + sizeof(CommData1), b->length - sizeof(CommData1));
    }
    NetBuffer* e = b->get(NetBuffer::encrypted);
    owner.release();
    queue_write(c, e, data, flow);
}

void Hull::async_write(const TConnPtr& c, NetBuffer* encrypted_data1, uint64_t flow)
{
    if (c->failed) {
        delete encrypted_data1;
        return;
    }
    queue_write(c, encrypted_data1, true, flow);
}

void Hull::queue_write(const TConnPtr& c, NetBuffer* e, bool data, uint64_t flow)
{
    if (data && c->pending_writes.data_frames() >= WriteQueue::MAX_DATA_FRAMES) {
        Statistics& s = stats.last_minute;
        ++s.packets_dropped;
        s.bytes_dropped += e->length;
        if (full_queue_reports.allow(std::time(nullptr))) {
            const uint64_t held_back = full_queue_reports.take_held_back();
            QLOG(warning) << c->name << "send queue holds " << WriteQueue::MAX_DATA_FRAMES
                          << " data messages; dropping further data messages for this link"
                          << (held_back ? " (" + std::to_string(held_back) + " more dropped before on full queues)"
                                        : std::string());
        }
        delete e;
        return;
    }
    c->pending_writes.push(e, data, flow);
    const size_t n = c->pending_writes.size();
    if (!c->writing) {
        if (writes_held == 0) {
            async_write(c);
        } else if (!c->write_held) {
            c->write_held = true;
            held_links.push_back(c);
        }
        return;
    }
    // Short queues are normal and not reported; the limiter only hears of long ones.
    if (n > 25 && queue_reports.allow(std::time(nullptr))) {
        if (n > 75)
            QLOG(warning) << c->name << "send deque now has " << n << " packets waiting to be sent";
        else
            QLOG(debug) << c->name << "send deque now has " << n << " packets waiting to be sent";
    }
}

namespace {
// One gather write takes at most this much: enough to need few system calls, little enough
// that a newly queued ping does not wait behind a long batch.
constexpr size_t MAX_BATCH_FRAMES = 64;
constexpr size_t MAX_BATCH_BYTES = 32 * 1024;

// The batch's buffer descriptions, owned by the link, without a copy per write.
struct BufferRange {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
};
}  // namespace

void Hull::async_write(const TConnPtr& c)
{
    if (c->writing || c->failed)
        return;
    if (c->tls) {
        tls_write(c);
        return;
    }
    if (c->pending_writes.empty())
        return;
    const std::vector<NetBuffer*>& batch = c->pending_writes.take_batch(MAX_BATCH_FRAMES, MAX_BATCH_BYTES);
    c->write_buffers.clear();
    for (const NetBuffer* b : batch)
        c->write_buffers.emplace_back(b->data, b->length);
    c->writing = true;
    const BufferRange range{c->write_buffers.data(), c->write_buffers.data() + c->write_buffers.size()};
    boost::asio::async_write(c->socket, range, [this, c](const boost::system::error_code& ec, size_t n) {
        // On stop or cancel, or once the link failed (its queue was counted then), the queue is
        // freed with the link.
        if (done || ec == boost::asio::error::operation_aborted || c->failed)
            return;
        write_done(c, ec, n);
    });
}

void Hull::write_done(const TConnPtr& c, const boost::system::error_code& ec, size_t n)
{
    c->writing = false;
    Statistics& s = stats.last_minute;
    const std::vector<NetBuffer*>& sent = c->pending_writes.sending();
    if (ec && sent.empty()) {
        // Only TLS handshake bytes were on their way.
        fail_link(c, "failed to write the TLS handshake: " + ec.message());
        return;
    }
    size_t left = n;
    size_t whole = 0;
    for (; whole < sent.size() && left >= sent[whole]->length; ++whole) {
        const size_t L = sent[whole]->length;
        left -= L;
        if (c->is_direct) {
            ++s.direct_packets_sent;
            s.direct_bytes_sent += L;
        } else {
            ++s.server_packets_sent;
            s.server_bytes_sent += L;
        }
    }
    if (!ec && whole == sent.size()) {
        c->pending_writes.finish(whole);
        async_write(c);
        return;
    }
    // The first frame that did not go out whole is the dropped one; the rest go with the link.
    const size_t L = whole < sent.size() ? sent[whole]->length : 0;
    QLOG(error) << c->name << "wrote " << left << " bytes instead of the expected " << L
                << " bytes: " << ec.message();
    ++s.packets_dropped;
    s.bytes_dropped += L - left;
    c->pending_writes.finish(whole + 1);
    connection_failed(c);
}

void Hull::tls_write(const TConnPtr& c)
{
    TlsSession& tls = *c->tls;
    size_t batch_bytes = 0;
    // Until the handshake is done only its own bytes go; the queued hello2 waits for it.
    if (tls.established() && !c->pending_writes.empty()) {
        const std::vector<NetBuffer*>& batch = c->pending_writes.take_batch(MAX_BATCH_FRAMES, MAX_BATCH_BYTES);
        // One TLS write per batch: full records instead of one small record per message.
        c->tls_plain.clear();
        for (const NetBuffer* b : batch)
            c->tls_plain.insert(c->tls_plain.end(), b->data, b->data + b->length);
        batch_bytes = c->tls_plain.size();
        if (!tls.write(c->tls_plain.data(), batch_bytes)) {
            tls_failed(c, tls.failure());
            return;
        }
    }
    c->tls_out.clear();
    tls.take_output(c->tls_out);
    if (c->tls_out.empty())
        return;
    c->writing = true;
    boost::asio::async_write(c->socket, boost::asio::buffer(c->tls_out),
                             [this, c, batch_bytes](const boost::system::error_code& ec, size_t) {
                                 if (done || ec == boost::asio::error::operation_aborted || c->failed)
                                     return;
                                 // A record is whole or useless: a short write sent none of the batch.
                                 write_done(c, ec, ec ? 0 : batch_bytes);
                             });
}

void Hull::tls_received(const TConnPtr& c, size_t n)
{
    TlsSession& tls = *c->tls;
    tls.received(c->tls_in.data(), n);
    if (!tls.established()) {
        // A half-open link holds no buffer for frames: those come once the peer proved the key.
        if (!tls.handshake()) {
            tls_failed(c, tls.failure());
            return;
        }
        if (tls.established())
            c->tls_in.resize(TLS_READ_BYTES);
    }
    if (tls.established()) {
        const HeldWrites held(*this);
        while (!done && !c->failed) {
            const BufferView space = c->reader.space();
            const long got = tls.read(space.data, space.size);
            if (got < 0) {
                tls_failed(c, tls.failure());
                return;
            }
            if (got == 0)
                break;
            c->reader.commit(size_t(got));
            take_held_messages(c);
        }
    }
    if (done)
        return;
    // Handshake replies, and the queued hello2 once the handshake is done.
    async_write(c);
    end_of_received_batch();
    readComm(c);
}

void Hull::tls_failed(const TConnPtr& c, const std::string& reason)
{
    if (c->failed)
        return;
    // The alert that says why goes out if the socket takes it now; nothing waits for it.
    std::vector<uint8_t> alert;
    c->tls->take_output(alert);
    // OpenSSL sends no alert when the first bytes are no TLS at all, as from a host without
    // TLS; a fatal protocol_version alert lets that host name the cause as well.
    if (alert.empty() && !c->tls->established())
        alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
    if (!alert.empty() && !c->writing)
        (void)::send(c->socket.native_handle(), alert.data(), alert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!c->tls->established() && c->tls->impostor()) {
        // Apart from the settings line: an operator fixing a setting must not miss an intruder.
        if (tls_impostor_reports.allow(std::time(nullptr)))
            QLOG(error) << c->name << "TLS handshake refused (" << reason
                        << "); the peer does not hold this overlay's key" << held_back_note(tls_impostor_reports);
        connection_failed(c);
        return;
    }
    if (!c->tls->established()) {
        ++stats.events.tls_handshake_failures;
        if (tls_handshake_reports.allow(std::time(nullptr)))
            QLOG(error) << c->name << "TLS handshake failed (" << reason
                        << "); check that link_security and the cipher values are the same on every host"
                        << held_back_note(tls_handshake_reports);
        connection_failed(c);
        return;
    }
    fail_link(c, "TLS session failed (" + reason + "); closing the link");
}

void Hull::connection_failed(TCPConnection* p)
{
    TConnPtr c = find_handle(p);
    if (!c)
        QLOG(warning) << (p ? p->name : std::string()) << "ignoring connection since it wasn't yet tracked";
    connection_failed(c);
}

void Hull::abandon_link(const TConnPtr& c)
{
    c->socket.cancel(io_error);
    if (c->failed)
        return;
    c->failed = true;
    // Sending them over another link could repeat frames that already left on this one; what the
    // peer misses, its own retransmissions bring again, now through the server.
    const size_t n = c->pending_writes.size();
    if (n == 0)
        return;
    Statistics& s = stats.last_minute;
    s.packets_dropped += n;
    s.bytes_dropped += c->pending_writes.bytes();
    QLOG(warning) << c->name << "dropping " << n << " queued messages with the failed link";
}

void Hull::fail_link(const TConnPtr& c, const std::string& text)
{
    QLOG(error) << c->name << text;
    connection_failed(c);
}

}  // namespace QEL
