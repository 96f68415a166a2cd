#ifndef ZOR_CA_EVM_FRAME_H
#define ZOR_CA_EVM_FRAME_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ca/evm/gas_schedule.h"
#include "ca/evm/host.h"
#include "ca/evm/instruction_table.h"
#include "ca/evm/jump_analysis.h"
#include "ca/evm/message.h"
#include "ca/evm/status_code.h"
#include "ca/evm/word.h"

namespace zvm
{
// Shared by every frame of one top-level run (all on the run's thread).
struct RunState
{
    const std::atomic<bool>* cancel = nullptr;
    size_t memoryLimit = 0;
    size_t memoryUsed = 0;  // frame memory and kept return data of all live frames, and hostHeld
    size_t hostHeld = 0;    // what the host keeps for the run (HoldRunMemory)
    bool hostOverLimit = false;  // the host passed the limit: the frame that asked fails

    bool Cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

// Offsets beyond this are refused before any price is computed: the price of
// memory up to it still fits a signed 64-bit number.
inline constexpr uint64_t kMaxMemoryOffset = 0xffffffffULL;

// The state of one executing frame. Internal to the interpreter and its handlers.
struct Frame
{
    Frame(Host& h, const Message& m, const CodeAnalysis& c, RunState& r)
        : host(h), msg(m), code(c), run(r), gas(m.gas)
    {
    }
    ~Frame()
    {
        run.memoryUsed -= memory.size() + returnData.size();
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    Host& host;
    const Message& msg;
    const CodeAnalysis& code;
    RunState& run;
    int64_t gas;
    int64_t refund = 0;
    size_t pc = 0;
    size_t height = 0;
    StatusCode status = StatusCode::kSuccess;
    std::vector<uint8_t> memory;      // always a whole number of words
    std::vector<uint8_t> returnData;  // output of the last nested frame
    std::vector<uint8_t> output;      // of RETURN or REVERT
    std::optional<TxContext> txContext;
    // Left unset: a slot is always written before it is read (the stack limits are
    // checked first), and zeroing the whole 32 KiB stack made every call pay for it.
    alignas(Word) unsigned char _stackBytes[kStackLimit * sizeof(Word)];
    Word* const stack = reinterpret_cast<Word*>(_stackBytes);

    Word& Top(size_t i = 0) { return stack[height - 1 - i]; }
    Word Pop() { return stack[--height]; }
    void Push(const Word& w) { stack[height++] = w; }

    Flow Fail(StatusCode s)
    {
        status = s;
        return Flow::kStop;
    }
    bool Charge(int64_t amount)
    {
        gas -= amount;
        if (gas < 0)
        {
            status = StatusCode::kOutOfGas;
            return false;
        }
        return true;
    }

    const TxContext& Context()
    {
        if (!txContext) txContext = host.GetTxContext();
        return *txContext;
    }

    // Makes [offset, offset + size) addressable, charging expansion gas; a zero
    // size touches nothing. False (status set) when the range is beyond any
    // memory, the gas does not cover it, or the run's memory limit would be passed.
    bool Touch(const Word& offset, const Word& size, uint64_t& start, uint64_t& length)
    {
        if (size.IsZero())
        {
            start = 0;
            length = 0;
            return true;
        }
        if (!offset.FitsU64() || !size.FitsU64() || offset.limb[0] > kMaxMemoryOffset || size.limb[0] > kMaxMemoryOffset)
        {
            status = StatusCode::kOutOfGas;
            return false;
        }
        start = offset.limb[0];
        length = size.limb[0];
        return Grow(start + length);
    }
    bool Grow(uint64_t end);

    // The n bytes at `offset` when memory already holds them (nothing to charge),
    // else nullptr.
    uint8_t* Held(const Word& offset, size_t n)
    {
        if (!offset.FitsU64() || offset.limb[0] > memory.size() || memory.size() - offset.limb[0] < n) return nullptr;
        return memory.data() + offset.limb[0];
    }

    // Replaces the kept return data, keeping the run's memory count.
    void SetReturnData(std::vector<uint8_t>&& data)
    {
        run.memoryUsed -= returnData.size();
        returnData = std::move(data);
        run.memoryUsed += returnData.size();
    }
};
}  // namespace zvm

#endif
