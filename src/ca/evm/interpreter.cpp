#include "ca/evm/interpreter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>

#include "ca/evm/frame.h"
#include "ca/evm/instruction_table.h"
#include "ca/evm/jump_analysis.h"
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

// The instruction table as the loop reads it: the handler (undefined opcodes get one
// that fails), the base gas, and the stack heights the opcode may start at as one
// range [minHeight, minHeight + span], so that a single unsigned compare refuses
// both an underflow (the difference wraps) and an overflow.
struct Step
{
    Handler handler;
    int64_t baseGas;
    size_t minHeight;
    size_t span;
};

const std::array<Step, 256>& Steps()
{
    static const std::array<Step, 256> steps = [] {
        std::array<Step, 256> t{};
        const auto& table = InstructionTable();
        for (size_t op = 0; op < t.size(); ++op)
        {
            const Instruction& ins = table[op];
            if (ins.handler == nullptr)
                t[op] = {&OpUndefined, 0, 0, SIZE_MAX};
            else
                t[op] = {ins.handler, ins.baseGas, ins.stackIn, kStackLimit - ins.stackOut};
        }
        return t;
    }();
    return steps;
}

void Loop(Frame& f)
{
    const auto& steps = Steps();
    const uint8_t* code = f.code.padded.data();
    for (;;)
    {
        const Step& step = steps[code[f.pc]];
        if (f.height - step.minHeight > step.span)
        {
            f.status = f.height < step.minHeight ? StatusCode::kStackUnderflow : StatusCode::kStackOverflow;
            return;
        }
        f.gas -= step.baseGas;
        if (f.gas < 0)
        {
            f.status = StatusCode::kOutOfGas;
            return;
        }
        Flow flow = step.handler(f);
        if (flow == Flow::kNext)
            ++f.pc;
        else if (flow == Flow::kStop)
            return;
    }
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
