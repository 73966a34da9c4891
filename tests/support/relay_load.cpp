#include "relay_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "cipher.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "proto_client.hpp"

namespace QEL {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FRAME_MAGIC = 0x51454c42;  // marks frames of this driver
// Each client pair sends these ciphertexts in turn, encrypted once: encrypting every frame
// anew would make the driver's senders, not the server, the limit of a single flow. The
// receiver checks each one against the one due next, so a frame lost, repeated or reordered
// shows as well as an altered one.
constexpr size_t POOL_MESSAGES = 8;
constexpr size_t FRAME_HEADERS = ETHERNET_HEADER + 20 + 20;  // Ethernet, IPv4, TCP
constexpr size_t MARKS = 16;                                 // magic, sender, receiver, slot
constexpr size_t MIN_FRAME = FRAME_HEADERS + MARKS;
// What a receiver decrypts of a message: the record up to the marks, in whole blocks.
constexpr size_t HEAD_BYTES = (sizeof(CommData1) + MIN_FRAME + 15) / 16 * 16;
constexpr size_t READ_CHUNK = 256 * 1024;
// Reads per link and turn of a loop, so that one busy link does not starve the others.
constexpr int READS_PER_TURN = 16;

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

// AES-256-CBC over whole blocks under the process's key, every message its own chain from the
// IV as in the programs. One per event loop (a context is not shared between threads); the key
// is expanded once, each message only restarts the IV.
class BlockCipher {
public:
    BlockCipher() : contexts_{make(1), make(0)} {}
    ~BlockCipher()
    {
        for (EVP_CIPHER_CTX* c : contexts_)
            EVP_CIPHER_CTX_free(c);
    }
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;

    void encrypt(const uint8_t* in, size_t n, uint8_t* out) { run(contexts_[0], in, n, out); }
    void decrypt(const uint8_t* in, size_t n, uint8_t* out) { run(contexts_[1], in, n, out); }

private:
    static EVP_CIPHER_CTX* make(int encrypt)
    {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        if (!c || EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, Cipher::key, Cipher::iv, encrypt) != 1 ||
            EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
            EVP_CIPHER_CTX_free(c);
            throw std::runtime_error("load driver cipher cannot be set up");
        }
        return c;
    }
    static void run(EVP_CIPHER_CTX* c, const uint8_t* in, size_t n, uint8_t* out)
    {
        int produced = 0;
        if (n % 16 != 0 || EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, Cipher::iv, -1) != 1 ||
            EVP_CipherUpdate(c, out, &produced, in, static_cast<int>(n)) != 1 || static_cast<size_t>(produced) != n)
            throw std::runtime_error("load driver cipher failed");
    }

    EVP_CIPHER_CTX* contexts_[2];
};

// Bytes waiting to be sent or to be taken apart: used from `begin` to `end`, moved to the front
// when the room behind runs short.
class ByteQueue {
public:
    // Room for at least `n` more bytes behind the last one.
    uint8_t* tail(size_t n)
    {
        if (begin_ == end_)
            begin_ = end_ = 0;
        if (bytes_.size() - end_ < n && begin_ > 0) {
            std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (bytes_.size() - end_ < n)
            bytes_.resize(std::max(end_ + n, 2 * bytes_.size()));
        return bytes_.data() + end_;
    }
    size_t room() const { return bytes_.size() - end_; }
    void commit(size_t n) { end_ += n; }
    void append(const uint8_t* p, size_t n)
    {
        std::memcpy(tail(n), p, n);
        end_ += n;
    }
    const uint8_t* data() const { return bytes_.data() + begin_; }
    size_t size() const { return end_ - begin_; }
    void consume(size_t n) { begin_ += std::min(n, size()); }

private:
    std::vector<uint8_t> bytes_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

uint16_t ipv4_checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put_mac(uint8_t* p, size_t index)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x51, 0x45, uint8_t(index >> 8), uint8_t(index)};
    std::memcpy(p, mac, 6);
}

struct Client {
    int fd = -1;
    size_t index = 0;
    UUID uuid{};
    bool connecting = false;
    bool hello_seen = false;
    bool joined = false;
    IPv4 address;
    ByteQueue in;
    ByteQueue out;
    bool sender = false;
    size_t partner = 0;  // the receiver of its flow (flows only)
    uint64_t sent = 0;   // by its own loop
    // Its frames that reached their receiver, counted by the receiver's loop.
    std::atomic<uint64_t> acked{0};
};

// One sender -> receiver pair: its ciphertexts, and how far each end has come.
struct Pair {
    std::vector<Bytes> messages;
    alignas(64) uint64_t sent = 0;      // by the sender's loop
    alignas(64) uint64_t received = 0;  // by the receiver's loop
};

// What one loop shows the others and the caller while it runs.
struct alignas(64) Progress {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> wire_bytes{0};
    std::atomic<size_t> joined{0};
    std::atomic<bool> sending_done{false};
};

struct Run {
    explicit Run(const LoadConfig& c) : config(c), clients(c.clients), pairs(c.clients * c.clients), progress(c.threads)
    {
        for (size_t i = 0; i < c.threads; ++i) {
            wakeups.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (wakeups.back() < 0)
                throw std::runtime_error("load driver cannot make an eventfd");
        }
    }
    ~Run()
    {
        for (Client& c : clients)
            if (c.fd >= 0)
                ::close(c.fd);
        for (int fd : wakeups)
            ::close(fd);
    }

    size_t total_joined() const
    {
        size_t n = 0;
        for (const Progress& p : progress)
            n += p.joined.load();
        return n;
    }
    bool all_sending_done() const
    {
        return std::all_of(progress.begin(), progress.end(), [](const Progress& p) { return p.sending_done.load(); });
    }
    // Every loop has stopped sending and every frame sent has arrived.
    bool all_delivered() const
    {
        if (!all_sending_done())
            return false;
        uint64_t sent = 0, delivered = 0;
        for (const Progress& p : progress) {
            sent += p.sent.load();
            delivered += p.delivered.load();
        }
        return delivered >= sent;
    }

    // The pair's ciphertexts, made on first use (flows: all before the relaying starts, by the
    // caller's thread; random peers: by the one loop that holds both ends).
    Pair& pair(size_t sender, size_t receiver, BlockCipher& cipher)
    {
        std::unique_ptr<Pair>& p = pairs[sender * clients.size() + receiver];
        if (!p) {
            p.reset(new Pair);
            for (size_t slot = 0; slot < POOL_MESSAGES; ++slot) {
                const Bytes plain = pkcs_pad(plain_data1(sender, receiver, slot));
                Bytes wire(plain.size());
                cipher.encrypt(plain.data(), plain.size(), wire.data());
                p->messages.push_back(std::move(wire));
            }
        }
        return *p;
    }

    // The data1 of a pair's slot: the record, an Ethernet frame of one TCP segment of the pair's
    // connection (as a TAP device would hand it over, so that the server's flow and address
    // learning see a few stable flows and addresses), the marks the receiver checks, and filler.
    Bytes plain_data1(size_t sender, size_t receiver, size_t slot)
    {
        const size_t n = config.frame_bytes;
        Bytes m(sizeof(CommData1) + n, 0);
        uint8_t* f = m.data() + sizeof(CommData1);
        put_mac(f, receiver);
        put_mac(f + 6, sender);
        put_be16(f + 12, 0x0800);
        uint8_t* ip = f + ETHERNET_HEADER;
        ip[0] = 0x45;
        put_be16(ip + 2, static_cast<uint16_t>(n - ETHERNET_HEADER));
        put_be16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        clients[sender].address.to_network_bytes(ip + 12);
        clients[receiver].address.to_network_bytes(ip + 16);
        put_be16(ip + 10, ipv4_checksum(ip, 20));
        uint8_t* tcp = ip + 20;
        put_be16(tcp, static_cast<uint16_t>(32768 + sender));
        put_be16(tcp + 2, 5201);
        put_be32(tcp + 4, static_cast<uint32_t>(slot * (n - FRAME_HEADERS)));
        tcp[12] = 0x50;
        tcp[13] = 0x10;  // ACK
        put_be16(tcp + 14, 0xffff);
        uint8_t* marks = f + FRAME_HEADERS;
        const uint32_t values[4] = {FRAME_MAGIC, uint32_t(sender), uint32_t(receiver), uint32_t(slot)};
        std::memcpy(marks, values, sizeof(values));
        for (size_t i = MIN_FRAME; i < n; ++i)
            f[i] = static_cast<uint8_t>(i * 7 + sender + receiver);
        // The header's random bytes come from the process-wide source, which is not for threads.
        const std::lock_guard<std::mutex> lock(records);
        reinterpret_cast<CommData1*>(m.data())->set(n, clients[receiver].uuid);
        return m;
    }

    const LoadConfig& config;
    std::vector<Client> clients;
    std::vector<std::unique_ptr<Pair>> pairs;  // [sender * clients + receiver]
    std::vector<Progress> progress;            // one per loop
    // Per loop: another loop that took frames of its senders says so here, so that a sender
    // waiting for room in its window wakes up.
    std::vector<int> wakeups;
    std::mutex records;
    std::atomic<size_t> joining{0};  // joins under way in all loops
    std::atomic<bool> start{false};
    std::atomic<bool> stop_sending{false};
    std::atomic<bool> abort{false};
};

// One event loop: its clients' joins, sends and receipts, in its own thread.
class Loop {
public:
    Loop(Run& r, size_t index)
        : run(r), id(index), progress(r.progress[index]), rng(r.config.seed + unsigned(index)), to_wake(r.config.threads)
    {
        for (size_t i = id; i < run.clients.size(); i += run.config.threads)
            mine.push_back(i);
    }

    void operator()()
    {
        const LoadConfig& config = run.config;
        if (!config.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(config.cpus[id % config.cpus.size()], &set);
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        const auto join_start = Clock::now();
        if (!join(join_start + config.join_timeout)) {
            run.abort = true;
            return;
        }
        // Until every loop has joined its clients: go on taking the peer lists that arrive.
        while (!run.start && !run.abort)
            if (!pump(10))
                return;
        if (!run.abort)
            relay();
    }

    LoadResult result;
    Clock::time_point last_delivery{};

private:
    void fail(const std::string& why)
    {
        if (result.error.empty())
            result.error = why;
        run.abort = true;
    }

    bool start_connect(Client& c)
    {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c.fd < 0)
            return false;
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(run.config.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
            return true;
        c.connecting = errno == EINPROGRESS;
        return c.connecting;
    }

    void queue_hello(Client& c)
    {
        Bytes plain(sizeof(CommHello2), 0);
        {
            // A made-up LAN address per client, so that the similar-address rule has work to do.
            const std::set<IPv4> lan = {IPv4(0x0a630000u + static_cast<uint32_t>(c.index % 250) + 1)};
            const std::lock_guard<std::mutex> lock(run.records);
            reinterpret_cast<CommHello2*>(plain.data())->set(c.uuid, EMode::client, std::time(nullptr), Cipher::hash, lan,
                                                             IPv4());
        }
        plain = pkcs_pad(plain);
        cipher.encrypt(plain.data(), plain.size(), c.out.tail(plain.size()));
        c.out.commit(plain.size());
    }

    // Queues the sender's next frames, as far as its window allows.
    void top_up(Client& c, size_t position)
    {
        const LoadConfig& config = run.config;
        while (c.sent < config.frames_per_client && c.sent - c.acked.load(std::memory_order_relaxed) < config.window) {
            size_t to = c.partner;
            if (config.flows == 0) {
                size_t k = rng() % (mine.size() - 1);
                if (k >= position)
                    ++k;
                to = mine[k];
            }
            Pair& p = run.pair(c.index, to, cipher);
            const Bytes& m = p.messages[p.sent % POOL_MESSAGES];
            c.out.append(m.data(), m.size());
            ++p.sent;
            ++c.sent;
            ++sent;
        }
    }

    // Returns false when the link broke.
    bool flush(Client& c)
    {
        while (c.out.size() > 0) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.consume(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            fail("write error on client " + std::to_string(c.index) + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    bool on_writable(Client& c)
    {
        if (c.connecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail("client " + std::to_string(c.index) + " cannot connect: " + std::strerror(err));
                return false;
            }
            c.connecting = false;
        }
        return flush(c);
    }

    // Returns false when the link broke.
    bool on_readable(Client& c)
    {
        for (int i = 0; i < READS_PER_TURN; ++i) {
            uint8_t* at = c.in.tail(READ_CHUNK);
            const ssize_t n = ::recv(c.fd, at, c.in.room(), 0);
            if (n > 0) {
                c.in.commit(static_cast<size_t>(n));
                if (!take_messages(c))
                    return false;
                continue;
            }
            if (n == 0) {
                fail("server closed the link of client " + std::to_string(c.index));
                return false;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            fail("read error on client " + std::to_string(c.index) + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    bool take_messages(Client& c)
    {
        while (c.in.size() >= 16) {
            const uint8_t* m = c.in.data();
            const size_t head = std::min(c.in.size() / 16 * 16, HEAD_BYTES);
            cipher.decrypt(m, head, plain_head);
            const auto* h = reinterpret_cast<const CommHeader1*>(plain_head);
            const size_t size = h->size_of_packet();
            if (h->protocol_version != PROTOCOL_VERSION || size <= 16 || size > MAX_MESSAGE_SIZE) {
                fail("undecodable header from the server on client " + std::to_string(c.index));
                return false;
            }
            const size_t total = length_including_pkcs_padding(size);
            if (c.in.size() < total)
                break;
            on_message(c, h->type(), m, total);
            c.in.consume(total);
        }
        return true;
    }

    void on_message(Client& c, ECommType type, const uint8_t* wire, size_t total)
    {
        switch (type) {
        case ECommType::hello2:
            if (!c.hello_seen) {
                c.hello_seen = true;
                queue_hello(c);
            }
            break;
        case ECommType::address1:
            if (total >= 32) {
                const auto* a = reinterpret_cast<const CommAddress1*>(plain_head);
                c.address = IPv4::from_network_bytes(a->address);
                if (!c.joined) {
                    c.joined = true;
                    --run.joining;
                    ++result.joined;
                    progress.joined.store(result.joined);
                    result.addresses.insert(c.address);
                }
            }
            break;
        case ECommType::data1: on_data(c, wire, total); break;
        default: break;  // list2 and anything else: nothing to check here
        }
    }

    void on_data(Client& c, const uint8_t* wire, size_t total)
    {
        const uint8_t* marks = plain_head + sizeof(CommData1) + FRAME_HEADERS;
        uint32_t values[4] = {};
        if (total >= HEAD_BYTES)
            std::memcpy(values, marks, sizeof(values));
        const size_t sender = values[1], slot = values[3];
        if (total < HEAD_BYTES || read_uuid(plain_head + 16) != c.uuid || values[0] != FRAME_MAGIC ||
            sender >= run.clients.size() || values[2] != c.index || slot >= POOL_MESSAGES ||
            !run.pairs[sender * run.clients.size() + c.index]) {
            ++result.misdelivered;
            return;
        }
        Pair& p = *run.pairs[sender * run.clients.size() + c.index];
        const Bytes& expected = p.messages[slot];
        if (expected.size() != total || std::memcmp(expected.data(), wire, total) != 0) {
            ++result.altered;
            return;
        }
        const size_t due = p.received % POOL_MESSAGES;
        if (slot != due) {
            if (p.received > 0 && slot == (due + POOL_MESSAGES - 1) % POOL_MESSAGES)
                ++result.duplicates;
            else
                ++result.out_of_order;
            return;
        }
        ++p.received;
        run.clients[sender].acked.fetch_add(1, std::memory_order_relaxed);
        to_wake[sender % run.config.threads] = true;
        ++delivered;
        wire_bytes += total;
    }

    // One round of poll over this loop's open links. Returns false on a broken link.
    bool pump(int timeout_ms)
    {
        fds.clear();
        owners.clear();
        for (size_t i : mine) {
            Client& c = run.clients[i];
            if (c.fd < 0)
                continue;
            short events = POLLIN;
            if (c.connecting || c.out.size() > 0)
                events |= POLLOUT;
            fds.push_back(pollfd{c.fd, events, 0});
            owners.push_back(&c);
        }
        fds.push_back(pollfd{run.wakeups[id], POLLIN, 0});
        const uint64_t delivered_before = delivered;
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n > 0 && fds.back().revents) {
            uint64_t count;
            if (::read(run.wakeups[id], &count, sizeof(count)) < 0 && errno != EAGAIN)
                fail(std::string("load loop wake-up failed: ") + std::strerror(errno));
        }
        for (size_t i = 0; n > 0 && i < owners.size(); ++i) {
            Client& c = *owners[i];
            const short r = fds[i].revents;
            if ((r & (POLLOUT | POLLERR)) && !on_writable(c))
                return false;
            if ((r & (POLLIN | POLLHUP | POLLERR)) && !c.connecting && !on_readable(c))
                return false;
        }
        if (delivered != delivered_before) {
            last_delivery = Clock::now();
            progress.delivered.store(delivered);
            progress.wire_bytes.store(wire_bytes);
            // One wake-up per turn for each other loop whose senders got room.
            for (size_t l = 0; l < to_wake.size(); ++l) {
                if (!to_wake[l] || l == id)
                    continue;
                const uint64_t one = 1;
                if (::write(run.wakeups[l], &one, sizeof(one)) < 0 && errno != EAGAIN)
                    fail(std::string("load loop wake-up failed: ") + std::strerror(errno));
            }
            std::fill(to_wake.begin(), to_wake.end(), false);
        }
        return true;
    }

    // One of the join_parallel joins that may be unfinished at once in all loops together.
    bool take_join_slot()
    {
        size_t n = run.joining.load();
        while (n < run.config.join_parallel)
            if (run.joining.compare_exchange_weak(n, n + 1))
                return true;
        return false;
    }

    bool join(Clock::time_point deadline)
    {
        size_t next = 0;
        while (result.joined < mine.size()) {
            if (run.abort)
                return false;
            while (next < mine.size() && take_join_slot()) {
                if (!start_connect(run.clients[mine[next]])) {
                    fail("client " + std::to_string(mine[next]) + " cannot connect");
                    return false;
                }
                ++next;
            }
            if (Clock::now() > deadline) {
                fail("only " + std::to_string(result.joined) + " of " + std::to_string(mine.size()) +
                     " clients of a load loop joined in time");
                return false;
            }
            if (!pump(50))
                return false;
        }
        return true;
    }

    void relay()
    {
        const LoadConfig& config = run.config;
        Clock::time_point drain_end{};
        for (;;) {
            if (run.abort)
                return;
            bool more_to_send = false;
            if (!run.stop_sending) {
                for (size_t k = 0; k < mine.size(); ++k) {
                    Client& c = run.clients[mine[k]];
                    if (!c.sender)
                        continue;
                    top_up(c, k);
                    if (c.sent < config.frames_per_client)
                        more_to_send = true;
                }
                progress.sent.store(sent);
            }
            if (!more_to_send)
                progress.sending_done = true;
            // The drain time runs from the moment the last loop stopped sending.
            if (drain_end == Clock::time_point{} && run.all_sending_done())
                drain_end = Clock::now() + config.drain_timeout;
            if (drain_end != Clock::time_point{} && run.all_delivered())
                return;
            if (drain_end != Clock::time_point{} && Clock::now() > drain_end) {
                uint64_t all_sent = 0, all_delivered = 0;
                for (const Progress& p : run.progress) {
                    all_sent += p.sent;
                    all_delivered += p.delivered;
                }
                fail(std::to_string(all_sent - std::min(all_sent, all_delivered)) +
                     " frames not delivered before the drain time ran out");
                return;
            }
            for (size_t i : mine) {
                Client& c = run.clients[i];
                if (c.fd >= 0 && !c.connecting && c.out.size() > 0 && !flush(c))
                    return;
            }
            if (!pump(20))
                return;
        }
    }

    Run& run;
    const size_t id;
    Progress& progress;
    std::vector<size_t> mine;  // the clients of this loop
    BlockCipher cipher;
    std::mt19937 rng;
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    uint8_t plain_head[HEAD_BYTES] = {};
    std::vector<bool> to_wake;  // loops whose senders' frames arrived in this turn
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t wire_bytes = 0;
};

double thread_cpu_seconds(std::thread& t)
{
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string check_config(const LoadConfig& c)
{
    if (c.clients < 2)
        return "at least two clients are needed";
    if (c.threads == 0 || c.threads > c.clients)
        return "between one event loop and one per client";
    if (c.frame_bytes < MIN_FRAME || c.frame_bytes > MAX_FRAME_SIZE)
        return "frames of " + std::to_string(MIN_FRAME) + " to " + std::to_string(MAX_FRAME_SIZE) + " bytes";
    if (c.window == 0)
        return "a window of at least one frame";
    if (c.flows == 0 && c.clients < 2 * c.threads)
        return "random peers need two clients per event loop";
    if (c.flows > 0 && (c.clients % 2 != 0 || c.flows > c.clients))
        return "flows need an even number of clients, at least one per flow";
    return "";
}

}  // namespace

LoadResult run_relay_load(const LoadConfig& config, const std::function<void(const std::string&)>& on_phase)
{
    LoadResult result;
    result.error = check_config(config);
    if (!result.error.empty())
        return result;
    Run run(config);
    for (size_t i = 0; i < run.clients.size(); ++i) {
        Client& c = run.clients[i];
        c.index = i;
        c.uuid = client_uuid(config.seed, i);
        c.sender = config.flows == 0 || i < config.flows;
        c.partner = (i + config.clients / 2) % config.clients;
    }
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t i = 0; i < config.threads; ++i)
        loops.emplace_back(new Loop(run, i));
    std::vector<std::thread> threads;
    const auto join_start = Clock::now();
    for (auto& loop : loops)
        threads.emplace_back(std::ref(*loop));

    auto phase = [&](const char* name) {
        if (on_phase)
            on_phase(name);
    };
    // Waits until `deadline`, or less when every loop has stopped sending or one failed.
    auto wait_until = [&](Clock::time_point deadline) {
        while (Clock::now() < deadline && !run.abort && !run.all_sending_done())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    struct Sample {
        Clock::time_point at;
        uint64_t frames = 0, bytes = 0;
        std::vector<double> cpu;
    };
    auto sample = [&] {
        Sample s;
        s.at = Clock::now();
        for (const Progress& p : run.progress) {
            s.frames += p.delivered;
            s.bytes += p.wire_bytes;
        }
        for (std::thread& t : threads)
            s.cpu.push_back(thread_cpu_seconds(t));
        return s;
    };

    // The loops enforce the join time themselves; this wait only needs to outlast them.
    while (run.total_joined() < config.clients && !run.abort &&
           Clock::now() < join_start + config.join_timeout + std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool joined = run.total_joined() == config.clients && !run.abort;
    result.join_seconds = std::chrono::duration<double>(Clock::now() - join_start).count();
    Sample at_start, at_end;
    Clock::time_point relay_start{};
    if (joined) {
        BlockCipher cipher;
        for (size_t k = 0; k < config.flows; ++k)
            run.pair(k, run.clients[k].partner, cipher);
        phase("relay-start");
        relay_start = Clock::now();
        run.start = true;
        wait_until(relay_start + config.warmup);
        at_start = sample();
        phase("measure-start");
        wait_until(relay_start + config.send_time);
        at_end = sample();
        phase("measure-end");
    }
    run.stop_sending = true;
    run.abort = run.abort || !joined;
    for (std::thread& t : threads)
        t.join();
    if (joined)
        phase("relay-end");

    for (auto& loop : loops) {
        const LoadResult& r = loop->result;
        if (result.error.empty())
            result.error = r.error;
        result.joined += r.joined;
        result.addresses.insert(r.addresses.begin(), r.addresses.end());
        result.misdelivered += r.misdelivered;
        result.duplicates += r.duplicates;
        result.out_of_order += r.out_of_order;
        result.altered += r.altered;
        if (loop->last_delivery > relay_start)
            result.relay_seconds = std::max(result.relay_seconds,
                                            std::chrono::duration<double>(loop->last_delivery - relay_start).count());
    }
    for (const Progress& p : run.progress) {
        result.frames_sent += p.sent;
        result.frames_delivered += p.delivered;
        result.wire_bytes_delivered += p.wire_bytes;
    }
    if (!joined && result.error.empty())
        result.error = "only " + std::to_string(result.joined) + " of " + std::to_string(config.clients) +
                       " clients joined in time";
    if (joined) {
        result.measured_seconds = std::chrono::duration<double>(at_end.at - at_start.at).count();
        result.measured_frames = at_end.frames - at_start.frames;
        result.measured_wire_bytes = at_end.bytes - at_start.bytes;
        for (size_t i = 0; i < at_end.cpu.size(); ++i)
            result.loop_cpu_seconds.push_back(at_end.cpu[i] - at_start.cpu[i]);
    }
    if (result.misdelivered || result.duplicates || result.out_of_order || result.altered)
        result.error = "unexpected deliveries: " + std::to_string(result.misdelivered) + " misdelivered, " +
                       std::to_string(result.duplicates) + " duplicated, " + std::to_string(result.out_of_order) +
                       " out of order, " + std::to_string(result.altered) + " altered" +
                       (result.error.empty() ? std::string() : "; " + result.error);
    return result;
}

}  // namespace test
}  // namespace QEL
