#ifndef ZOR_UTILS_HASH_UTIL_H
#define ZOR_UTILS_HASH_UTIL_H

#include <string>

// SHA-256 and Keccak-256 over byte strings. Every function here keeps no state and
// may be called from any number of threads at once.

inline constexpr unsigned long kSha256DigestSize = 32;

// Writes the SHA-256 digest of `len` bytes at `data` into the 32 bytes at `out`.
// `data` may be null when `len` is 0.
void sha256_hash(const unsigned char* data, unsigned long len, unsigned char* out);

// The SHA-256 digest of every byte of `data` (zero bytes included) as 64 lower-case
// hexadecimal characters. This is the hash text of transactions, blocks and messages.
std::string Getsha256hash(const std::string& data);

// The Keccak-256 digest (the original Keccak padding 0x01 that Ethereum uses, not
// SHA3-256) of every byte of `data`, as 64 upper-case hexadecimal characters.
std::string Keccak256Crypt(const std::string& data);

#endif
