#include "tcp_connection.hpp"

#include <algorithm>
#include <climits>
#include <sstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "hull.hpp"
#include "link_liveness.hpp"
#include "logging.hpp"
#include "net_buffer.hpp"

namespace QEL {

uint64_t Connection::next_connection_id = 1;

namespace {
template <int Name>
using TcpOption = boost::asio::detail::socket_option::integer<IPPROTO_TCP, Name>;
}  // namespace

Connection::Connection() : id(next_connection_id++), name(std::to_string(id) + ": "), uuid(nil_uuid()), hull(&Hull::get()) {}

std::string connection_name(uint64_t id, const boost::asio::ip::tcp::endpoint& ep)
{
    std::ostringstream os;
    os << id << "->" << ep.address().to_string() << ":" << ep.port() << ": ";
    return os.str();
}

TCPConnection::TCPConnection()
    : socket(hull->io), endpoint(boost::asio::ip::address_v4::any(), 0), hello_timer(hull->io)
{
    name = std::to_string(id) + "->? ";
}

TCPConnection::TCPConnection(const boost::asio::ip::tcp::endpoint& ep, const UUID& u)
    : socket(hull->io), endpoint(ep), hello_timer(hull->io)
{
    if (!u.is_nil()) {
        uuid = u;
        is_direct = true;
    }
    name = connection_name(id, endpoint);
}

TCPConnection::~TCPConnection()
{
    if (socket.is_open()) {
        QLOG(trace) << name << "closing open connection to " << endpoint;
        // The peer learns that the end of the stream is ours and not a cut. Sent only between
        // records (no write outstanding) and without waiting: a full socket just goes without.
        std::vector<uint8_t> alert;
        if (tls && !writing)
            tls->close_notify(alert);
        if (!alert.empty())
            (void)::send(socket.native_handle(), alert.data(), alert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        socket.cancel(last_error);
        QLOG(trace) << name << "socket has been cancelled";
        socket.close(last_error);
        QLOG(trace) << name << "socket has been closed";
    }
    if (!pending_writes.empty()) {
        QLOG(trace) << name << "need to delete " << pending_writes.size() << " pending writes";
        pending_writes.clear();
        QLOG(trace) << name << "pending write deque is now empty";
    }
    QLOG(trace) << name << "destructing connection";
}

void TCPConnection::set_socket_options()
{
    using boost::asio::ip::tcp;
    using boost::asio::socket_base;
    socket.non_blocking(false, last_error);
    socket.native_non_blocking(false, last_error);
    socket.set_option(tcp::no_delay(true), last_error);
    socket.set_option(socket_base::linger(false, 0), last_error);
    socket.set_option(socket_base::keep_alive(true), last_error);
    // A path that dies without a FIN or RST (a NAT or firewall forgetting the link, a host losing
    // power) would otherwise go unnoticed for two hours when idle and for about 15 minutes with
    // data in flight; failing within link_timeout lets the client fall back to the server or
    // start over while the operator still calls it a hiccup.
    if (Hull::link_timeout > 0) {
        const LinkLiveness l = link_liveness(Hull::link_timeout);
        socket.set_option(TcpOption<TCP_KEEPIDLE>(l.idle), last_error);
        socket.set_option(TcpOption<TCP_KEEPINTVL>(l.interval), last_error);
        socket.set_option(TcpOption<TCP_KEEPCNT>(l.count), last_error);
        socket.set_option(TcpOption<TCP_USER_TIMEOUT>(static_cast<int>(l.user_timeout_ms)), last_error);
    }
    socket.set_option(socket_base::reuse_address(true), last_error);
    // Unsent data beyond this waits in our own queue, where a ping is served ahead of a bulk
    // transfer's backlog, instead of in the kernel's send buffer.
    socket.set_option(TcpOption<TCP_NOTSENT_LOWAT>(NOTSENT_LOWAT_BYTES), last_error);
    // A fixed small size caps a link at one window per round trip and stalls loopback links on
    // zero-window probes; only an operator's explicit size is requested.
    if (Hull::socket_buffer > 0) {
        const int size = static_cast<int>(std::min<size_t>(Hull::socket_buffer, INT_MAX));
        socket.set_option(socket_base::send_buffer_size(size), last_error);
        socket.set_option(socket_base::receive_buffer_size(size), last_error);
    }
}

void TCPConnection::async_connect()
{
    if (endpoint.address().is_unspecified())
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "Cannot connect to unspecified IP address.");
    if (endpoint.port() == 0)
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "Cannot connect to invalid TCP port " + std::to_string(endpoint.port()) + ".");
    if (socket.is_open())
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "Socket is already open.");

    socket.open(endpoint.protocol(), last_error);
    set_socket_options();
    QLOG(trace) << name << "connecting to " << endpoint;
    // The handle keeps the link alive until the completion has run, whoever else lets go of it.
    TConnPtr self = shared_from_this();
    socket.async_connect(endpoint, [self](const boost::system::error_code& ec) {
        self->last_error = ec;
        Hull& h = *self->hull;
        // A link that was replaced, aged out or stopped meanwhile is simply let go.
        if (h.done || !h.find_handle(self.get()))
            return;
        if (!ec) {
            QLOG(debug) << self->name << "tcp beam established to " << self->endpoint;
            h.validate_new_connection(self.get());
        } else {
            QLOG(error) << self->name << "tcp beam to " << self->endpoint << " has failed: " << ec.message();
            h.connection_failed(self.get());
        }
    });
}

bool TCPConnection::heard_from_peer(uint32_t& ms_since_ack, uint32_t& ms_since_data) const
{
    if (!socket.is_open())
        return false;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(const_cast<boost::asio::ip::tcp::socket&>(socket).native_handle(), IPPROTO_TCP, TCP_INFO, &info,
                   &size) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED)
        return false;
    ms_since_ack = info.tcpi_last_ack_recv;
    ms_since_data = info.tcpi_last_data_recv;
    return true;
}

bool TCPConnection::bytes_acked(uint64_t& acked) const
{
    if (!socket.is_open())
        return false;
    return tcp_bytes_acked(const_cast<boost::asio::ip::tcp::socket&>(socket).native_handle(), acked);
}

void TCPConnection::accepted()
{
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    last_error = ec;
    if (ec)
        ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    endpoint = ep;
    name = connection_name(id, endpoint);
    set_socket_options();
    QLOG(info) << name << "connection accepted";
}

}  // namespace QEL
