// The pairing's parts beside slower plain forms: field products beside sums, the
// shared Miller loop beside the product of single loops, the final exponentiation's
// chain beside the plain power, and product checks that must and must not hold.
#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/bn254_pairing.h"

using namespace zvm::bn254;

namespace
{
// (p^4 - p^2 + 1) / r, least significant limb first.
constexpr uint64_t kHardExponent[12] = {0xe81bb482ccdf42b1ull, 0x5abf5cc4f49c36d4ull, 0xf1154e7e1da014fdull,
                                        0xdcc7b44c87cdbacfull, 0xaaa441e3954bcf8aull, 0x6b887d56d5095f23ull,
                                        0x79581e16f3fd90c6ull, 0x3b1b1355d189227dull, 0x4e529a5861876f6bull,
                                        0x6c0eb522d5b12278ull, 0x331ec15183177fafull, 0x01baaa710b0759adull};
// (p + 1) / 4: a square root in Fp is a power, as p = 3 mod 4.
constexpr uint64_t kSqrtExponent[4] = {0x4f082305b61f3f52ull, 0x65e05aa45a1c72a3ull, 0x6e14116da0605617ull,
                                       0x0c19139cb84c680aull};

Fp FromLimbs(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3)
{
    uint8_t bytes[32];
    const uint64_t limbs[4] = {l3, l2, l1, l0};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) bytes[i * 8 + j] = static_cast<uint8_t>(limbs[i] >> (56 - 8 * j));
    Fp out;
    EXPECT_TRUE(FpFromBytes(bytes, out));
    // Into Montgomery form and back: the conversion constants are field arithmetic too.
    uint8_t back[32];
    FpToBytes(out, back);
    EXPECT_TRUE(std::equal(bytes, bytes + 32, back));
    return out;
}

// x times the plain value of limbs, by doubling and adding only.
Fp TimesByAdding(const Fp& x, const uint64_t limbs[4])
{
    Fp r;
    for (int i = 3; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            r = r + r;
            if ((limbs[i] >> bit) & 1) r = r + x;
        }
    return r;
}

G1 G1Generator() { return {FpFromU64(1), FpFromU64(2), false}; }

G2 G2Generator()
{
    G2 q;
    q.x = {FromLimbs(0x46debd5cd992f6edull, 0x674322d4f75edaddull, 0x426a00665e5c4479ull, 0x1800deef121f1e76ull),
           FromLimbs(0x97e485b7aef312c2ull, 0xf1aa493335a9e712ull, 0x7260bfb731fb5d25ull, 0x198e9393920d483aull)};
    q.y = {FromLimbs(0x4ce6cc0166fa7daaull, 0xe3d1e7690c43d37bull, 0x4aab71808dcb408full, 0x12c85ea5db8c6debull),
           FromLimbs(0x55acdadcd122975bull, 0xbc4b313370b38ef3ull, 0xec9e99ad690c3395ull, 0x090689d0585ff075ull)};
    q.infinity = false;
    return q;
}

G1 TimesG1(const G1& p, const uint64_t scalar[4]) { return ToAffine(Multiply(ToJacobian(p, FpOne()), scalar)); }
G2 TimesG2(const G2& q, const uint64_t scalar[4]) { return ToAffine(Multiply(ToJacobian(q, Fp2One()), scalar)); }

// How far the search for a twist point goes: about half of all x have one.
constexpr uint64_t kTwistSearchSpan = 64;

// A point of the twist outside the order-r subgroup: x = i + u for the first i where
// x^3 + b has a square root (by the norm, as in Fp[u]/(u^2 + 1)).
G2 TwistPointOutside(uint64_t from)
{
    for (uint64_t i = from; i < from + kTwistSearchSpan; ++i)
    {
        const Fp2 x{FpFromU64(i), FpOne()};
        const Fp2 a = x * x * x + G2CurveB();
        const Fp alpha = FpPow(a.a * a.a + a.b * a.b, kSqrtExponent, 4);
        if (alpha * alpha != a.a * a.a + a.b * a.b) continue;
        const Fp half = FpInverse(FpFromU64(2));
        for (const Fp& c : {(a.a + alpha) * half, (a.a - alpha) * half})
        {
            const Fp x0 = FpPow(c, kSqrtExponent, 4);
            if (x0.IsZero() || x0 * x0 != c) continue;
            const G2 q{x, {x0, a.b * FpInverse(x0 + x0)}, false};
            if (IsOnCurve(q) && !IsInG2Subgroup(q)) return q;
        }
    }
    ADD_FAILURE() << "no twist point from x = " << from << " + u";
    return {};
}

Fp12 PlainFinalExponentiation(const Fp12& f)
{
    Fp12 g = Conjugate(f) * Fp12Inverse(f);
    g = Frobenius(Frobenius(g)) * g;
    Fp12 r = Fp12One();
    for (int i = 11; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            r = r * r;
            if ((kHardExponent[i] >> bit) & 1) r = r * g;
        }
    return r;
}

struct Scalars
{
    std::mt19937_64 rng{254};
    std::array<uint64_t, 4> Next()
    {
        // Below 2^253: any such scalar is below r.
        return {rng(), rng(), rng(), rng() >> 3};
    }
};
}  // namespace

TEST(Bn254Pairing, FieldProductsAgreeWithRepeatedSumsOnEdgeValues)
{
    const uint64_t ones = ~0ull;
    // p - 1, p - 2, limbs of all ones, single high bits, small values and zero.
    const std::vector<std::array<uint64_t, 4>> values = {
        {kPrime[0] - 1, kPrime[1], kPrime[2], kPrime[3]},
        {kPrime[0] - 2, kPrime[1], kPrime[2], kPrime[3]},
        {ones, ones, ones, 0x30644e72e131a028ull},
        {ones, ones, 0, 0},
        {0, 0, 0, 1ull << 61},
        {0, ones, 0, ones >> 3},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        {0, 0, 0, 0},
        {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x0f1e2d3c4b5a6978ull, 0x1122334455667788ull},
    };
    for (const auto& a : values)
        for (const auto& b : values)
        {
            SCOPED_TRACE(testing::Message() << std::hex << a[3] << ":" << a[0] << " * " << b[3] << ":" << b[0]);
            const Fp x = FromLimbs(a[0], a[1], a[2], a[3]), y = FromLimbs(b[0], b[1], b[2], b[3]);
            EXPECT_EQ(x * y, TimesByAdding(x, b.data()));
            EXPECT_EQ(x - y + y, x);
            EXPECT_EQ(x + y - x, y);
            // Fp2 by its definition over Fp, (xa + xb u)(ya + yb u) with u^2 = -1.
            const Fp2 u{x, y}, v{y + y, x - y};
            const Fp2 expected{x * (y + y) - y * (x - y), x * (x - y) + y * (y + y)};
            EXPECT_EQ(u * v, expected);
            EXPECT_EQ(Square(u), u * u);
        }
}

TEST(Bn254Pairing, SharedMillerLoopIsTheProductOfSingleLoops)
{
    Scalars scalars;
    for (size_t n : {0, 1, 2, 3, 17})
    {
        SCOPED_TRACE(testing::Message() << n << " pairs");
        std::vector<std::pair<G1, G2>> pairs;
        for (size_t k = 0; k < n; ++k)
        {
            const auto a = scalars.Next(), b = scalars.Next();
            G1 p = TimesG1(G1Generator(), a.data());
            // Every third Q outside the subgroup, every fifth P infinity.
            G2 q = k % 3 == 2 ? TwistPointOutside(k) : TimesG2(G2Generator(), b.data());
            if (k % 5 == 4) p = G1{};
            pairs.emplace_back(p, q);
        }
        Fp12 product = Fp12One();
        for (const auto& pair : pairs) product = product * MillerLoop(pair.first, pair.second);
        const Fp12 shared = MultiMillerLoop(pairs);
        EXPECT_TRUE(shared == product);
        EXPECT_TRUE(FinalExponentiation(shared) == FinalExponentiation(product));
    }
}

TEST(Bn254Pairing, FinalExponentiationIsThePlainPower)
{
    Scalars scalars;
    for (int i = 0; i < 3; ++i)
    {
        const auto a = scalars.Next(), b = scalars.Next();
        const Fp12 f = MillerLoop(TimesG1(G1Generator(), a.data()), TimesG2(G2Generator(), b.data()));
        const Fp12 e = FinalExponentiation(f);
        EXPECT_TRUE(e == PlainFinalExponentiation(f));
        EXPECT_FALSE(e == Fp12One());
    }
}

TEST(Bn254Pairing, ProductChecksHoldExactlyWhenTheExponentsCancel)
{
    // e(aP, Q) e(-P, aQ) = 1; with (a + 1)Q in the second pair it is not. 17 pairs:
    // eight cancelling couples and a pair with P infinity.
    Scalars scalars;
    std::vector<std::pair<G1, G2>> pairs;
    std::array<uint64_t, 4> last{};
    for (int k = 0; k < 8; ++k)
    {
        const auto a = scalars.Next(), s = scalars.Next(), t = scalars.Next();
        const G1 p = TimesG1(G1Generator(), s.data());
        const G2 q = TimesG2(G2Generator(), t.data());
        pairs.emplace_back(TimesG1(p, a.data()), q);
        pairs.emplace_back(G1{p.x, -p.y, false}, TimesG2(q, a.data()));
        last = a;
    }
    pairs.emplace_back(G1{}, G2Generator());
    EXPECT_TRUE(PairingProductIsOne(pairs));
    EXPECT_TRUE(PairingProductIsOne({}));

    std::vector<std::pair<G1, G2>> broken = pairs;
    std::array<uint64_t, 4> aPlusOne = last;
    ++aPlusOne[0];
    ASSERT_NE(aPlusOne[0], 0u);
    const G2 q = broken[14].second;
    broken[15].second = TimesG2(q, aPlusOne.data());
    EXPECT_FALSE(PairingProductIsOne(broken));
    EXPECT_FALSE(PairingProductIsOne(std::vector<std::pair<G1, G2>>{{G1Generator(), G2Generator()}}));
}
