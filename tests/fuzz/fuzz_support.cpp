/*
 * Confines a fuzz process to throwaway copies of the directories handlers write to, then turns
 * fuzz input into link traffic. The process setup comes first, because a hull's handlers write to
 * real paths; each new hull is then prepared before any link gets bytes. From there, one input
 * cursor is read front to back, each record becomes wire bytes for one link, and those bytes go
 * through that link's reader into the hull's message handling. A failed link stays in the list and
 * its later records are dropped.
 */
#include "fuzz_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include "cipher.hpp"
#include "server_hull.hpp"
#include "text.hpp"

namespace QEL {
namespace fuzz {

namespace {

// Prints the reason held in errno, so call it straight after the failing system call.
[[noreturn]] void give_up(const std::string& what)
{
    std::perror(what.c_str());
    std::abort();
}

void bind_over(const std::string& from, const char* to)
{
    if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0)
        give_up("cannot bind " + from + " over " + to);
}

// Swallows every character: records are still formatted, so their arguments are exercised.
class NullBuffer : public std::streambuf {
protected:
    // Returning the character instead of EOF reports success; a failure would set the stream's
    // badbit and later output would no longer be formatted.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

void setup_process()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    if (::unshare(CLONE_NEWNS) != 0)
        give_up("cannot enter a private mount namespace (fuzz targets run as root)");
    // Recursive, because mounts still shared with the parent namespace would pass the binds below
    // back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        give_up("cannot make the mounts private");
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qel-fuzz-XXXXXX";
    if (!::mkdtemp(dir))
        give_up("cannot make a temporary directory");
    const std::string root = dir;
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=64m,mode=0755") != 0)
        give_up("cannot mount a tmpfs on " + root);
    // Must run before the bind over /etc, while that path still names the real directory. The
    // target does not exist yet, so cp creates it as the copy itself, not as etc/etc.
    if (std::system(("cp -a /etc " + root + "/etc").c_str()) != 0)
        give_up("cannot copy /etc");
    if (::mkdir((root + "/cache").c_str(), 0755) != 0 || ::mkdir((root + "/log").c_str(), 0755) != 0)
        give_up("cannot make the private /var directories");
    bind_over(root + "/etc", "/etc");
    bind_over(root + "/cache", "/var/cache");
    bind_over(root + "/log", "/var/log");
    // The binds keep the tmpfs alive; the directory itself can go.
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
    silence_logging();
}

void key_cipher()
{
    StrMap config;
    config["cipher_iv"] = "000102030405060708090a0b0c0d0e0f";
    config["cipher_key"] = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
    Cipher::initialize(config, "/nonexistent/qel-fuzz.conf");
}

void prepare_hull(Hull& hull)
{
    silence_logging();
    key_cipher();
    hull.own_uuid = parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-000000000000");
    parse_network_and_mask("192.168.43.0/24", hull.network, hull.netmask);
}

std::unique_ptr<ServerHull> new_server()
{
    static char arg0[] = "qel_server";
    static char* argv[] = {arg0, nullptr};
    std::unique_ptr<ServerHull> server(new ServerHull(1, argv));
    prepare_hull(*server);
    server->setup_address_pool();
    return server;
}

void silence_logging()
{
    namespace sinks = boost::log::sinks;
    // Static, as the sink stays registered in the logging core after this call returns; the empty
    // deleter below keeps the shared pointer from freeing the stream.
    static NullBuffer nothing;
    static std::ostream nowhere(&nothing);
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&nowhere, [](std::ostream*) {}));
    auto core = boost::log::core::get();
    core->remove_all_sinks();
    core->add_sink(boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend));
    core->set_logging_enabled(true);
}

uint8_t Input::byte()
{
    if (left_ == 0)
        return 0;
    --left_;
    return *p_++;
}

uint16_t Input::be16()
{
    // Read in its own statement because the operands of | have no fixed order. Bytes 0x08 then
    // 0x34 give 0x0834, which is 2100.
    const uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
}

Bytes Input::take(size_t n)
{
    if (n > left_)
        n = left_;
    Bytes out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
}

void deliver(Hull& hull, const TConnPtr& link, const Bytes& wire)
{
    size_t done = 0;
    while (done < wire.size() && !link->failed) {
        // A message larger than the free space arrives over several rounds. Taking messages after
        // each commit lets the reader make room again; with no space, n would be 0 and the loop
        // would not advance.
        const BufferView space = link->reader.space();
        const size_t n = std::min(space.size, wire.size() - done);
        std::memcpy(space.data, wire.data() + done, n);
        link->reader.commit(n);
        done += n;
        hull.take_messages(link);
    }
}

void play_records(Hull& hull, std::vector<TConnPtr>& links, const std::vector<UUID>& known, Input& in,
                  const std::function<void(size_t)>& before)
{
    while (!in.empty()) {
        // Needs at least one link, or the modulo divides by zero. With three links, byte 7 picks
        // link 1.
        const size_t index = in.byte() % links.size();
        const TConnPtr& link = links[index];
        const uint8_t kind = in.byte() % 4;
        Bytes wire;
        if (kind == 0) {
            // The extra value selects a uuid from the input: with three known ones, byte 7 gives
            // 3, which is past the list.
            const size_t choice = in.byte() % (known.size() + 1);
            UUID u{};
            if (choice < known.size()) {
                u = known[choice];
            } else {
                // If the input ends early, the remaining bytes of the uuid stay zero.
                const Bytes raw = in.take(16);
                std::copy(raw.begin(), raw.end(), u.begin());
            }
            const EMode mode = (in.byte() & 1) ? EMode::server : EMode::client;
            wire = test::encrypt_blocks(test::pkcs_pad(test::hello_record(uuid_to_string(u), mode, {}, IPv4())));
        } else {
            // A little more than the largest message, so that oversize ones are tried too.
            Bytes bytes = in.take(in.be16() % 2100);
            if (kind == 1) {
                wire = test::encrypt_blocks(test::pkcs_pad(bytes));
            } else if (kind == 2) {
                wire = bytes;
            } else {
                // Encryption without padding needs whole 16-byte blocks, so 40 bytes are cut to
                // 32.
                bytes.resize(bytes.size() / 16 * 16);
                wire = test::encrypt_blocks(bytes);
            }
        }
        // Checked only after the record's bytes are consumed, so a dead link does not shift where
        // the next record starts.
        if (link->failed)
            continue;
        if (before)
            before(index);
        deliver(hull, link, wire);
    }
}

TConnPtr open_link(bool direct)
{
    TConnPtr c(new TCPConnection());
    c->socket.open(boost::asio::ip::tcp::v4());
    c->inbound = true;
    c->is_direct = direct;
    return c;
}

}  // namespace fuzz
}  // namespace QEL
