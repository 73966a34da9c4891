// The framed read path: after one valid hello2, arbitrary bytes arrive on the link in reads of
// input-chosen sizes and go through the link's frame reader (header checks, padded remainder)
// and the message layer's decryption. The first input byte chooses whether the rest is
// ciphertext as it is or plaintext encrypted without padding (so that headers and padding
// bytes are the input's own); the second sets the size of the reads.
#include <algorithm>

#include <memory>

#include "fuzz_support.hpp"
#include "server_hull.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::unique_ptr<ServerHull> server = fuzz::new_server();
    ServerHull& hull = *server;
    TConnPtr link = fuzz::open_link(false);
    fuzz::deliver(hull, link, test::encrypt_blocks(test::pkcs_pad(test::hello_record(
                                   "6b1f3c1e-0d2a-4c5e-9a0b-111111111111", EMode::client, {}, IPv4()))));
    fuzz::Bytes rest(data + 2, data + size);
    if (data[0] & 1) {
        rest.resize(rest.size() / 16 * 16);
        rest = test::encrypt_blocks(rest);
    }
    const size_t read_size = 1 + data[1] * 16;
    for (size_t at = 0; at < rest.size() && !link->failed; at += read_size) {
        const size_t n = std::min(read_size, rest.size() - at);
        fuzz::deliver(hull, link, fuzz::Bytes(rest.begin() + at, rest.begin() + at + n));
    }
    // The link goes before the hull whose event loop its socket lives on.
    link.reset();
    return 0;
}
