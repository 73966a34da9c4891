// The framed read path: after one valid hello2, arbitrary bytes arrive on the link and go
// through the header checks, the padded remainder and its decryption. The first input byte
// chooses whether the rest is ciphertext as it is or plaintext encrypted without padding (so
// that headers and padding bytes are the input's own).
#include "fuzz_support.hpp"
#include "helpers.hpp"
#include "server_hull.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setup_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char arg0[] = "qel_server";
    static char* argv[] = {arg0, nullptr};
    if (size == 0)
        return 0;
    ServerHull hull(1, argv);
    fuzz::silence_logging();
    fuzz::key_cipher();
    hull.own_uuid = parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-000000000000");
    parse_network_and_mask("192.168.43.0/24", hull.network, hull.netmask);
    hull.setup_address_pool();
    fuzz::FedLink l{fuzz::open_link(false), {}};
    l.pending = test::encrypt_blocks(test::pkcs_pad(
        test::hello_record("6b1f3c1e-0d2a-4c5e-9a0b-111111111111", EMode::client, {}, IPv4())));
    fuzz::take_messages(hull, l);
    fuzz::Bytes rest(data + 1, data + size);
    if (data[0] & 1) {
        rest.resize(rest.size() / 16 * 16);
        rest = test::encrypt_blocks(rest);
    }
    // Two pieces, as two socket reads would bring them.
    const size_t split = rest.size() / 2;
    l.pending.insert(l.pending.end(), rest.begin(), rest.begin() + split);
    fuzz::take_messages(hull, l);
    if (!l.link->failed) {
        l.pending.insert(l.pending.end(), rest.begin() + split, rest.end());
        fuzz::take_messages(hull, l);
    }
    l.link.reset();
    return 0;
}
