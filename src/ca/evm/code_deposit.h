#ifndef ZOR_CA_EVM_CODE_DEPOSIT_H
#define ZOR_CA_EVM_CODE_DEPOSIT_H

#include <cstddef>
#include <cstdint>
#include <span>

// The rules a contract creation's code meets, the same for a creation by contract
// code (CREATE, CREATE2) and for a deploy transaction's top-level run. Stateless:
// any thread.
namespace zvm
{
// Init code of at most kMaxInitCodeSize bytes may run.
bool InitCodeWithinCap(size_t size);

// The deployed code: at most kMaxCodeSize bytes, not starting with 0xEF, and
// kCodeDepositPerByte gas a byte out of what the init code left. true with `gasLeft`
// lowered by the deposit; false when a rule fails (the creation then fails as out of
// gas), `gasLeft` untouched.
bool DepositCode(std::span<const uint8_t> code, int64_t& gasLeft);
}  // namespace zvm

#endif
