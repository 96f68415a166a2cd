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

// The line of slope `slope` through T (on the twist), untwisted and evaluated at P:
// yP - slope xP w + (slope xT - yT) w^3. Vertical lines are left out: they lie in
// a subfield the final exponentiation sends to 1.
Fp12 Line(const Fp2& slope, const Fp2& xT, const Fp2& yT, const G1& p)
{
    Fp12 l;
    l.c0.c0 = Fp2{p.y, Fp()};
    l.c1.c0 = -(slope * p.x);
    l.c1.c1 = slope * xT - yT;
    return l;
}

// T = 2T, answering the tangent line at the old T.
Fp12 DoubleStep(G2& t, const G1& p)
{
    Fp2 x2 = t.x * t.x;
    Fp2 slope = (x2 + x2 + x2) * Fp2Inverse(t.y + t.y);
    Fp12 l = Line(slope, t.x, t.y, p);
    Fp2 x3 = slope * slope - t.x - t.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// T = T + Q, answering the line through the old T and Q.
Fp12 AddStep(G2& t, const G2& q, const G1& p)
{
    if (t.x == q.x)
    {
        if (t.y == q.y) return DoubleStep(t, p);
        t.infinity = true;  // T = -Q: a vertical line, which the exponentiation drops
        return Fp12One();
    }
    Fp2 slope = (q.y - t.y) * Fp2Inverse(q.x - t.x);
    Fp12 l = Line(slope, t.x, t.y, p);
    Fp2 x3 = slope * slope - t.x - q.x;
    t.y = slope * (t.x - x3) - t.y;
    t.x = x3;
    return l;
}

// The p-power Frobenius on the twist: untwist, raise to p, twist back.
G2 TwistFrobenius(const G2& q)
{
    return {Conjugate(q.x) * FrobeniusGamma(2), Conjugate(q.y) * FrobeniusGamma(3), q.infinity};
}
}  // namespace

Fp12 MillerLoop(const G1& p, const G2& q)
{
    Fp12 f = Fp12One();
    if (p.infinity || q.infinity) return f;
    G2 t = q;
    for (int i = kAteLoopBits - 2; i >= 0; --i)
    {
        f = f * f * DoubleStep(t, p);
        if ((kAteLoopCount >> i) & 1) f = f * AddStep(t, q, p);
    }
    G2 q1 = TwistFrobenius(q);
    G2 q2 = TwistFrobenius(q1);
    q2.y = -q2.y;
    f = f * AddStep(t, q1, p);
    if (!t.infinity) f = f * AddStep(t, q2, p);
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
    Fp12 f = Fp12One();
    for (int i = kAteLoopBits - 2; i >= 0; --i)
    {
        f = f * f;
        for (size_t k = 0; k < live.size(); ++k) f = f * DoubleStep(t[k], live[k].first);
        if ((kAteLoopCount >> i) & 1)
            for (size_t k = 0; k < live.size(); ++k) f = f * AddStep(t[k], live[k].second, live[k].first);
    }
    for (size_t k = 0; k < live.size(); ++k)
    {
        G2 q1 = TwistFrobenius(live[k].second);
        G2 q2 = TwistFrobenius(q1);
        q2.y = -q2.y;
        f = f * AddStep(t[k], q1, live[k].first);
        if (!t[k].infinity) f = f * AddStep(t[k], q2, live[k].first);
    }
    return FinalExponentiation(f) == Fp12One();
}
}  // namespace zvm::bn254
