#ifndef ZOR_CA_EVM_JUMP_ANALYSIS_H
#define ZOR_CA_EVM_JUMP_ANALYSIS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ca/evm/bytes32.h"

namespace zvm
{
// Code ready to run: the bytes followed by zero padding (so a PUSH at the end
// reads zeros and running off the end meets STOP), and which offsets are JUMPDEST
// instructions rather than bytes of PUSH data. Immutable once made: any thread.
struct CodeAnalysis
{
    size_t size = 0;                 // length of the real code
    std::vector<uint8_t> padded;     // size + kCodePadding bytes
    std::vector<bool> jumpdest;      // size entries

    bool IsJumpdest(uint64_t offset) const { return offset < size && jumpdest[offset]; }
};

// Bytes of zero after the code: one STOP plus the longest PUSH immediate.
inline constexpr size_t kCodePadding = 33;
// How many analyses the process keeps; when full the cache starts afresh.
inline constexpr size_t kAnalysisCacheEntries = 1024;

// Analyses the code (no cache).
std::shared_ptr<const CodeAnalysis> AnalyseCode(std::span<const uint8_t> code);

// The analysis of the code, kept per Keccak-256 of the code so that a contract
// called again is not analysed again. Any thread; the cache has its own lock.
std::shared_ptr<const CodeAnalysis> CachedAnalysis(std::span<const uint8_t> code);
// The same for code whose Keccak-256 the caller holds already.
std::shared_ptr<const CodeAnalysis> CachedAnalysis(std::span<const uint8_t> code, const Bytes32& codeHash);
}  // namespace zvm

#endif
