/*
 * Turns raw bytecode into the padded copy and jump map that frames run from, and shares finished
 * analyses between threads through a process-wide map keyed by Keccak-256.
 */
#include "ca/evm/jump_analysis.h"

#include <mutex>
#include <unordered_map>

#include "ca/evm/bytes32.h"
#include "ca/evm/instruction_table.h"
#include "ca/evm/keccak.h"

namespace zvm
{
std::shared_ptr<const CodeAnalysis> AnalyseCode(std::span<const uint8_t> code)
{
    auto analysis = std::make_shared<CodeAnalysis>();
    analysis->size = code.size();
    analysis->padded.assign(code.begin(), code.end());
    analysis->padded.resize(code.size() + kCodePadding, 0);
    analysis->jumpdest.assign(code.size(), false);
    const auto& table = InstructionTable();
    for (size_t pc = 0; pc < code.size(); ++pc)
    {
        // Skipping PUSH data keeps a 0x5b inside it from being marked: for 60 5b 5b, pc goes from
        // 0 to 2 and offset 2 alone is a JUMPDEST.
        uint8_t op = code[pc];
        if (op == kOpJumpdest)
            analysis->jumpdest[pc] = true;
        else
            pc += table[op].immediateSize;
    }
    return analysis;
}

std::shared_ptr<const CodeAnalysis> CachedAnalysis(std::span<const uint8_t> code)
{
    return CachedAnalysis(code, Keccak256(code));
}

std::shared_ptr<const CodeAnalysis> CachedAnalysis(std::span<const uint8_t> code, const Bytes32& hash)
{
    static std::mutex mutex;
    static std::unordered_map<Bytes32, std::shared_ptr<const CodeAnalysis>, Bytes32Hash> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(hash);
        if (it != cache.end()) return it->second;
    }
    // Runs outside the lock, so two threads may analyse the same code; emplace then keeps the
    // entry that came first.
    auto analysis = AnalyseCode(code);
    std::lock_guard<std::mutex> lock(mutex);
    // Frames still running keep their analysis alive through their own shared_ptr.
    if (cache.size() >= kAnalysisCacheEntries) cache.clear();
    cache.emplace(hash, analysis);
    return analysis;
}
}  // namespace zvm
