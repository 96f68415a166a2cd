#include "ca/evm/bn254_tower.h"

namespace zvm::bn254
{
namespace
{
// (p - 1) / 6.
constexpr uint64_t kSixthOfPrimeMinusOne[4] = {0x34b017592414d4e1ull, 0xee9591c2e6bda1c2ull, 0xf40d60f3c0403964ull,
                                               0x0810b7bdd032f006ull};

struct Gammas
{
    Fp2 power[6];
    Gammas()
    {
        Fp2 xi{FpFromU64(9), FpOne()};
        Fp2 g = Fp2Pow(xi, kSixthOfPrimeMinusOne, 4);
        power[0] = Fp2One();
        for (int i = 1; i < 6; ++i) power[i] = power[i - 1] * g;
    }
};

// x * (y0 + y1 v): five products instead of six.
Fp6 MulBy01(const Fp6& x, const Fp2& y0, const Fp2& y1)
{
    Fp2 t0 = x.c0 * y0, t1 = x.c1 * y1;
    return {t0 + MulByXi((x.c1 + x.c2) * y1 - t1), (x.c0 + x.c1) * (y0 + y1) - t0 - t1, (x.c0 + x.c2) * y0 - t0 + t1};
}

}  // namespace

const Fp2& FrobeniusGamma(int power)
{
    static const Gammas gammas;
    return gammas.power[power];
}

Fp6 operator*(const Fp6& x, const Fp6& y)
{
    Fp2 t0 = x.c0 * y.c0, t1 = x.c1 * y.c1, t2 = x.c2 * y.c2;
    Fp6 r;
    r.c0 = t0 + MulByXi((x.c1 + x.c2) * (y.c1 + y.c2) - t1 - t2);
    r.c1 = (x.c0 + x.c1) * (y.c0 + y.c1) - t0 - t1 + MulByXi(t2);
    r.c2 = (x.c0 + x.c2) * (y.c0 + y.c2) - t0 - t2 + t1;
    return r;
}

Fp6 Fp6Inverse(const Fp6& x)
{
    Fp2 a = x.c0 * x.c0 - MulByXi(x.c1 * x.c2);
    Fp2 b = MulByXi(x.c2 * x.c2) - x.c0 * x.c1;
    Fp2 c = x.c1 * x.c1 - x.c0 * x.c2;
    Fp2 f = x.c0 * a + MulByXi(x.c2 * b + x.c1 * c);
    Fp2 inv = Fp2Inverse(f);
    return {a * inv, b * inv, c * inv};
}

Fp12 Fp12One() { return {Fp6{Fp2One(), Fp2(), Fp2()}, Fp6()}; }

Fp12 operator*(const Fp12& x, const Fp12& y)
{
    Fp6 t0 = x.c0 * y.c0, t1 = x.c1 * y.c1;
    return {t0 + MulByV(t1), (x.c0 + x.c1) * (y.c0 + y.c1) - t0 - t1};
}

Fp12 Square(const Fp12& x)
{
    // (x0 + x1 w)^2 = (x0^2 + x1^2 v) + 2 x0 x1 w, and
    // (x0 + x1)(x0 + x1 v) = x0^2 + x1^2 v + x0 x1 (1 + v).
    const Fp6 t = x.c0 * x.c1;
    return {(x.c0 + x.c1) * (x.c0 + MulByV(x.c1)) - t - MulByV(t), t + t};
}

Fp12 MulByUnitLine(const Fp12& x, const Fp2& b0, const Fp2& b1)
{
    // (x0 + x1 w)(1 + b w) = (x0 + x1 b v) + (x1 + x0 b) w for b = b0 + b1 v.
    return {x.c0 + MulByV(MulBy01(x.c1, b0, b1)), x.c1 + MulBy01(x.c0, b0, b1)};
}

Fp12 Fp12Inverse(const Fp12& x)
{
    Fp6 inv = Fp6Inverse(x.c0 * x.c0 - MulByV(x.c1 * x.c1));
    return {x.c0 * inv, -(x.c1 * inv)};
}

Fp12 Frobenius(const Fp12& x)
{
    // With w^6 = xi the element is sum c_i w^i over Fp2 (c_0 = c0.c0, c_1 = c1.c0,
    // c_2 = c0.c1, c_3 = c1.c1, c_4 = c0.c2, c_5 = c1.c2), and
    // (c_i w^i)^p = conj(c_i) w^i xi^(i (p-1)/6).
    Fp12 r;
    r.c0.c0 = Conjugate(x.c0.c0);
    r.c1.c0 = Conjugate(x.c1.c0) * FrobeniusGamma(1);
    r.c0.c1 = Conjugate(x.c0.c1) * FrobeniusGamma(2);
    r.c1.c1 = Conjugate(x.c1.c1) * FrobeniusGamma(3);
    r.c0.c2 = Conjugate(x.c0.c2) * FrobeniusGamma(4);
    r.c1.c2 = Conjugate(x.c1.c2) * FrobeniusGamma(5);
    return r;
}
}  // namespace zvm::bn254
