/*
 * Returns a copy of its input, priced per started 32-byte word.
 */
#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"

namespace zvm
{
namespace
{
constexpr uint64_t kIdentityBaseGas = 15;
constexpr uint64_t kIdentityWordGas = 3;
}  // namespace

Result RunIdentity(std::span<const uint8_t> input, int64_t gas)
{
    // For 33 bytes, two words: 15 + 3 * 2 = 21.
    uint64_t cost = WordPrice(input.size(), kIdentityBaseGas, kIdentityWordGas);
    if (cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    return PrecompileDone(gas, cost, std::vector<uint8_t>(input.begin(), input.end()));
}
}  // namespace zvm
