#include "relay_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "cipher.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "proto_client.hpp"

namespace QEL {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FRAME_MAGIC = 0x51454c42;  // marks frames of this driver

uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

UUID client_uuid(unsigned seed, size_t index)
{
    UUID u{};
    const uint32_t s = seed;
    std::memcpy(u.data, "load", 4);
    std::memcpy(u.data + 4, &s, 4);
    // Version and variant bits live in bytes 6 and 8; the index goes where nothing else does.
    u.data[6] = 0x40;
    u.data[8] = 0x80;
    put_be32(u.data + 12, static_cast<uint32_t>(index + 1));
    return u;
}

struct Peer {
    int fd = -1;
    size_t index = 0;
    UUID uuid{};
    bool connecting = false;
    bool hello_seen = false;
    bool joined = false;
    IPv4 address;
    Bytes in;
    size_t in_off = 0;
    std::deque<Bytes> out;
    size_t out_off = 0;
    uint64_t sent = 0;
    uint64_t acked = 0;
    std::vector<uint64_t> sent_hash;
    std::vector<uint8_t> seen;
};

class Driver {
public:
    Driver(const LoadConfig& c, const std::function<void(const std::string&)>& on_phase)
        : config(c), on_phase(on_phase), rng(c.seed)
    {
    }

    ~Driver()
    {
        for (Peer& p : peers)
            if (p.fd >= 0)
                ::close(p.fd);
    }

    LoadResult run()
    {
        peers.resize(config.clients);
        for (size_t i = 0; i < peers.size(); ++i) {
            peers[i].index = i;
            peers[i].uuid = client_uuid(config.seed, i);
        }
        if (config.clients < 2)
            return fail("at least two clients are needed");
        const auto join_start = Clock::now();
        if (!join(join_start + config.join_timeout))
            return result;
        result.join_seconds = seconds_since(join_start);
        relay();
        return result;
    }

private:
    LoadResult& fail(const std::string& why)
    {
        if (result.error.empty())
            result.error = why;
        return result;
    }

    static double seconds_since(Clock::time_point t)
    {
        return std::chrono::duration<double>(Clock::now() - t).count();
    }

    bool start_connect(Peer& p)
    {
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (p.fd < 0)
            return false;
        const int one = 1;
        ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(config.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
            return true;
        p.connecting = errno == EINPROGRESS;
        return p.connecting;
    }

    void queue(Peer& p, Bytes bytes) { p.out.push_back(std::move(bytes)); }

    void queue_hello(Peer& p)
    {
        NetBuffer b(NetBuffer::fully_decrypted);
        auto* h = reinterpret_cast<CommHello2*>(b.data);
        // A made-up LAN address per client, so that the similar-address rule has work to do.
        const std::set<IPv4> lan = {IPv4(0x0a630000u + static_cast<uint32_t>(p.index % 250) + 1)};
        h->set(p.uuid, EMode::client, std::time(nullptr), Cipher::hash, lan, IPv4());
        queue(p, encrypt_blocks(pkcs_pad(Bytes(b.data, b.data + sizeof(CommHello2)))));
    }

    void queue_frame(Peer& p)
    {
        size_t to = rng() % (peers.size() - 1);
        if (to >= p.index)
            ++to;
        Bytes plain(sizeof(CommData1) + config.frame_bytes);
        uint8_t* frame = plain.data() + sizeof(CommData1);
        for (size_t i = 16; i < config.frame_bytes; ++i)
            frame[i] = static_cast<uint8_t>(i + p.sent);
        const uint32_t magic = FRAME_MAGIC;
        const uint32_t sender = static_cast<uint32_t>(p.index);
        const uint64_t seq = p.sent;
        std::memcpy(frame, &magic, 4);
        std::memcpy(frame + 4, &sender, 4);
        std::memcpy(frame + 8, &seq, 8);
        reinterpret_cast<CommData1*>(plain.data())->set(config.frame_bytes, peers[to].uuid);
        Bytes wire = encrypt_blocks(pkcs_pad(plain));
        p.sent_hash.push_back(fnv1a(wire.data(), wire.size()));
        ++p.sent;
        ++result.frames_sent;
        queue(p, std::move(wire));
    }

    // Returns false when the link broke.
    bool on_readable(Peer& p)
    {
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(p.fd, chunk, sizeof(chunk), 0);
            if (n > 0) {
                p.in.insert(p.in.end(), chunk, chunk + n);
                continue;
            }
            if (n == 0) {
                fail("server closed the link of client " + std::to_string(p.index));
                return false;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            fail("read error on client " + std::to_string(p.index) + ": " + std::strerror(errno));
            return false;
        }
        while (p.in.size() - p.in_off >= 16) {
            const uint8_t* m = p.in.data() + p.in_off;
            const Bytes header = decrypt_blocks(m, 16);
            const auto* h = reinterpret_cast<const CommHeader1*>(header.data());
            const size_t size = h->size_of_packet();
            if (h->protocol_version != PROTOCOL_VERSION || size <= 16 || size > MAX_MESSAGE_SIZE) {
                fail("undecodable header from the server on client " + std::to_string(p.index));
                return false;
            }
            const size_t total = length_including_pkcs_padding(size);
            if (p.in.size() - p.in_off < total)
                break;
            on_message(p, h->type(), m, total);
            p.in_off += total;
        }
        if (p.in_off == p.in.size()) {
            p.in.clear();
            p.in_off = 0;
        } else if (p.in_off > 65536) {
            p.in.erase(p.in.begin(), p.in.begin() + static_cast<long>(p.in_off));
            p.in_off = 0;
        }
        return true;
    }

    void on_message(Peer& p, ECommType type, const uint8_t* wire, size_t total)
    {
        switch (type) {
        case ECommType::hello2:
            if (!p.hello_seen) {
                p.hello_seen = true;
                queue_hello(p);
            }
            break;
        case ECommType::address1: {
            const Bytes plain = decrypt_blocks(wire, total);
            const auto* a = reinterpret_cast<const CommAddress1*>(plain.data());
            p.address = IPv4::from_network_bytes(a->address);
            if (!p.joined) {
                p.joined = true;
                ++result.joined;
                result.addresses.insert(p.address);
            }
            break;
        }
        case ECommType::data1: on_data(p, wire, total); break;
        default: break;  // list2 and anything else: nothing to check here
        }
    }

    void on_data(Peer& p, const uint8_t* wire, size_t total)
    {
        // Header, destination and the frame's id are the first three blocks: no need to decrypt more.
        const size_t head = std::min<size_t>(total, 48);
        const Bytes plain = decrypt_blocks(wire, head);
        if (head < 48 || read_uuid(plain.data() + 16) != p.uuid) {
            ++result.misdelivered;
            return;
        }
        uint32_t magic = 0, sender = 0;
        uint64_t seq = 0;
        std::memcpy(&magic, plain.data() + 32, 4);
        std::memcpy(&sender, plain.data() + 36, 4);
        std::memcpy(&seq, plain.data() + 40, 8);
        if (magic != FRAME_MAGIC || sender >= peers.size() || seq >= peers[sender].sent) {
            ++result.misdelivered;
            return;
        }
        Peer& from = peers[sender];
        if (from.seen.size() < from.sent)
            from.seen.resize(from.sent, 0);
        if (from.seen[seq]) {
            ++result.duplicates;
            return;
        }
        from.seen[seq] = 1;
        ++from.acked;
        if (fnv1a(wire, total) != from.sent_hash[seq])
            ++result.altered;
        ++result.frames_delivered;
        result.wire_bytes_delivered += total;
        last_delivery = Clock::now();
    }

    bool on_writable(Peer& p)
    {
        if (p.connecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail("client " + std::to_string(p.index) + " cannot connect: " + std::strerror(err));
                return false;
            }
            p.connecting = false;
        }
        while (!p.out.empty()) {
            const Bytes& b = p.out.front();
            const ssize_t n = ::send(p.fd, b.data() + p.out_off, b.size() - p.out_off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                fail("write error on client " + std::to_string(p.index) + ": " + std::strerror(errno));
                return false;
            }
            p.out_off += static_cast<size_t>(n);
            if (p.out_off == b.size()) {
                p.out.pop_front();
                p.out_off = 0;
            }
        }
        return true;
    }

    // One round of poll over every open link. Returns false on a broken link.
    bool pump(int timeout_ms)
    {
        fds.clear();
        owners.clear();
        for (Peer& p : peers) {
            if (p.fd < 0)
                continue;
            short events = POLLIN;
            if (p.connecting || !p.out.empty())
                events |= POLLOUT;
            fds.push_back(pollfd{p.fd, events, 0});
            owners.push_back(&p);
        }
        if (fds.empty())
            return true;
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n <= 0)
            return true;
        for (size_t i = 0; i < fds.size(); ++i) {
            Peer& p = *owners[i];
            const short r = fds[i].revents;
            if ((r & (POLLOUT | POLLERR)) && !on_writable(p))
                return false;
            if ((r & (POLLIN | POLLHUP | POLLERR)) && !p.connecting && !on_readable(p))
                return false;
        }
        return true;
    }

    bool join(Clock::time_point deadline)
    {
        size_t next = 0;
        while (result.joined < peers.size()) {
            size_t unfinished = 0;
            for (size_t i = 0; i < next; ++i)
                if (!peers[i].joined)
                    ++unfinished;
            while (next < peers.size() && unfinished < config.join_parallel) {
                if (!start_connect(peers[next])) {
                    fail("client " + std::to_string(next) + " cannot connect");
                    return false;
                }
                ++next;
                ++unfinished;
            }
            if (Clock::now() > deadline) {
                fail("only " + std::to_string(result.joined) + " of " + std::to_string(peers.size()) +
                     " clients joined in time");
                return false;
            }
            if (!pump(50))
                return false;
        }
        return true;
    }

    void relay()
    {
        if (on_phase)
            on_phase("relay-start");
        const auto start = Clock::now();
        last_delivery = start;
        const auto send_end = start + config.send_time;
        Clock::time_point drain_end{};
        for (;;) {
            const auto now = Clock::now();
            bool more_to_send = false;
            if (now < send_end) {
                for (Peer& p : peers) {
                    while (p.sent < config.frames_per_client && p.sent - p.acked < config.window)
                        queue_frame(p);
                    if (p.sent < config.frames_per_client)
                        more_to_send = true;
                }
            }
            if (!more_to_send && drain_end == Clock::time_point{})
                drain_end = now + config.drain_timeout;
            if (!more_to_send && result.frames_delivered >= result.frames_sent)
                break;
            if (drain_end != Clock::time_point{} && now > drain_end) {
                fail(std::to_string(result.frames_sent - result.frames_delivered) +
                     " frames not delivered before the drain time ran out");
                break;
            }
            if (!pump(20))
                break;
        }
        result.relay_seconds = std::chrono::duration<double>(last_delivery - start).count();
        if (on_phase)
            on_phase("relay-end");
        if (result.misdelivered || result.duplicates || result.altered)
            fail("unexpected deliveries: " + std::to_string(result.misdelivered) + " misdelivered, " +
                 std::to_string(result.duplicates) + " duplicated, " + std::to_string(result.altered) + " altered");
    }

    const LoadConfig& config;
    const std::function<void(const std::string&)>& on_phase;
    std::mt19937 rng;
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    std::vector<Peer*> owners;
    Clock::time_point last_delivery{};
    LoadResult result;
};

}  // namespace

LoadResult run_relay_load(const LoadConfig& config, const std::function<void(const std::string&)>& on_phase)
{
    Driver d(config, on_phase);
    return d.run();
}

}  // namespace test
}  // namespace QEL
