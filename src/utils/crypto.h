#ifndef ZOR_UTILS_CRYPTO_H
#define ZOR_UTILS_CRYPTO_H

#include <cstddef>
#include <cstdint>

// The primitives behind the encrypted peer connections, on OpenSSL's libcrypto.
// Every function answers true on success and writes only into the caller's buffers,
// whose sizes are the constants below; after a false answer an output buffer may
// hold partial data and must not be used. None keeps state: any number of threads
// may call them at once.
namespace crypto
{
inline constexpr size_t kEcdhPublicKeySize = 65;   // 0x04 || X || Y (SEC 1, uncompressed)
inline constexpr size_t kEcdhPrivateKeySize = 32;  // big-endian scalar, zero-padded on the left
inline constexpr size_t kEcdhSharedKeySize = 32;   // X coordinate of the shared point
inline constexpr size_t kHmacSha256Size = 32;
inline constexpr size_t kHkdfKeySize = 32;         // input key material and output
inline constexpr size_t kHkdfSaltSize = 32;
inline constexpr size_t kHkdfMaxInfoSize = 31;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesIvSize = 12;
inline constexpr size_t kAesTagSize = 16;

// Fills `len` bytes with cryptographically strong random bytes.
bool rand_salt(uint8_t* buf, size_t len);

// A new NIST P-256 key pair. Logs "Ecdh NIST P-256 generate error.",
// "Ecdh NIST P-256 public key get error." or "Ecdh NIST P-256 private key get error."
bool generate_ecdh_keys(uint8_t* pub, uint8_t* priv);

// The 32-byte ECDH secret of the own key pair and the peer's public key (no KDF
// applied). False, with its log line, when a key is no valid P-256 key (a peer point
// off the curve, all zero bytes) or the computation does not give 32 bytes.
bool calc_ecdh_shared_key(const uint8_t* own_pub, const uint8_t* own_priv, const uint8_t* peer_pub,
                          uint8_t* shared);

// HMAC-SHA256 of `msg` under `key` into 32 bytes at `out`; lengths 0 to 255, a
// pointer may be null when its length is 0. Logs "HMAC SHA-256 error." on failure.
bool hmac_sha256(uint8_t* out, const uint8_t* key, uint8_t key_len, const uint8_t* msg, uint8_t msg_len);

// out[i] = a[i] ^ b[i]. False when the lengths differ or `out` is null; length 0
// succeeds without writing.
bool bytes_xor(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t* out);

// RFC 5869 HKDF-SHA256 with one output block: PRK = HMAC(salt, ikm), then
// out = HMAC(PRK, info || 0x01). 32 bytes of ikm, salt and output; info at most
// kHkdfMaxInfoSize bytes (a longer info gives false).
bool generate_hkdf_bytes(const uint8_t* ikm, const uint8_t* salt, const uint8_t* info, size_t info_len,
                         uint8_t* out);

// AES-256-GCM without additional data: `len` bytes of ciphertext (as long as the
// plaintext) and a 16-byte tag. `plaintext`/`ciphertext` may be null when `len` is 0.
bool aes_encrypt(const uint8_t* plaintext, size_t len, const uint8_t* key, const uint8_t* iv, uint8_t* ciphertext,
                 uint8_t* tag);

// The inverse of aes_encrypt. False for a wrong key, IV, tag or ciphertext.
bool aes_decrypt(const uint8_t* ciphertext, size_t len, const uint8_t* tag, const uint8_t* key, const uint8_t* iv,
                 uint8_t* plaintext);
}  // namespace crypto

#endif
