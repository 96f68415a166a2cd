/*
 * Carries out the instructions that open nested frames, and the one that destroys a contract.
 * CallImpl and CreateImpl pop their operands, push a zero, charge, and hand a Message to the host,
 * whose Result brings back gas, refund and output. A call or creation that cannot start leaves
 * that zero and lets the caller go on, with empty return data. A rejected or cancelled run ends
 * the calling frame as well, rather than looking like a failed call.
 */
#include <algorithm>
#include <limits>

#include "ca/evm/code_deposit.h"
#include "ca/evm/ops.h"

namespace zvm
{
namespace
{
// The frame's own account pays, and a balance equal to the value is enough.
inline bool BalanceBelow(Frame& f, const Word& value)
{
    return Word::FromBytes32(f.host.GetBalance(f.msg.recipient)) < value;
}

// Keeps the nested frame's output as return data, within the run's memory limit.
inline bool KeepReturnData(Frame& f, std::vector<uint8_t>&& data)
{
    // The old return data is about to be replaced, so its size comes off first: with 100 used, 30
    // old and 50 new, 120 is compared with the limit.
    if (f.run.memoryUsed - f.returnData.size() + data.size() > f.run.memoryLimit)
    {
        f.status = StatusCode::kOutOfGas;
        return false;
    }
    f.SetReturnData(std::move(data));
    return true;
}

Flow CallImpl(Frame& f, CallKind kind, bool isStaticCall)
{
    Word gasWanted = f.Pop();
    Address destination = WordToAddress(f.Pop());
    // CALL and CALLCODE have a value word on the stack and pop seven words; DELEGATECALL and
    // STATICCALL pop six.
    bool takesValue = kind == CallKind::kCall && !isStaticCall ? true : kind == CallKind::kCallCode;
    Word value = takesValue ? f.Pop() : Word();
    Word inOffset = f.Pop(), inSize = f.Pop(), outOffset = f.Pop(), outSize = f.Pop();
    f.Push(Word());  // failure unless the call succeeds
    if (f.run.Cancelled()) return f.Fail(StatusCode::kRejected);
    bool hasValue = !value.IsZero();
    // CALLCODE with a value is allowed in a static frame, because sender and recipient are then
    // the same account.
    if (kind == CallKind::kCall && hasValue && f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);

    if (f.host.AccessAccount(destination) == AccessStatus::kCold && !f.Charge(kColdAccountAccess - kWarmAccess))
        return Flow::kStop;
    if (AfterHost(f) == Flow::kStop) return Flow::kStop;
    uint64_t inStart = 0, inLength = 0, outStart = 0, outLength = 0;
    if (!f.Touch(inOffset, inSize, inStart, inLength)) return Flow::kStop;
    if (!f.Touch(outOffset, outSize, outStart, outLength)) return Flow::kStop;
    int64_t cost = hasValue ? kCallValue : 0;
    // CALLCODE does not pay this, since its value never reaches the destination.
    if (kind == CallKind::kCall && hasValue && !f.host.AccountExists(destination)) cost += kCallNewAccount;
    if (!f.Charge(cost)) return Flow::kStop;
    f.SetReturnData({});

    // All but one 64th of what is left, at most what was asked for.
    int64_t callGas = f.gas - f.gas / 64;
    // Asking for too much is capped, not refused: with 6400 left the cap is 6300, so a request for
    // 1000 gets 1000 and one for 10000 gets 6300.
    if (gasWanted.FitsU64() && gasWanted.limb[0] < static_cast<uint64_t>(callGas)) callGas = static_cast<int64_t>(gasWanted.limb[0]);
    if (hasValue)
    {
        // Added on both sides so that the caller does not pay for the stipend: from 6400 gas with
        // 6300 passed on, the caller ends with 100 plus whatever the nested frame leaves.
        callGas += kCallStipend;
        f.gas += kCallStipend;
    }
    // A call that cannot start fails lightly: the caller keeps the gas and goes on.
    if (f.msg.depth >= kMaxCallDepth) return Flow::kNext;
    if (hasValue && BalanceBelow(f, value)) return Flow::kNext;

    Message m;
    m.kind = isStaticCall ? CallKind::kCall : kind;
    m.isStatic = f.msg.isStatic || isStaticCall;
    m.depth = f.msg.depth + 1;
    m.gas = callGas;
    m.codeAddress = destination;
    // Borrows this frame's memory, so it is built after both Touch calls; growing the memory later
    // could leave it dangling.
    m.input = std::span<const uint8_t>(inLength == 0 ? nullptr : f.memory.data() + inStart, inLength);
    if (kind == CallKind::kDelegateCall)
    {
        // A delegate call runs other code as this frame: same sender, account and value.
        m.sender = f.msg.sender;
        m.recipient = f.msg.recipient;
        m.value = f.msg.value;
    }
    else
    {
        m.sender = f.msg.recipient;
        m.recipient = kind == CallKind::kCallCode ? f.msg.recipient : destination;
        m.value = value.ToBytes32();
    }

    Result result = f.host.Call(m);
    if (result.status == StatusCode::kRejected || f.run.Cancelled()) return f.Fail(StatusCode::kRejected);
    // Takes off just what the nested frame spent.
    f.gas -= callGas - result.gasLeft;
    f.refund += result.gasRefund;
    f.Top() = Word(result.status == StatusCode::kSuccess ? 1 : 0);
    if (!KeepReturnData(f, std::move(result.output))) return Flow::kStop;
    // A short output leaves the rest of the range as it was: with outLength 64 and 32 bytes
    // returned, the last 32 keep their old contents. Output of a reverted call is copied too.
    size_t copy = std::min<size_t>(outLength, f.returnData.size());
    if (copy != 0) std::memcpy(f.memory.data() + outStart, f.returnData.data(), copy);
    return AfterHost(f);
}

Flow CreateImpl(Frame& f, CallKind kind)
{
    if (f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);
    Word value = f.Pop(), offset = f.Pop(), size = f.Pop();
    Word salt = kind == CallKind::kCreate2 ? f.Pop() : Word();
    f.Push(Word());  // zero unless the creation succeeds
    if (f.run.Cancelled()) return f.Fail(StatusCode::kRejected);
    uint64_t start = 0, length = 0;
    if (!f.Touch(offset, size, start, length)) return Flow::kStop;
    if (!InitCodeWithinCap(length)) return f.Fail(StatusCode::kOutOfGas);
    // CREATE2 also pays for hashing the init code.
    int64_t perWord = kInitCodeWord + (kind == CallKind::kCreate2 ? kKeccakWord : 0);
    if (!f.Charge(perWord * static_cast<int64_t>(WordCount(length)))) return Flow::kStop;
    f.SetReturnData({});
    if (f.msg.depth >= kMaxCallDepth) return Flow::kNext;
    if (!value.IsZero() && BalanceBelow(f, value)) return Flow::kNext;

    Message m;
    m.kind = kind;
    m.depth = f.msg.depth + 1;
    // There is no gas operand: all but one 64th goes along. It is deducted before the call and the
    // remainder added back afterwards.
    m.gas = f.gas - f.gas / 64;
    m.sender = f.msg.recipient;
    m.input = std::span<const uint8_t>(length == 0 ? nullptr : f.memory.data() + start, length);
    m.value = value.ToBytes32();
    m.salt = salt.ToBytes32();
    f.gas -= m.gas;

    Result result = f.host.Call(m);
    if (result.status == StatusCode::kRejected || f.run.Cancelled()) return f.Fail(StatusCode::kRejected);
    // The creation is paid with what the host's result leaves.
    f.gas += result.gasLeft;
    f.refund += result.gasRefund;
    // A successful creation leaves empty return data; after a failure the output, such as a revert
    // reason, stays readable.
    if (result.status == StatusCode::kSuccess)
    {
        f.Top() = AddressToWord(result.createAddress);
        result.output.clear();
    }
    if (!KeepReturnData(f, std::move(result.output))) return Flow::kStop;
    return AfterHost(f);
}
}  // namespace

Flow OpCall(Frame& f) { return CallImpl(f, CallKind::kCall, false); }
Flow OpCallcode(Frame& f) { return CallImpl(f, CallKind::kCallCode, false); }
Flow OpDelegatecall(Frame& f) { return CallImpl(f, CallKind::kDelegateCall, false); }
Flow OpStaticcall(Frame& f) { return CallImpl(f, CallKind::kCall, true); }
Flow OpCreate(Frame& f) { return CreateImpl(f, CallKind::kCreate); }
Flow OpCreate2(Frame& f) { return CreateImpl(f, CallKind::kCreate2); }

Flow OpSelfdestruct(Frame& f)
{
    if (f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);
    Address beneficiary = WordToAddress(f.Pop());
    // The full cold price is charged here, without the warm part taken off as CallImpl does.
    if (f.host.AccessAccount(beneficiary) == AccessStatus::kCold && !f.Charge(kColdAccountAccess)) return Flow::kStop;
    // The new-account charge applies when there is a balance to move and the beneficiary does not
    // exist yet.
    if (!Word::FromBytes32(f.host.GetBalance(f.msg.recipient)).IsZero() && !f.host.AccountExists(beneficiary) &&
        !f.Charge(kCallNewAccount))
        return Flow::kStop;
    f.host.SelfDestruct(f.msg.recipient, beneficiary);
    if (AfterHost(f) == Flow::kStop) return Flow::kStop;
    f.status = StatusCode::kSuccess;
    return Flow::kStop;
}
}  // namespace zvm
