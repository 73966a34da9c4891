#include "cipher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "files.hpp"
#include "logging.hpp"
#include "net_buffer.hpp"
#include "text.hpp"

namespace QEL {

size_t Cipher::size_of_iv_in_bytes = 0;
size_t Cipher::size_of_keys_in_bytes = 0;
std::string Cipher::name = "<invalid>";
std::string Cipher::hash = "<invalid>";
EVP_CIPHER_CTX* Cipher::encrypt_ctx = nullptr;
EVP_CIPHER_CTX* Cipher::decrypt_ctx = nullptr;
const EVP_CIPHER* Cipher::cipher = nullptr;
uint8_t Cipher::iv[16];
uint8_t Cipher::key[32];

namespace {
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context that knows its cipher, has block padding off and holds the expanded key: a message
// then only restarts it from an IV (restart_from), without a new key schedule or cipher lookup.
CtxPtr make_context(const EVP_CIPHER* cipher, bool for_encryption, const char* function)
{
    const int enc = for_encryption ? 1 : 0;
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), int(sizeof(Cipher::key))) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Cipher::key, Cipher::iv, enc) != 1)
        throw_runtime_error(function, -1, "cannot create the encryption/decryption cipher context");
    return ctx;
}

// Where each context's CBC chain stands: the last ciphertext block it took or gave.
uint8_t encrypt_chain[16];
uint8_t decrypt_chain[16];

bool restart_from(EVP_CIPHER_CTX* ctx, const uint8_t* iv, int enc)
{
    std::memcpy(enc ? encrypt_chain : decrypt_chain, iv, 16);
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
}

// A message starts its own chain from `iv` without restarting the context (whose cost, with
// its parameter lookups, was more than the cipher's for a frame): in CBC the first block is
// the only one the chain value touches, so XORing it with chain ^ iv has the same effect.
void xor_block_with_chain_change(uint8_t* block, const uint8_t* chain, const uint8_t* iv)
{
    for (size_t i = 0; i < 16; ++i)
        block[i] ^= uint8_t(chain[i] ^ iv[i]);
}

bool encrypt_chain_from(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint8_t* out, uint8_t* in, size_t length)
{
    // The input's first block is changed for the call and then restored: callers may send it again.
    xor_block_with_chain_change(in, encrypt_chain, iv);
    int produced = 0;
    const bool ok = EVP_EncryptUpdate(ctx, out, &produced, in, int(length)) == 1 && size_t(produced) == length;
    xor_block_with_chain_change(in, encrypt_chain, iv);
    if (!ok) {
        restart_from(ctx, iv, 1);
        return false;
    }
    std::memcpy(encrypt_chain, out + length - 16, 16);
    return true;
}

bool decrypt_chain_from(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint8_t* out, const uint8_t* in, size_t length)
{
    int produced = 0;
    if (EVP_DecryptUpdate(ctx, out, &produced, in, int(length)) != 1 || size_t(produced) != length) {
        restart_from(ctx, iv, 0);
        return false;
    }
    xor_block_with_chain_change(out, decrypt_chain, iv);
    std::memcpy(decrypt_chain, in + length - 16, 16);
    return true;
}

// Key and IV stay in the program's own memory: this file never writes them to a log at any level.
void fill_random(uint8_t* out, size_t length, const char* what, const char* function)
{
    if (RAND_bytes(out, int(length)) != 1)
        throw_runtime_error(function, -1, std::string("cannot generate a random cipher ") + what);
}
}  // namespace

void Cipher::initialize(StrMap& config, const std::string& conf_filename)
{
    OPENSSL_cleanse(iv, sizeof(iv));
    OPENSSL_cleanse(key, sizeof(key));

    cipher = EVP_aes_256_cbc();
    size_of_keys_in_bytes = size_t(EVP_CIPHER_key_length(cipher));
    size_of_iv_in_bytes = size_t(EVP_CIPHER_iv_length(cipher));
    name = OBJ_nid2sn(EVP_CIPHER_nid(cipher));

    if (size_of_iv_in_bytes != sizeof(iv)) {
        QLOG(error) << name << " iv requires " << 8 * size_of_iv_in_bytes << " bits, but buffer contains "
                    << 8 * sizeof(iv) << " bits";
        throw_runtime_error(__PRETTY_FUNCTION__, -1,
                            "cannot enable encryption/decryption due to incorrectly-sized IV cipher buffer");
    }
    if (size_of_keys_in_bytes != sizeof(key)) {
        QLOG(error) << name << " key requires " << 8 * size_of_keys_in_bytes << " bits, but buffer contains "
                    << 8 * sizeof(key) << " bits";
        throw_runtime_error(__PRETTY_FUNCTION__, -1,
                            "cannot enable encryption/decryption due to incorrectly-sized key cipher buffer");
    }

    get_cipher_key_and_iv(config, conf_filename);

    uint8_t material[sizeof(key) + sizeof(iv)];
    std::memcpy(material, key, sizeof(key));
    std::memcpy(material + sizeof(key), iv, sizeof(iv));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const int ok = EVP_Digest(material, sizeof(material), digest, &digest_length, EVP_sha1(), nullptr);
    OPENSSL_cleanse(material, sizeof(material));
    if (ok != 1)
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "cannot compute the cipher hash");
    // Three short slices of the digest: enough to tell keys apart, far too little to say anything about them.
    const std::string hex = to_hex_string(digest, digest_length);
    hash = hex.substr(0, 3) + "-" + hex.substr(15, 3) + "-" + hex.substr(30, 3);
    QLOG(info) << "openssl encryption/decryption cipher hash: " << hash;

    CtxPtr dec = make_context(cipher, false, __PRETTY_FUNCTION__);
    CtxPtr enc = make_context(cipher, true, __PRETTY_FUNCTION__);
    // Start-up calls this once; a second call (tests do) must not leak the first pair of contexts.
    EVP_CIPHER_CTX_free(decrypt_ctx);
    EVP_CIPHER_CTX_free(encrypt_ctx);
    decrypt_ctx = dec.release();
    encrypt_ctx = enc.release();
    std::memcpy(encrypt_chain, iv, 16);
    std::memcpy(decrypt_chain, iv, 16);

    QLOG(info) << "openssl encryption/decryption cipher text: " << name << ", " << size_of_keys_in_bytes
               << "-byte key, " << size_of_iv_in_bytes << "-byte iv";
}

void Cipher::get_cipher_key_and_iv(StrMap& config, const std::string& conf_filename)
{
    bool new_iv = false;
    bool new_key = false;

    auto it = config.find("cipher_iv");
    if (it == config.end()) {
        fill_random(iv, sizeof(iv), "iv", __PRETTY_FUNCTION__);
        config["cipher_iv"] = to_hex_string(iv, sizeof(iv));
        new_iv = true;
        QLOG(info) << "generated a new " << 8 * sizeof(iv) << "-bit cipher iv";
    } else {
        from_hex_string(iv, sizeof(iv), it->second);
        QLOG(info) << "imported existing " << 8 * sizeof(iv) << "-bit cipher iv";
    }

    it = config.find("cipher_key");
    if (it == config.end()) {
        fill_random(key, sizeof(key), "key", __PRETTY_FUNCTION__);
        config["cipher_key"] = to_hex_string(key, sizeof(key));
        new_key = true;
        QLOG(info) << "generated a new " << 8 * sizeof(key) << "-bit cipher key";
    } else {
        from_hex_string(key, sizeof(key), it->second);
        QLOG(info) << "imported existing " << 8 * sizeof(key) << "-bit cipher key";
    }

    if (!new_iv && !new_key)
        return;

    std::string lines = "\n";
    if (new_iv)
        lines += "cipher_iv=" + config["cipher_iv"] + "\n";
    if (new_key)
        lines += "cipher_key=" + config["cipher_key"] + "\n";
    lines += "\n";
    const FileWrite saved = append_file(conf_filename, lines, S_IRUSR | S_IWUSR);
    OPENSSL_cleanse(&lines[0], lines.size());
    if (!saved.ok()) {
        // A key kept in memory only is gone at the next start, which generates another: every
        // client that was given this one would be locked out.
        QLOG(error) << "the new cipher iv and key could not be saved to " << conf_filename << " ("
                    << std::strerror(saved.error)
                    << "): stopping rather than running with a key that the next start would replace";
        throw_runtime_error(__PRETTY_FUNCTION__, saved.error, "Cannot save cipher iv and key to " + conf_filename);
    }
}

namespace {
// Removes the padding that the last of `out`'s `produced` bytes announces; an impossible value
// makes `out` an `invalid` buffer of length 0 (`length`, the ciphertext's, is for the log).
NetBuffer* strip_padding(NetBuffer* out, size_t produced, size_t length)
{
    // Only the last byte is trusted to say how much padding there is; the others are not compared.
    const unsigned value = produced > 0 ? out->data[produced - 1] : 0;
    if (value >= 1 && value <= 16) {
        out->length -= value;
        return out;
    }

    std::ostringstream hex;
    hex << std::hex << value;
    QLOG(error) << "truncating packet: pkcs padding byte value of " << value << " (0x" << hex.str()
                << ") is invalid while decrypting " << length << " byte buffer";
    QLOG(debug) << "output of first 64 decrypted bytes: " << hex_out(out->data, 64, 4);
    out->type = NetBuffer::invalid;
    out->length = 0;
    return out;
}

}  // namespace

NetBuffer* Cipher::encrypt(NetBuffer& plain)
{
    const size_t n = plain.length;
    const size_t padding = number_of_pkcs_padding_bytes(n);
    // n + padding is the next multiple of 16 above n: it fits exactly when n is below the buffer size.
    if (n >= NET_BUFFER_SIZE) {
        QLOG(error) << n + padding << " bytes is too long to encrypt; output of first 64 bytes: "
                    << hex_out(plain.data, 64, 4);
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "attempt to encrypt too many bytes: " + std::to_string(n));
    }
    if (!encrypt_ctx)
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "encryption is not initialized");
    const size_t total = n + padding;
    std::memset(plain.data + n, int(padding), padding);

    NetBuffer* out = plain.create_related_buffer(NetBuffer::encrypted);
    // Every message is its own CBC chain from the shared IV, so that a receiver can decrypt the header alone.
    const size_t produced = encrypt_chain_from(encrypt_ctx, iv, out->data, plain.data, total) ? total : 0;
    out->length = produced;
    if (out->length == total)
        return out;

    QLOG(error) << "expected encrypted length to be " << total << " bytes, but encrypted " << produced
                << " bytes instead";
    throw_runtime_error(__PRETTY_FUNCTION__, -1, "failed to finish encrypting " + std::to_string(n) + " bytes");
}

NetBuffer* Cipher::decrypt(NetBuffer& encrypted)
{
    const size_t length = encrypted.length;
    if (length < 16 || length % 16 != 0) {
        QLOG(error) << "cannot decrypt due to invalid length: " << length
                    << " bytes: output of first 64 bytes: " << hex_out(encrypted.data, 64, 4);
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "attempt to decrypt message of invalid length: " + std::to_string(length));
    }
    if (length > NET_BUFFER_SIZE) {
        QLOG(error) << "cannot decrypt due to buffer overflow: output of first 64 bytes: "
                    << hex_out(encrypted.data, 64, 4);
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "attempt to decrypt too many bytes: " + std::to_string(length));
    }
    if (!decrypt_ctx)
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "decryption is not initialized");

    const bool header_only = length == 16;
    NetBuffer* header = encrypted.related;
    size_t produced = 0;
    NetBuffer* out;
    if (!header_only && header && header->type == NetBuffer::partially_decrypted && header->length == 16) {
        // The header block is already plain: CBC goes on from its ciphertext, so only the rest is decrypted.
        out = header;
        out->type = NetBuffer::fully_decrypted;
        if (decrypt_chain_from(decrypt_ctx, encrypted.data, out->data + 16, encrypted.data + 16, length - 16))
            produced = length;
    } else {
        out = encrypted.create_related_buffer(header_only ? NetBuffer::partially_decrypted
                                                          : NetBuffer::fully_decrypted);
        if (decrypt_chain_from(decrypt_ctx, iv, out->data, encrypted.data, length))
            produced = length;
    }
    out->length = produced;
    if (header_only)
        return out;
    return strip_padding(out, produced, length);
}

NetBuffer* Cipher::decrypt_head(NetBuffer& encrypted, size_t head_bytes)
{
    const size_t length = encrypted.length;
    NetBuffer* header = encrypted.related;
    if (head_bytes < 16 || head_bytes % 16 != 0 || length % 16 != 0 || length > NET_BUFFER_SIZE ||
        length <= head_bytes + 16 || !decrypt_ctx || !header || header->type != NetBuffer::partially_decrypted ||
        header->length != 16)
        return decrypt(encrypted);

    NetBuffer* out = header;
    out->type = NetBuffer::fully_decrypted;
    size_t produced = 0;
    // Each range goes on from the ciphertext block before it: the header's for the head, the
    // last but one for the last block.
    if (decrypt_chain_from(decrypt_ctx, encrypted.data, out->data + 16, encrypted.data + 16, head_bytes - 16) &&
        decrypt_chain_from(decrypt_ctx, encrypted.data + length - 32, out->data + length - 16,
                           encrypted.data + length - 16, 16))
        produced = length;
    out->length = produced;
    return strip_padding(out, produced, length);
}

NetBuffer* Cipher::decrypt_header(NetBuffer& encrypted)
{
    // The header is the first cipher block of its own chain, so it decrypts without the rest.
    struct LengthRestorer {
        NetBuffer& b;
        size_t saved;
        ~LengthRestorer() { b.length = saved; }
    } restore{encrypted, encrypted.length};
    encrypted.length = 16;
    return decrypt(encrypted);
}

void Cipher::reset()
{
    QLOG(trace) << "taking down encryption/decryption ciphers";
    if (decrypt_ctx) {
        EVP_CIPHER_CTX_free(decrypt_ctx);
        decrypt_ctx = nullptr;
    }
    if (encrypt_ctx) {
        EVP_CIPHER_CTX_free(encrypt_ctx);
        encrypt_ctx = nullptr;
    }
}

}  // namespace QEL
