#pragma once
// Process-wide AES-256-CBC state. Every message is its own CBC chain from the shared IV.

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "types.hpp"

namespace QEL {

class NetBuffer;

class Cipher {
public:
    static size_t size_of_iv_in_bytes;
    static size_t size_of_keys_in_bytes;
    static std::string name;
    static std::string hash;
    static EVP_CIPHER_CTX* encrypt_ctx;
    static EVP_CIPHER_CTX* decrypt_ctx;
    static const EVP_CIPHER* cipher;
    static uint8_t iv[16];
    static uint8_t key[32];

    // Imports or generates key and IV, appending new ones to `conf_filename`; throws on failure,
    // also when a new key or IV could not be saved whole.
    static void initialize(StrMap& config, const std::string& conf_filename);
    static void get_cipher_key_and_iv(StrMap& config, const std::string& conf_filename);
    // Pads `plain` and encrypts it into its related buffer, which is returned (owned by the pair).
    static NetBuffer* encrypt(NetBuffer& plain);
    // Decrypts into the related buffer; an impossible padding byte gives an `invalid` buffer of length 0.
    static NetBuffer* decrypt(NetBuffer& encrypted);
    static NetBuffer* decrypt_header(NetBuffer& encrypted);
    // What a relay reads of a message: its first `head_bytes` (a multiple of 16) and its last
    // block, which holds the padding. The padding is checked as decrypt() checks it and the
    // plain buffer gets the same type and length; the bytes between head and last block are
    // left as the buffer held them. In CBC a block needs only the ciphertext block before it, so
    // the skipped blocks cost nothing. A message no longer than head and last block, or without
    // its plain header block in the related buffer, is decrypted whole.
    static NetBuffer* decrypt_head(NetBuffer& encrypted, size_t head_bytes);
    // Frees both contexts; safe to call more than once.
    static void reset();
};

}  // namespace QEL
