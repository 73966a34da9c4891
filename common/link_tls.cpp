#include "link_tls.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509_vfy.h>

#include "logging.hpp"
#include "net_buffer.hpp"

namespace QEL {

namespace {

// Fixed and public: they only separate this key from any other use of the cipher values.
const char PSK_SALT[] = "QEL link security v1";
const char PSK_INFO[] = "QEL TLS 1.3 external PSK";
// Sent in the clear in every ClientHello; the key, not the name, authenticates.
const char PSK_IDENTITY[] = "qel-overlay";

// One suite: an external key is bound to one hash (SHA-384 here), so ChaCha20-Poly1305 (a
// SHA-256 suite) could never be chosen with it. A host without AES instructions would be
// better served by ChaCha20, but offering it takes a second key bound to SHA-256.
const char CIPHER_SUITES[] = "TLS_AES_256_GCM_SHA384";
const unsigned char PSK_CIPHER_ID[] = {0x13, 0x02};

// With peer verification on, OpenSSL resumes (and an external key is a resumption) only
// sessions of the connection's own named context.
const unsigned char SESSION_CONTEXT[] = "qel";

// Set on a session whose peer tried certificate authentication (see refuse_certificate).
constexpr int CERTIFICATE_REFUSED = X509_V_ERR_APPLICATION_VERIFICATION;

// Only the pre-shared key authenticates: a peer that shows a certificate (any, self-signed or
// issued) is an impostor, since none of our hosts has one.
int refuse_certificate(int, X509_STORE_CTX* store)
{
    X509_STORE_CTX_set_error(store, CERTIFICATE_REFUSED);
    return 0;
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string openssl_reason(unsigned long e)
{
    if (e == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

const TlsContext* context_of(SSL* ssl) { return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* id_length, SSL_SESSION** session)
{
    *session = nullptr;
    const TlsContext* context = context_of(ssl);
    SSL_SESSION* s = context ? context->psk_session(ssl) : nullptr;
    if (!s)
        return 0;
    // After a HelloRetryRequest OpenSSL asks again with the chosen suite's hash.
    if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
        SSL_SESSION_free(s);
        return 1;
    }
    *id = reinterpret_cast<const unsigned char*>(PSK_IDENTITY);
    *id_length = sizeof(PSK_IDENTITY) - 1;
    *session = s;
    return 1;
}

int find_psk(SSL* ssl, const unsigned char* id, size_t id_length, SSL_SESSION** session)
{
    *session = nullptr;
    // An unknown name gets no key; the handshake then fails for want of one.
    if (id_length != sizeof(PSK_IDENTITY) - 1 || std::memcmp(id, PSK_IDENTITY, id_length) != 0)
        return 1;
    if (auto* link = static_cast<TlsSession*>(SSL_get_app_data(ssl)))
        link->psk_named = true;
    const TlsContext* context = context_of(ssl);
    *session = context ? context->psk_session(ssl) : nullptr;
    return *session ? 1 : 0;
}

int saw_client_hello(SSL* ssl, int*, void*)
{
    if (auto* link = static_cast<TlsSession*>(SSL_get_app_data(ssl)))
        link->client_hello_seen = true;
    return SSL_CLIENT_HELLO_SUCCESS;
}

SSL_CTX* new_context(bool server, const TlsContext* owner)
{
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_method()));
    if (!ctx)
        return nullptr;
    // No DHE-less mode is allowed (SSL_OP_ALLOW_NO_DHE_KEX stays off): psk_dhe_ke only.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx.get(), CIPHER_SUITES) != 1 || SSL_CTX_set_num_tickets(ctx.get(), 0) != 1 ||
        SSL_CTX_set_max_early_data(ctx.get(), 0) != 1)
        return nullptr;
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, refuse_certificate);
    if (SSL_CTX_set_session_id_context(ctx.get(), SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1) != 1)
        return nullptr;
    SSL_CTX_set_app_data(ctx.get(), const_cast<TlsContext*>(owner));
    if (server) {
        SSL_CTX_set_psk_find_session_callback(ctx.get(), find_psk);
        SSL_CTX_set_client_hello_cb(ctx.get(), saw_client_hello, nullptr);
    }
    else
        SSL_CTX_set_psk_use_session_callback(ctx.get(), use_psk);
    return ctx.release();
}

struct BioMethodFree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

}  // namespace

// The BIO under every session: reads take from the session's input buffer, writes append to its
// output buffer. OpenSSL's memory BIO would cost a copy each way on top.
struct TlsSessionBio {
    static TlsSession* session(BIO* b) { return static_cast<TlsSession*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* p, int n)
    {
        BIO_clear_retry_flags(b);
        TlsSession* s = session(b);
        if (!s || n <= 0)
            return 0;
        try {
            s->out_.insert(s->out_.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return n;
    }

    static int read(BIO* b, char* p, int n)
    {
        BIO_clear_retry_flags(b);
        TlsSession* s = session(b);
        if (!s || n <= 0)
            return 0;
        const size_t available = s->in_end_ - s->in_start_;
        if (available == 0) {
            // Not the end of the stream: more comes with the next socket read.
            BIO_set_retry_read(b);
            return -1;
        }
        const size_t k = std::min(available, size_t(n));
        std::memcpy(p, s->in_.data() + s->in_start_, k);
        s->in_start_ += k;
        // All taken (the usual case): the next socket read lands at the start again.
        if (s->in_start_ == s->in_end_)
            s->in_start_ = s->in_end_ = 0;
        return int(k);
    }

    static long ctrl(BIO* b, int command, long, void*)
    {
        const TlsSession* s = session(b);
        switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return s ? long(s->input_bytes()) : 0;
        case BIO_CTRL_WPENDING:
            return s ? long(s->out_.size()) : 0;
        default:
            return 0;
        }
    }

    static int create(BIO* b)
    {
        BIO_set_init(b, 1);
        return 1;
    }

    static const BIO_METHOD* method()
    {
        static const std::unique_ptr<BIO_METHOD, BioMethodFree> m([] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel link buffers");
            if (made && (BIO_meth_set_write(made, write) != 1 || BIO_meth_set_read(made, read) != 1 ||
                         BIO_meth_set_ctrl(made, ctrl) != 1 || BIO_meth_set_create(made, create) != 1)) {
                BIO_meth_free(made);
                made = nullptr;
            }
            return made;
        }());
        return m.get();
    }
};

bool parse_link_security(const std::string& text, LinkSecurity& out)
{
    if (text == "none") {
        out = LinkSecurity::none;
        return true;
    }
    if (text == "tls") {
        out = LinkSecurity::tls;
        return true;
    }
    return false;
}

const char* link_security_name(LinkSecurity s) { return s == LinkSecurity::tls ? "tls" : "none"; }

void hkdf_sha256(const uint8_t* salt, size_t salt_length, const uint8_t* ikm, size_t ikm_length,
                 const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    size_t length = out_length;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, int(salt_length)) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, int(ikm_length)) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, int(info_length)) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out, &length) <= 0 || length != out_length)
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "HKDF-SHA256 derivation failed: " + openssl_reason(ERR_get_error()));
}

void derive_link_psk(const uint8_t key[32], const uint8_t iv[16], uint8_t out[LINK_PSK_BYTES])
{
    uint8_t ikm[48];
    std::memcpy(ikm, key, 32);
    std::memcpy(ikm + 32, iv, 16);
    try {
        hkdf_sha256(reinterpret_cast<const uint8_t*>(PSK_SALT), sizeof(PSK_SALT) - 1, ikm, sizeof(ikm),
                    reinterpret_cast<const uint8_t*>(PSK_INFO), sizeof(PSK_INFO) - 1, out, LINK_PSK_BYTES);
    } catch (...) {
        OPENSSL_cleanse(ikm, sizeof(ikm));
        throw;
    }
    OPENSSL_cleanse(ikm, sizeof(ikm));
}

size_t tls_head_record_bytes(const std::vector<NetBuffer*>& batch)
{
    size_t head = 0;
    for (const NetBuffer* b : batch) {
        if (head != 0 && head + b->length > TLS_HEAD_RECORD_BYTES)
            break;
        head += b->length;
    }
    return head;
}

bool looks_like_tls_record(const uint8_t* p, size_t n)
{
    // Content type 21 (alert) or 22 (handshake), then a 3.x record version.
    return n >= 3 && (p[0] == 0x15 || p[0] == 0x16) && p[1] == 0x03 && p[2] <= 0x04;
}

TlsContext::TlsContext(const uint8_t key[32], const uint8_t iv[16])
{
    derive_link_psk(key, iv, psk_);
    client_.reset(new_context(false, this));
    server_.reset(new_context(true, this));
    if (!client_ || !server_) {
        OPENSSL_cleanse(psk_, sizeof(psk_));
        throw_runtime_error(__PRETTY_FUNCTION__, -1,
                            "cannot set up TLS 1.3 for the links: " + openssl_reason(ERR_get_error()));
    }
}

TlsContext::~TlsContext() { OPENSSL_cleanse(psk_, sizeof(psk_)); }

SSL_SESSION* TlsContext::psk_session(SSL* ssl) const
{
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, PSK_CIPHER_ID);
    SSL_SESSION* s = SSL_SESSION_new();
    if (!cipher || !s || SSL_SESSION_set1_master_key(s, psk_, sizeof(psk_)) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1 ||
        SSL_SESSION_set1_id_context(s, SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1) != 1) {
        SSL_SESSION_free(s);
        return nullptr;
    }
    return s;
}

TlsSession::TlsSession(const TlsContext& context, bool server)
    : ssl_(SSL_new(context.context(server))), server_(server)
{
    const BIO_METHOD* method = TlsSessionBio::method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!ssl_ || !bio) {
        BIO_free(bio);
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "cannot create a TLS session: " + openssl_reason(ERR_get_error()));
    }
    BIO_set_data(bio, this);
    // One BIO both ways: the session holds its one reference.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    // OpenSSL takes all the input holds into its own buffer at once rather than a header and a
    // body per record.
    SSL_set_read_ahead(ssl_.get(), 1);
    if (server) {
        SSL_set_accept_state(ssl_.get());
    } else {
        SSL_set_connect_state(ssl_.get());
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_.get());
        if (r != 1 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ)
            fail(SSL_get_error(ssl_.get(), r));
    }
}

uint8_t* TlsSession::input_space(size_t want, size_t& capacity)
{
    if (in_.size() - in_end_ < want && in_start_ > 0) {
        // A record's start that OpenSSL has not taken yet moves to the front.
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
    }
    if (in_.size() - in_end_ < want)
        in_.resize(in_end_ + want);
    capacity = in_.size() - in_end_;
    return in_.data() + in_end_;
}

void TlsSession::received(size_t n) { in_end_ += std::min(n, in_.size() - in_end_); }

void TlsSession::received(const uint8_t* p, size_t n)
{
    if (n == 0)
        return;
    size_t capacity = 0;
    std::memcpy(input_space(n, capacity), p, n);
    received(n);
}

long TlsSession::read(uint8_t* out, size_t capacity)
{
    if (failed_)
        return -1;
    ERR_clear_error();
    size_t got = 0;
    const int r = SSL_read_ex(ssl_.get(), out, capacity, &got);
    if (!established_ && SSL_is_init_finished(ssl_.get()) == 1 && !finish_handshake())
        return -1;
    if (r == 1)
        return long(got);
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return 0;
    fail(e);
    return -1;
}

bool TlsSession::handshake()
{
    if (failed_)
        return false;
    if (established_)
        return true;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1)
        return finish_handshake();
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return true;
    fail(e);
    return false;
}

bool TlsSession::finish_handshake()
{
    // A handshake that finished on anything but our key (a certificate, or a key-less exchange
    // that a later library might offer) makes no link: nothing is delivered or sent.
    if (SSL_session_reused(ssl_.get()) != 1) {
        failed_ = true;
        failure_ = "the peer finished a handshake without this overlay's pre-shared key";
        impostor_ = true;
        ERR_clear_error();
        return false;
    }
    established_ = true;
    // Freeing idle buffers suits a half-open link; on an established one it would cost an
    // allocation per record.
    SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    return true;
}

bool TlsSession::write(const uint8_t* p, size_t n)
{
    if (failed_ || !established_)
        return false;
    if (n == 0)
        return true;
    ERR_clear_error();
    size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), p, n, &written);
    if (r == 1 && written == n)
        return true;
    fail(SSL_get_error(ssl_.get(), r));
    return false;
}

void TlsSession::take_output(std::vector<uint8_t>& out)
{
    if (out.empty())
        out.swap(out_);
    else
        out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
}

void TlsSession::close_notify(std::vector<uint8_t>& out)
{
    // After a fatal error OpenSSL forbids a shutdown; before the handshake there is no session.
    if (failed_ || !established_)
        return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    take_output(out);
}

std::string TlsSession::suite() const
{
    const char* name = SSL_get_cipher_name(ssl_.get());
    return name ? name : "";
}

std::string TlsSession::protocol() const { return SSL_get_version(ssl_.get()); }

void TlsSession::fail(int ssl_error)
{
    failed_ = true;
    if (ssl_error == SSL_ERROR_ZERO_RETURN)
        failure_ = "the peer closed the TLS session";
    else if (const unsigned long e = ERR_get_error())
        failure_ = openssl_reason(e);
    else
        failure_ = "TLS error " + std::to_string(ssl_error);
    ERR_clear_error();
    if (established_)
        return;
    // OpenSSL's own words name the step; these name the cause an operator can act on.
    impostor_ = true;
    if (SSL_get_verify_result(ssl_.get()) == CERTIFICATE_REFUSED)
        failure_ = "the peer authenticated with a certificate, not with this overlay's pre-shared key: " + failure_;
    else if (server_ && client_hello_seen && !psk_named)
        failure_ = "the peer's ClientHello offers no pre-shared key of this overlay: " + failure_;
    else
        impostor_ = false;
}

}  // namespace QEL
