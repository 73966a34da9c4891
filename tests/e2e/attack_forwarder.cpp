// An attacker on the path between clients and their server, for the end-to-end test. It does
// not know the overlay's key: it only relays, changes, repeats and replays the bytes it sees.
//
// Usage:
//   qel_attack_forwarder forward LISTEN_PORT SERVER_IP SERVER_PORT CONTROL_FIFO STATUS_FILE SECONDS
//       Relays every connection made to LISTEN_PORT to the server, and keeps what the client
//       sent on the first one. Commands, one per line on CONTROL_FIFO:
//         flip SIZE OFFSET   the next client-to-server chunk of SIZE bytes leaves with bit 0 of
//                            byte OFFSET flipped
//         repeat SIZE        the next client-to-server chunk of SIZE bytes leaves twice
//         replay             a connection of its own to the server sends the kept bytes
//         close_replay       ends that connection
//       STATUS_FILE gets one line per event ("flipped", "repeated", "replay_sent N",
//       "replay_closed") and "replay_received N" whenever the server sends on the replay.
//   qel_attack_forwarder sniff IFACE SECONDS SOURCE_IP PATTERN OUT_FILE
//       Watches the ICMP echo requests from SOURCE_IP that arrive on IFACE (sent with
//       "ping -p PATTERN", a two-digit hex byte, and 56 data bytes) and keeps in OUT_FILE the
//       line "requests N altered A duplicated D": altered requests carry a byte other than
//       PATTERN after ping's 16-byte time stamp; duplicated ones repeat an id and sequence.
// Both run for at most SECONDS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool send_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int connect_to(const std::string& ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Pair {
    Fd client;
    Fd server;
    bool recorded = false;
};

struct Forwarder {
    std::string server_ip;
    uint16_t server_port = 0;
    std::ofstream status;
    std::vector<Pair> pairs;
    std::vector<uint8_t> kept;
    bool keeping_done = false;
    Fd replay;
    size_t replay_received = 0;
    size_t flip_size = 0, flip_offset = 0, repeat_size = 0;
    bool flip_armed = false, repeat_armed = false;

    void note(const std::string& line)
    {
        status << line << std::endl;
    }

    void command(const std::string& line)
    {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "flip") {
            in >> flip_size >> flip_offset;
            flip_armed = flip_offset < flip_size;
        } else if (word == "repeat") {
            in >> repeat_size;
            repeat_armed = true;
        } else if (word == "replay") {
            replay = Fd(connect_to(server_ip, server_port));
            replay_received = 0;
            if (replay.fd >= 0 && send_all(replay.fd, kept.data(), kept.size()))
                note("replay_sent " + std::to_string(kept.size()));
            else
                note("replay_failed");
        } else if (word == "close_replay") {
            replay.reset();
            note("replay_closed");
        }
    }

    // One chunk the client sent, on its way to the server.
    bool client_to_server(Pair& p, std::vector<uint8_t>& chunk)
    {
        if (p.recorded && !keeping_done && kept.size() < (1u << 20))
            kept.insert(kept.end(), chunk.begin(), chunk.end());
        int times = 1;
        if (flip_armed && chunk.size() == flip_size) {
            chunk[flip_offset] ^= 0x01;
            flip_armed = false;
            note("flipped");
        } else if (repeat_armed && chunk.size() == repeat_size) {
            times = 2;
            repeat_armed = false;
            note("repeated");
        }
        for (int i = 0; i < times; ++i)
            if (!send_all(p.server.fd, chunk.data(), chunk.size()))
                return false;
        return true;
    }
};

int forward(int argc, char** argv)
{
    if (argc != 8)
        return 2;
    Forwarder f;
    const uint16_t listen_port = uint16_t(std::atoi(argv[2]));
    f.server_ip = argv[3];
    f.server_port = uint16_t(std::atoi(argv[4]));
    Fd control(::open(argv[5], O_RDWR | O_NONBLOCK | O_CLOEXEC));
    f.status.open(argv[6], std::ios::app);
    const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[7]));
    if (control.fd < 0 || !f.status)
        return 2;

    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener.fd, 8) != 0)
        return 2;
    f.note("listening");

    std::string pending_command;
    std::vector<uint8_t> chunk(65536);
    while (Clock::now() < deadline) {
        std::vector<pollfd> fds{{listener.fd, POLLIN, 0}, {control.fd, POLLIN, 0}, {f.replay.fd, POLLIN, 0}};
        for (const Pair& p : f.pairs) {
            fds.push_back({p.client.fd, POLLIN, 0});
            fds.push_back({p.server.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            Fd c(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            Fd s(connect_to(f.server_ip, f.server_port));
            if (c.fd >= 0 && s.fd >= 0) {
                setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                Pair p;
                p.client = std::move(c);
                p.server = std::move(s);
                // The first connection is the one kept for the replay.
                p.recorded = f.kept.empty() && !f.keeping_done;
                f.pairs.push_back(std::move(p));
                f.note("connection " + std::to_string(f.pairs.size()));
            }
        }
        if (fds[1].revents & POLLIN) {
            char text[256];
            const ssize_t n = ::read(control.fd, text, sizeof(text));
            if (n > 0)
                pending_command.append(text, size_t(n));
            size_t end;
            while ((end = pending_command.find('\n')) != std::string::npos) {
                f.command(pending_command.substr(0, end));
                pending_command.erase(0, end + 1);
            }
        }
        if (f.replay.fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(f.replay.fd, chunk.data(), chunk.size());
            if (n <= 0) {
                f.replay.reset();
                f.note("replay_ended_by_server");
            } else {
                f.replay_received += size_t(n);
                f.note("replay_received " + std::to_string(f.replay_received));
            }
        }
        // Relay; a pair whose either end closed is closed both ways.
        std::vector<size_t> dead;
        for (size_t i = 0; i < f.pairs.size(); ++i) {
            Pair& p = f.pairs[i];
            const short from_client = fds[3 + 2 * i].revents;
            const short from_server = fds[4 + 2 * i].revents;
            bool alive = true;
            if (from_client & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(p.client.fd, chunk.data(), chunk.size());
                if (n <= 0) {
                    alive = false;
                } else {
                    std::vector<uint8_t> bytes(chunk.begin(), chunk.begin() + n);
                    alive = f.client_to_server(p, bytes);
                }
            }
            if (alive && (from_server & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::read(p.server.fd, chunk.data(), chunk.size());
                alive = n > 0 && send_all(p.client.fd, chunk.data(), size_t(n));
            }
            if (!alive)
                dead.push_back(i);
        }
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            if (f.pairs[*it].recorded)
                f.keeping_done = true;
            f.pairs.erase(f.pairs.begin() + long(*it));
            f.note("connection_closed");
        }
    }
    return 0;
}

int sniff(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    const unsigned index = if_nametoindex(argv[2]);
    const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    in_addr source{};
    if (index == 0 || inet_pton(AF_INET, argv[4], &source) != 1)
        return 2;
    const uint8_t pattern = uint8_t(std::strtoul(argv[5], nullptr, 16));
    const std::string out_file = argv[6];

    Fd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = int(index);
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0)
        return 2;

    size_t requests = 0, altered = 0, duplicated = 0;
    std::set<std::pair<uint16_t, uint16_t>> seen;
    auto write_counts = [&] {
        std::ofstream(out_file + ".tmp") << "requests " << requests << " altered " << altered << " duplicated "
                                         << duplicated << "\n";
        std::rename((out_file + ".tmp").c_str(), out_file.c_str());
    };
    write_counts();
    uint8_t frame[2048];
    while (Clock::now() < deadline) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_ll from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(s.fd, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        // Frames this host sends out are not the ones the overlay delivered to it.
        if (n < 98 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        const uint8_t* ip = frame + 14;
        if (frame[12] != 0x08 || frame[13] != 0x00 || (ip[0] >> 4) != 4 || ip[9] != 1 ||
            std::memcmp(ip + 12, &source, 4) != 0)
            continue;
        const size_t ip_header = size_t(ip[0] & 0x0f) * 4;
        const uint8_t* icmp = ip + ip_header;
        if (14 + ip_header + 8 + 56 > size_t(n) || icmp[0] != 8)
            continue;
        ++requests;
        const uint8_t* data = icmp + 8;
        bool same = true;
        for (size_t i = 16; i < 56; ++i)
            same = same && data[i] == pattern;
        if (!same)
            ++altered;
        const auto key = std::make_pair(uint16_t(icmp[4] << 8 | icmp[5]), uint16_t(icmp[6] << 8 | icmp[7]));
        if (same && !seen.insert(key).second)
            ++duplicated;
        write_counts();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "forward")
        rc = forward(argc, argv);
    else if (mode == "sniff")
        rc = sniff(argc, argv);
    if (rc == 2)
        std::fprintf(stderr, "usage: see the comment at the top of attack_forwarder.cpp\n");
    return rc;
}
