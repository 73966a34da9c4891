// A link's socket writes: one batch of its queue at a time (the frames as they are, or the TLS
// records of them), handed to the kernel as far as it takes them now, the rest when it has room.
//
// The kernel tells a writer that its socket has room again only once a third of the send buffer
// is free (TCP_NOTSENT_LOWAT has no say there). On a link whose send buffer is what limits it, as
// across a long fat path, that is a third of the buffer in acknowledgements: 15-20 ms at 500
// Mbit/s across 40 ms, during which a ping at the front of our queue waited while the kernel
// already had room for it. So a write that stops for want of room is tried again after
// WRITE_RETRY_DELAY as well, for as long as each retry gets some bytes in; a retry that finds
// no room (a peer that stopped reading, or unsent data above TCP_NOTSENT_LOWAT, which the kernel
// reports soon on its own) leaves the link to the kernel's word.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "hull.hpp"
#include "logging.hpp"
#include "repeating_timer.hpp"

namespace QEL {

namespace {
constexpr auto WRITE_RETRY_DELAY = std::chrono::milliseconds(1);
}  // namespace

void Hull::async_write(const TConnPtr& c)
{
    if (c->writing || c->failed)
        return;
    if (!next_socket_write(c))
        return;
    c->writing = true;
    push_socket_write(c, false);
}

bool Hull::next_socket_write(const TConnPtr& c)
{
    c->write_next = 0;
    c->write_sent = 0;
    if (c->tls)
        return tls_next_write(c);
    if (c->pending_writes.empty())
        return false;
    const std::vector<NetBuffer*>& batch =
        c->pending_writes.take_batch(WriteQueue::BATCH_FRAMES, WriteQueue::BATCH_BYTES);
    c->write_buffers.clear();
    for (const NetBuffer* b : batch)
        c->write_buffers.emplace_back(b->data, b->length);
    return true;
}

void Hull::push_socket_write(const TConnPtr& c, bool retry)
{
    bool progressed = false;
    while (!done && !c->failed && c->writing) {
        // What is left of the write: the buffers from write_next on (the first of them already
        // advanced past the bytes that went).
        iovec parts[WriteQueue::BATCH_FRAMES];
        size_t count = 0;
        for (size_t i = c->write_next; i < c->write_buffers.size() && count < WriteQueue::BATCH_FRAMES; ++i) {
            parts[count].iov_base = const_cast<void*>(c->write_buffers[i].data());
            parts[count].iov_len = c->write_buffers[i].size();
            ++count;
        }
        boost::system::error_code ec;
        if (count > 0) {
            msghdr m{};
            m.msg_iov = parts;
            m.msg_iovlen = count;
            const ssize_t n = ::sendmsg(c->socket.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wait_for_socket_room(c, !retry || progressed);
                    return;
                }
                ec.assign(errno, boost::system::system_category());
            } else {
                progressed = progressed || n > 0;
                c->write_sent += size_t(n);
                size_t left = size_t(n);
                while (left > 0 && c->write_next < c->write_buffers.size()) {
                    boost::asio::const_buffer& b = c->write_buffers[c->write_next];
                    if (left < b.size()) {
                        b += left;
                        left = 0;
                    } else {
                        left -= b.size();
                        ++c->write_next;
                    }
                }
                // The kernel took what it had room for; it says when it has more.
                if (c->write_next < c->write_buffers.size()) {
                    wait_for_socket_room(c, true);
                    return;
                }
            }
        }
        // A failed socket fails the link through the event loop, never inside the caller that
        // queued a message (which may be walking the tracker's links).
        if (ec) {
            boost::asio::post(io, [this, c, ec] {
                if (!done && !c->failed)
                    end_socket_write(c, ec);
            });
            return;
        }
        // All of it went: the next batch starts at once.
        if (!end_socket_write(c, ec))
            return;
        if (!next_socket_write(c))
            return;
        c->writing = true;
    }
}

void Hull::wait_for_socket_room(const TConnPtr& c, bool retry_soon)
{
    ++c->write_blocks;
    if (!c->write_waiting) {
        c->write_waiting = true;
        c->socket.async_wait(boost::asio::ip::tcp::socket::wait_write, [this, c](const boost::system::error_code& ec) {
            c->write_waiting = false;
            if (done || ec == boost::asio::error::operation_aborted || c->failed || !c->writing)
                return;
            // An error of the socket shows in the write.
            push_socket_write(c, false);
        });
    }
    if (retry_soon)
        retry_socket_write(c);
}

void Hull::retry_socket_write(const TConnPtr& c)
{
    if (c->write_retry_listed)
        return;
    c->write_retry_listed = true;
    write_retries.emplace_back(c, c->write_blocks);
    if (write_retries.size() > 1)
        return;
    after_wait(write_retry_timer, done, WRITE_RETRY_DELAY, [this] {
        std::vector<std::pair<TConnPtr, uint64_t>> links;
        links.swap(write_retries);
        for (const auto& [link, blocks] : links) {
            link->write_retry_listed = false;
            if (done || link->failed || !link->writing)
                continue;
            // Woken by the kernel since, and stopped again: a link with a prompt kernel (a fast
            // path whose unsent data sets the pace) costs no system call here.
            if (link->write_blocks != blocks)
                retry_socket_write(link);
            else
                push_socket_write(link, true);
        }
    });
}

bool Hull::end_socket_write(const TConnPtr& c, const boost::system::error_code& ec)
{
    // A TLS record is whole or useless: a write cut short sent none of the batch.
    const size_t n = c->tls ? (ec ? 0 : c->tls_batch_bytes) : c->write_sent;
    c->writing = false;
    Statistics& s = stats.last_minute;
    const std::vector<NetBuffer*>& sent = c->pending_writes.sending();
    if (ec && sent.empty()) {
        // Only TLS handshake bytes were on their way.
        fail_link(c, "failed to write the TLS handshake: " + ec.message());
        return false;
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
        return true;
    }
    // The first frame that did not go out whole is the dropped one; the rest go with the link.
    const size_t L = whole < sent.size() ? sent[whole]->length : 0;
    QLOG(error) << c->name << "wrote " << left << " bytes instead of the expected " << L
                << " bytes: " << ec.message();
    ++s.packets_dropped;
    s.bytes_dropped += L - left;
    c->pending_writes.finish(whole + 1);
    connection_failed(c);
    return false;
}

}  // namespace QEL
