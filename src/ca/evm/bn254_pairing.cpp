#include "ca/evm/bn254_pairing.h"

#include <vector>

namespace zvm::bn254
{
namespace
{
// 6x + 2 for the curve parameter x = 4965661367192848881: the loop count of the
// optimal ate pairing (65 bits).
constexpr unsigned __int128 kAteLoopCount = (static_cast<unsigned __int128>(0x1) << 64) | 0x9d797039be763ba8ull;
constexpr int kAteLoopBits = 65;

// (p^4 - p^2 + 1) / r: the hard part of the final exponentiation.
constexpr uint64_t kHardExponent[12] = {0xe81bb482ccdf42b1ull, 0x5abf5cc4f49c36d4ull, 0xf1154e7e1da014fdull,
                                        0xdcc7b44c87cdbacfull, 0xaaa441e3954bcf8aull, 0x6b887d56d5095f23ull,
                                        0x79581e16f3fd90c6ull, 0x3b1b1355d189227dull, 0x4e529a5861876f6bull,
                                        0x6c0eb522d5b12278ull, 0x331ec15183177fafull, 0x01baaa710b0759adull};

// A line untwisted and evaluated at P: a + b0 w + b1 w^3 with a in Fp, or 1 (a
// vertical line, which lies in a subfield the final exponentiation sends to 1).
struct Line
{
    Fp a;
    Fp2 b0, b1;
    bool one = false;
};

// The line of slope `slope` through T (on the twist) at P: yP - slope xP w + (slope xT - yT) w^3.
Line LineAt(const Fp2& slope, const Fp2& xT, const Fp2& yT, const G1& p)
{
    return {p.y, -(slope * p.x), slope * xT - yT};
}

void MulBy(Fp12& f, const Line& l)
{
    if (!l.one) f = MulByLine(f, l.a, l.b0, l.b1);
}

// T = 2T with 1 / (2 yT) given, answering the tangent line at the old T.
Line DoubleStepWith(G2& t, const G1& p, const Fp2& inverse)
{
    Fp2 x2 = t.x * t.x;
    Fp2 slope = (x2 + x2 + x2) * inverse;
    Line l = LineAt(slope, t.x, t.y, p);
    Fp2 x3 = slope * slope - t.x - t.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// T = 2T, answering the tangent line at the old T.
Line DoubleStep(G2& t, const G1& p) { return DoubleStepWith(t, p, Fp2Inverse(t.y + t.y)); }

// T = T + Q with 1 / (xQ - xT) given (xT != xQ), answering the line through them.
Line AddStepWith(G2& t, const G2& q, const G1& p, const Fp2& inverse)
{
    Fp2 slope = (q.y - t.y) * inverse;
    Line l = LineAt(slope, t.x, t.y, p);
    Fp2 x3 = slope * slope - t.x - q.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// T = T + Q, answering the line through the old T and Q.
Line AddStep(G2& t, const G2& q, const G1& p)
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
void BatchInverse(std::vector<Fp2>& values, std::vector<bool>& usable)
{
    usable.assign(values.size(), false);
    std::vector<Fp2> prefix(values.size());
    Fp2 product = Fp2One();
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (values[i].IsZero()) continue;
        usable[i] = true;
        prefix[i] = product;
        product = product * values[i];
    }
    Fp2 inverse = Fp2Inverse(product);
    for (size_t i = values.size(); i-- > 0;)
    {
        if (!usable[i]) continue;
        const Fp2 value = values[i];
        values[i] = inverse * prefix[i];
        inverse = inverse * value;
    }
}

// One doubling of every T, the inversions batched.
void DoubleAll(Fp12& f, std::vector<G2>& t, const std::vector<std::pair<G1, G2>>& pairs, std::vector<Fp2>& scratch,
               std::vector<bool>& usable)
{
    scratch.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) scratch[k] = t[k].y + t[k].y;
    BatchInverse(scratch, usable);
    for (size_t k = 0; k < t.size(); ++k)
        MulBy(f, usable[k] ? DoubleStepWith(t[k], pairs[k].first, scratch[k]) : DoubleStep(t[k], pairs[k].first));
}

// T += Q for every pair (Q given per pair), the inversions batched.
void AddAll(Fp12& f, std::vector<G2>& t, const std::vector<G2>& q, const std::vector<std::pair<G1, G2>>& pairs,
            std::vector<Fp2>& scratch, std::vector<bool>& usable)
{
    scratch.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) scratch[k] = q[k].x - t[k].x;
    BatchInverse(scratch, usable);
    for (size_t k = 0; k < t.size(); ++k)
        MulBy(f, usable[k] ? AddStepWith(t[k], q[k], pairs[k].first, scratch[k]) : AddStep(t[k], q[k], pairs[k].first));
}
}  // namespace

Fp12 MillerLoop(const G1& p, const G2& q)
{
    Fp12 f = Fp12One();
    if (p.infinity || q.infinity) return f;
    G2 t = q;
    for (int i = kAteLoopBits - 2; i >= 0; --i)
    {
        f = f * f;
        MulBy(f, DoubleStep(t, p));
        if ((kAteLoopCount >> i) & 1) MulBy(f, AddStep(t, q, p));
    }
    G2 q1 = TwistFrobenius(q);
    G2 q2 = TwistFrobenius(q1);
    q2.y = -q2.y;
    MulBy(f, AddStep(t, q1, p));
    if (!t.infinity) MulBy(f, AddStep(t, q2, p));
    return f;
}

Fp12 FinalExponentiation(const Fp12& f)
{
    // Easy part: f^((p^6 - 1)(p^2 + 1)).
    Fp12 g = Conjugate(f) * Fp12Inverse(f);
    g = Frobenius(Frobenius(g)) * g;
    // Hard part by plain square and multiply.
    Fp12 r = Fp12One();
    for (int i = 11; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            r = r * r;
            if ((kHardExponent[i] >> bit) & 1) r = r * g;
        }
    return r;
}

bool PairingProductIsOne(std::span<const std::pair<G1, G2>> pairs)
{
    // The Miller loops of all pairs in step, on one accumulator: the product of the
    // loops is the same element, and each step squares once for all pairs.
    std::vector<std::pair<G1, G2>> live;
    live.reserve(pairs.size());
    for (const auto& pair : pairs)
        if (!pair.first.infinity && !pair.second.infinity) live.push_back(pair);
    std::vector<G2> t;
    t.reserve(live.size());
    for (const auto& pair : live) t.push_back(pair.second);
    std::vector<G2> q(live.size()), q1(live.size()), q2(live.size());
    for (size_t k = 0; k < live.size(); ++k)
    {
        q[k] = live[k].second;
        q1[k] = TwistFrobenius(q[k]);
        q2[k] = TwistFrobenius(q1[k]);
        q2[k].y = -q2[k].y;
    }
    std::vector<Fp2> scratch;
    std::vector<bool> usable;
    Fp12 f = Fp12One();
    for (int i = kAteLoopBits - 2; i >= 0; --i)
    {
        f = f * f;
        DoubleAll(f, t, live, scratch, usable);
        if ((kAteLoopCount >> i) & 1) AddAll(f, t, q, live, scratch, usable);
    }
    AddAll(f, t, q1, live, scratch, usable);
    // A T that became infinity takes no last step (only when T = -Q1).
    for (size_t k = 0; k < live.size(); ++k)
        if (!t[k].infinity) MulBy(f, AddStep(t[k], q2[k], live[k].first));
    return FinalExponentiation(f) == Fp12One();
}
}  // namespace zvm::bn254
