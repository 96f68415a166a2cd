/*
 * Implements the stack, memory, jump and halting instructions as functions over one Frame. Each
 * pops its operands, works on memory, the program counter or the output, and answers with a Flow:
 * kNext to go on, kJumped when f.pc was already set, kStop to end the run. When Touch or Charge
 * refuses, the function returns kStop before it reads or writes memory.
 */
#include "ca/evm/ops.h"

namespace zvm
{
namespace
{
inline void StoreWord(uint8_t* dest, const Word& w) { w.ToBigEndian32(dest); }

inline Flow JumpTo(Frame& f, const Word& dest)
{
    // The whole word is checked first; only then is its low limb taken as the new pc, so no upper
    // limb is dropped unchecked.
    if (!MayJump(f, dest, f.pc)) return Flow::kStop;
    f.pc = static_cast<size_t>(dest.limb[0]);
    return Flow::kJumped;
}

inline Flow EndWithOutput(Frame& f, StatusCode status)
{
    // Declarators run left to right, so the top word is the offset and the one below it the size.
    // Swapping them would swap the operands.
    Word offset = f.Pop(), size = f.Pop();
    uint64_t start = 0, length = 0;
    if (!f.Touch(offset, size, start, length)) return Flow::kStop;
    f.output.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(start),
                    f.memory.begin() + static_cast<std::ptrdiff_t>(start + length));
    f.status = status;
    return Flow::kStop;
}
}  // namespace

Flow OpStop(Frame& f)
{
    f.status = StatusCode::kSuccess;
    return Flow::kStop;
}

Flow OpPop(Frame& f)
{
    --f.height;
    return Flow::kNext;
}

Flow OpMload(Frame& f)
{
    // The loaded word overwrites the offset in place, so the stack height stays the same.
    Word& slot = f.Top();
    uint64_t start = 0, length = 0;
    if (!f.Touch(slot, Word(32), start, length)) return Flow::kStop;
    slot = Word::FromBigEndian32(f.memory.data() + start);
    return Flow::kNext;
}

Flow OpMstore(Frame& f)
{
    Word offset = f.Pop(), value = f.Pop();
    uint64_t start = 0, length = 0;
    if (!f.Touch(offset, Word(32), start, length)) return Flow::kStop;
    StoreWord(f.memory.data() + start, value);
    return Flow::kNext;
}

Flow OpMstore8(Frame& f)
{
    Word offset = f.Pop(), value = f.Pop();
    uint64_t start = 0, length = 0;
    if (!f.Touch(offset, Word(1), start, length)) return Flow::kStop;
    // Keeps the lowest byte only: a value of 0x1234 stores 0x34.
    f.memory[start] = static_cast<uint8_t>(value.limb[0]);
    return Flow::kNext;
}

Flow OpMcopy(Frame& f)
{
    Word dest = f.Pop(), src = f.Pop(), size = f.Pop();
    uint64_t d = 0, s = 0, length = 0;
    if (!f.Touch(dest, size, d, length)) return Flow::kStop;
    if (!f.Touch(src, size, s, length)) return Flow::kStop;
    if (!f.Charge(kCopyWord * static_cast<int64_t>(WordCount(length)))) return Flow::kStop;
    // memmove, because source and destination may overlap. Both pointers are taken after the two
    // Touch calls, so neither predates a change those make to memory.
    if (length != 0) std::memmove(f.memory.data() + d, f.memory.data() + s, length);
    return Flow::kNext;
}

Flow OpJump(Frame& f)
{
    Word dest = f.Pop();
    return JumpTo(f, dest);
}

Flow OpJumpi(Frame& f)
{
    Word dest = f.Pop(), condition = f.Pop();
    // An untaken jump never has its destination checked, so a bad one does no harm here.
    if (condition.IsZero()) return Flow::kNext;
    return JumpTo(f, dest);
}

Flow OpPc(Frame& f)
{
    f.Push(Word(f.pc));
    return Flow::kNext;
}

Flow OpMsize(Frame& f)
{
    f.Push(Word(f.memory.size()));
    return Flow::kNext;
}

Flow OpGas(Frame& f)
{
    f.Push(Word(static_cast<uint64_t>(f.gas)));
    return Flow::kNext;
}

Flow OpJumpdest(Frame&) { return Flow::kNext; }

Flow OpPush0(Frame& f)
{
    f.Push(Word());
    return Flow::kNext;
}

Flow OpReturn(Frame& f) { return EndWithOutput(f, StatusCode::kSuccess); }
Flow OpRevert(Frame& f) { return EndWithOutput(f, StatusCode::kRevert); }
Flow OpInvalid(Frame& f) { return f.Fail(StatusCode::kInvalidInstruction); }
}  // namespace zvm
