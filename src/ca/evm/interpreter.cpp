#include "ca/evm/interpreter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "ca/evm/frame.h"
#include "ca/evm/instruction_set.h"
#include "ca/evm/instruction_table.h"
#include "ca/evm/jump_analysis.h"
#include "ca/evm/ops.h"
#include "include/logging.h"

namespace zvm
{
namespace
{
// The run in progress on this thread, joined by the frames its host runs.
thread_local RunState* tActiveRun = nullptr;

constexpr int64_t MemoryCost(uint64_t words)
{
    return static_cast<int64_t>(words) * kMemoryWord + static_cast<int64_t>(words * words / kMemoryQuadDivisor);
}

Flow OpUndefined(Frame& f) { return f.Fail(StatusCode::kUndefinedInstruction); }

// The instruction table as the loop reads it for the opcodes it hands to their
// handlers: the handler (undefined opcodes get one that fails), the base gas, and
// the stack heights the opcode may start at as one range [minHeight, minHeight +
// span], so that a single unsigned compare refuses both an underflow (the
// difference wraps) and an overflow.
struct Step
{
    Handler handler;
    int64_t baseGas;
    size_t minHeight;
    size_t span;
};

constexpr Step StepOf(const Instruction& ins)
{
    if (ins.handler == nullptr) return {&OpUndefined, 0, 0, SIZE_MAX};
    return {ins.handler, ins.baseGas, ins.stackIn, kStackLimit - ins.stackOut};
}

constexpr std::array<Step, 256> kSteps = [] {
    std::array<Step, 256> t{};
    for (size_t op = 0; op < t.size(); ++op) t[op] = StepOf(kInstructionSet[op]);
    return t;
}();

// The stack check and base gas of one step: false with the status set when the
// stack cannot take it or the gas does not cover it.
inline bool Enter(Frame& f, const Step& step, size_t height, int64_t& gas)
{
    if (height - step.minHeight > step.span) [[unlikely]]
    {
        f.status = height < step.minHeight ? StatusCode::kStackUnderflow : StatusCode::kStackOverflow;
        return false;
    }
    gas -= step.baseGas;
    if (gas < 0) [[unlikely]]
    {
        f.status = StatusCode::kOutOfGas;
        return false;
    }
    return true;
}

// The loop keeps pc, stack height and gas in locals. The instructions of tight
// loops (arithmetic, compares, stack moves, jumps, memory words already held) run
// inline, their stack limits and base gas compiled in from the same table; every
// other opcode goes to its handler with the frame brought up to date.
void Loop(Frame& f)
{
    const uint8_t* const code = f.code.padded.data();
    Word* const stack = f.stack;
    size_t pc = f.pc;
    size_t height = f.height;
    int64_t gas = f.gas;
    uint8_t op = 0;
    // Each inline opcode's code ends by going straight to the next one's: one
    // indirect jump per instruction, each predicted on its own.
    static const void* const kTargets[256] = {
        &&generic, &&op_0x01, &&op_0x02, &&op_0x03, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&op_0x10, &&op_0x11, &&generic, &&generic, &&op_0x14, &&op_0x15, &&op_0x16, &&op_0x17,
        &&op_0x18, &&op_0x19, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&op_0x50, &&op_0x51, &&op_0x52, &&generic, &&generic, &&generic, &&op_0x56, &&op_0x57,
        &&generic, &&generic, &&generic, &&op_0x5b, &&generic, &&generic, &&generic, &&op_0x5f,
        &&push_1, &&push_2, &&push_3, &&push_4, &&push_5, &&push_6, &&push_7, &&push_8,
        &&push_9, &&push_10, &&push_11, &&push_12, &&push_13, &&push_14, &&push_15, &&push_16,
        &&push_17, &&push_18, &&push_19, &&push_20, &&push_21, &&push_22, &&push_23, &&push_24,
        &&push_25, &&push_26, &&push_27, &&push_28, &&push_29, &&push_30, &&push_31, &&push_32,
        &&dup_1, &&dup_2, &&dup_3, &&dup_4, &&dup_5, &&dup_6, &&dup_7, &&dup_8,
        &&dup_9, &&dup_10, &&dup_11, &&dup_12, &&dup_13, &&dup_14, &&dup_15, &&dup_16,
        &&swap_1, &&swap_2, &&swap_3, &&swap_4, &&swap_5, &&swap_6, &&swap_7, &&swap_8,
        &&swap_9, &&swap_10, &&swap_11, &&swap_12, &&swap_13, &&swap_14, &&swap_15, &&swap_16,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
        &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic, &&generic,
    };
#define ZOR_NEXT                 \
    {                            \
        op = code[pc];           \
        goto* kTargets[op];      \
    }
#define ZOR_ENTER(opcode)                                \
    {                                                    \
        constexpr Step kStep = kSteps[opcode];           \
        if (!Enter(f, kStep, height, gas)) goto out;     \
    }
// The two top words of a binary operation: a (popped) op b, the result in b's place.
#define ZOR_BINARY(opcode, expression)              \
    case opcode:                                    \
    op_##opcode:                                    \
    {                                               \
        ZOR_ENTER(opcode);                          \
        --height;                                   \
        const Word& a = stack[height];              \
        Word& b = stack[height - 1];                \
        b = expression;                             \
        ++pc;                                       \
        ZOR_NEXT;                                   \
    }
#define ZOR_PUSH(n)                                        \
    case 0x5f + n:                                         \
    push_##n:                                              \
        ZOR_ENTER(0x5f + n);                               \
        stack[height++] = PushValue<n>(code + pc + 1);     \
        pc += n + 1;                                       \
        ZOR_NEXT;
#define ZOR_DUP_SWAP(n)                                      \
    case 0x7f + n:                                           \
    dup_##n:                                                 \
        ZOR_ENTER(0x7f + n);                                 \
        stack[height] = stack[height - n];                   \
        ++height;                                            \
        ++pc;                                                \
        ZOR_NEXT;                                            \
    case 0x8f + n:                                           \
    swap_##n:                                                \
        ZOR_ENTER(0x8f + n);                                 \
        std::swap(stack[height - 1], stack[height - 1 - n]); \
        ++pc;                                                \
        ZOR_NEXT;
    for (;;)
    {
        op = code[pc];
        switch (op)
        {
            ZOR_BINARY(0x01, a + b)
            ZOR_BINARY(0x02, a * b)
            ZOR_BINARY(0x03, a - b)
            ZOR_BINARY(0x10, Word(a < b ? 1 : 0))
            ZOR_BINARY(0x11, Word(b < a ? 1 : 0))
            ZOR_BINARY(0x14, Word(a == b ? 1 : 0))
            ZOR_BINARY(0x16, a & b)
            ZOR_BINARY(0x17, a | b)
            ZOR_BINARY(0x18, a ^ b)
        case 0x15:
        op_0x15:
            ZOR_ENTER(0x15);
            stack[height - 1] = Word(stack[height - 1].IsZero() ? 1 : 0);
            ++pc;
            ZOR_NEXT;
        case 0x19:
        op_0x19:
            ZOR_ENTER(0x19);
            stack[height - 1] = ~stack[height - 1];
            ++pc;
            ZOR_NEXT;
        case 0x50:
        op_0x50:
            ZOR_ENTER(0x50);
            --height;
            ++pc;
            ZOR_NEXT;
        case 0x51:
        op_0x51:
            ZOR_ENTER(0x51);
            if (const uint8_t* at = f.Held(stack[height - 1], 32))
            {
                stack[height - 1] = Word::FromBigEndian32(at);
                ++pc;
                ZOR_NEXT;
            }
            break;  // memory grows: the handler charges it
        case 0x52:
        op_0x52:
            ZOR_ENTER(0x52);
            if (uint8_t* at = f.Held(stack[height - 1], 32))
            {
                stack[height - 2].ToBigEndian32(at);
                height -= 2;
                ++pc;
                ZOR_NEXT;
            }
            break;
        case 0x56:
        op_0x56:
            ZOR_ENTER(0x56);
            --height;
            if (!MayJump(f, stack[height], pc)) return;
            pc = static_cast<size_t>(stack[height].limb[0]);
            ZOR_NEXT;
        case 0x57:
        op_0x57:
            ZOR_ENTER(0x57);
            height -= 2;
            if (stack[height].IsZero())
            {
                ++pc;
                ZOR_NEXT;
            }
            if (!MayJump(f, stack[height + 1], pc)) return;
            pc = static_cast<size_t>(stack[height + 1].limb[0]);
            ZOR_NEXT;
        case 0x5b:
        op_0x5b:
            ZOR_ENTER(0x5b);
            ++pc;
            ZOR_NEXT;
        case 0x5f:
        op_0x5f:
            ZOR_ENTER(0x5f);
            stack[height++] = Word();
            ++pc;
            ZOR_NEXT;
            ZOR_PUSH(1) ZOR_PUSH(2) ZOR_PUSH(3) ZOR_PUSH(4) ZOR_PUSH(5) ZOR_PUSH(6) ZOR_PUSH(7) ZOR_PUSH(8)
            ZOR_PUSH(9) ZOR_PUSH(10) ZOR_PUSH(11) ZOR_PUSH(12) ZOR_PUSH(13) ZOR_PUSH(14) ZOR_PUSH(15) ZOR_PUSH(16)
            ZOR_PUSH(17) ZOR_PUSH(18) ZOR_PUSH(19) ZOR_PUSH(20) ZOR_PUSH(21) ZOR_PUSH(22) ZOR_PUSH(23) ZOR_PUSH(24)
            ZOR_PUSH(25) ZOR_PUSH(26) ZOR_PUSH(27) ZOR_PUSH(28) ZOR_PUSH(29) ZOR_PUSH(30) ZOR_PUSH(31) ZOR_PUSH(32)
            ZOR_DUP_SWAP(1) ZOR_DUP_SWAP(2) ZOR_DUP_SWAP(3) ZOR_DUP_SWAP(4) ZOR_DUP_SWAP(5) ZOR_DUP_SWAP(6)
            ZOR_DUP_SWAP(7) ZOR_DUP_SWAP(8) ZOR_DUP_SWAP(9) ZOR_DUP_SWAP(10) ZOR_DUP_SWAP(11) ZOR_DUP_SWAP(12)
            ZOR_DUP_SWAP(13) ZOR_DUP_SWAP(14) ZOR_DUP_SWAP(15) ZOR_DUP_SWAP(16)
        default:
        generic:
            if (!Enter(f, kSteps[op], height, gas)) goto out;
            break;
        }
        // The step is entered; the handler sees the frame as it stands and may move
        // all three.
        f.pc = pc;
        f.height = height;
        f.gas = gas;
        const Flow flow = kSteps[op].handler(f);
        pc = f.pc;
        height = f.height;
        gas = f.gas;
        if (flow == Flow::kNext)
            ++pc;
        else if (flow == Flow::kStop)
            return;
    }
#undef ZOR_ENTER
#undef ZOR_NEXT
#undef ZOR_BINARY
#undef ZOR_PUSH
#undef ZOR_DUP_SWAP
out:
    f.pc = pc;
    f.height = height;
    f.gas = gas;
}

Result RunFrame(Host& host, const Message& message, const CodeAnalysis& analysis, RunState& run)
{
    if (run.Cancelled()) return Result(StatusCode::kRejected, 0);
    if (analysis.size == 0) return Result(StatusCode::kSuccess, message.gas);
    if (run.hostOverLimit)
    {
        run.hostOverLimit = false;
        return Result(StatusCode::kOutOfGas, 0);
    }
    auto frame = std::make_unique<Frame>(host, message, analysis, run);
    Loop(*frame);
    switch (frame->status)
    {
    case StatusCode::kSuccess:
        return Result(StatusCode::kSuccess, frame->gas, frame->refund, std::move(frame->output));
    case StatusCode::kRevert:
        return Result(StatusCode::kRevert, frame->gas, 0, std::move(frame->output));
    default:
        return Result(frame->status, 0);
    }
}
}  // namespace

bool Frame::Grow(uint64_t end)
{
    if (end <= memory.size()) return true;
    uint64_t oldWords = memory.size() / 32, newWords = WordCount(end);
    if (!Charge(MemoryCost(newWords) - MemoryCost(oldWords))) return false;
    size_t newSize = static_cast<size_t>(newWords * 32);
    size_t added = newSize - memory.size();
    if (run.memoryUsed + added > run.memoryLimit)
    {
        WARNLOG("contract run stopped at its memory limit: {} bytes held, {} more asked, limit {}", run.memoryUsed, added,
                run.memoryLimit);
        status = StatusCode::kOutOfGas;
        return false;
    }
    if (newSize > memory.capacity())
    {
        // Grow geometrically, but never reserve beyond what the limit leaves.
        size_t room = run.memoryLimit - run.memoryUsed - added;
        memory.reserve(std::min(std::max(newSize, 2 * memory.capacity()), newSize + room));
    }
    memory.resize(newSize, 0);
    run.memoryUsed += added;
    return true;
}

bool HoldRunMemory(size_t bytes)
{
    RunState* run = tActiveRun;
    if (run == nullptr) return true;
    run->hostHeld += bytes;
    run->memoryUsed += bytes;
    if (run->memoryUsed <= run->memoryLimit) return true;
    if (!run->hostOverLimit)
        WARNLOG("contract run stopped at its memory limit: the host holds {} bytes, {} in all, limit {}", run->hostHeld,
                run->memoryUsed, run->memoryLimit);
    run->hostOverLimit = true;
    return false;
}

void ReleaseRunMemory(size_t bytes)
{
    RunState* run = tActiveRun;
    if (run == nullptr) return;
    bytes = std::min(bytes, run->hostHeld);
    run->hostHeld -= bytes;
    run->memoryUsed -= bytes;
}

Result Execute(Host& host, const Message& message, std::span<const uint8_t> code, const RunOptions& options)
{
    if (code.empty()) return Execute(host, message, std::shared_ptr<const CodeAnalysis>(), options);
    return Execute(host, message, CachedAnalysis(code), options);
}

Result Execute(Host& host, const Message& message, const std::shared_ptr<const CodeAnalysis>& analysis,
               const RunOptions& options)
{
    if (options.revision != kRevision)
    {
        ERRORLOG("contract run refused: revision {} is not {}", options.revision, kRevision);
        return Result(StatusCode::kRejected, 0);
    }
    RunState local;
    RunState* run = tActiveRun;
    bool topLevel = run == nullptr;
    if (topLevel)
    {
        local.cancel = options.cancel;
        local.memoryLimit = options.memoryLimit;
        run = &local;
        tActiveRun = run;
    }
    Result result;
    try
    {
        static const CodeAnalysis kNoCode;
        result = RunFrame(host, message, analysis ? *analysis : kNoCode, *run);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract frame at depth {} failed: {}", message.depth, e.what());
        result = Result(StatusCode::kInternalError, 0);
    }
    if (topLevel)
    {
        tActiveRun = nullptr;
        if (result.status == StatusCode::kRejected) INFOLOG("contract run cancelled");
    }
    return result;
}
}  // namespace zvm
