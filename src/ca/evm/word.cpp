/*
 * Does the dividing, modular and power arithmetic of the 256-bit word. Wide values go to Boost
 * integers through ToBig and come back through FromBig, while the signed forms strip the signs,
 * reuse Div and Mod and put the sign back. Each divisor or modulus is tested for zero first,
 * because Boost throws on a division by zero.
 */
#include "ca/evm/word.h"

#include <boost/multiprecision/cpp_int.hpp>

namespace zvm
{
namespace
{
using boost::multiprecision::uint256_t;
using boost::multiprecision::uint512_t;

template <typename Big>
Big ToBig(const Word& w)
{
    Big r = w.limb[3];
    r <<= 64;
    r |= w.limb[2];
    r <<= 64;
    r |= w.limb[1];
    r <<= 64;
    r |= w.limb[0];
    return r;
}

template <typename Big>
Word FromBig(Big v)
{
    Word w;
    for (int i = 0; i < 4; ++i)
    {
        w.limb[i] = static_cast<uint64_t>(v & Big(~uint64_t(0)));
        v >>= 64;
    }
    return w;
}
}  // namespace

Word Div(const Word& a, const Word& b)
{
    if (b.IsZero()) return Word();
    if (a.FitsU64() && b.FitsU64()) return Word(a.limb[0] / b.limb[0]);
    return FromBig(ToBig<uint256_t>(a) / ToBig<uint256_t>(b));
}

Word Mod(const Word& a, const Word& b)
{
    if (b.IsZero()) return Word();
    if (a.FitsU64() && b.FitsU64()) return Word(a.limb[0] % b.limb[0]);
    return FromBig(ToBig<uint256_t>(a) % ToBig<uint256_t>(b));
}

Word SignedDiv(const Word& a, const Word& b)
{
    if (b.IsZero()) return Word();
    bool negA = a.IsNegative(), negB = b.IsNegative();
    // -2^255 / -1 wraps: negating -2^255 gives the same bits, the quotient is 2^255, and with
    // equal signs it stays, reading as -2^255 again.
    Word q = Div(negA ? Negate(a) : a, negB ? Negate(b) : b);
    return negA != negB ? Negate(q) : q;
}

Word SignedMod(const Word& a, const Word& b)
{
    if (b.IsZero()) return Word();
    bool negA = a.IsNegative();
    Word r = Mod(negA ? Negate(a) : a, b.IsNegative() ? Negate(b) : b);
    // The remainder takes the sign of the dividend alone: -7 % 3 is -1, 7 % -3 is 1.
    return negA ? Negate(r) : r;
}

Word AddMod(const Word& a, const Word& b, const Word& m)
{
    if (m.IsZero()) return Word();
    // The sum can need 257 bits. With a = 2^256 - 1, b = 2 and m = 10 the result is 7; a sum cut
    // to 256 bits would give 1.
    return FromBig<uint512_t>((ToBig<uint512_t>(a) + ToBig<uint512_t>(b)) % ToBig<uint512_t>(m));
}

Word MulMod(const Word& a, const Word& b, const Word& m)
{
    if (m.IsZero()) return Word();
    return FromBig<uint512_t>((ToBig<uint512_t>(a) * ToBig<uint512_t>(b)) % ToBig<uint512_t>(m));
}

Word Exp(Word base, const Word& exponent)
{
    Word result(1);
    int top = 3;
    while (top >= 0 && exponent.limb[top] == 0) --top;
    // Square and multiply from the lowest bit. For exponent 5 (binary 101) the result takes in
    // base, skips base^2 and takes in base^4. A zero exponent leaves top at -1, so the loop is
    // skipped and the result is 1, also for base 0.
    for (int i = 0; i <= top; ++i)
    {
        uint64_t e = exponent.limb[i];
        // Above the highest set bit no squaring is needed.
        int bits = i < top ? 64 : 64 - __builtin_clzll(e);
        for (int k = 0; k < bits; ++k)
        {
            if (e & 1) result = result * base;
            e >>= 1;
            base = base * base;
        }
    }
    return result;
}
}  // namespace zvm
