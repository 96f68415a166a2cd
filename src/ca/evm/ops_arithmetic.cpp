/*
 * Computes the arithmetic, comparison, bitwise and hashing instructions directly on the frame's
 * stack. Operands are taken from the top down and the result overwrites the slot of the deepest
 * one, so nothing is pushed. EXP and KECCAK256 also charge for the size of their operands, and
 * they alone can stop the frame here.
 */
#include "ca/evm/keccak.h"
#include "ca/evm/ops.h"

namespace zvm
{
namespace
{
// Binary operation on the two top words: a (top) op b, result in b's place.
template <typename Op>
inline Flow Binary(Frame& f, Op op)
{
    // Read in place: the popped slot stays untouched until the result is written.
    const Word& a = f.stack[--f.height];
    // The height has already dropped, so this is the second operand.
    Word& b = f.Top();
    b = op(a, b);
    return Flow::kNext;
}

// With different signs the negative word is the smaller. With equal signs, two's complement keeps
// the unsigned order: -2 (...fe) is below -1 (...ff).
inline bool SignedLess(const Word& a, const Word& b)
{
    bool na = a.IsNegative(), nb = b.IsNegative();
    if (na != nb) return na;
    return a < b;
}

// A shift count as a number below 256, or 256 for any larger value.
inline uint64_t ShiftCount(const Word& w) { return w.FitsU64() && w.limb[0] < 256 ? w.limb[0] : 256; }
}  // namespace

Flow OpAdd(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a + b; }); }
Flow OpMul(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a * b; }); }
Flow OpSub(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a - b; }); }
Flow OpDiv(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Div(a, b); }); }
Flow OpSdiv(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return SignedDiv(a, b); }); }
Flow OpMod(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Mod(a, b); }); }
Flow OpSmod(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return SignedMod(a, b); }); }

Flow OpAddmod(Frame& f)
{
    Word a = f.Pop(), b = f.Pop();
    Word& m = f.Top();
    m = AddMod(a, b, m);
    return Flow::kNext;
}

Flow OpMulmod(Frame& f)
{
    Word a = f.Pop(), b = f.Pop();
    Word& m = f.Top();
    m = MulMod(a, b, m);
    return Flow::kNext;
}

Flow OpExp(Frame& f)
{
    Word base = f.Pop();
    Word& exponent = f.Top();
    // Charged before the slot is overwritten, by the bytes the exponent takes: 256 needs two, so
    // it adds 2 * kExpByte.
    if (!f.Charge(kExpByte * exponent.ByteLength())) return Flow::kStop;
    exponent = Exp(base, exponent);
    return Flow::kNext;
}

Flow OpSignextend(Frame& f)
{
    Word b = f.Pop();
    Word& x = f.Top();
    // b counts bytes from the low end. From 31 up the sign bit is already the word's top bit, so x
    // stays as it is.
    if (b.FitsU64() && b.limb[0] < 31)
    {
        // For b = 0 and x = 0xff, bit is 7 and set, the mask is 0xff, and x | ~mask gives -1. The
        // largest b, 30, gives bit 247, so the mask shift stays below 256.
        unsigned bit = static_cast<unsigned>(b.limb[0]) * 8 + 7;
        bool negative = (x.limb[bit / 64] >> (bit % 64)) & 1;
        Word mask = ShiftLeft(Word(1), bit + 1) - Word(1);
        x = negative ? (x | ~mask) : (x & mask);
    }
    return Flow::kNext;
}

Flow OpLt(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Word(a < b ? 1 : 0); }); }
Flow OpGt(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Word(b < a ? 1 : 0); }); }
Flow OpSlt(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Word(SignedLess(a, b) ? 1 : 0); }); }
Flow OpSgt(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Word(SignedLess(b, a) ? 1 : 0); }); }
Flow OpEq(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return Word(a == b ? 1 : 0); }); }

Flow OpIszero(Frame& f)
{
    f.Top() = Word(f.Top().IsZero() ? 1 : 0);
    return Flow::kNext;
}

Flow OpAnd(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a & b; }); }
Flow OpOr(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a | b; }); }
Flow OpXor(Frame& f) { return Binary(f, [](const Word& a, const Word& b) { return a ^ b; }); }

Flow OpNot(Frame& f)
{
    f.Top() = ~f.Top();
    return Flow::kNext;
}

Flow OpByte(Frame& f)
{
    return Binary(f, [](const Word& i, const Word& x) {
        // Index 0 is the most significant byte: it gives fromLow 31, which is limb 3 shifted by
        // 56. An index past 31 yields zero.
        if (!i.FitsU64() || i.limb[0] >= 32) return Word();
        unsigned fromLow = 31 - static_cast<unsigned>(i.limb[0]);
        return Word((x.limb[fromLow / 8] >> ((fromLow % 8) * 8)) & 0xff);
    });
}

// The count is on top and the value below it. The shift functions must accept 256, which
// ShiftCount returns for larger counts too.
Flow OpShl(Frame& f) { return Binary(f, [](const Word& s, const Word& v) { return ShiftLeft(v, ShiftCount(s)); }); }
Flow OpShr(Frame& f) { return Binary(f, [](const Word& s, const Word& v) { return ShiftRight(v, ShiftCount(s)); }); }

Flow OpSar(Frame& f)
{
    return Binary(f, [](const Word& s, const Word& v) {
        uint64_t n = ShiftCount(s);
        if (!v.IsNegative()) return ShiftRight(v, n);
        // Complementing turns the zeros shifted in at the top into ones: -8 is ~7, 7 >> 1 is 3,
        // and ~3 is -4.
        return ~ShiftRight(~v, n);
    });
}

Flow OpKeccak256(Frame& f)
{
    Word offset = f.Pop();
    Word& size = f.Top();
    uint64_t start = 0, length = 0;
    // Touch turns the two words into start and length, and the price per word needs that length.
    // The data pointer is taken after it, since memory may have grown.
    if (!f.Touch(offset, size, start, length)) return Flow::kStop;
    if (!f.Charge(kKeccakWord * static_cast<int64_t>(WordCount(length)))) return Flow::kStop;
    const uint8_t* data = length == 0 ? nullptr : f.memory.data() + start;
    size = Word::FromBytes32(Keccak256(std::span<const uint8_t>(data, length)));
    return Flow::kNext;
}
}  // namespace zvm
