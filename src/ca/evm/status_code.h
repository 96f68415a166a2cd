#ifndef ZOR_CA_EVM_STATUS_CODE_H
#define ZOR_CA_EVM_STATUS_CODE_H

#include <string>

namespace zvm
{
// How a run ended. The numbers are the ones the contract runner's table and its
// callers store and compare, so they never change.
enum class StatusCode : int
{
    kSuccess = 0,
    kFailure = 1,
    kRevert = 2,
    kOutOfGas = 3,
    kInvalidInstruction = 4,
    kUndefinedInstruction = 5,
    kStackOverflow = 6,
    kStackUnderflow = 7,
    kBadJumpDestination = 8,
    kInvalidMemoryAccess = 9,
    kCallDepthExceeded = 10,
    kStaticModeViolation = 11,
    kPrecompileFailure = 12,
    kContractValidationFailure = 13,
    kArgumentOutOfRange = 14,
    kWasmUnreachableInstruction = 15,
    kWasmTrap = 16,
    kInsufficientBalance = 17,
    kInternalError = -1,
    kRejected = -2,
    kOutOfMemory = -3,
};

// The English text of a status ("Execution successful." ...); "" for a number
// outside the table. Stateless: any thread.
std::string StatusText(int code);
inline std::string StatusText(StatusCode code) { return StatusText(static_cast<int>(code)); }
}  // namespace zvm

#endif
