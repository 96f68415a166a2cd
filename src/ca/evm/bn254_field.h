#ifndef ZOR_CA_EVM_BN254_FIELD_H
#define ZOR_CA_EVM_BN254_FIELD_H

#include <cstdint>

namespace zvm::bn254
{
// The prime field of the BN254 curve and its quadratic extension Fp2 = Fp[u]/(u^2 + 1).
// Elements are kept in Montgomery form (value times 2^256 mod p) in four 64-bit limbs,
// least significant first, always fully reduced. Plain values: any thread.

inline constexpr uint64_t kPrime[4] = {0x3c208c16d87cfd47ull, 0x97816a916871ca8dull, 0xb85045b68181585dull,
                                       0x30644e72e131a029ull};

namespace detail
{
// -p^-1 mod 2^64, by Newton's iteration on the inverse of the low limb.
constexpr uint64_t NegInverseLow()
{
    uint64_t inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - kPrime[0] * inv;
    return ~inv + 1;
}
inline constexpr uint64_t kPrimeNegInv = NegInverseLow();

constexpr bool GreaterOrEqualPrime(const uint64_t v[4])
{
    for (int i = 3; i >= 0; --i)
        if (v[i] != kPrime[i]) return v[i] > kPrime[i];
    return true;
}
constexpr void SubtractPrime(uint64_t v[4])
{
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i)
    {
        unsigned __int128 d = static_cast<unsigned __int128>(v[i]) - kPrime[i] - borrow;
        v[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
}
}  // namespace detail

struct Fp
{
    uint64_t v[4] = {0, 0, 0, 0};

    bool IsZero() const { return (v[0] | v[1] | v[2] | v[3]) == 0; }
    friend bool operator==(const Fp& a, const Fp& b)
    {
        return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2] && a.v[3] == b.v[3];
    }
    friend bool operator!=(const Fp& a, const Fp& b) { return !(a == b); }
};

inline Fp operator+(const Fp& a, const Fp& b)
{
    // p < 2^254: the sum of two reduced values fits in 256 bits.
    Fp r;
    unsigned __int128 c = 0;
    for (int i = 0; i < 4; ++i)
    {
        c += static_cast<unsigned __int128>(a.v[i]) + b.v[i];
        r.v[i] = static_cast<uint64_t>(c);
        c >>= 64;
    }
    if (detail::GreaterOrEqualPrime(r.v)) detail::SubtractPrime(r.v);
    return r;
}

inline Fp operator-(const Fp& a, const Fp& b)
{
    Fp r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i)
    {
        unsigned __int128 d = static_cast<unsigned __int128>(a.v[i]) - b.v[i] - borrow;
        r.v[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    if (borrow != 0)
    {
        unsigned __int128 c = 0;
        for (int i = 0; i < 4; ++i)
        {
            c += static_cast<unsigned __int128>(r.v[i]) + kPrime[i];
            r.v[i] = static_cast<uint64_t>(c);
            c >>= 64;
        }
    }
    return r;
}

inline Fp operator-(const Fp& a) { return Fp() - a; }

// Montgomery product a * b / 2^256 mod p (coarsely integrated operand scanning).
inline Fp operator*(const Fp& a, const Fp& b)
{
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
    {
        unsigned __int128 c = 0;
        for (int j = 0; j < 4; ++j)
        {
            c += static_cast<unsigned __int128>(a.v[j]) * b.v[i] + t[j];
            t[j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[4];
        t[4] = static_cast<uint64_t>(c);
        t[5] = static_cast<uint64_t>(c >> 64);
        uint64_t m = t[0] * detail::kPrimeNegInv;
        c = static_cast<unsigned __int128>(m) * kPrime[0] + t[0];
        c >>= 64;
        for (int j = 1; j < 4; ++j)
        {
            c += static_cast<unsigned __int128>(m) * kPrime[j] + t[j];
            t[j - 1] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[4];
        t[3] = static_cast<uint64_t>(c);
        t[4] = t[5] + static_cast<uint64_t>(c >> 64);
    }
    Fp r;
    for (int i = 0; i < 4; ++i) r.v[i] = t[i];
    if (t[4] != 0 || detail::GreaterOrEqualPrime(r.v)) detail::SubtractPrime(r.v);
    return r;
}

// 1 in Montgomery form, and a small number.
Fp FpOne();
Fp FpFromU64(uint64_t value);
// Big-endian 32 bytes; false (and `out` untouched) when the value is not below p.
bool FpFromBytes(const uint8_t* bytes, Fp& out);
void FpToBytes(const Fp& a, uint8_t* bytes);
// a^e for an exponent of `limbs` 64-bit limbs, least significant first.
Fp FpPow(const Fp& a, const uint64_t* exponent, int limbs);
// a^-1 (0 for 0).
Fp FpInverse(const Fp& a);

struct Fp2
{
    Fp a;  // real part
    Fp b;  // coefficient of u

    bool IsZero() const { return a.IsZero() && b.IsZero(); }
    friend bool operator==(const Fp2& x, const Fp2& y) { return x.a == y.a && x.b == y.b; }
    friend bool operator!=(const Fp2& x, const Fp2& y) { return !(x == y); }
};

inline Fp2 operator+(const Fp2& x, const Fp2& y) { return {x.a + y.a, x.b + y.b}; }
inline Fp2 operator-(const Fp2& x, const Fp2& y) { return {x.a - y.a, x.b - y.b}; }
inline Fp2 operator-(const Fp2& x) { return {-x.a, -x.b}; }
inline Fp2 operator*(const Fp2& x, const Fp2& y)
{
    Fp t0 = x.a * y.a, t1 = x.b * y.b;
    return {t0 - t1, (x.a + x.b) * (y.a + y.b) - t0 - t1};
}
inline Fp2 operator*(const Fp2& x, const Fp& s) { return {x.a * s, x.b * s}; }
inline Fp2 Conjugate(const Fp2& x) { return {x.a, -x.b}; }
// x * (9 + u): the non-residue the tower is built over.
inline Fp2 MulByXi(const Fp2& x)
{
    Fp a2 = x.a + x.a, b2 = x.b + x.b;
    Fp a8 = a2 + a2, b8 = b2 + b2;
    a8 = a8 + a8;
    b8 = b8 + b8;
    return {a8 + x.a - x.b, b8 + x.b + x.a};
}
Fp2 Fp2One();
Fp2 Fp2Inverse(const Fp2& x);
Fp2 Fp2Pow(const Fp2& x, const uint64_t* exponent, int limbs);
}  // namespace zvm::bn254

#endif
