// The Asio side of a link's TLS session (link_tls.hpp): starting it, passing what the socket
// brings through it, writing a batch as records with one socket write, and a session that fails.

#include <sys/socket.h>

#include <vector>

#include <boost/asio/write.hpp>

#include "hull.hpp"
#include "link_tls.hpp"
#include "logging.hpp"
#include "report_limiter.hpp"

namespace QEL {

namespace {
// A host with the other link_security setting retries every few seconds: one line a minute.
ReportLimiter tls_handshake_reports(60);
ReportLimiter tls_hint_reports(60);
ReportLimiter tls_impostor_reports(60);
// Room for ciphertext per socket read on a TLS link: two full records.
constexpr size_t TLS_READ_BYTES = 32 * 1024 + 64;
// During the handshake: a flight of ours is a few hundred bytes; a larger one takes more reads.
constexpr size_t TLS_HANDSHAKE_READ_BYTES = 2048;

std::string held_back_note(ReportLimiter& limiter)
{
    const uint64_t n = limiter.take_held_back();
    return n ? " (" + std::to_string(n) + " similar failures not shown)" : std::string();
}
}  // namespace

void Hull::start_tls(const TConnPtr& c)
{
    // The accepting end answers; the connecting end has its ClientHello ready at once.
    c->tls.reset(new TlsSession(*tls_context, c->inbound));
}

void Hull::tls_read(const TConnPtr& c)
{
    // Straight into the session's input, behind a record's start that is still unread there.
    // A half-open link holds room for a flight, not for records full of frames.
    size_t capacity = 0;
    uint8_t* space =
        c->tls->input_space(c->tls->established() ? TLS_READ_BYTES : TLS_HANDSHAKE_READ_BYTES, capacity);
    c->socket.async_read_some(boost::asio::buffer(space, capacity),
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

void Hull::tls_write(const TConnPtr& c)
{
    TlsSession& tls = *c->tls;
    size_t batch_bytes = 0;
    // Until the handshake is done only its own bytes go; the queued hello2 waits for it.
    if (tls.established() && !c->pending_writes.empty()) {
        const std::vector<NetBuffer*>& batch =
        c->pending_writes.take_batch(WriteQueue::BATCH_FRAMES, WriteQueue::BATCH_BYTES);
        // Full records instead of one small record per message, but the batch's front in a
        // record of its own; all of it goes in one socket write.
        c->tls_plain.clear();
        for (const NetBuffer* b : batch)
            c->tls_plain.insert(c->tls_plain.end(), b->data, b->data + b->length);
        batch_bytes = c->tls_plain.size();
        if (!tls.write(c->tls_plain.data(), batch_bytes, tls_head_record_bytes(batch))) {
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
    tls.received(n);
    if (!tls.established() && !tls.handshake()) {
        tls_failed(c, tls.failure());
        return;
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

}  // namespace QEL
