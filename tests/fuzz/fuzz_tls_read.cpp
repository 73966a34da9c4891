// The read path of a link with link_security=tls, where it differs from the plain one: bytes
// from the socket go through the TLS session before the frame reader. The first input byte
// chooses what the rest is:
//   0: the peer's raw bytes from the first one on (a broken or hostile handshake);
//   1: after a genuine handshake and hello2, raw bytes where records belong;
//   2: after a genuine handshake and hello2, stream bytes sent inside valid records, so that
//      the frame reader behind TLS sees the input's own headers and bodies.
// The second byte sets the size of the socket reads.
#include <algorithm>
#include <memory>

#include "cipher.hpp"
#include "fuzz_support.hpp"
#include "link_tls.hpp"
#include "server_hull.hpp"

using namespace QEL;

namespace {

// Hands `wire` to the link as socket reads of `read_size` bytes would.
void deliver_tls(Hull& hull, const TConnPtr& link, const fuzz::Bytes& wire, size_t read_size)
{
    for (size_t at = 0; at < wire.size() && !link->failed; at += read_size) {
        const size_t n = std::min(read_size, wire.size() - at);
        size_t capacity = 0;
        std::copy_n(wire.begin() + long(at), n, link->tls->input_space(n, capacity));
        hull.tls_received(link, n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::unique_ptr<ServerHull> server = fuzz::new_server();
    ServerHull& hull = *server;
    hull.tls_context.reset(new TlsContext(Cipher::key, Cipher::iv));
    TConnPtr link = fuzz::open_link(false);
    link->tls.reset(new TlsSession(*hull.tls_context, true));
    const uint8_t mode = data[0] % 3;
    const size_t read_size = 1 + data[1] * 16;
    fuzz::Bytes rest(data + 2, data + size);

    if (mode == 0) {
        deliver_tls(hull, link, rest, read_size);
    } else {
        TlsSession peer(*hull.tls_context, false);
        fuzz::Bytes flight;
        peer.take_output(flight);
        deliver_tls(hull, link, flight, flight.size());
        // The server's answer waits in the link's write buffer: its write never completes here.
        peer.received(link->tls_out.data(), link->tls_out.size());
        uint8_t none[16];
        if (!link->failed && peer.read(none, sizeof(none)) == 0 && peer.established()) {
            const fuzz::Bytes hello = test::encrypt_blocks(test::pkcs_pad(
                test::hello_record("6b1f3c1e-0d2a-4c5e-9a0b-111111111111", EMode::client, {}, IPv4())));
            peer.write(hello.data(), hello.size());
            if (mode == 2)
                peer.write(rest.data(), rest.size());
            fuzz::Bytes wire;
            peer.take_output(wire);
            if (mode == 1)
                wire.insert(wire.end(), rest.begin(), rest.end());
            deliver_tls(hull, link, wire, read_size);
        }
    }
    // The link goes before the hull whose event loop its socket lives on.
    link.reset();
    return 0;
}
