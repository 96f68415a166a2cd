#ifndef ZOR_CA_EVM_BN254_FIELD_H
#define ZOR_CA_EVM_BN254_FIELD_H

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace zvm::bn254
{
// The prime field of the BN254 curve and its quadratic extension Fp2 = Fp[u]/(u^2 + 1).
// Elements are kept in Montgomery form (value times 2^256 mod p) in four 64-bit limbs,
// least significant first, always fully reduced. Plain values: any thread.

inline constexpr uint64_t kPrime[4] = {0x3c208c16d87cfd47ull, 0x97816a916871ca8dull, 0xb85045b68181585dull,
                                       0x30644e72e131a029ull};

namespace detail
{
using Wide = unsigned __int128;
using Carry = unsigned char;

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
        Wide d = static_cast<Wide>(v[i]) - kPrime[i] - borrow;
        v[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
}

// The limb loops below are unrolled on purpose: rolled, the compiler keeps the
// carry in a 128-bit pair and the limbs in memory, at several times the cost.

// a + b + carry; the carry out replaces `carry`. On x86-64 the intrinsics keep the
// carry in the flag: the 128-bit form compiles to twice the instructions there.
inline uint64_t AddCarry(uint64_t a, uint64_t b, Carry& carry)
{
#if defined(__x86_64__)
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
#else
    const Wide s = static_cast<Wide>(a) + b + carry;
    carry = static_cast<Carry>(s >> 64);
    return static_cast<uint64_t>(s);
#endif
}

// a - b - borrow; the borrow out replaces `borrow`.
inline uint64_t SubBorrow(uint64_t a, uint64_t b, Carry& borrow)
{
#if defined(__x86_64__)
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    return r;
#else
    const Wide d = static_cast<Wide>(a) - b - borrow;
    borrow = static_cast<Carry>((d >> 64) & 1);
    return static_cast<uint64_t>(d);
#endif
}

// The low word of a * b + c + d, the high word in `high` (the sum fits 128 bits).
inline uint64_t MulAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t& high)
{
    const Wide t = static_cast<Wide>(a) * b;
    uint64_t low = static_cast<uint64_t>(t);
    uint64_t top = static_cast<uint64_t>(t >> 64);
    Carry k = 0;
    low = AddCarry(low, c, k);
    top = AddCarry(top, 0, k);
    k = 0;
    low = AddCarry(low, d, k);
    high = AddCarry(top, 0, k);
    return low;
}

// v mod p for v < 2p, without a branch on the value: a branch on random field
// elements is mispredicted half the time.
inline void ReduceOnce(uint64_t v[4])
{
    uint64_t s[4];
    Carry borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) s[i] = SubBorrow(v[i], kPrime[i], borrow);
    const uint64_t keep = 0 - static_cast<uint64_t>(borrow);  // all ones when v < p
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) v[i] = (v[i] & keep) | (s[i] & ~keep);
}

// t += a * b over five limbs: the low halves of the four products in one carry
// chain, the high halves in a second (a single chain of 128-bit sums costs twice).
inline void MulAddRow(const uint64_t a[4], uint64_t b, uint64_t t[5])
{
    uint64_t low[4], high[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
    {
        const Wide product = static_cast<Wide>(a[j]) * b;
        low[j] = static_cast<uint64_t>(product);
        high[j] = static_cast<uint64_t>(product >> 64);
    }
    Carry c = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) t[j] = AddCarry(t[j], low[j], c);
    t[4] = AddCarry(t[4], 0, c);
    c = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) t[j + 1] = AddCarry(t[j + 1], high[j], c);
}

// One row of the Montgomery product over five limbs: t = (t + a * bi + m p) / 2^64
// with m chosen to clear the low limb. With a, b < p and t < 2p before the row, the
// sum stays below 2^320 and t below 2p after it (the top limb of p is below 2^62).
inline void MontgomeryRow(const uint64_t a[4], uint64_t bi, uint64_t t[5])
{
    MulAddRow(a, bi, t);
    const uint64_t m = t[0] * kPrimeNegInv;
    MulAddRow(kPrime, m, t);
    t[0] = t[1];
    t[1] = t[2];
    t[2] = t[3];
    t[3] = t[4];
    t[4] = 0;
}

// The 512-bit product of two 256-bit values (any below 2^256).
inline void MulWide(const uint64_t a[4], const uint64_t b[4], uint64_t r[8])
{
    uint64_t c = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) r[j] = MulAdd(a[j], b[0], 0, c, c);
    r[4] = c;
#pragma GCC unroll 4
    for (int i = 1; i < 4; ++i)
    {
        c = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) r[i + j] = MulAdd(a[j], b[i], r[i + j], c, c);
        r[i + 4] = c;
    }
}

// t / 2^256 mod p for t < p 2^256 (Montgomery reduction), into `out` fully reduced.
inline void MontgomeryReduce(uint64_t t[8], uint64_t out[4])
{
    Carry spill = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
    {
        uint64_t c;
        const uint64_t m = t[i] * kPrimeNegInv;
        MulAdd(m, kPrime[0], t[i], 0, c);
#pragma GCC unroll 4
        for (int j = 1; j < 4; ++j) t[i + j] = MulAdd(m, kPrime[j], t[i + j], c, c);
        // The carry of the row and the one left from the row before, both at limb i + 4.
        t[i + 4] = AddCarry(t[i + 4], c, spill);
    }
    // t < p 2^256 leaves a quotient below 2p: nothing spills out of the top limb.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = t[i + 4];
    ReduceOnce(out);
}

// a + b in four limbs, not reduced (callers keep both below 2^255).
inline void AddPlain(const uint64_t a[4], const uint64_t b[4], uint64_t r[4])
{
    Carry c = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r[i] = AddCarry(a[i], b[i], c);
}

// a -= b over eight limbs; answers the borrow out of the top.
inline Carry SubWide(uint64_t a[8], const uint64_t b[8])
{
    Carry borrow = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = SubBorrow(a[i], b[i], borrow);
    return borrow;
}

// a += p 2^256 when `add` is set, modulo 2^512 (no branch on the value).
inline void AddPrimeHigh(uint64_t a[8], Carry add)
{
    const uint64_t mask = 0 - static_cast<uint64_t>(add);
    Carry c = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) a[i + 4] = AddCarry(a[i + 4], kPrime[i] & mask, c);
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
    detail::AddPlain(a.v, b.v, r.v);
    detail::ReduceOnce(r.v);
    return r;
}

inline Fp operator-(const Fp& a, const Fp& b)
{
    Fp r;
    detail::Carry borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r.v[i] = detail::SubBorrow(a.v[i], b.v[i], borrow);
    // Add p back when the difference went below zero, by mask rather than branch.
    const uint64_t mask = 0 - static_cast<uint64_t>(borrow);
    detail::Carry c = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r.v[i] = detail::AddCarry(r.v[i], kPrime[i] & mask, c);
    return r;
}

inline Fp operator-(const Fp& a) { return Fp() - a; }

// Montgomery product a * b / 2^256 mod p (coarsely integrated operand scanning).
inline Fp operator*(const Fp& a, const Fp& b)
{
    uint64_t t[5] = {0, 0, 0, 0, 0};
    detail::MontgomeryRow(a.v, b.v[0], t);
    detail::MontgomeryRow(a.v, b.v[1], t);
    detail::MontgomeryRow(a.v, b.v[2], t);
    detail::MontgomeryRow(a.v, b.v[3], t);
    Fp r;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r.v[i] = t[i];
    detail::ReduceOnce(r.v);
    return r;
}

inline Fp Square(const Fp& a) { return a * a; }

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
// Karatsuba over unreduced 512-bit products: one reduction per coefficient instead
// of one per product.
inline Fp2 operator*(const Fp2& x, const Fp2& y)
{
    uint64_t aa[8], bb[8], ss[8], sx[4], sy[4];
    detail::MulWide(x.a.v, y.a.v, aa);
    detail::MulWide(x.b.v, y.b.v, bb);
    detail::AddPlain(x.a.v, x.b.v, sx);
    detail::AddPlain(y.a.v, y.b.v, sy);
    detail::MulWide(sx, sy, ss);
    // (xa + xb)(ya + yb) - xa ya - xb yb = xa yb + xb ya: below 2 p^2, never negative.
    detail::SubWide(ss, aa);
    detail::SubWide(ss, bb);
    // xa ya - xb yb lies in (-p^2, p^2); p 2^256 added to a negative one keeps it
    // below p 2^256 and changes nothing modulo p after the division by 2^256.
    detail::AddPrimeHigh(aa, detail::SubWide(aa, bb));
    Fp2 r;
    detail::MontgomeryReduce(aa, r.a.v);
    detail::MontgomeryReduce(ss, r.b.v);
    return r;
}
// x^2 = (a + b)(a - b) + 2ab u: two products.
inline Fp2 Square(const Fp2& x)
{
    const Fp ab = x.a * x.b;
    return {(x.a + x.b) * (x.a - x.b), ab + ab};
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
