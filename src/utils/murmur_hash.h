#ifndef ZOR_UTILS_MURMUR_HASH_H
#define ZOR_UTILS_MURMUR_HASH_H

#include <cstddef>
#include <cstdint>
#include <string>

// MurmurHash64A (64-bit, little-endian block reads regardless of the host's own
// order), over `len` bytes at `key` with the given seed. Pure; any thread.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);

inline uint64_t MurmurHash64A(const std::string& text, uint64_t seed)
{
    return MurmurHash64A(text.data(), text.size(), seed);
}

#endif
