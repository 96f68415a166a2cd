// The G2 subgroup test beside the plain multiplication by the group order: points
// of the twist outside the subgroup are refused, the same points with the cofactor
// cleared are taken, and a sum of one of each is refused again.
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/bn254_curve.h"

using namespace zvm::bn254;

namespace
{
// (p + 1) / 4: a square root in Fp is a power, as p = 3 mod 4.
constexpr uint64_t kSqrtExponent[4] = {0x4f082305b61f3f52ull, 0x65e05aa45a1c72a3ull, 0x6e14116da0605617ull,
                                       0x0c19139cb84c680aull};
// 2p - r: the twist has r (2p - r) points.
constexpr uint64_t kTwistCofactor[4] = {0x345f2299c0f9fa8dull, 0x06ceecda572a2489ull, 0xb85045b68181585eull,
                                        0x30644e72e131a029ull};

bool SqrtFp(const Fp& a, Fp& root)
{
    root = FpPow(a, kSqrtExponent, 4);
    return root * root == a;
}

// A square root in Fp2 = Fp[u]/(u^2 + 1) by the norm: for a = a0 + a1 u with
// alpha^2 = a0^2 + a1^2, the root is x0 + x1 u with x0^2 = (a0 +- alpha) / 2 and
// x1 = a1 / (2 x0). False when a is no square.
bool SqrtFp2(const Fp2& a, Fp2& root)
{
    Fp alpha;
    if (!SqrtFp(a.a * a.a + a.b * a.b, alpha)) return false;
    const Fp half = FpInverse(FpFromU64(2));
    Fp x0;
    if (!SqrtFp((a.a + alpha) * half, x0) && !SqrtFp((a.a - alpha) * half, x0)) return false;
    if (x0.IsZero()) return false;
    root = {x0, a.b * FpInverse(x0 + x0)};
    return root * root == a;
}

// Points of the twist with x = i + u for small i (those where x^3 + b is a square).
std::vector<G2> TwistPoints(size_t count)
{
    std::vector<G2> points;
    for (uint64_t i = 1; points.size() < count; ++i)
    {
        G2 p;
        p.x = {FpFromU64(i), FpOne()};
        if (!SqrtFp2(p.x * p.x * p.x + G2CurveB(), p.y)) continue;
        p.infinity = false;
        points.push_back(p);
    }
    return points;
}

bool TimesOrderIsInfinity(const G2& p) { return Multiply(ToJacobian(p, Fp2One()), kGroupOrder).IsInfinity(); }
}  // namespace

TEST(Bn254Subgroup, AgreesWithTheMultiplicationByTheOrderOnAndOffTheSubgroup)
{
    for (const G2& outside : TwistPoints(8))
    {
        SCOPED_TRACE(testing::Message() << "x = " << outside.x.a.v[0]);
        ASSERT_TRUE(IsOnCurve(outside));
        EXPECT_FALSE(TimesOrderIsInfinity(outside));
        EXPECT_FALSE(IsInG2Subgroup(outside));

        const G2 inside = ToAffine(Multiply(ToJacobian(outside, Fp2One()), kTwistCofactor));
        ASSERT_FALSE(inside.infinity);
        EXPECT_TRUE(TimesOrderIsInfinity(inside));
        EXPECT_TRUE(IsInG2Subgroup(inside));

        const G2 sum = ToAffine(Add(ToJacobian(inside, Fp2One()), ToJacobian(outside, Fp2One())));
        EXPECT_FALSE(TimesOrderIsInfinity(sum));
        EXPECT_FALSE(IsInG2Subgroup(sum));

        // The negation of a subgroup point (the other sign of y) is in it too.
        EXPECT_TRUE(IsInG2Subgroup(G2{inside.x, -inside.y, false}));
    }
    EXPECT_TRUE(IsInG2Subgroup(G2{}));
}
