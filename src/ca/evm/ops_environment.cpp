/*
 * Gives a frame its view of the world: call data, code, return data, accounts, block values,
 * storage and logs. Values come from the message, the run's context or the host, and handlers with
 * one operand mostly write the answer over it. Account and storage reads ask the host whether the
 * target is cold and charge for that before fetching the value. Handlers that may make the host
 * keep more for the run finish through AfterHost, which turns a passed memory limit into out of
 * gas. SSTORE, TSTORE and LOG refuse static frames before popping anything.
 */
#include <algorithm>

#include "ca/evm/ops.h"

namespace zvm
{
namespace
{
// What one write costs and how it moves the refund counter. The refund may be negative, taking
// back what an earlier write earned: clearing a slot gives kSstoreClearRefund, and filling it with
// another new value removes it again.
struct SstoreCost
{
    int64_t gas;
    int64_t refund;
};

// Price and refund of a write by what it did (the warm part; a cold slot adds
// kColdSload). Indexed by StorageStatus.
constexpr SstoreCost kSstoreCosts[] = {
    {kWarmAccess, 0},                                                 // assigned
    {kSstoreSet, 0},                                                  // added
    {kSstoreReset, kSstoreClearRefund},                               // deleted
    {kSstoreReset, 0},                                                // modified
    {kWarmAccess, -kSstoreClearRefund},                               // deleted, added
    {kWarmAccess, kSstoreClearRefund},                                // modified, deleted
    {kWarmAccess, -kSstoreClearRefund + kSstoreReset - kWarmAccess},  // deleted, restored
    {kWarmAccess, kSstoreSet - kWarmAccess},                          // added, deleted
    {kWarmAccess, kSstoreReset - kWarmAccess},                        // modified, restored
};

inline Flow PushWord(Frame& f, const Word& w)
{
    f.Push(w);
    return Flow::kNext;
}

inline Flow PushBytes32(Frame& f, const Bytes32& b) { return PushWord(f, Word::FromBytes32(b)); }

// Charges the cold surcharge when the account was not touched before.
inline bool ChargeAccountAccess(Frame& f, const Address& a)
{
    if (f.host.AccessAccount(a) == AccessStatus::kWarm) return true;
    // Leaves out the warm part, which belongs to the instruction's base gas.
    return f.Charge(kColdAccountAccess - kWarmAccess);
}

// Memory range and copy price of a *COPY instruction.
inline bool TouchForCopy(Frame& f, const Word& dest, const Word& size, uint64_t& start, uint64_t& length)
{
    // Must come first: it makes the memory range usable and yields the length that the copy price
    // is based on.
    if (!f.Touch(dest, size, start, length)) return false;
    return f.Charge(kCopyWord * static_cast<int64_t>(WordCount(length)));
}
}  // namespace

Word AddressToWord(const Address& a) { return Word::FromBigEndian(a.bytes.data(), a.bytes.size()); }

Address WordToAddress(const Word& w)
{
    Bytes32 b = w.ToBytes32();
    Address a;
    // An address is the low 20 bytes of the word, bytes 12 to 31 in big-endian order. The upper 12
    // are ignored, so words differing only there name the same account.
    std::memcpy(a.bytes.data(), b.bytes.data() + 12, 20);
    return a;
}

// The destination range must have been touched already, as nothing here grows the memory.
void CopyPadded(Frame& f, uint64_t dest, const uint8_t* src, size_t srcSize, const Word& srcOffset, uint64_t length)
{
    if (length == 0) return;
    // Clamping to srcSize keeps the subtraction below from wrapping. With 10 source bytes and
    // length 5, offset 8 copies 2 bytes and writes 3 zeros; offset 50 becomes 10 and writes 5
    // zeros.
    size_t from = srcOffset.FitsU64() ? static_cast<size_t>(std::min<uint64_t>(srcOffset.limb[0], srcSize)) : srcSize;
    size_t n = std::min<size_t>(srcSize - from, length);
    if (n != 0) std::memcpy(f.memory.data() + dest, src + from, n);
    if (n < length) std::memset(f.memory.data() + dest + n, 0, length - n);
}

// The recipient, not codeAddress: under DELEGATECALL this is the account whose storage is in use.
Flow OpAddress(Frame& f) { return PushWord(f, AddressToWord(f.msg.recipient)); }

Flow OpBalance(Frame& f)
{
    Address a = WordToAddress(f.Top());
    if (!ChargeAccountAccess(f, a)) return Flow::kStop;
    f.Top() = Word::FromBytes32(f.host.GetBalance(a));
    return AfterHost(f);
}

Flow OpOrigin(Frame& f) { return PushWord(f, AddressToWord(f.Context().origin)); }
Flow OpCaller(Frame& f) { return PushWord(f, AddressToWord(f.msg.sender)); }
Flow OpCallvalue(Frame& f) { return PushBytes32(f, f.msg.value); }

Flow OpCalldataload(Frame& f)
{
    Word& offset = f.Top();
    const auto& input = f.msg.input;
    // An offset at or past the end reads as zero. The test also keeps the subtraction in the copy
    // below from wrapping.
    if (!offset.FitsU64() || offset.limb[0] >= input.size())
    {
        offset = Word();
        return Flow::kNext;
    }
    uint8_t word[32] = {};
    size_t from = static_cast<size_t>(offset.limb[0]);
    // Missing bytes stay zero at the low end of the word: input aa bb cc dd read at offset 2 gives
    // ccdd followed by 30 zero bytes.
    std::memcpy(word, input.data() + from, std::min<size_t>(32, input.size() - from));
    offset = Word::FromBigEndian(word, 32);
    return Flow::kNext;
}

Flow OpCalldatasize(Frame& f) { return PushWord(f, Word(f.msg.input.size())); }

Flow OpCalldatacopy(Frame& f)
{
    Word dest = f.Pop(), offset = f.Pop(), size = f.Pop();
    uint64_t start = 0, length = 0;
    if (!TouchForCopy(f, dest, size, start, length)) return Flow::kStop;
    CopyPadded(f, start, f.msg.input.data(), f.msg.input.size(), offset, length);
    return Flow::kNext;
}

// The real length, without the padding that follows the code.
Flow OpCodesize(Frame& f) { return PushWord(f, Word(f.code.size)); }

Flow OpCodecopy(Frame& f)
{
    Word dest = f.Pop(), offset = f.Pop(), size = f.Pop();
    uint64_t start = 0, length = 0;
    if (!TouchForCopy(f, dest, size, start, length)) return Flow::kStop;
    CopyPadded(f, start, f.code.padded.data(), f.code.size, offset, length);
    return Flow::kNext;
}

Flow OpGasprice(Frame& f) { return PushBytes32(f, f.Context().gasPrice); }

Flow OpExtcodesize(Frame& f)
{
    Address a = WordToAddress(f.Top());
    if (!ChargeAccountAccess(f, a)) return Flow::kStop;
    f.Top() = Word(f.host.GetCodeSize(a));
    return AfterHost(f);
}

Flow OpExtcodecopy(Frame& f)
{
    Address a = WordToAddress(f.Pop());
    Word dest = f.Pop(), offset = f.Pop(), size = f.Pop();
    uint64_t start = 0, length = 0;
    if (!TouchForCopy(f, dest, size, start, length)) return Flow::kStop;
    if (!ChargeAccountAccess(f, a)) return Flow::kStop;
    // A copy of nothing has still paid for reaching the account.
    if (length == 0) return AfterHost(f);
    // Stays 0 for an offset beyond 64 bits, so the whole range is zeroed. Otherwise the host
    // reports how many bytes it wrote and the rest is cleared.
    size_t copied = 0;
    if (offset.FitsU64()) copied = f.host.CopyCode(a, static_cast<size_t>(offset.limb[0]), f.memory.data() + start, length);
    if (copied < length) std::memset(f.memory.data() + start + copied, 0, length - copied);
    return AfterHost(f);
}

Flow OpReturndatasize(Frame& f) { return PushWord(f, Word(f.returnData.size())); }

Flow OpReturndatacopy(Frame& f)
{
    Word dest = f.Pop(), offset = f.Pop(), size = f.Pop();
    uint64_t start = 0, length = 0;
    // The bounds test compares length with what remains after the offset, because a sum could
    // wrap. With 32 bytes of return data, offset 32 and length 0 pass, while offset 33 fails even
    // for length 0.
    if (!f.Touch(dest, size, start, length)) return Flow::kStop;
    // Reading past the end of the return data fails the frame (not zero padding).
    if (!offset.FitsU64() || offset.limb[0] > f.returnData.size() || length > f.returnData.size() - offset.limb[0])
        return f.Fail(StatusCode::kInvalidMemoryAccess);
    if (!f.Charge(kCopyWord * static_cast<int64_t>(WordCount(length)))) return Flow::kStop;
    if (length != 0) std::memcpy(f.memory.data() + start, f.returnData.data() + offset.limb[0], length);
    return Flow::kNext;
}

Flow OpExtcodehash(Frame& f)
{
    Address a = WordToAddress(f.Top());
    if (!ChargeAccountAccess(f, a)) return Flow::kStop;
    f.Top() = Word::FromBytes32(f.host.GetCodeHash(a));
    return AfterHost(f);
}

Flow OpBlockhash(Frame& f)
{
    Word& number = f.Top();
    int64_t current = f.Context().blockNumber;
    // Answers for earlier blocks within the window, and zero otherwise. At block 1000, asking for
    // 1000 gives zero and 999 is at distance 1. Testing number against current first keeps the
    // subtraction from wrapping.
    if (!number.FitsU64() || current <= 0 || number.limb[0] >= static_cast<uint64_t>(current) ||
        static_cast<uint64_t>(current) - number.limb[0] > kBlockHashWindow)
    {
        number = Word();
        return Flow::kNext;
    }
    number = Word::FromBytes32(f.host.GetBlockHash(static_cast<int64_t>(number.limb[0])));
    return Flow::kNext;
}

Flow OpCoinbase(Frame& f) { return PushWord(f, AddressToWord(f.Context().coinbase)); }
Flow OpTimestamp(Frame& f) { return PushWord(f, Word(static_cast<uint64_t>(f.Context().blockTimestamp))); }
Flow OpNumber(Frame& f) { return PushWord(f, Word(static_cast<uint64_t>(f.Context().blockNumber))); }
Flow OpPrevrandao(Frame& f) { return PushBytes32(f, f.Context().prevRandao); }
Flow OpGaslimit(Frame& f) { return PushWord(f, Word(static_cast<uint64_t>(f.Context().blockGasLimit))); }
Flow OpChainid(Frame& f) { return PushBytes32(f, f.Context().chainId); }
Flow OpSelfbalance(Frame& f)
{
    // No access charge is made for the frame's own account.
    f.Push(Word::FromBytes32(f.host.GetBalance(f.msg.recipient)));
    return AfterHost(f);
}
Flow OpBasefee(Frame& f) { return PushBytes32(f, f.Context().baseFee); }

Flow OpBlobhash(Frame& f)
{
    // Zero whatever the index, as for a transaction that carries no blobs.
    f.Top() = Word();
    return Flow::kNext;
}

Flow OpBlobbasefee(Frame& f) { return PushWord(f, Word(kBlobBaseFee)); }

Flow OpSload(Frame& f)
{
    // Copied out first, because the result overwrites the slot holding the key.
    Bytes32 key = f.Top().ToBytes32();
    if (f.host.AccessStorage(f.msg.recipient, key) == AccessStatus::kCold && !f.Charge(kColdSload - kWarmAccess))
        return Flow::kStop;
    f.Top() = Word::FromBytes32(f.host.GetStorage(f.msg.recipient, key));
    return AfterHost(f);
}

Flow OpSstore(Frame& f)
{
    if (f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);
    // A frame with this much gas or less may not write, even where the write itself would cost
    // less.
    if (f.gas <= kSstoreSentry) return f.Fail(StatusCode::kOutOfGas);
    Bytes32 key = f.Pop().ToBytes32();
    Bytes32 value = f.Pop().ToBytes32();
    int64_t cold = f.host.AccessStorage(f.msg.recipient, key) == AccessStatus::kCold ? kColdSload : 0;
    // The write comes before its price, since the status it returns selects the cost. If the
    // charge then fails, the frame stops with the write already handed to the host.
    StorageStatus status = f.host.SetStorage(f.msg.recipient, key, value);
    const SstoreCost& cost = kSstoreCosts[static_cast<int>(status)];
    if (!f.Charge(cost.gas + cold)) return Flow::kStop;
    f.refund += cost.refund;
    return AfterHost(f);
}

Flow OpTload(Frame& f)
{
    // Transient storage has no cold or warm difference, so nothing more is charged.
    f.Top() = Word::FromBytes32(f.host.GetTransientStorage(f.msg.recipient, f.Top().ToBytes32()));
    return Flow::kNext;
}

Flow OpTstore(Frame& f)
{
    if (f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);
    Bytes32 key = f.Pop().ToBytes32();
    Bytes32 value = f.Pop().ToBytes32();
    f.host.SetTransientStorage(f.msg.recipient, key, value);
    return AfterHost(f);
}

Flow OpLog(Frame& f, unsigned topicCount)
{
    if (f.msg.isStatic) return f.Fail(StatusCode::kStaticModeViolation);
    Word offset = f.Pop(), size = f.Pop();
    Bytes32 topics[4];
    // The first topic is the one nearest the top. The array holds four, so topicCount must not
    // exceed that.
    for (unsigned i = 0; i < topicCount; ++i) topics[i] = f.Pop().ToBytes32();
    uint64_t start = 0, length = 0;
    if (!f.Touch(offset, size, start, length)) return Flow::kStop;
    if (!f.Charge(kLogByte * static_cast<int64_t>(length))) return Flow::kStop;
    const uint8_t* data = length == 0 ? nullptr : f.memory.data() + start;
    // Both spans point into this frame's memory and a local array, so the host must copy what it
    // wants to keep.
    f.host.EmitLog(f.msg.recipient, std::span<const uint8_t>(data, length), std::span<const Bytes32>(topics, topicCount));
    return AfterHost(f);
}
}  // namespace zvm
