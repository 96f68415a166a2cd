#ifndef ZOR_CA_EVM_PRECOMPILES_H
#define ZOR_CA_EVM_PRECOMPILES_H

#include <cstdint>
#include <span>

#include "ca/evm/result.h"

namespace zvm
{
// The built-in contracts 0x01 ... 0x0a at Cancun prices, one source file each. Each
// takes the call's input (any length) and the gas it was given, and answers:
// kSuccess with the gas left and the output; kOutOfGas with no gas left when the
// price is above the gas; kPrecompileFailure with no gas left for a refused input.
// Stateless: any thread.
Result RunEcrecover(std::span<const uint8_t> input, int64_t gas);   // 0x01
Result RunSha256(std::span<const uint8_t> input, int64_t gas);      // 0x02
Result RunRipemd160(std::span<const uint8_t> input, int64_t gas);   // 0x03
Result RunIdentity(std::span<const uint8_t> input, int64_t gas);    // 0x04
Result RunModexp(std::span<const uint8_t> input, int64_t gas);      // 0x05
Result RunBn254Add(std::span<const uint8_t> input, int64_t gas);    // 0x06
Result RunBn254Mul(std::span<const uint8_t> input, int64_t gas);    // 0x07
Result RunBn254Pairing(std::span<const uint8_t> input, int64_t gas);  // 0x08
Result RunBlake2f(std::span<const uint8_t> input, int64_t gas);     // 0x09
// Point evaluation: this build holds no trusted setup, so it refuses every input
// (out of gas below its price).
Result RunPointEvaluation(std::span<const uint8_t> input, int64_t gas);  // 0x0a

// The price of a modexp call for its input, worked out from the three lengths alone
// (saturating at UINT64_MAX), before anything is allocated.
uint64_t ModexpGas(std::span<const uint8_t> input);
}  // namespace zvm

#endif
