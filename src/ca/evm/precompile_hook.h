#ifndef ZOR_CA_EVM_PRECOMPILE_HOOK_H
#define ZOR_CA_EVM_PRECOMPILE_HOOK_H

#include <optional>

#include "ca/evm/message.h"
#include "ca/evm/result.h"

namespace zvm
{
// The highest built-in contract address: point evaluation, 0x0a.
inline constexpr uint8_t kLastPrecompile = 0x0a;

// True for the built-in contract addresses 0x01 ... 0x0a: always warm.
bool IsPrecompileAddress(const Address& address);

// Where a host hands a call to a built-in contract. Answers the built-in's result for
// a code address 0x01 ... 0x0a, whatever the input length (an empty input is asked
// like any other), or none for every other address (the host then treats it as an
// account without code; 0x0b and above are plain accounts). A refused input ends
// with kPrecompileFailure and no gas left, too little gas with kOutOfGas and no gas
// left. Stateless: any thread.
std::optional<Result> CallPrecompile(const Message& message);
}  // namespace zvm

#endif
