// The link's I/O: the listener and its accepts, a new link's first hello2, reading whole
// messages out of what the socket brings, gather writes from the link's queue, and failing a link.
//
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
//     in turns between flows, at most WriteQueue::MAX_DATA_FRAMES of them waiting (a full
//     queue drops a frame of its longest flow).
//  4. Hull::async_write(link) takes a batch off the queue and writes it with one gather write;
//     TCP_NOTSENT_LOWAT keeps most unsent data in that queue rather than in the kernel.
//  5. On the server, Hull::readComm reads whatever the socket holds into the link's
//     FrameReader; Hull::take_messages takes every complete message out of it
//     (FrameReader::next decrypts and checks the header block once), decrypts the rest
//     (Cipher::decrypt goes on from the header block; for a data1 message the server decrypts
//     only what relaying reads and the last block with the padding, Cipher::decrypt_head) and
//     calls Hull::processComm (whose size, order and hello2 checks are in hello_received.cpp),
//     all under one Hull::HeldWrites: what the messages queue leaves in one gather write per
//     link.
//  6. ServerHull::processComm -> relay_data -> forward queues the very ciphertext that arrived
//     on B's link, handed over from the received pair without a copy (steps 3 and 4, without
//     encrypting again; a frame for every other client is copied for all but the last link).
//     relay_data also learns the frame's source Ethernet address as living behind A
//     (MacTable); a nil or unknown destination goes to the client where the frame's
//     destination address was learnt, else to every other client.
//  7. On B, step 5 again; ClientHull::processComm -> handle_data -> write_to_tun_tap hands the
//     frame to the TcpCoalescer, which joins consecutive segments of one TCP connection; the
//     joined packet (or a frame that cannot be joined) goes into B's device with one write that
//     does not wait (frames the device refuses are dropped); the batch's end
//     (end_of_received_batch) writes what is still held.
//
// With link_security=tls (link_tls_io.cpp), step 4 joins the batch and encrypts it with one TLS
// write (Hull::tls_write: the batch's front in a small record, the rest in records of up to
// 16 KiB, one socket write), and step 5 first passes
// what the socket brought through the link's TlsSession (Hull::tls_received); the messages
// inside are the same, and the server relays them as they are.

#include <exception>
#include <memory>
#include <set>

#include <boost/asio/write.hpp>

#include "cipher.hpp"
#include "frame_reader.hpp"
#include "host_addresses.hpp"
#include "hull.hpp"
#include "logging.hpp"
#include "repeating_timer.hpp"
#include "report_limiter.hpp"
#include "text.hpp"

namespace QEL {

namespace {
// One report per 30 seconds for the whole process: "later than the last report + 30".
ReportLimiter queue_reports(31);
ReportLimiter full_queue_reports(60);
ReportLimiter accept_warnings(60);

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

TConnPtr Hull::find_handle(TCPConnection* p) const { return find_link(server_connections, tracker, p); }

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
    // The peer's address comes with the accept itself: a refused link costs no more calls.
    acceptor.async_accept(c->socket, c->endpoint, [this, c](const boost::system::error_code& ec) {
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
            after_wait(accept_retry_timer, done, std::chrono::milliseconds(500), [this] { start_async_accept(); });
            return;
        }
        c->inbound = true;
        // Even with no address left: a known client keeps its own, and the hello tells.
        if (admit_half_open(c)) {
            if (mode == EMode::client)
                c->is_direct = true;
            c->accepted();
            validate_new_connection(c);
        }
        if (!done)
            start_async_accept();
    });
}

const std::set<IPv4>& Hull::host_addresses()
{
    // Asking the kernel costs a netlink dump per call: once a second is enough for addresses
    // that change rarely, and a flood of new links does not pay it per link.
    const auto now = std::chrono::steady_clock::now();
    if (host_addresses_cache_time == std::chrono::steady_clock::time_point() ||
        now - host_addresses_cache_time >= std::chrono::seconds(1)) {
        host_addresses_cache = collect_host_addresses();
        host_addresses_cache_time = now;
    }
    return host_addresses_cache;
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
    if (tls_context && !c->tls)
        start_tls(c);

    std::set<IPv4> addresses = host_addresses();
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
        tls_read(c);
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
    stats.last_minute.count_link_message(LinkWay::received, c->is_direct, 16 + n);
    fail_link(c, "failed to read communication command (read " + std::to_string(n) + " of " +
                     std::to_string(c->reader.body_expected()) + " bytes): " + ec.message());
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
        const FrameReader::Status status = c->reader.next(*b, check);
        if (status == FrameReader::Status::need_more)
            break;
        if (status == FrameReader::Status::bad_header) {
            QLOG(error) << c->name << check.error;
            if (check.key_suspect)
                QLOG(warning) << c->name << "possible cause: has the cipher key and iv been setup correctly in "
                              << conf_filename << "?";
            tls_hint(c);
            connection_failed(c);
            return;
        }
        stats.last_minute.count_link_message(LinkWay::received, c->is_direct, b->length);
        const auto* header = reinterpret_cast<const CommHeader1*>(b->get(NetBuffer::partially_decrypted)->data);
        const size_t announced = header->size_of_packet();
        const size_t read = plain_bytes_read(header->type());
        NetBuffer* plain = read ? Cipher::decrypt_head(*b, read) : b->get(NetBuffer::fully_decrypted);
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
    const std::unique_ptr<NetBuffer> dropped = c->pending_writes.push(e, data, flow);
    if (dropped) {
        Statistics& s = stats.last_minute;
        ++s.packets_dropped;
        s.bytes_dropped += dropped->length;
        if (full_queue_reports.allow(std::time(nullptr))) {
            const uint64_t held_back = full_queue_reports.take_held_back();
            QLOG(warning) << c->name << "send queue holds " << WriteQueue::MAX_DATA_FRAMES
                          << " data messages; dropping further data messages for this link"
                          << (held_back ? " (" + std::to_string(held_back) + " more dropped before on full queues)"
                                        : std::string());
        }
        // The new frame itself went: the queue is as it was, its write started or held before.
        if (dropped.get() == e)
            return;
    }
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
    const std::vector<NetBuffer*>& batch =
        c->pending_writes.take_batch(WriteQueue::BATCH_FRAMES, WriteQueue::BATCH_BYTES);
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
        s.count_link_message(LinkWay::sent, c->is_direct, L);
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

void Hull::connection_failed(TCPConnection* p)
{
    TConnPtr c = find_handle(p);
    if (!c)
        QLOG(warning) << (p ? p->name : std::string()) << "ignoring connection since it wasn't yet tracked";
    connection_failed(c);
}

void Hull::abandon_link(const TConnPtr& c, bool count_queued)
{
    c->socket.cancel(io_error);
    if (c->failed)
        return;
    c->failed = true;
    if (!count_queued)
        return;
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
