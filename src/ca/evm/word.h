#ifndef ZOR_CA_EVM_WORD_H
#define ZOR_CA_EVM_WORD_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "ca/evm/bytes32.h"

namespace zvm
{
// The limb conversions read and write memory as little-endian 64-bit numbers.
static_assert(std::endian::native == std::endian::little);

// An EVM stack word: an unsigned 256-bit number, arithmetic modulo 2^256. Four
// 64-bit limbs, least significant first. The cheap operations are inline; the
// dividing ones live in word.cpp. Plain value: any thread.
struct Word
{
    uint64_t limb[4] = {0, 0, 0, 0};

    constexpr Word() = default;
    constexpr Word(uint64_t v) : limb{v, 0, 0, 0} {}  // NOLINT: numbers read naturally
    constexpr Word(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3) : limb{l0, l1, l2, l3} {}

    bool IsZero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
    // True when the value fits in 64 bits.
    bool FitsU64() const { return (limb[1] | limb[2] | limb[3]) == 0; }
    bool IsNegative() const { return (limb[3] >> 63) != 0; }

    friend bool operator==(const Word& a, const Word& b)
    {
        return ((a.limb[0] ^ b.limb[0]) | (a.limb[1] ^ b.limb[1]) | (a.limb[2] ^ b.limb[2]) | (a.limb[3] ^ b.limb[3])) == 0;
    }
    friend bool operator<(const Word& a, const Word& b)
    {
        for (int i = 3; i >= 0; --i)
            if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
        return false;
    }

    static Word FromBytes32(const Bytes32& b) { return FromBigEndian32(b.bytes.data()); }
    Bytes32 ToBytes32() const
    {
        Bytes32 b;
        ToBigEndian32(b.bytes.data());
        return b;
    }
    // Exactly 32 big-endian bytes, read and written a limb at a time.
    static Word FromBigEndian32(const uint8_t* data)
    {
        Word w;
        for (int i = 0; i < 4; ++i)
        {
            uint64_t v;
            std::memcpy(&v, data + 8 * i, 8);
            w.limb[3 - i] = __builtin_bswap64(v);
        }
        return w;
    }
    void ToBigEndian32(uint8_t* out) const
    {
        for (int i = 0; i < 4; ++i)
        {
            const uint64_t v = __builtin_bswap64(limb[3 - i]);
            std::memcpy(out + 8 * i, &v, 8);
        }
    }
    // The value of up to 32 big-endian bytes (fewer bytes are the low end).
    static Word FromBigEndian(const uint8_t* data, size_t size)
    {
        Word w;
        for (size_t i = 0; i < size; ++i)
        {
            size_t bit = (size - 1 - i) * 8;
            w.limb[bit / 64] |= static_cast<uint64_t>(data[i]) << (bit % 64);
        }
        return w;
    }
    // Number of bytes needed to write the value (0 for 0).
    unsigned ByteLength() const
    {
        for (int i = 3; i >= 0; --i)
            if (limb[i] != 0) return static_cast<unsigned>(i * 8 + (64 - __builtin_clzll(limb[i]) + 7) / 8);
        return 0;
    }
};

inline Word operator+(const Word& a, const Word& b)
{
    // Unrolled carry chain: the compiler makes it one add and three add-with-carry.
    Word r;
    bool carry = __builtin_add_overflow(a.limb[0], b.limb[0], &r.limb[0]);
#pragma GCC unroll 3
    for (int i = 1; i < 4; ++i)
    {
        uint64_t s;
        const bool c1 = __builtin_add_overflow(a.limb[i], b.limb[i], &s);
        const bool c2 = __builtin_add_overflow(s, static_cast<uint64_t>(carry), &r.limb[i]);
        carry = c1 || c2;
    }
    return r;
}

inline Word operator-(const Word& a, const Word& b)
{
    Word r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint64_t d = a.limb[i] - b.limb[i];
        uint64_t b1 = a.limb[i] < b.limb[i];
        uint64_t d2 = d - borrow;
        uint64_t b2 = d < borrow;
        r.limb[i] = d2;
        borrow = b1 | b2;
    }
    return r;
}

inline Word operator*(const Word& a, const Word& b)
{
    Word r;
    for (int i = 0; i < 4; ++i)
    {
        if (a.limb[i] == 0) continue;
        unsigned __int128 carry = 0;
        for (int j = 0; i + j < 4; ++j)
        {
            unsigned __int128 t = static_cast<unsigned __int128>(a.limb[i]) * b.limb[j] + r.limb[i + j] + carry;
            r.limb[i + j] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
    }
    return r;
}

inline Word operator&(const Word& a, const Word& b)
{
    return Word(a.limb[0] & b.limb[0], a.limb[1] & b.limb[1], a.limb[2] & b.limb[2], a.limb[3] & b.limb[3]);
}
inline Word operator|(const Word& a, const Word& b)
{
    return Word(a.limb[0] | b.limb[0], a.limb[1] | b.limb[1], a.limb[2] | b.limb[2], a.limb[3] | b.limb[3]);
}
inline Word operator^(const Word& a, const Word& b)
{
    return Word(a.limb[0] ^ b.limb[0], a.limb[1] ^ b.limb[1], a.limb[2] ^ b.limb[2], a.limb[3] ^ b.limb[3]);
}
inline Word operator~(const Word& a) { return Word(~a.limb[0], ~a.limb[1], ~a.limb[2], ~a.limb[3]); }
inline Word Negate(const Word& a) { return Word(0) - a; }

// a << n and a >> n for any n (0 when n >= 256).
inline Word ShiftLeft(const Word& a, uint64_t n)
{
    if (n >= 256) return Word();
    Word r;
    unsigned limbs = static_cast<unsigned>(n / 64), bits = static_cast<unsigned>(n % 64);
    for (int i = 3; i >= static_cast<int>(limbs); --i)
    {
        uint64_t v = a.limb[i - limbs] << bits;
        if (bits != 0 && i - static_cast<int>(limbs) - 1 >= 0) v |= a.limb[i - limbs - 1] >> (64 - bits);
        r.limb[i] = v;
    }
    return r;
}
inline Word ShiftRight(const Word& a, uint64_t n)
{
    if (n >= 256) return Word();
    Word r;
    unsigned limbs = static_cast<unsigned>(n / 64), bits = static_cast<unsigned>(n % 64);
    for (unsigned i = 0; i + limbs < 4; ++i)
    {
        uint64_t v = a.limb[i + limbs] >> bits;
        if (bits != 0 && i + limbs + 1 < 4) v |= a.limb[i + limbs + 1] << (64 - bits);
        r.limb[i] = v;
    }
    return r;
}

// Unsigned and signed division and remainder; x / 0 and x % 0 are 0, as the EVM has it.
Word Div(const Word& a, const Word& b);
Word Mod(const Word& a, const Word& b);
Word SignedDiv(const Word& a, const Word& b);
Word SignedMod(const Word& a, const Word& b);
// (a + b) % m and (a * b) % m without intermediate overflow; 0 when m is 0.
Word AddMod(const Word& a, const Word& b, const Word& m);
Word MulMod(const Word& a, const Word& b, const Word& m);
// base ** exponent modulo 2^256.
Word Exp(Word base, const Word& exponent);
}  // namespace zvm

#endif
