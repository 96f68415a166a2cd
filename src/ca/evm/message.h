#ifndef ZOR_CA_EVM_MESSAGE_H
#define ZOR_CA_EVM_MESSAGE_H

#include <cstdint>
#include <span>

#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"

namespace zvm
{
// What kind of frame a message opens. The numbers are fixed (CALL 0 ... CREATE2 4);
// a static call is a CALL with `isStatic` set.
enum class CallKind : int
{
    kCall = 0,
    kDelegateCall = 1,
    kCallCode = 2,
    kCreate = 3,
    kCreate2 = 4,
};

// One frame's request: who runs which code with what. `input` does not own its
// bytes: the sender of the message keeps them alive for the frame's whole run.
// For a creation `input` is the init code and `recipient` the new address once the
// host has chosen it. Plain value: any thread.
struct Message
{
    CallKind kind = CallKind::kCall;
    bool isStatic = false;
    int32_t depth = 0;         // 0 for the top-level frame
    int64_t gas = 0;
    Address sender;
    Address recipient;         // whose storage and balance the frame acts on
    Address codeAddress;       // whose code runs (differs for DELEGATECALL, CALLCODE)
    std::span<const uint8_t> input;
    Bytes32 value;             // big-endian wei
    Bytes32 salt;              // CREATE2 only
};
}  // namespace zvm

#endif
