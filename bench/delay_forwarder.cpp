// A fixed-delay Ethernet forwarder for the benchmark, where the kernel has no netem.
//
// It joins two interfaces (normally the two veth ends inside a "delay" namespace that
// sits between a host's link and the LAN bridge) and passes every frame from one to the
// other after holding it for a fixed time, in both directions: one thread per direction,
// each with an AF_PACKET socket that receives on the inbound interface and one that sends
// on the outbound one.
//
// Frames are taken with their virtio-net header (PACKET_VNET_HDR) and sent on with it, so
// TCP segmentation offload and partial checksums survive the hop: a 64 KB send of the
// stack crosses as one frame, as it would over the bare veth pair, and the forwarder's
// own cost stays well below the traffic it carries.
//
// Memory is bounded: each direction holds its frames in one ring of --queue-bytes (sized
// for the bandwidth-delay product); a frame that finds the ring full is dropped and
// counted. The program stops on SIGTERM or SIGINT, and by itself after --max-seconds.
// On exit it prints per direction the frames forwarded and dropped.
//
// Usage: qel_delay_forwarder --a IF --b IF --delay-us N [--queue-bytes N] [--max-seconds N]

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An AF_PACKET socket bound to one interface, exchanging frames with their virtio-net
// header. A receiving socket takes every protocol but not what this host sends itself
// (our own forwarded frames would otherwise come back to us); a sending socket binds
// protocol 0 and so receives nothing.
Fd packet_socket(unsigned ifindex, bool receiving) {
    const uint16_t proto = receiving ? htons(ETH_P_ALL) : 0;
    Fd sock(socket(AF_PACKET, SOCK_RAW, proto));
    const int fd = sock.get();
    if (fd < 0) fail("socket(AF_PACKET)");
    int on = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) fail("PACKET_VNET_HDR");
    if (receiving) {
        if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0) fail("PACKET_IGNORE_OUTGOING");
        // Room for bursts while the thread sends what is due.
        int bytes = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) fail("SO_RCVBUFFORCE");
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = proto;
    sll.sll_ifindex = int(ifindex);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fail("bind(AF_PACKET)");
    return sock;
}

// A FIFO of frames with their due times in one preallocated byte ring. Entries are an
// 16-byte header and the frame padded to 8 bytes; an entry never straddles the end of
// the storage: when it does not fit there, a wrap marker (or a tail shorter than a
// header) sends the reader back to the start.
class FrameRing {
public:
    explicit FrameRing(size_t capacity) : store_((capacity + 7) / 8 * 8) {}

    // Copies the frame in; false (nothing stored) when the ring has no room for it.
    bool push(int64_t due, const uint8_t* data, uint32_t len) {
        const size_t need = sizeof(Header) + (size_t(len) + 7) / 8 * 8;
        const size_t cap = store_.size();
        if (count_ == 0) head_ = tail_ = 0;
        if (count_ == 0 || tail_ > head_) {
            if (cap - tail_ < need) {
                if (head_ < need) return false;
                if (cap - tail_ >= sizeof(Header)) put_header(tail_, Header{0, kWrap, 0});
                tail_ = 0;
            }
        } else if (head_ - tail_ < need) {
            return false;
        }
        put_header(tail_, Header{due, len, 0});
        std::memcpy(&store_[tail_ + sizeof(Header)], data, len);
        tail_ += need;
        ++count_;
        return true;
    }

    bool empty() const { return count_ == 0; }

    // The oldest frame: its due time, bytes and length; the ring must not be empty.
    int64_t front_due() { return front().due; }
    const uint8_t* front_data() {
        front();
        return &store_[head_ + sizeof(Header)];
    }
    uint32_t front_len() { return front().len; }

    void pop() {
        const size_t need = sizeof(Header) + (size_t(front().len) + 7) / 8 * 8;
        head_ += need;
        if (--count_ == 0) head_ = tail_ = 0;
    }

private:
    struct Header {
        int64_t due;
        uint32_t len;
        uint32_t unused;
    };
    static constexpr uint32_t kWrap = 0xffffffffu;

    Header header_at(size_t at) const {
        Header h;
        std::memcpy(&h, &store_[at], sizeof h);
        return h;
    }
    void put_header(size_t at, const Header& h) { std::memcpy(&store_[at], &h, sizeof h); }
    Header front() {
        if (store_.size() - head_ < sizeof(Header) || header_at(head_).len == kWrap) head_ = 0;
        return header_at(head_);
    }

    std::vector<uint8_t> store_;
    size_t head_ = 0;
    size_t tail_ = 0;
    size_t count_ = 0;
};

struct Counters {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t ring_full = 0;
    uint64_t send_errors = 0;
    uint64_t socket_drops = 0;
};

// Largest frame a receive can bring: virtio-net header plus a 64 KB offloaded segment and
// its Ethernet header, with room to spare so that a truncated read is noticed.
// struct virtio_net_hdr (flags, gso_type, hdr_len, gso_size, csum_start, csum_offset);
// its C header does not compile as C++, and only its size matters here.
constexpr size_t kVnetHdr = 10;
constexpr size_t kMaxFrame = 2 * 65536;
constexpr int kBatch = 64;

void forward(unsigned from, unsigned to, int64_t delay_ns, size_t queue_bytes, int64_t end_ns, Counters& out) {
    const Fd rx = packet_socket(from, true);
    const Fd tx = packet_socket(to, false);
    FrameRing ring(queue_bytes);
    std::vector<uint8_t> scratch(kMaxFrame);
    sockaddr_ll dest{};
    dest.sll_family = AF_PACKET;
    dest.sll_ifindex = int(to);

    while (!stop_requested) {
        int64_t now = now_ns();
        if (now >= end_ns) break;
        // Sleep until the next frame is due, a frame arrives, or at most 100 ms (so that a
        // stop request is seen soon).
        int64_t wait = 100000000;
        if (!ring.empty()) wait = std::max<int64_t>(0, std::min(wait, ring.front_due() - now));
        timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
        pollfd p{rx.get(), POLLIN, 0};
        int n = ppoll(&p, 1, &ts, nullptr);
        if (n < 0 && errno != EINTR) fail("ppoll");
        if (n > 0 && (p.revents & POLLIN)) {
            for (int i = 0; i < kBatch; ++i) {
                ssize_t got = recv(rx.get(), scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                    fail("recv");
                }
                if (size_t(got) > scratch.size() || size_t(got) < kVnetHdr + ETH_HLEN) {
                    ++out.ring_full;
                    continue;
                }
                if (!ring.push(now_ns() + delay_ns, scratch.data(), uint32_t(got))) ++out.ring_full;
            }
        }
        now = now_ns();
        while (!ring.empty() && ring.front_due() <= now) {
            const uint8_t* frame = ring.front_data();
            const uint32_t len = ring.front_len();
            // The destination carries the frame's EtherType so the kernel classifies it.
            uint16_t ethertype;
            std::memcpy(&ethertype, frame + kVnetHdr + 12, sizeof ethertype);
            dest.sll_protocol = ethertype;
            if (sendto(tx.get(), frame, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == ssize_t(len)) {
                ++out.frames;
                out.bytes += len - kVnetHdr;
            } else {
                ++out.send_errors;
            }
            ring.pop();
        }
    }
    tpacket_stats st{};
    socklen_t sl = sizeof st;
    if (getsockopt(rx.get(), SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0) out.socket_drops = st.tp_drops;
}

unsigned index_of(const std::string& name) {
    unsigned i = if_nametoindex(name.c_str());
    if (i == 0) fail("interface " + name);
    return i;
}

int usage() {
    std::fprintf(stderr,
                 "usage: qel_delay_forwarder --a IF --b IF --delay-us N [--queue-bytes N] [--max-seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string a, b;
    long long delay_us = -1, queue_bytes = 16 << 20, max_seconds = 900;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        char* end = nullptr;
        const long long v = std::strtoll(argv[i + 1], &end, 10);
        const bool number = end && *end == '\0' && v >= 0;
        if (key == "--a") a = argv[i + 1];
        else if (key == "--b") b = argv[i + 1];
        else if (key == "--delay-us" && number && v <= 10000000) delay_us = v;
        else if (key == "--queue-bytes" && number && v >= 65536 * 4 && v <= (1LL << 30)) queue_bytes = v;
        else if (key == "--max-seconds" && number && v >= 1 && v <= 86400) max_seconds = v;
        else return usage();
    }
    if (argc % 2 == 0 || a.empty() || b.empty() || delay_us < 0) return usage();

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    try {
        const unsigned ia = index_of(a), ib = index_of(b);
        const int64_t end_ns = now_ns() + max_seconds * 1000000000LL;
        Counters ab, ba;
        std::string err_ab, err_ba;
        auto run = [&](unsigned from, unsigned to, Counters& c, std::string& err) {
            try {
                forward(from, to, delay_us * 1000, size_t(queue_bytes), end_ns, c);
            } catch (const std::exception& e) {
                err = e.what();
                stop_requested = true;
            }
        };
        std::thread t1(run, ia, ib, std::ref(ab), std::ref(err_ab));
        std::thread t2(run, ib, ia, std::ref(ba), std::ref(err_ba));
        t1.join();
        t2.join();
        const auto report = [](const std::string& dir, const Counters& c) {
            std::fprintf(stderr,
                         "%s: %llu frames (%llu bytes) forwarded, dropped: %llu ring full or bad, %llu send errors, "
                         "%llu socket drops\n",
                         dir.c_str(), (unsigned long long)c.frames, (unsigned long long)c.bytes,
                         (unsigned long long)c.ring_full, (unsigned long long)c.send_errors,
                         (unsigned long long)c.socket_drops);
        };
        report(a + " -> " + b, ab);
        report(b + " -> " + a, ba);
        if (!err_ab.empty() || !err_ba.empty()) {
            std::fprintf(stderr, "qel_delay_forwarder: %s%s\n", err_ab.c_str(), err_ba.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_delay_forwarder: %s\n", e.what());
        return 1;
    }
    return 0;
}
