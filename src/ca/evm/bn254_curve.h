#ifndef ZOR_CA_EVM_BN254_CURVE_H
#define ZOR_CA_EVM_BN254_CURVE_H

#include <cstdint>

#include "ca/evm/bn254_field.h"

namespace zvm::bn254
{
// Points of BN254: G1 on y^2 = x^3 + 3 over Fp, G2 on the twist y^2 = x^3 + 3/(9 + u)
// over Fp2. Affine points carry an infinity flag; arithmetic runs in Jacobian
// coordinates (x = X/Z^2, y = Y/Z^3, Z = 0 for infinity). Plain values: any thread.

inline Fp Inverse(const Fp& x) { return FpInverse(x); }
inline Fp2 Inverse(const Fp2& x) { return Fp2Inverse(x); }

template <typename F>
struct AffinePoint
{
    F x, y;
    bool infinity = true;
};

template <typename F>
struct JacobianPoint
{
    F x, y, z;  // z zero: infinity

    bool IsInfinity() const { return z.IsZero(); }
};

using G1 = AffinePoint<Fp>;
using G2 = AffinePoint<Fp2>;

// The curve constants b (3 for G1, 3/(9 + u) for G2).
const Fp& G1CurveB();
const Fp2& G2CurveB();

inline bool IsOnCurve(const G1& p) { return p.infinity || p.y * p.y == p.x * p.x * p.x + G1CurveB(); }
inline bool IsOnCurve(const G2& p) { return p.infinity || p.y * p.y == p.x * p.x * p.x + G2CurveB(); }

template <typename F>
JacobianPoint<F> ToJacobian(const AffinePoint<F>& p, const F& one)
{
    if (p.infinity) return {one, one, F()};
    return {p.x, p.y, one};
}

template <typename F>
AffinePoint<F> ToAffine(const JacobianPoint<F>& p)
{
    if (p.IsInfinity()) return {};
    F zi = Inverse(p.z);
    F zi2 = Square(zi);
    return {p.x * zi2, p.y * zi2 * zi, false};
}

template <typename F>
JacobianPoint<F> Double(const JacobianPoint<F>& p)
{
    if (p.IsInfinity() || p.y.IsZero()) return {p.x, p.y, F()};
    F a = Square(p.x), b = Square(p.y), c = Square(b);
    F t = p.x + b;
    F d = Square(t) - a - c;
    d = d + d;
    F e = a + a + a;
    F f = Square(e);
    F x3 = f - d - d;
    F c8 = c + c;
    c8 = c8 + c8;
    c8 = c8 + c8;
    F y3 = e * (d - x3) - c8;
    F z3 = p.y * p.z;
    return {x3, y3, z3 + z3};
}

template <typename F>
JacobianPoint<F> Add(const JacobianPoint<F>& p, const JacobianPoint<F>& q)
{
    if (p.IsInfinity()) return q;
    if (q.IsInfinity()) return p;
    F z1z1 = Square(p.z), z2z2 = Square(q.z);
    F u1 = p.x * z2z2, u2 = q.x * z1z1;
    F s1 = p.y * q.z * z2z2, s2 = q.y * p.z * z1z1;
    F h = u2 - u1, rr = s2 - s1;
    if (h.IsZero())
    {
        if (rr.IsZero()) return Double(p);
        return {p.x, p.y, F()};
    }
    F h2 = h + h;
    F i = Square(h2);
    F j = h * i;
    rr = rr + rr;
    F v = u1 * i;
    F x3 = Square(rr) - j - v - v;
    F s1j = s1 * j;
    F y3 = rr * (v - x3) - s1j - s1j;
    F zs = p.z + q.z;
    F z3 = (Square(zs) - z1z1 - z2z2) * h;
    return {x3, y3, z3};
}

// p + q for an affine q that is not infinity (cheaper than Add with z = 1).
template <typename F>
JacobianPoint<F> AddAffine(const JacobianPoint<F>& p, const AffinePoint<F>& q, const F& one)
{
    if (p.IsInfinity()) return {q.x, q.y, one};
    F z1z1 = Square(p.z);
    F u2 = q.x * z1z1, s2 = q.y * p.z * z1z1;
    F h = u2 - p.x, rr = s2 - p.y;
    if (h.IsZero())
    {
        if (rr.IsZero()) return Double(p);
        return {p.x, p.y, F()};
    }
    F hh = Square(h);
    F i = hh + hh;
    i = i + i;
    F j = h * i;
    rr = rr + rr;
    F v = p.x * i;
    F x3 = Square(rr) - j - v - v;
    F yj = p.y * j;
    F y3 = rr * (v - x3) - yj - yj;
    F zh = p.z + h;
    F z3 = Square(zh) - z1z1 - hh;
    return {x3, y3, z3};
}

// scalar * p for a 256-bit scalar of four limbs, least significant first.
template <typename F>
JacobianPoint<F> Multiply(const JacobianPoint<F>& p, const uint64_t scalar[4])
{
    JacobianPoint<F> r{p.x, p.y, F()};
    for (int i = 3; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            r = Double(r);
            if ((scalar[i] >> bit) & 1) r = Add(r, p);
        }
    return r;
}

// The order r of G1 and G2.
inline constexpr uint64_t kGroupOrder[4] = {0x43e1f593f0000001ull, 0x2833e84879b97091ull, 0xb85045b68181585dull,
                                            0x30644e72e131a029ull};

// The endomorphism psi of the twist: untwist, raise to p, twist back.
G2 TwistFrobenius(const G2& q);

// For a point on the twist (the caller checks IsOnCurve): true when its order
// divides r (infinity included).
bool IsInG2Subgroup(const G2& p);
}  // namespace zvm::bn254

#endif
