#include "ca/evm/bn254_curve.h"

#include <array>

#include "ca/evm/bn254_tower.h"

namespace zvm::bn254
{
namespace
{
// The curve parameter x.
constexpr uint64_t kCurveX = 4965661367192848881ull;
constexpr int kCurveXDigits = 64;

// The scalar in signed binary digits (-1, 0, 1; no two adjacent non-zero), least
// significant first: fewer additions than plain binary.
constexpr std::array<int8_t, kCurveXDigits> NonAdjacentForm(uint64_t k)
{
    std::array<int8_t, kCurveXDigits> digits{};
    for (int i = 0; k != 0; ++i)
    {
        int8_t d = 0;
        if (k & 1)
        {
            d = (k & 3) == 1 ? 1 : -1;
            k = d == 1 ? k - 1 : k + 1;
        }
        digits[i] = d;
        k >>= 1;
    }
    return digits;
}
constexpr std::array<int8_t, kCurveXDigits> kCurveXNaf = NonAdjacentForm(kCurveX);

// psi in Jacobian coordinates (x = X/Z^2 and y = Y/Z^3 carry over).
JacobianPoint<Fp2> Psi(const JacobianPoint<Fp2>& q)
{
    return {Conjugate(q.x) * FrobeniusGamma(2), Conjugate(q.y) * FrobeniusGamma(3), Conjugate(q.z)};
}

bool SamePoint(const JacobianPoint<Fp2>& a, const JacobianPoint<Fp2>& b)
{
    if (a.IsInfinity() || b.IsInfinity()) return a.IsInfinity() && b.IsInfinity();
    const Fp2 az2 = a.z * a.z, bz2 = b.z * b.z;
    return a.x * bz2 == b.x * az2 && a.y * bz2 * b.z == b.y * az2 * a.z;
}
}  // namespace

const Fp& G1CurveB()
{
    static const Fp b = FpFromU64(3);
    return b;
}

const Fp2& G2CurveB()
{
    static const Fp2 b = Fp2{FpFromU64(3), Fp()} * Fp2Inverse(Fp2{FpFromU64(9), FpOne()});
    return b;
}

G2 TwistFrobenius(const G2& q)
{
    return {Conjugate(q.x) * FrobeniusGamma(2), Conjugate(q.y) * FrobeniusGamma(3), q.infinity};
}

bool IsInG2Subgroup(const G2& p)
{
    // alpha = (x + 1) + x psi + x psi^2 - 2x psi^3 vanishes on the order-r subgroup,
    // where psi acts as p. On the twist psi^2 - t psi + p = 0 (t = 6x^2 + 1), so alpha
    // has a norm N with alpha' alpha = N for its conjugate alpha'; a point alpha sends
    // to O has an order dividing N and the twist's r (2p - r) points, and N is a
    // multiple of r prime to 2p - r. So the test is exact for points of the twist,
    // with one multiplication by the 63-bit x instead of the 254-bit r.
    if (p.infinity) return true;
    const G2 negated{p.x, -p.y, false};
    JacobianPoint<Fp2> xp{Fp2One(), Fp2One(), Fp2()};
    for (int i = kCurveXDigits - 1; i >= 0; --i)
    {
        xp = Double(xp);
        if (kCurveXNaf[i] > 0) xp = AddAffine(xp, p, Fp2One());
        if (kCurveXNaf[i] < 0) xp = AddAffine(xp, negated, Fp2One());
    }
    const JacobianPoint<Fp2> psiXp = Psi(xp);
    const JacobianPoint<Fp2> left = Add(AddAffine(xp, p, Fp2One()), Add(psiXp, Psi(psiXp)));
    return SamePoint(left, Psi(Psi(Psi(Double(xp)))));
}
}  // namespace zvm::bn254
