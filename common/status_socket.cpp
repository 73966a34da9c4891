/*
 * Serves status requests on a Unix stream socket and holds the command that asks for them. open()
 * binds the path and starts a chain of accepts, one pending at a time. An accepted Session reads
 * one line, passes it to the answer callback, writes the reply and closes; the asking side takes
 * that close as the end of the reply. Sessions being served sit in sessions_, which they enter
 * before start() and leave in end(), so its size is the number of readers. The serving side runs
 * in io_context handlers, while run_status_command() needs no event loop and waits with poll().
 */
#include "status_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "files.hpp"
#include "text.hpp"

namespace QEL {

using boost::asio::local::stream_protocol;

// The mode's text is part of the path, so a change in mode_to_string() moves the socket as well.
std::string status_socket_path(EMode mode) { return "/run/qel_" + mode_to_string(mode) + ".sock"; }

// One reader: its request line is read within a bounded buffer, the whole answer is written
// asynchronously, and a timer ends the session whatever the reader does, so a silent or slow
// reader holds at most one answer and never the event loop.
class StatusServer::Session : public std::enable_shared_from_this<Session> {
public:
    // The buffer holds one byte more than the longest request, for the line feed: 64 characters
    // and '\n' just fit into 65.
    Session(boost::asio::io_context& io, StatusServer& server)
        : socket(io), deadline(io), request(MAX_STATUS_REQUEST + 1), server_(server)
    {
    }

    // Needs a Session already owned by a shared_ptr, or shared_from_this() throws. Both handlers
    // hold `self`, which keeps the object alive until the read and the timer have completed.
    void start()
    {
        auto self = shared_from_this();
        deadline.expires_after(std::chrono::seconds(STATUS_SESSION_SECONDS));
        deadline.async_wait([self](const boost::system::error_code& ec) {
            if (!ec)
                self->end();
        });
        boost::asio::async_read_until(socket, request, '\n',
                                      [self](const boost::system::error_code& ec, size_t n) { self->got(ec, n); });
    }

    // Cancelling the timer and closing the socket makes pending operations complete with
    // operation_aborted, which the handlers take as a sign to do nothing more. Erasing an entry
    // that is already gone has no effect, so a second call does no harm.
    void end()
    {
        boost::system::error_code ignored;
        deadline.cancel();
        socket.close(ignored);
        server_.sessions_.erase(shared_from_this());
    }

    stream_protocol::socket socket;

private:
    void got(const boost::system::error_code& ec, size_t n)
    {
        // A read that finished just before end() closed the socket still arrives here without an
        // error, so the error code alone is not enough to tell that the session is over.
        if (ec == boost::asio::error::operation_aborted || !socket.is_open())
            return;
        std::string reply;
        // not_found means the buffer filled up, 65 bytes, without a line feed in it.
        if (ec == boost::asio::error::not_found) {
            reply = "error: request longer than " + std::to_string(MAX_STATUS_REQUEST) + " bytes\n";
            unread = true;
        } else if (ec && !(ec == boost::asio::error::eof && request.size() > 0)) {
            end();
            return;
        } else {
            // A reader that shut its side down after the request may leave out the line feed.
            const size_t length = ec ? request.size() : n - 1;
            // On success n counts the line feed, so "status\n" gives n = 7 and a line of 6
            // characters. At end of file the whole buffer is the line. Bytes that came after the
            // line feed are ignored.
            const std::string line(boost::asio::buffers_begin(request.data()),
                                   boost::asio::buffers_begin(request.data()) + length);
            reply = server_.answer_(line);
        }
        // The write only refers to the text and does not copy it, so it must live in the session
        // and stay unchanged until the handler runs.
        answer = std::move(reply);
        auto self = shared_from_this();
        boost::asio::async_write(socket, boost::asio::buffer(answer),
                                 [self](const boost::system::error_code& e, size_t) {
                                     if (e == boost::asio::error::operation_aborted)
                                         return;
                                     if (!e && self->unread)
                                         self->drain();
                                     else
                                         self->end();
                                 });
    }

    // Closing a Unix socket with bytes still unread resets the reader's side, which can take
    // the error line with it: what is left of an over-long request is read and dropped first
    // (bounded by the session's deadline).
    void drain()
    {
        // Ending our sending side lets the reader see the end of the reply while we still read.
        // The call is repeated on each round of draining, where it changes nothing more.
        boost::system::error_code ignored;
        socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
        auto self = shared_from_this();
        // Each round overwrites the same 512 bytes, so a long request costs no extra memory. The
        // reader closing its side ends the rounds with an error, which leads to end().
        socket.async_read_some(boost::asio::buffer(discard), [self](const boost::system::error_code& e, size_t) {
            if (e == boost::asio::error::operation_aborted)
                return;
            if (e)
                self->end();
            else
                self->drain();
        });
    }

    // Runs from start() over the whole session, reading, answering and draining together; no step
    // sets it again.
    boost::asio::steady_timer deadline;
    boost::asio::streambuf request;
    std::string answer;
    // Set when the request was too long, so that the write handler drains the socket before
    // closing it.
    bool unread = false;
    char discard[512];
    StatusServer& server_;
};

// Touches neither the socket nor the path; that waits for open(), which can report a failure.
StatusServer::StatusServer(boost::asio::io_context& io, std::string path, Answer answer)
    : io_(io), path_(std::move(path)), answer_(std::move(answer)), acceptor_(io), retry_(io)
{
}

StatusServer::~StatusServer() { close(); }

// On each failure the acceptor is closed again and the reason is put into `error` before any
// cleanup call can overwrite ec or errno. The umask belongs to the whole process, so it is put
// back on every way out once it has been changed.
bool StatusServer::open(std::string& error)
{
    const stream_protocol::endpoint ep(path_);
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // Created owner-only: there is no moment in which another user could connect.
    const mode_t old_mask = ::umask(0177);
    // With the mask 0177 the file gets at most 0777 & ~0177 = 0600. A path that already exists,
    // even with nobody behind it, makes this fail with address_in_use.
    acceptor_.bind(ep, ec);
    if (ec == boost::asio::error::address_in_use) {
        // A socket file left by a program that ended without cleaning up refuses connections;
        // one that a running program holds answers, and is left alone.
        stream_protocol::socket probe(io_);
        boost::system::error_code probe_ec;
        probe.open(ep.protocol(), probe_ec);
        // Never waits: a full backlog (would block) is a running program too.
        probe.non_blocking(true, probe_ec);
        probe.connect(ep, probe_ec);
        if (!probe_ec || probe_ec == boost::asio::error::would_block || probe_ec == boost::asio::error::try_again) {
            ::umask(old_mask);
            error = "another running program answers on " + path_;
            acceptor_.close(ec);
            return false;
        }
        ::unlink(path_.c_str());
        // The failed bind left the acceptor open and unbound, so the same one can be bound again
        // now that the old file is unlinked.
        ec.clear();
        acceptor_.bind(ep, ec);
    }
    ::umask(old_mask);
    if (ec) {
        error = "cannot bind " + path_ + ": " + ec.message();
        acceptor_.close(ec);
        return false;
    }
    // Set only after our own bind succeeded: close() unlinks the path on the strength of this
    // flag, and must not remove a file that another program holds.
    bound_ = true;
    if (::chmod(path_.c_str(), 0600) != 0) {
        error = "cannot restrict " + path_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    acceptor_.listen(static_cast<int>(MAX_STATUS_SESSIONS), ec);
    if (ec) {
        error = "cannot listen on " + path_ + ": " + ec.message();
        close();
        return false;
    }
    accept();
    return true;
}

// The session is made before anyone connects because it owns the socket that the accept fills. The
// handler calls accept() again for the next reader, so the chain goes on until the acceptor is
// closed.
void StatusServer::accept()
{
    auto session = std::make_shared<Session>(io_, *this);
    acceptor_.async_accept(session->socket, [this, session](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (ec) {
            // Out of descriptors and the like: try again in a moment rather than spin.
            retry_.expires_after(std::chrono::seconds(1));
            // No accept is pending during this second; the timer's handler is what resumes the
            // chain.
            retry_.async_wait([this](const boost::system::error_code& e) {
                if (!e && acceptor_.is_open())
                    accept();
            });
            return;
        }
        // With 8 sessions in the set a ninth reader is accepted and closed without an answer. It
        // never enters the set and is freed once this handler lets go of it.
        if (sessions_.size() < MAX_STATUS_SESSIONS) {
            sessions_.insert(session);
            session->start();
        } else {
            boost::system::error_code ignored;
            session->socket.close(ignored);
        }
        accept();
    });
}

// The acceptor and the retry timer stop first, so that no new session is started while the open
// ones are ended. Clearing bound_ keeps a later call, such as the destructor's, from unlinking the
// path again.
void StatusServer::close()
{
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    // end() erases from the set: work on a copy.
    const std::set<std::shared_ptr<Session>> open_sessions = sessions_;
    for (const auto& s : open_sessions)
        s->end();
    if (bound_) {
        ::unlink(path_.c_str());
        bound_ = false;
    }
}

bool wants_status(int argc, char** argv)
{
    // Starts at 1 to pass over the program's name; the option may stand anywhere but must match
    // exactly.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--status") == 0)
            return true;
    return false;
}

bool wants_json(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

int run_status_command(EMode mode, bool json)
{
    const std::string path = status_socket_path(mode);
    const std::string program = "qel_" + mode_to_string(mode);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::cerr << program << ": cannot create a socket: " << std::strerror(errno) << "\n";
        return 1;
    }
    // Closes the descriptor on every return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is left out of the copy, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved at once, since writing to the stream can change errno before it is used.
        const int err = errno;
        std::cerr << program << ": no running " << program << " answers on " << path << ": " << std::strerror(err)
                  << (err == EACCES ? " (the status is for root only)" : "") << "\n";
        return 1;
    }
    const std::string request = json ? "status json\n" : "status\n";
    if (!write_all(fd, request)) {
        std::cerr << program << ": cannot send the request: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::string reply;
    char chunk[4096];
    // One deadline for the whole reply, not for each read: after 4 seconds of waiting, poll() gets
    // at most 6000 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(STATUS_SESSION_SECONDS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The check for zero or less must come before poll(), which takes a negative timeout as
        // waiting without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            std::cerr << program << ": no answer from " << path << " within " << STATUS_SESSION_SECONDS << " seconds\n";
            return 1;
        }
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the stream marks the end of the reply, which may have come in several chunks.
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    // A reply shorter than six characters simply compares unequal.
    if (reply.compare(0, 6, "error:") == 0) {
        std::cerr << program << ": " << reply;
        return 1;
    }
    std::cout << reply << std::flush;
    return 0;
}

}  // namespace QEL
