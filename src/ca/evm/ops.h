#ifndef ZOR_CA_EVM_OPS_H
#define ZOR_CA_EVM_OPS_H

// The handlers of the instruction table. Each runs with the stack already checked
// against the table's stackIn/stackOut and the table's base gas already charged;
// it charges what depends on its operands. Internal to the interpreter.

#include <cstring>

#include "ca/evm/frame.h"
#include "ca/evm/instruction_table.h"

namespace zvm
{
// arithmetic, comparison, bits, hashing (ops_arithmetic.cpp)
Flow OpAdd(Frame& f);
Flow OpMul(Frame& f);
Flow OpSub(Frame& f);
Flow OpDiv(Frame& f);
Flow OpSdiv(Frame& f);
Flow OpMod(Frame& f);
Flow OpSmod(Frame& f);
Flow OpAddmod(Frame& f);
Flow OpMulmod(Frame& f);
Flow OpExp(Frame& f);
Flow OpSignextend(Frame& f);
Flow OpLt(Frame& f);
Flow OpGt(Frame& f);
Flow OpSlt(Frame& f);
Flow OpSgt(Frame& f);
Flow OpEq(Frame& f);
Flow OpIszero(Frame& f);
Flow OpAnd(Frame& f);
Flow OpOr(Frame& f);
Flow OpXor(Frame& f);
Flow OpNot(Frame& f);
Flow OpByte(Frame& f);
Flow OpShl(Frame& f);
Flow OpShr(Frame& f);
Flow OpSar(Frame& f);
Flow OpKeccak256(Frame& f);

// stack, memory, control (ops_flow.cpp)
Flow OpStop(Frame& f);
Flow OpPop(Frame& f);
Flow OpMload(Frame& f);
Flow OpMstore(Frame& f);
Flow OpMstore8(Frame& f);
Flow OpMcopy(Frame& f);
Flow OpJump(Frame& f);
Flow OpJumpi(Frame& f);
Flow OpPc(Frame& f);
Flow OpMsize(Frame& f);
Flow OpGas(Frame& f);
Flow OpJumpdest(Frame& f);
Flow OpPush0(Frame& f);
Flow OpReturn(Frame& f);
Flow OpRevert(Frame& f);
Flow OpInvalid(Frame& f);

// The immediate of PUSHN at `data`: reads whole limbs (the code's padding covers 32
// bytes past any PUSH) and drops what lies beyond the N bytes.
template <unsigned N>
inline Word PushValue(const uint8_t* data)
{
    if constexpr (N <= 8)
    {
        uint64_t v;
        std::memcpy(&v, data, 8);
        return Word(__builtin_bswap64(v) >> (64 - 8 * N));
    }
    else
        return ShiftRight(Word::FromBigEndian32(data), 8 * (32 - N));
}

template <unsigned N>
Flow OpPush(Frame& f)
{
    f.Push(PushValue<N>(f.code.padded.data() + f.pc + 1));
    f.pc += N;
    return Flow::kNext;
}

template <unsigned N>
Flow OpDup(Frame& f)
{
    Word w = f.Top(N - 1);
    f.Push(w);
    return Flow::kNext;
}

template <unsigned N>
Flow OpSwap(Frame& f)
{
    Word t = f.Top(0);
    f.Top(0) = f.Top(N);
    f.Top(N) = t;
    return Flow::kNext;
}

// environment, block, storage, logs (ops_environment.cpp)
Flow OpAddress(Frame& f);
Flow OpBalance(Frame& f);
Flow OpOrigin(Frame& f);
Flow OpCaller(Frame& f);
Flow OpCallvalue(Frame& f);
Flow OpCalldataload(Frame& f);
Flow OpCalldatasize(Frame& f);
Flow OpCalldatacopy(Frame& f);
Flow OpCodesize(Frame& f);
Flow OpCodecopy(Frame& f);
Flow OpGasprice(Frame& f);
Flow OpExtcodesize(Frame& f);
Flow OpExtcodecopy(Frame& f);
Flow OpReturndatasize(Frame& f);
Flow OpReturndatacopy(Frame& f);
Flow OpExtcodehash(Frame& f);
Flow OpBlockhash(Frame& f);
Flow OpCoinbase(Frame& f);
Flow OpTimestamp(Frame& f);
Flow OpNumber(Frame& f);
Flow OpPrevrandao(Frame& f);
Flow OpGaslimit(Frame& f);
Flow OpChainid(Frame& f);
Flow OpSelfbalance(Frame& f);
Flow OpBasefee(Frame& f);
Flow OpBlobhash(Frame& f);
Flow OpBlobbasefee(Frame& f);
Flow OpSload(Frame& f);
Flow OpSstore(Frame& f);
Flow OpTload(Frame& f);
Flow OpTstore(Frame& f);
Flow OpLog(Frame& f, unsigned topics);

template <unsigned N>
Flow OpLogN(Frame& f)
{
    return OpLog(f, N);
}

// calls, creations, self-destruction (ops_calls.cpp)
Flow OpCall(Frame& f);
Flow OpCallcode(Frame& f);
Flow OpDelegatecall(Frame& f);
Flow OpStaticcall(Frame& f);
Flow OpCreate(Frame& f);
Flow OpCreate2(Frame& f);
Flow OpSelfdestruct(Frame& f);

// Shared helpers.
// Ends a handler that asked the host for something it keeps for the run: kNext, or
// kStop with the frame out of gas when the host has passed the run's memory limit.
inline Flow AfterHost(Frame& f)
{
    if (!f.run.hostOverLimit) [[likely]]
        return Flow::kNext;
    f.run.hostOverLimit = false;
    f.status = StatusCode::kOutOfGas;
    return Flow::kStop;
}
// Checks a jump from `from` to `dest`: true when it may land there; false with the
// status set for a destination that is no JUMPDEST, or for a backward jump (where an
// endless loop turns: the place to notice a cancel) of a cancelled run.
inline bool MayJump(Frame& f, const Word& dest, size_t from)
{
    if (!dest.FitsU64() || !f.code.IsJumpdest(dest.limb[0]))
    {
        f.status = StatusCode::kBadJumpDestination;
        return false;
    }
    if (dest.limb[0] <= from && f.run.Cancelled())
    {
        f.status = StatusCode::kRejected;
        return false;
    }
    return true;
}
Word AddressToWord(const Address& a);
Address WordToAddress(const Word& w);
// Copies `length` bytes of `src` from `srcOffset` (zeros past its end) into memory.
void CopyPadded(Frame& f, uint64_t dest, const uint8_t* src, size_t srcSize, const Word& srcOffset, uint64_t length);
}  // namespace zvm

#endif
