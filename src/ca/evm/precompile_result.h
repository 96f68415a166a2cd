#ifndef ZOR_CA_EVM_PRECOMPILE_RESULT_H
#define ZOR_CA_EVM_PRECOMPILE_RESULT_H

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ca/evm/result.h"

namespace zvm
{
// Shared by the built-in contracts: their three endings, their per-word prices, and
// reading an input as if it were right-padded with zeros.

inline Result PrecompileRefused() { return Result(StatusCode::kPrecompileFailure, 0); }
inline Result PrecompileOutOfGas() { return Result(StatusCode::kOutOfGas, 0); }

// Success when `cost` fits in `gas`, out of gas otherwise.
inline Result PrecompileDone(int64_t gas, uint64_t cost, std::vector<uint8_t> output)
{
    if (gas < 0 || cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    return Result(StatusCode::kSuccess, gas - static_cast<int64_t>(cost), 0, std::move(output));
}

// base + perWord * ceil(size / 32); never overflows for a size that exists in memory.
inline uint64_t WordPrice(size_t size, uint64_t base, uint64_t perWord)
{
    return base + perWord * ((static_cast<uint64_t>(size) + 31) / 32);
}

// `length` bytes of the input from `offset`, zeros past its end.
inline void CopyPadded(std::span<const uint8_t> input, uint64_t offset, uint8_t* out, size_t length)
{
    if (length == 0) return;
    std::memset(out, 0, length);
    if (offset >= input.size()) return;
    size_t n = static_cast<size_t>(input.size() - offset);
    if (n > length) n = length;
    std::memcpy(out, input.data() + offset, n);
}
}  // namespace zvm

#endif
