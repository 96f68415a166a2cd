/*
 * Hashes a byte range by mixing full 8-byte blocks into a start value made of seed and length,
 * then the leftover bytes, then a closing round of shifts that carries high bits down into low
 * ones.
 */
#include "utils/murmur_hash.h"

namespace
{
uint64_t LoadLittleEndian64(const unsigned char* p)
{
    uint64_t value = 0;
    // Starting at p[7] leaves p[0] in the lowest byte, and byte reads need no alignment.
    for (int i = 7; i >= 0; --i)
    {
        value = (value << 8) | p[i];
    }
    return value;
}
}  // namespace

uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed)
{
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;

    const auto* data = static_cast<const unsigned char*>(key);
    uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);

    const size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; ++i)
    {
        uint64_t k = LoadLittleEndian64(data + i * 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }

    const unsigned char* tail = data + blocks * 8;
    // The cases fall through: a length of 11 leaves 3 bytes, enters at case 3 and multiplies once
    // at the end.
    switch (len & 7)
    {
        case 7: h ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
        case 6: h ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
        case 5: h ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
        case 4: h ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
        case 3: h ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            h ^= static_cast<uint64_t>(tail[0]);
            h *= m;
            break;
        default: break;
    }

    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}
