/*
 * Builds, encrypts and sends protocol messages over a loopback socket, and reads, decrypts and
 * unpacks the replies. Outgoing messages end up in send_raw; incoming ones pass through
 * read_message, which needs the decrypted header block to know how much more to read, and then go
 * to the parse functions. The socket is non-blocking, so waiting is done with poll against a
 * deadline fixed when the call starts. Unless a test passes its own key, all messages use the
 * process-wide key and iv in Cipher, which must match the server's. A link has to be connected
 * first, and join then keeps the order the server expects: its hello2, ours, address1.
 */
#include "proto_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <boost/log/core.hpp>
#include <openssl/evp.h>

#include "cipher.hpp"

namespace QEL {
namespace test {

using Clock = std::chrono::steady_clock;

// The clamp to 0 matters because poll takes a negative timeout as "wait forever". Fractions are
// cut off, so less than a millisecond left also counts as 0.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

namespace {

// Both directions run through here, and the output is as long as the input. The contexts are
// shared and have no lock, so two calls in the same direction must not overlap.
Bytes run_cipher(bool encrypt, const uint8_t* in, size_t n, const uint8_t* key, const uint8_t* iv)
{
    if (n % 16 != 0)
        throw std::invalid_argument("cipher input must be whole blocks");
    // One context per direction for the whole process: fetching the cipher anew for every
    // message would cost more than the encryption itself and skew the load figures.
    using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;
    static CtxPtr contexts[2] = {CtxPtr(nullptr, EVP_CIPHER_CTX_free), CtxPtr(nullptr, EVP_CIPHER_CTX_free)};
    CtxPtr& ctx = contexts[encrypt ? 1 : 0];
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        // The cipher is chosen once without a key. Padding is switched off because callers supply
        // it themselves, some of them wrong on purpose; with it on, decryption would also hold
        // back the last block.
        if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
            throw std::runtime_error("test cipher cannot be set up");
    }
    // EVP_CipherUpdate may need up to one block more than its input, so the buffer has a spare
    // block that is trimmed off at the end.
    Bytes out(n + 16);
    int produced = 0;
    // Setting key and iv again on each call restarts the chain, so no message depends on the one
    // before it. Whole blocks without padding leave nothing for a final call to produce.
    const bool ok = EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &produced, in, static_cast<int>(n)) == 1;
    if (!ok || static_cast<size_t>(produced) != n)
        throw std::runtime_error("test cipher failed");
    out.resize(n);
    return out;
}

std::vector<IPv4> three_slots(const uint8_t* p)
{
    return {IPv4::from_network_bytes(p), IPv4::from_network_bytes(p + 4), IPv4::from_network_bytes(p + 8)};
}

// The pair that NetBuffer::get created would be left alone by the destructor for long messages;
// detach and free it here so that no buffer outlives the call.
void release_related(NetBuffer& b)
{
    NetBuffer* r = b.related;
    if (!r)
        return;
    b.related = nullptr;
    r->related = nullptr;
    // Both pointers are cut before the delete, so neither buffer refers to the other any more.
    // Data reached through the pair is gone afterwards, so callers have to copy what they need
    // first.
    r->length = 0;
    delete r;
}

}  // namespace

void quiet_logging() { boost::log::core::get()->set_logging_enabled(false); }

// Key and iv fall back separately, so a test can replace just one of them. Input that is not a
// whole number of blocks throws; pad it first.
Bytes encrypt_blocks(const Bytes& plain, const uint8_t* key, const uint8_t* iv)
{
    return run_cipher(true, plain.data(), plain.size(), key ? key : Cipher::key, iv ? iv : Cipher::iv);
}

Bytes decrypt_blocks(const uint8_t* cipher_text, size_t n) { return run_cipher(false, cipher_text, n, Cipher::key, Cipher::iv); }

Bytes pkcs_pad(const Bytes& plain)
{
    Bytes out = plain;
    // Each added byte holds the number of bytes added: 20 bytes get 12 bytes of value 12, and 32
    // bytes get a whole block of value 16.
    const size_t p = number_of_pkcs_padding_bytes(plain.size());
    out.insert(out.end(), p, static_cast<uint8_t>(p));
    return out;
}

Bytes plain_message(uint8_t comm_type, const Bytes& body, long packet_size)
{
    Bytes m(16, 0);
    auto* h = reinterpret_cast<CommHeader1*>(m.data());
    // The type is cast without a check and the size may differ from the real length, so tests can
    // build headers with type 9 or 2049 announced bytes. A negative packet_size selects the true
    // length, while 0 is taken literally.
    h->set(static_cast<ECommType>(comm_type), packet_size >= 0 ? static_cast<unsigned long>(packet_size) : 16 + body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes hello_record(const std::string& uuid_text, EMode mode, const std::set<IPv4>& lan, const IPv4& overlay)
{
    Bytes m(sizeof(CommHello2), 0);
    auto* h = reinterpret_cast<CommHello2*>(m.data());
    // set takes a parsed uuid and so cannot carry text such as "not-a-uuid". A nil uuid stands in
    // and the wanted text is written over it, which must happen after set.
    h->set(nil_uuid(), mode, std::time(nullptr), Cipher::hash, lan, overlay);
    write_text(h->uuid, sizeof(h->uuid), uuid_text);
    return m;
}

std::string to_string(ReadStatus s)
{
    switch (s) {
    case ReadStatus::ok: return "ok";
    case ReadStatus::timeout: return "timeout";
    case ReadStatus::closed: return "closed";
    case ReadStatus::bad_header: return "bad header";
    }
    return "?";
}

HelloInfo parse_hello2(const Message& m)
{
    HelloInfo r;
    // A message that is too short yields the default values, with mode unknown and empty texts,
    // instead of a read past its end. The type is not checked here; that is up to the caller.
    if (m.plain.size() < sizeof(CommHello2))
        return r;
    const auto* h = reinterpret_cast<const CommHello2*>(m.plain.data());
    r.mode = static_cast<EMode>(h->mode);
    r.address = IPv4::from_network_bytes(h->address);
    r.lan_addresses = three_slots(h->lan_addresses);
    r.version = read_text(h->version, sizeof(h->version));
    r.uuid = read_text(h->uuid, sizeof(h->uuid));
    r.hostname = read_text(h->hostname, sizeof(h->hostname));
    r.cipher_hash = read_text(h->cipher_hash, sizeof(h->cipher_hash));
    return r;
}

AddressInfo parse_address1(const Message& m)
{
    AddressInfo r;
    if (m.plain.size() < sizeof(CommAddress1))
        return r;
    const auto* a = reinterpret_cast<const CommAddress1*>(m.plain.data());
    r.network = IPv4::from_network_bytes(a->network);
    r.netmask = IPv4::from_network_bytes(a->netmask);
    r.address = IPv4::from_network_bytes(a->address);
    return r;
}

std::vector<ListEntry> parse_list2(const Message& m)
{
    std::vector<ListEntry> r;
    if (m.plain.size() < sizeof(CommList2))
        return r;
    // The entry count is a big-endian 16-bit number right behind the 16-byte header.
    const size_t n = get_be16(m.plain.data() + 16);
    // The count comes from the peer, so the loop also demands that the end of entry i lies within
    // the message. The result can therefore hold fewer entries than announced.
    for (size_t i = 0; i < n && sizeof(CommList2) + (i + 1) * sizeof(CommList2Entry) <= m.plain.size(); ++i) {
        const auto* e = reinterpret_cast<const CommList2Entry*>(m.plain.data() + sizeof(CommList2) +
                                                                 i * sizeof(CommList2Entry));
        ListEntry entry;
        entry.uuid = read_uuid(e->uuid);
        entry.address = IPv4::from_network_bytes(e->address);
        entry.lan_addresses = three_slots(e->lan_addresses);
        entry.hostname = read_text(e->hostname, sizeof(e->hostname));
        r.push_back(entry);
    }
    return r;
}

// The destination follows the 16-byte header. A message too short to be a data1 gives the nil
// uuid.
UUID data1_destination(const Message& m)
{
    return m.plain.size() >= sizeof(CommData1) ? read_uuid(m.plain.data() + 16) : nil_uuid();
}

// An empty result can mean a data1 with an empty frame or a message that is too short; check the
// message's status and type to tell them apart.
Bytes data1_frame(const Message& m)
{
    return m.plain.size() >= sizeof(CommData1) ? Bytes(m.plain.begin() + sizeof(CommData1), m.plain.end()) : Bytes();
}

ProtoClient::~ProtoClient() { close(); }

bool ProtoClient::connect(uint16_t port, Millis timeout)
{
    // Connecting again drops the previous link first, so one object can be used for several links
    // in turn without leaking a descriptor.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        // A pending connect makes the socket writable when it fails as well as when it succeeds,
        // so SO_ERROR has to be read to learn which it was. A timeout makes poll return 0 and
        // counts as failure.
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close();
            return false;
        }
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    // The kernel picks the local port during connect. It is the only thing that tells this link
    // apart in the server's log, see link_suffix.
    local_port_ = ntohs(local.sin_port);
    return true;
}

void ProtoClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The descriptor is reset so that a second close, such as the destructor's, does nothing.
    // local_port_ is kept, so log records of a closed link can still be looked up.
    fd_ = -1;
}

std::string ProtoClient::link_suffix() const { return "->127.0.0.1:" + std::to_string(local_port_) + ": "; }

// Loops because a non-blocking send may take only part of the bytes. True means that the kernel
// accepted them all, not that the server has read them; after false, part of a message may already
// be on its way.
bool ProtoClient::send_raw(const Bytes& bytes, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a link the server has closed into an error return. Without
        // it SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) != 1)
                return false;
            continue;
        }
        return false;
    }
    return fd_ >= 0;
}

bool ProtoClient::send_message(NetBuffer& plain, Bytes* wire)
{
    NetBuffer* e = plain.get(NetBuffer::encrypted);
    // The ciphertext belongs to the paired buffer, which release_related deletes, so it is copied
    // out first.
    Bytes bytes(e->data, e->data + e->length);
    release_related(plain);
    if (wire)
        *wire = bytes;
    return send_raw(bytes);
}

// Works on plain bytes without a NetBuffer, so the content need not make a valid message.
bool ProtoClient::send_plain(const Bytes& plain, Bytes* wire)
{
    const Bytes bytes = encrypt_blocks(pkcs_pad(plain));
    if (wire)
        *wire = bytes;
    return send_raw(bytes);
}

bool ProtoClient::send_hello(const UUID& uuid, EMode mode, const std::set<IPv4>& lan_addresses, const IPv4& overlay)
{
    NetBuffer b(NetBuffer::fully_decrypted);
    auto* h = reinterpret_cast<CommHello2*>(b.data);
    h->set(uuid, mode, std::time(nullptr), Cipher::hash, lan_addresses, overlay);
    // The length is read back from the header, so it is only right after set has filled that in.
    b.length = h->header.size_of_packet();
    return send_message(b);
}

bool ProtoClient::send_data1(const UUID& destination, const Bytes& frame, Bytes* wire)
{
    // Checked before the copy below, which would otherwise run past the buffer. Nothing is sent in
    // that case.
    if (frame.size() > MAX_FRAME_SIZE)
        return false;
    NetBuffer b(NetBuffer::fully_decrypted);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!frame.empty())
        std::memcpy(b.data + sizeof(CommData1), frame.data(), frame.size());
    reinterpret_cast<CommData1*>(b.data)->set(frame.size(), destination);
    b.length = sizeof(CommData1) + frame.size();
    return send_message(b, wire);
}

bool ProtoClient::send_stats1(const std::set<UUID>& peers)
{
    NetBuffer b(NetBuffer::fully_decrypted);
    auto* s = reinterpret_cast<CommStats1*>(b.data);
    s->set(peers);
    // Fixed sample rates, written after set so that it cannot overwrite them.
    write_text(s->tap_bps_in, sizeof(s->tap_bps_in), "1.00 KBps");
    write_text(s->tap_bps_out, sizeof(s->tap_bps_out), "2.00 KBps");
    b.length = s->header.size_of_packet();
    return send_message(b);
}

// Tries recv before looking at the deadline, so bytes that have already arrived are still taken
// when no time is left. On a timeout the bytes read so far are used up, so the link is out of step
// and should not be read further.
ReadStatus ProtoClient::read_exact(uint8_t* p, size_t n, Clock::time_point deadline)
{
    size_t off = 0;
    while (off < n) {
        if (fd_ < 0)
            return ReadStatus::closed;
        const ssize_t got = ::recv(fd_, p + off, n - off, 0);
        if (got > 0) {
            off += static_cast<size_t>(got);
            continue;
        }
        if (got == 0)
            return ReadStatus::closed;
        if (errno == EINTR)
            continue;
        // Any other error, such as a reset, means the link is lost and is reported like an orderly
        // close.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ReadStatus::closed;
        pollfd pf{fd_, POLLIN, 0};
        const int left = remaining_ms(deadline);
        if (left == 0 || ::poll(&pf, 1, left) != 1)
            return ReadStatus::timeout;
    }
    return ReadStatus::ok;
}

Message ProtoClient::read_message(Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    Message m;
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
    m.status = read_exact(b->data, 16, deadline);
    if (!m.ok())
        return m;
    b->length = 16;
    // Only the first block has arrived, and the length is set to match, so this decrypts just
    // enough to learn the type and size.
    const auto* h = reinterpret_cast<const CommHeader1*>(b->get(NetBuffer::partially_decrypted)->data);
    m.type = h->type();
    m.packet_size = h->size_of_packet();
    // Must come before the second read, because the announced size decides how many bytes go into
    // the fixed buffer. 16 or less would leave no body to read. Type and size stay in the result
    // for the caller to inspect.
    if (h->protocol_version != PROTOCOL_VERSION || m.packet_size <= 16 || m.packet_size > MAX_MESSAGE_SIZE) {
        release_related(*b);
        m.status = ReadStatus::bad_header;
        return m;
    }
    // A hello2 announces 201 bytes and takes 208 on the wire, so 192 remain after the header
    // block.
    const size_t total = length_including_pkcs_padding(m.packet_size);
    m.status = read_exact(b->data + 16, total - 16, deadline);
    if (!m.ok()) {
        release_related(*b);
        return m;
    }
    // The full length has to be set before the next get, which then decrypts the whole message
    // instead of the header block alone.
    b->length = total;
    m.wire.assign(b->data, b->data + total);
    NetBuffer* plain = b->get(NetBuffer::fully_decrypted);
    // The type of the returned buffer shows whether full decryption worked. If not, the message is
    // reported as bad_header, with the ciphertext kept in wire.
    if (plain->type == NetBuffer::fully_decrypted)
        m.plain.assign(plain->data, plain->data + plain->length);
    else
        m.status = ReadStatus::bad_header;
    release_related(*b);
    b->length = 0;
    return m;
}

Message ProtoClient::read_until(ECommType type, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each round gets only the time left from the one deadline, so a stream of other messages
        // does not extend the wait. A failed read is returned as it is, so callers must check ok()
        // before using the message.
        Message m = read_message(Millis(remaining_ms(deadline)));
        if (!m.ok() || m.type == type)
            return m;
    }
}

bool ProtoClient::wait_closed(Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    uint8_t sink[4096];
    while (fd_ >= 0) {
        const ssize_t got = ::recv(fd_, sink, sizeof(sink), 0);
        if (got == 0)
            return true;
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        // An error other than "no data yet" means the link is gone, for example by a reset, and
        // counts as closed.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return true;
        pollfd pf{fd_, POLLIN, 0};
        const int left = remaining_ms(deadline);
        if (left == 0 || ::poll(&pf, 1, left) != 1)
            return false;
    }
    // Reached only when this side has no open socket, so there was no closing by the peer to
    // observe.
    return false;
}

AddressInfo ProtoClient::join(uint16_t port, const UUID& uuid, const std::set<IPv4>& lan_addresses, std::string* error,
                              const IPv4& requested)
{
    // Every failure leaves through here with a default AddressInfo. `error` may be null, and on
    // success it is left untouched. The socket stays open until close, the next connect or the
    // destructor.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return AddressInfo{};
    };
    if (!connect(port))
        return fail("cannot connect to port " + std::to_string(port));
    const Message hello = read_message(Millis(5000));
    if (!hello.ok() || hello.type != ECommType::hello2)
        return fail("first message is not the server's hello2 (" + to_string(hello.status) + ", " +
                    comm_type_to_string(hello.type) + ")");
    if (!send_hello(uuid, EMode::client, lan_addresses, requested))
        return fail("cannot send hello2");
    // Reads exactly one message, so anything other than address1 directly after our hello2 is a
    // failure and is not skipped.
    const Message address = read_message(Millis(5000));
    if (!address.ok() || address.type != ECommType::address1)
        return fail("no address1 after hello2 (" + to_string(address.status) + ", " +
                    comm_type_to_string(address.type) + ")");
    return parse_address1(address);
}

}  // namespace test
}  // namespace QEL
