#pragma once
// Optional TLS 1.3 under every link ("link_security=tls"). Both ends authenticate with an
// external pre-shared key that each derives from the overlay's cipher_key and cipher_iv, and
// run (EC)DHE on top of it, so every connection gets fresh keys and forward secrecy. The
// messages inside the TLS stream are the same records as without it.
//
// A session runs over two buffers of its own, behind a BIO of ours: the socket reads straight
// into the input one and writes straight from the output one (taken by swapping vectors), so
// ciphertext is copied only between them and OpenSSL's record buffers. The message layer moves
// the bytes, so its batching and its one write outstanding per link stay as they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace QEL {

enum class LinkSecurity { none, tls };

// "none" or "tls"; false for anything else (`out` unchanged).
bool parse_link_security(const std::string& text, LinkSecurity& out);
const char* link_security_name(LinkSecurity s);

// RFC 5869 HKDF with SHA-256 into `out` (`out_length` bytes); throws std::runtime_error when
// OpenSSL fails.
void hkdf_sha256(const uint8_t* salt, size_t salt_length, const uint8_t* ikm, size_t ikm_length,
                 const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length);

constexpr size_t LINK_PSK_BYTES = 32;
// The links' pre-shared key from the overlay's key and IV; the caller wipes `out` when done.
void derive_link_psk(const uint8_t key[32], const uint8_t iv[16], uint8_t out[LINK_PSK_BYTES]);

class NetBuffer;

// A peer decrypts a record only once all of it has arrived, so a frame waits for the rest of
// its record: up to 16 KiB behind it, round trips while a wide-area link's congestion window is
// small. The write queue puts a ping or a keystroke at the front of the next batch, so the
// frames at the front go in a small record of their own: the bytes of the batch's first frames
// that end within TLS_HEAD_RECORD_BYTES (at least the first frame). A batch no longer than
// that is all head.
constexpr size_t TLS_HEAD_RECORD_BYTES = 4096;
size_t tls_head_record_bytes(const std::vector<NetBuffer*>& batch);

// True when `p` starts like a TLS handshake or alert record (what a TLS peer sends first,
// or last when it refuses a handshake).
bool looks_like_tls_record(const uint8_t* p, size_t n);

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The process's two TLS contexts (one for each role) and the derived key; shared by every link.
class TlsContext {
public:
    // Throws std::runtime_error when OpenSSL refuses a setting.
    TlsContext(const uint8_t key[32], const uint8_t iv[16]);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* context(bool server) const { return server ? server_.get() : client_.get(); }
    // A new TLS 1.3 session holding the derived key (owned by the caller); null on failure.
    SSL_SESSION* psk_session(SSL* ssl) const;

private:
    uint8_t psk_[LINK_PSK_BYTES];
    std::unique_ptr<SSL_CTX, SslCtxFree> client_;
    std::unique_ptr<SSL_CTX, SslCtxFree> server_;
};

// One link's TLS state; no I/O.
class TlsSession {
public:
    // The client role starts its handshake at once: its first flight is waiting in the output.
    TlsSession(const TlsContext& context, bool server);
    // OpenSSL's callbacks hold its address.
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Room for at least `want` bytes from the socket, straight after what is still unread
    // (valid until the next call on the session); received(n) then takes the first n of them.
    uint8_t* input_space(size_t want, size_t& capacity);
    void received(size_t n);
    // Bytes that arrived from the socket, copied in.
    void received(const uint8_t* p, size_t n);
    // Ciphertext received and not yet taken by OpenSSL.
    size_t input_bytes() const { return in_end_ - in_start_; }
    // Goes on with the handshake on what was received; false when it failed (failure() says why).
    bool handshake();
    // Decrypted stream bytes into `out`: >0 bytes, 0 when more input is needed, -1 when the
    // session failed or the peer closed it (failure() says why).
    long read(uint8_t* out, size_t capacity);
    // Encrypts `n` stream bytes (records of up to 16 KiB); false on failure or before the
    // handshake is established: no application byte leaves before the peer proved the key.
    bool write(const uint8_t* p, size_t n);
    // The same, with the first `head` bytes in a record of their own (a batch's front).
    bool write(const uint8_t* p, size_t n, size_t head) { return write(p, head) && write(p + head, n - head); }
    // Appends the bytes waiting for the socket to `out`; an empty `out` trades its storage for
    // them instead of copying (its capacity holds the next records).
    void take_output(std::vector<uint8_t>& out);
    bool has_output() const { return !out_.empty(); }
    size_t output_bytes() const { return out_.size(); }
    // Appends the close_notify alert of an established, unfailed session to `out`.
    void close_notify(std::vector<uint8_t>& out);
    // The handshake completed with this overlay's pre-shared key (stays true after a later
    // failure). A handshake that completed any other way fails the session instead.
    bool established() const { return established_; }
    // The negotiated suite and protocol, e.g. "TLS_AES_256_GCM_SHA384" and "TLSv1.3".
    std::string suite() const;
    std::string protocol() const;
    // The handshake failed because the peer does not use our key at all: it showed a
    // certificate, or its ClientHello named no key of ours.
    bool impostor() const { return impostor_; }
    // OpenSSL's reason for the last failure.
    const std::string& failure() const { return failure_; }

    // Set by the server role's callbacks: a ClientHello arrived, and it named our key.
    bool client_hello_seen = false;
    bool psk_named = false;

private:
    void fail(int ssl_error);
    // Checks that the finished handshake used our key; false (and failed) otherwise.
    bool finish_handshake();

    friend struct TlsSessionBio;

    // Received ciphertext, unread between in_start_ and in_end_; records waiting for the socket.
    // Declared before ssl_, whose BIO reaches them, so that they outlive it.
    std::vector<uint8_t> in_;
    size_t in_start_ = 0;
    size_t in_end_ = 0;
    std::vector<uint8_t> out_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string failure_;
    bool server_;
    bool failed_ = false;
    bool impostor_ = false;
    // OpenSSL reports a session that failed after its handshake as not finished again.
    bool established_ = false;
};

}  // namespace QEL
