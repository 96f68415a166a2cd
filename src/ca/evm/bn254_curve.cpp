#include "ca/evm/bn254_curve.h"

#include <array>

#include "ca/evm/bn254_tower.h"

namespace zvm::bn254
{
namespace
{
// 6x^2 for the curve parameter x = 4965661367192848881, which is p - r.
constexpr unsigned __int128 kSixXSquared =
    (static_cast<unsigned __int128>(0x6f4d8248eeb859fbull) << 64) | 0xf83e9682e87cfd46ull;
constexpr int kSixXSquaredDigits = 128;

// The scalar in signed binary digits (-1, 0, 1; no two adjacent non-zero), least
// significant first: 40 additions instead of the 70 of plain binary.
constexpr std::array<int8_t, kSixXSquaredDigits> NonAdjacentForm(unsigned __int128 k)
{
    std::array<int8_t, kSixXSquaredDigits> digits{};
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
constexpr std::array<int8_t, kSixXSquaredDigits> kSixXSquaredNaf = NonAdjacentForm(kSixXSquared);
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
    // On the twist psi^2 - t psi + p = 0 with the trace t = 6x^2 + 1. A point with
    // psi(Q) = [6x^2]Q therefore has [36x^4 - (6x^2 + 1) 6x^2 + p]Q = [p - 6x^2]Q =
    // [r]Q = O; and on the order-r subgroup psi acts as p, which is 6x^2 mod r. So the
    // test is exact for points of the twist, at half the doublings of [r]Q.
    if (p.infinity) return true;
    const G2 negated{p.x, -p.y, false};
    JacobianPoint<Fp2> acc{Fp2One(), Fp2One(), Fp2()};
    for (int i = kSixXSquaredDigits - 1; i >= 0; --i)
    {
        acc = Double(acc);
        if (kSixXSquaredNaf[i] > 0) acc = AddAffine(acc, p, Fp2One());
        if (kSixXSquaredNaf[i] < 0) acc = AddAffine(acc, negated, Fp2One());
    }
    // psi maps no point but O to O.
    if (acc.IsInfinity()) return false;
    const G2 image = TwistFrobenius(p);
    const Fp2 z2 = acc.z * acc.z;
    return acc.x == image.x * z2 && acc.y == image.y * z2 * acc.z;
}
}  // namespace zvm::bn254
