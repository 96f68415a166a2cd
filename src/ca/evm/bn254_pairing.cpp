#include "ca/evm/bn254_pairing.h"

#include <vector>

namespace zvm::bn254
{
namespace
{
// 6x + 2 for the curve parameter x = 4965661367192848881, the loop count of the
// optimal ate pairing, in signed binary digits (no two adjacent non-zero), most
// significant first: 21 additions after the leading digit instead of 36 in plain
// binary. A digit -1 adds -Q; the vertical lines this leaves out lie in Fp6, which
// the final exponentiation sends to 1.
constexpr int8_t kAteLoopNaf[] = {1,  0, -1, 0, 1,  0, 0, 0, -1, 0, -1, 0, 0,  0, -1, 0, 1,  0, -1, 0, 0, -1,
                                  0,  0, 0,  0, 0,  1, 0, 0, -1, 0, 1,  0, 0,  -1, 0, 0, 0,  0, -1, 0, 1, 0,
                                  0,  0, -1, 0, -1, 0, 0, 1, 0,  0, 0,  -1, 0, 0, -1, 0, 1, 0,  1,  0, 0, 0};
constexpr int kAteLoopDigits = static_cast<int>(sizeof kAteLoopNaf);

// The curve parameter x (positive for BN254) and its length in bits.
constexpr uint64_t kCurveX = 4965661367192848881ull;
constexpr int kCurveXBits = 63;

// P as the lines need it. Every line is scaled by 1 / yP, an element of Fp, which the
// final exponentiation sends to 1 (p - 1 divides (p^12 - 1) / r); G1 has odd order,
// so none of its points has yP = 0.
struct LinePoint
{
    Fp negXOverY;  // -xP / yP
    Fp invY;       // 1 / yP
};

LinePoint MakeLinePoint(const G1& p, const Fp& invY) { return {-(p.x * invY), invY}; }

// A line untwisted, evaluated at P and scaled: 1 + b0 w + b1 w^3, or 1 (a vertical
// line, which lies in a subfield the final exponentiation sends to 1).
struct Line
{
    Fp2 b0, b1;
    bool one = false;
};

// The line of slope `slope` through T (on the twist) at P:
// (yP - slope xP w + (slope xT - yT) w^3) / yP.
Line LineAt(const Fp2& slope, const Fp2& xT, const Fp2& yT, const LinePoint& p)
{
    return {slope * p.negXOverY, (slope * xT - yT) * p.invY};
}

void MulBy(Fp12& f, const Line& l)
{
    if (!l.one) f = MulByUnitLine(f, l.b0, l.b1);
}

// T = 2T with 1 / (2 yT) given, answering the tangent line at the old T.
Line DoubleStepWith(G2& t, const LinePoint& p, const Fp2& inverse)
{
    const Fp2 x2 = Square(t.x);
    const Fp2 slope = (x2 + x2 + x2) * inverse;
    const Line l = LineAt(slope, t.x, t.y, p);
    const Fp2 x3 = Square(slope) - t.x - t.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// T = 2T, answering the tangent line at the old T.
Line DoubleStep(G2& t, const LinePoint& p) { return DoubleStepWith(t, p, Fp2Inverse(t.y + t.y)); }

// T = T + Q with 1 / (xQ - xT) given (xT != xQ), answering the line through them.
Line AddStepWith(G2& t, const G2& q, const LinePoint& p, const Fp2& inverse)
{
    const Fp2 slope = (q.y - t.y) * inverse;
    const Line l = LineAt(slope, t.x, t.y, p);
    const Fp2 x3 = Square(slope) - t.x - q.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// T = T + Q, answering the line through the old T and Q.
Line AddStep(G2& t, const G2& q, const LinePoint& p)
{
    if (t.x == q.x)
    {
        if (t.y == q.y) return DoubleStep(t, p);
        t.infinity = true;  // T = -Q: a vertical line
        Line vertical;
        vertical.one = true;
        return vertical;
    }
    return AddStepWith(t, q, p, Fp2Inverse(q.x - t.x));
}

// Each non-zero entry replaced by its inverse with one inversion in all (Montgomery's
// trick); zero entries stay zero and are marked false in `usable`.
template <typename F>
void BatchInverse(std::vector<F>& values, std::vector<bool>& usable, const F& one)
{
    usable.assign(values.size(), false);
    std::vector<F> prefix(values.size());
    F product = one;
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (values[i].IsZero()) continue;
        usable[i] = true;
        prefix[i] = product;
        product = product * values[i];
    }
    F inverse = Inverse(product);
    for (size_t i = values.size(); i-- > 0;)
    {
        if (!usable[i]) continue;
        const F value = values[i];
        values[i] = inverse * prefix[i];
        inverse = inverse * value;
    }
}

// One doubling of every T, the inversions batched.
void DoubleAll(Fp12& f, std::vector<G2>& t, const std::vector<LinePoint>& points, std::vector<Fp2>& scratch,
               std::vector<bool>& usable)
{
    scratch.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) scratch[k] = t[k].y + t[k].y;
    BatchInverse(scratch, usable, Fp2One());
    for (size_t k = 0; k < t.size(); ++k)
        MulBy(f, usable[k] ? DoubleStepWith(t[k], points[k], scratch[k]) : DoubleStep(t[k], points[k]));
}

// T += Q for every pair (Q given per pair), the inversions batched. With
// `skipInfinity` a T at infinity takes no step.
void AddAll(Fp12& f, std::vector<G2>& t, const std::vector<G2>& q, const std::vector<LinePoint>& points,
            std::vector<Fp2>& scratch, std::vector<bool>& usable, bool skipInfinity = false)
{
    scratch.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) scratch[k] = skipInfinity && t[k].infinity ? Fp2() : q[k].x - t[k].x;
    BatchInverse(scratch, usable, Fp2One());
    for (size_t k = 0; k < t.size(); ++k)
    {
        if (skipInfinity && t[k].infinity) continue;
        MulBy(f, usable[k] ? AddStepWith(t[k], q[k], points[k], scratch[k]) : AddStep(t[k], q[k], points[k]));
    }
}

// f^x for f of norm 1 over Fp6 (after the easy part of the final exponentiation).
Fp12 PowX(const Fp12& f)
{
    Fp12 r = f;
    for (int bit = kCurveXBits - 2; bit >= 0; --bit)
    {
        r = Square(r);
        if ((kCurveX >> bit) & 1) r = r * f;
    }
    return r;
}

Fp12 FrobeniusSquared(const Fp12& f) { return Frobenius(Frobenius(f)); }
}  // namespace

Fp12 MillerLoop(const G1& p, const G2& q)
{
    Fp12 f = Fp12One();
    if (p.infinity || q.infinity) return f;
    const LinePoint at = MakeLinePoint(p, FpInverse(p.y));
    const G2 negated{q.x, -q.y, false};
    G2 t = q;
    for (int i = 1; i < kAteLoopDigits; ++i)
    {
        f = Square(f);
        MulBy(f, DoubleStep(t, at));
        if (kAteLoopNaf[i] > 0) MulBy(f, AddStep(t, q, at));
        if (kAteLoopNaf[i] < 0) MulBy(f, AddStep(t, negated, at));
    }
    G2 q1 = TwistFrobenius(q);
    G2 q2 = TwistFrobenius(q1);
    q2.y = -q2.y;
    MulBy(f, AddStep(t, q1, at));
    if (!t.infinity) MulBy(f, AddStep(t, q2, at));
    return f;
}

Fp12 FinalExponentiation(const Fp12& f)
{
    // Easy part: f^((p^6 - 1)(p^2 + 1)); what is left has norm 1 over Fp6, so its
    // inverse is its conjugate.
    Fp12 g = Conjugate(f) * Fp12Inverse(f);
    g = FrobeniusSquared(g) * g;
    // Hard part (p^4 - p^2 + 1) / r = l0 + l1 p + l2 p^2 + p^3 with l2 = 6x^2 + 1,
    // l1 = -36x^3 - 18x^2 - 12x + 1, l0 = -36x^3 - 30x^2 - 18x - 2: three powers by x
    // and a fixed chain of products instead of a 761-bit exponent.
    const Fp12 fx = PowX(g);
    const Fp12 fx2 = PowX(fx);
    const Fp12 fx3 = PowX(fx2);
    const Fp12 fp = Frobenius(g);
    const Fp12 fp2 = Frobenius(fp);
    const Fp12 y0 = fp * fp2 * Frobenius(fp2);
    const Fp12 y1 = Conjugate(g);
    const Fp12 y2 = FrobeniusSquared(fx2);
    const Fp12 y3 = Conjugate(Frobenius(fx));
    const Fp12 y4 = Conjugate(fx * Frobenius(fx2));
    const Fp12 y5 = Conjugate(fx2);
    const Fp12 y6 = Conjugate(fx3 * Frobenius(fx3));
    Fp12 t0 = Square(y6) * y4 * y5;
    Fp12 t1 = y3 * y5 * t0;
    t0 = t0 * y2;
    t1 = Square(Square(t1) * t0);
    t0 = t1 * y1;
    t1 = t1 * y0;
    return Square(t0) * t1;
}

Fp12 MultiMillerLoop(std::span<const std::pair<G1, G2>> pairs)
{
    std::vector<std::pair<G1, G2>> live;
    live.reserve(pairs.size());
    for (const auto& pair : pairs)
        if (!pair.first.infinity && !pair.second.infinity) live.push_back(pair);
    std::vector<Fp> invY(live.size());
    for (size_t k = 0; k < live.size(); ++k) invY[k] = live[k].first.y;
    std::vector<bool> usable;
    BatchInverse(invY, usable, FpOne());
    std::vector<LinePoint> points(live.size());
    std::vector<G2> t(live.size()), q(live.size()), negated(live.size()), q1(live.size()), q2(live.size());
    for (size_t k = 0; k < live.size(); ++k)
    {
        points[k] = MakeLinePoint(live[k].first, invY[k]);
        q[k] = live[k].second;
        t[k] = q[k];
        negated[k] = {q[k].x, -q[k].y, false};
        q1[k] = TwistFrobenius(q[k]);
        q2[k] = TwistFrobenius(q1[k]);
        q2[k].y = -q2[k].y;
    }
    std::vector<Fp2> scratch;
    Fp12 f = Fp12One();
    for (int i = 1; i < kAteLoopDigits; ++i)
    {
        f = Square(f);
        DoubleAll(f, t, points, scratch, usable);
        if (kAteLoopNaf[i] > 0) AddAll(f, t, q, points, scratch, usable);
        if (kAteLoopNaf[i] < 0) AddAll(f, t, negated, points, scratch, usable);
    }
    AddAll(f, t, q1, points, scratch, usable);
    // A T that became infinity takes no last step (only when T = -Q1).
    AddAll(f, t, q2, points, scratch, usable, true);
    return f;
}

bool PairingProductIsOne(std::span<const std::pair<G1, G2>> pairs)
{
    return FinalExponentiation(MultiMillerLoop(pairs)) == Fp12One();
}
}  // namespace zvm::bn254
