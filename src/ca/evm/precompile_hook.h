#ifndef ZOR_CA_EVM_PRECOMPILE_HOOK_H
#define ZOR_CA_EVM_PRECOMPILE_HOOK_H

#include <optional>

#include "ca/evm/message.h"
#include "ca/evm/result.h"

namespace zvm
{
// True for the built-in contract addresses 0x01 ... 0x09: always warm.
bool IsPrecompileAddress(const Address& address);

// Where a host hands a call to a built-in contract. Answers the built-in's result,
// or none when the code address is not one the node answers (the host then treats
// it as an account without code). The built-ins themselves are not part of this
// library yet: today it answers none for every message.
std::optional<Result> CallPrecompile(const Message& message);
}  // namespace zvm

#endif
