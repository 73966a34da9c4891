#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "link_tls.hpp"
#include "net_buffer.hpp"
#include "text.hpp"

namespace QEL {
namespace {

std::vector<uint8_t> bytes_of(const std::string& hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    from_hex_string(out.data(), out.size(), hex);
    return out;
}

const char* const KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const IV_HEX = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(LinkPsk, HkdfMatchesTheRfc5869Vector)
{
    // RFC 5869, test case 1.
    const auto ikm = bytes_of("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const auto salt = bytes_of("000102030405060708090a0b0c");
    const auto info = bytes_of("f0f1f2f3f4f5f6f7f8f9");
    uint8_t okm[42];
    hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(), okm, sizeof(okm));
    EXPECT_EQ(to_hex_string(okm, sizeof(okm)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(LinkPsk, DerivedFromKeyAndIvAsComputedOutsideTheProgram)
{
    // Computed with the openssl command-line tool: HKDF, SHA256, key = cipher_key || cipher_iv,
    // salt "QEL link security v1", info "QEL TLS 1.3 external PSK", 32 bytes.
    const auto key = bytes_of(KEY_HEX);
    const auto iv = bytes_of(IV_HEX);
    uint8_t psk[LINK_PSK_BYTES];
    derive_link_psk(key.data(), iv.data(), psk);
    EXPECT_EQ(to_hex_string(psk, sizeof(psk)), "82a4f703ec93aa45dba40e71ac19130ec7935e9d904766ee4ad37c4507f6fc99");

    // Either value changes the key.
    for (size_t i : {size_t(0), size_t(31), size_t(32), size_t(47)}) {
        std::vector<uint8_t> both(key);
        both.insert(both.end(), iv.begin(), iv.end());
        both[i] ^= 1;
        uint8_t other[LINK_PSK_BYTES];
        derive_link_psk(both.data(), both.data() + 32, other);
        EXPECT_NE(std::memcmp(psk, other, sizeof(psk)), 0) << "byte " << i;
    }
}

TEST(LinkSecuritySetting, OnlyTheTwoWords)
{
    const struct {
        const char* text;
        bool ok;
        LinkSecurity value;
    } cases[] = {
        {"none", true, LinkSecurity::none}, {"tls", true, LinkSecurity::tls}, {"TLS", false, LinkSecurity::none},
        {"", false, LinkSecurity::none},    {"tls ", false, LinkSecurity::none}, {"yes", false, LinkSecurity::none},
    };
    for (const auto& c : cases) {
        LinkSecurity v = LinkSecurity::none;
        EXPECT_EQ(parse_link_security(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    EXPECT_STREQ(link_security_name(LinkSecurity::tls), "tls");
    EXPECT_STREQ(link_security_name(LinkSecurity::none), "none");
}

// Two sessions joined by memory: what one writes, the other receives, with a hook in between.
struct Pair {
    TlsSession client;
    TlsSession server;
    std::vector<uint8_t> client_got;
    std::vector<uint8_t> server_got;

    Pair(const TlsContext& c, const TlsContext& s) : client(c, false), server(s, true) {}

    // Moves bytes both ways until nothing moves; false when a side failed.
    bool pump()
    {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> to_server, to_client;
            client.take_output(to_server);
            server.take_output(to_client);
            if (to_server.empty() && to_client.empty())
                return true;
            server.received(to_server.data(), to_server.size());
            if (!drain(server, server_got))
                return false;
            client.received(to_client.data(), to_client.size());
            if (!drain(client, client_got))
                return false;
        }
        return true;
    }
    static bool drain(TlsSession& s, std::vector<uint8_t>& got)
    {
        uint8_t buffer[4096];
        for (;;) {
            const long n = s.read(buffer, sizeof(buffer));
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            got.insert(got.end(), buffer, buffer + n);
        }
    }
};

struct Contexts {
    std::vector<uint8_t> key = bytes_of(KEY_HEX);
    std::vector<uint8_t> iv = bytes_of(IV_HEX);
    TlsContext ours{key.data(), iv.data()};
};

TEST(TlsSession, SameKeyHandshakesAndCarriesTheStreamBothWays)
{
    Contexts k;
    Pair p(k.ours, k.ours);
    ASSERT_TRUE(p.pump()) << p.client.failure() << " / " << p.server.failure();
    ASSERT_TRUE(p.client.established());
    ASSERT_TRUE(p.server.established());
    EXPECT_EQ(p.client.suite(), "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(p.server.protocol(), "TLSv1.3");
    EXPECT_FALSE(p.server.has_output()) << "no session ticket follows the handshake";

    std::vector<uint8_t> big(40000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    ASSERT_TRUE(p.client.write(big.data(), big.size()));
    ASSERT_TRUE(p.server.write(reinterpret_cast<const uint8_t*>("pong"), 4));
    ASSERT_TRUE(p.pump());
    EXPECT_EQ(p.server_got, big);
    EXPECT_EQ(std::string(p.client_got.begin(), p.client_got.end()), "pong");
}

// The socket reads straight into the session's input: whatever the cut between reads (inside a
// record header, inside a body, several records at once) and however little is read out in
// between (leaving records in the input when the next read lands), the stream comes out whole.
TEST(TlsSession, RecordsCutAnywhereByTheReadsComeOutWhole)
{
    Contexts k;
    std::vector<uint8_t> stream(50000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = uint8_t(i * 13 + i / 256);
    const struct {
        size_t read_size;   // bytes per socket read
        size_t read_out;    // plaintext taken out after each read (0: all there is)
    } cases[] = {{1, 0}, {3, 0}, {5, 0}, {6, 0}, {1000, 0}, {16405, 0}, {16406, 0}, {16411, 0}, {100000, 0},
                 {4096, 700}, {40000, 100}, {23, 1}};
    for (const auto& c : cases) {
        Pair p(k.ours, k.ours);
        ASSERT_TRUE(p.pump());
        ASSERT_TRUE(p.client.write(stream.data(), stream.size()));
        std::vector<uint8_t> wire;
        p.client.take_output(wire);
        ASSERT_GT(wire.size(), stream.size());
        std::vector<uint8_t> got;
        uint8_t out[16384];
        for (size_t at = 0; at < wire.size(); at += c.read_size) {
            const size_t n = std::min(c.read_size, wire.size() - at);
            size_t capacity = 0;
            uint8_t* space = p.server.input_space(n, capacity);
            ASSERT_GE(capacity, n);
            std::memcpy(space, wire.data() + at, n);
            p.server.received(n);
            const long r = p.server.read(out, c.read_out ? c.read_out : sizeof(out));
            ASSERT_GE(r, 0) << p.server.failure() << " (reads of " << c.read_size << ")";
            got.insert(got.end(), out, out + r);
            if (c.read_out == 0) {
                ASSERT_TRUE(Pair::drain(p.server, got));
            }
        }
        ASSERT_TRUE(Pair::drain(p.server, got));
        EXPECT_EQ(got, stream) << "reads of " << c.read_size << ", " << c.read_out << " out per read";
        EXPECT_EQ(p.server.input_bytes(), 0u);
    }
}

// The socket's write buffer trades places with the session's output: what was taken is never
// overwritten by the next records, and a buffer that still holds bytes is appended to.
TEST(TlsSession, TakenOutputStaysWhileTheNextRecordsAreMade)
{
    Contexts k;
    Pair p(k.ours, k.ours);
    ASSERT_TRUE(p.pump());
    const std::string first(3000, 'a'), second(5000, 'b');
    ASSERT_TRUE(p.client.write(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    std::vector<uint8_t> in_flight;
    p.client.take_output(in_flight);
    EXPECT_FALSE(p.client.has_output());
    const std::vector<uint8_t> copy = in_flight;
    ASSERT_TRUE(p.client.write(reinterpret_cast<const uint8_t*>(second.data()), second.size()));
    EXPECT_EQ(in_flight, copy);
    std::vector<uint8_t> both = in_flight;
    p.client.take_output(both);
    EXPECT_GT(both.size(), copy.size() + second.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), both.begin()));
    p.server.received(both.data(), both.size());
    ASSERT_TRUE(Pair::drain(p.server, p.server_got));
    EXPECT_EQ(std::string(p.server_got.begin(), p.server_got.end()), first + second);
}

// A ping queued behind a bulk transfer leads the next batch; the peer must be able to read it
// from the first record alone, not only once up to 16 KiB behind it have arrived too.
TEST(TlsSession, TheFrontOfABatchIsReadableBeforeTheRestOfItArrives)
{
    Contexts k;
    const struct {
        std::vector<size_t> frames;  // lengths, in the order of the batch
        size_t head;                 // bytes expected in the first record
    } cases[] = {
        {{98, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400}, 2898},
        {std::vector<size_t>(23, 1400), 2800},
        {{2048, 2048, 2048}, 4096},
        {{1, 2048, 2048}, 2049},
        {{2000}, 2000},
        {std::vector<size_t>(64, 100), 4000},
        {{}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<NetBuffer>> owned;
        std::vector<NetBuffer*> batch;
        std::vector<uint8_t> plain;
        for (size_t length : c.frames) {
            owned.emplace_back(new NetBuffer(NetBuffer::encrypted));
            owned.back()->length = length;
            batch.push_back(owned.back().get());
            for (size_t i = 0; i < length; ++i)
                plain.push_back(uint8_t(plain.size() * 7 + batch.size()));
        }
        const size_t head = tls_head_record_bytes(batch);
        EXPECT_EQ(head, c.head) << "a batch of " << c.frames.size() << " frames";
        if (plain.empty())
            continue;

        Pair p(k.ours, k.ours);
        ASSERT_TRUE(p.pump());
        ASSERT_TRUE(p.client.write(plain.data(), plain.size(), head));
        std::vector<uint8_t> wire;
        p.client.take_output(wire);
        // The first record alone (5 bytes of header, then its length) brings exactly the head.
        ASSERT_GE(wire.size(), 5u);
        const size_t first = 5 + (size_t(wire[3]) << 8 | wire[4]);
        ASSERT_LE(first, wire.size());
        p.server.received(wire.data(), first);
        std::vector<uint8_t> got;
        ASSERT_TRUE(Pair::drain(p.server, got));
        EXPECT_EQ(got, std::vector<uint8_t>(plain.begin(), plain.begin() + long(head)));
        p.server.received(wire.data() + first, wire.size() - first);
        ASSERT_TRUE(Pair::drain(p.server, got));
        EXPECT_EQ(got, plain);
    }
}

TEST(TlsSession, EachConnectionHasItsOwnKeys)
{
    Contexts k;
    Pair a(k.ours, k.ours), b(k.ours, k.ours);
    ASSERT_TRUE(a.pump());
    ASSERT_TRUE(b.pump());
    std::vector<uint8_t> out_a, out_b;
    const uint8_t message[32] = {1, 2, 3};
    a.client.write(message, sizeof(message));
    b.client.write(message, sizeof(message));
    a.client.take_output(out_a);
    b.client.take_output(out_b);
    ASSERT_EQ(out_a.size(), out_b.size());
    EXPECT_NE(out_a, out_b) << "the same message on two connections must not give the same record";
}

// Tampering with what the client sends after the handshake; the server must refuse, never deliver.
TEST(TlsSession, AlteredRepeatedOrReplayedRecordsAreRefused)
{
    Contexts k;
    const uint8_t message[144] = {4, 3, 2, 1};
    enum Attack { flip, repeat, replay_elsewhere };
    for (Attack attack : {flip, repeat, replay_elsewhere}) {
        Pair p(k.ours, k.ours);
        ASSERT_TRUE(p.pump());
        ASSERT_TRUE(p.client.write(message, sizeof(message)));
        std::vector<uint8_t> record;
        p.client.take_output(record);
        ASSERT_GT(record.size(), sizeof(message));
        if (attack == flip) {
            record[40] ^= 0x01;
            p.server.received(record.data(), record.size());
        } else if (attack == repeat) {
            p.server.received(record.data(), record.size());
            p.server.received(record.data(), record.size());
        } else {
            Pair other(k.ours, k.ours);
            ASSERT_TRUE(other.pump());
            other.server.received(record.data(), record.size());
            EXPECT_FALSE(Pair::drain(other.server, other.server_got)) << "replayed on another connection";
            EXPECT_TRUE(other.server_got.empty());
            continue;
        }
        const bool ok = Pair::drain(p.server, p.server_got);
        EXPECT_FALSE(ok) << "attack " << attack;
        EXPECT_FALSE(p.server.failure().empty());
        // A repeated record may follow the genuine one, which arrives once at most.
        EXPECT_LE(p.server_got.size(), attack == repeat ? sizeof(message) : 0u) << "attack " << attack;
    }
}

TEST(TlsSession, ReplayedHandshakeDoesNotComplete)
{
    Contexts k;
    Pair genuine(k.ours, k.ours);
    std::vector<uint8_t> client_flight;
    genuine.client.take_output(client_flight);
    // A recorded connection's client bytes: ClientHello, then (after the server's answer) Finished.
    genuine.server.received(client_flight.data(), client_flight.size());
    ASSERT_TRUE(Pair::drain(genuine.server, genuine.server_got));
    std::vector<uint8_t> to_client;
    genuine.server.take_output(to_client);
    genuine.client.received(to_client.data(), to_client.size());
    ASSERT_TRUE(Pair::drain(genuine.client, genuine.client_got));
    genuine.client.take_output(client_flight);
    ASSERT_TRUE(genuine.client.write(reinterpret_cast<const uint8_t*>("hello2"), 6));
    genuine.client.take_output(client_flight);

    TlsSession replayed(k.ours, true);
    replayed.received(client_flight.data(), client_flight.size());
    std::vector<uint8_t> got;
    EXPECT_FALSE(Pair::drain(replayed, got));
    EXPECT_FALSE(replayed.established());
    EXPECT_TRUE(got.empty());
}

TEST(TlsSession, OtherKeyOrPlainPeerFailsTheHandshakeOnBothEnds)
{
    Contexts k;
    auto other_key = k.key;
    other_key[5] ^= 0x80;
    TlsContext theirs(other_key.data(), k.iv.data());
    Pair p(k.ours, theirs);
    EXPECT_FALSE(p.pump());
    EXPECT_FALSE(p.client.established());
    EXPECT_FALSE(p.server.established());
    EXPECT_TRUE(p.server_got.empty());
    // A wrong key is a setting to fix, not an intruder to report.
    EXPECT_FALSE(p.server.impostor());
    EXPECT_FALSE(p.client.impostor());

    // A host without TLS sends its encrypted hello2 first: no TLS record at all.
    TlsSession client(k.ours, false);
    std::vector<uint8_t> hello(208);
    for (size_t i = 0; i < hello.size(); ++i)
        hello[i] = uint8_t(i * 37 + 11);
    client.received(hello.data(), hello.size());
    uint8_t buffer[256];
    EXPECT_EQ(client.read(buffer, sizeof(buffer)), -1);
    EXPECT_FALSE(client.failure().empty());
}

// A stock OpenSSL TLS 1.3 end with a self-signed certificate and no pre-shared key: what a host
// on the path, or at a peer's announced address, would run to pose as one of ours.
struct Impostor {
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* x) const { X509_free(x); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key{EVP_EC_gen("P-256")};
    std::unique_ptr<X509, CertFree> cert{X509_new()};
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx{SSL_CTX_new(TLS_method())};
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());

    explicit Impostor(bool server)
    {
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("impostor"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_set_pubkey(cert.get(), key.get());
        EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
        ssl.reset(SSL_new(ctx.get()));
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl.get(), in, out);
        if (server)
            SSL_set_accept_state(ssl.get());
        else
            SSL_set_connect_state(ssl.get());
    }
    // Runs its side of the handshake on what arrived; false once it failed.
    bool step(const std::vector<uint8_t>& arrived, std::vector<uint8_t>& reply)
    {
        BIO_write(in, arrived.data(), int(arrived.size()));
        const int r = SSL_do_handshake(ssl.get());
        const size_t n = BIO_ctrl_pending(out);
        reply.resize(n);
        if (n)
            BIO_read(out, reply.data(), int(n));
        return r == 1 || SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ;
    }
    // Application bytes that reached it.
    size_t application_bytes()
    {
        uint8_t buffer[4096];
        size_t total = 0, got = 0;
        while (SSL_read_ex(ssl.get(), buffer, sizeof(buffer), &got) == 1)
            total += got;
        return total;
    }
};

TEST(TlsSession, AnImpostorWithACertificateAndNoKeyNeverCompletesInEitherRole)
{
    Contexts k;
    const uint8_t hello2[208] = {1};
    for (bool ours_is_server : {false, true}) {
        SCOPED_TRACE(ours_is_server ? "our server, impostor client" : "our client, impostor server");
        Impostor impostor(!ours_is_server);
        TlsSession ours(k.ours, ours_is_server);
        std::vector<uint8_t> to_impostor, to_ours;
        bool ours_ok = true;
        std::vector<uint8_t> got;
        if (ours_is_server)
            impostor.step({}, to_ours);
        for (int round = 0; round < 10 && ours_ok; ++round) {
            ours.received(to_ours.data(), to_ours.size());
            ours_ok = Pair::drain(ours, got);
            // What our end would send next: the handshake, and hello2 once the link is up.
            EXPECT_FALSE(ours.write(hello2, sizeof(hello2)));
            to_impostor.clear();
            ours.take_output(to_impostor);
            if (to_impostor.empty() && to_ours.empty())
                break;
            impostor.step(to_impostor, to_ours);
        }
        EXPECT_FALSE(ours_ok) << "the session must fail";
        EXPECT_FALSE(ours.established());
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(impostor.application_bytes(), 0u);
        EXPECT_TRUE(ours.impostor());
        EXPECT_NE(ours.failure().find(ours_is_server ? "offers no pre-shared key of this overlay"
                                                     : "authenticated with a certificate"),
                  std::string::npos)
            << ours.failure();
    }
}

TEST(TlsSession, FirstBytesOfAClientHelloAreRecognised)
{
    Contexts k;
    TlsSession client(k.ours, false);
    std::vector<uint8_t> hello;
    client.take_output(hello);
    EXPECT_TRUE(looks_like_tls_record(hello.data(), hello.size()));
    const uint8_t plain_header[16] = {0x04, 0x06};
    EXPECT_FALSE(looks_like_tls_record(plain_header, sizeof(plain_header)));
    EXPECT_FALSE(looks_like_tls_record(hello.data(), 2));
}

}  // namespace
}  // namespace QEL
