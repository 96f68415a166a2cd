/*
 * Recognises built-in contract addresses and dispatches a call to the matching function by the
 * address's last byte.
 */
#include "ca/evm/precompile_hook.h"

#include "ca/evm/precompiles.h"
#include "include/logging.h"

namespace zvm
{
bool IsPrecompileAddress(const Address& address)
{
    for (size_t i = 0; i + 1 < address.bytes.size(); ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[19] >= 1 && address.bytes[19] <= kLastPrecompile;
}

std::optional<Result> CallPrecompile(const Message& message)
{
    if (!IsPrecompileAddress(message.codeAddress)) return std::nullopt;
    using Run = Result (*)(std::span<const uint8_t>, int64_t);
    // Order matters: address n uses entry n - 1, so 0x05 runs RunModexp.
    static constexpr Run kRuns[kLastPrecompile] = {RunEcrecover, RunSha256,   RunRipemd160,    RunIdentity, RunModexp,
                                                   RunBn254Add,  RunBn254Mul, RunBn254Pairing, RunBlake2f,  RunPointEvaluation};
    int index = message.codeAddress.bytes[19];
    // Negative gas becomes 0, since price checks cast gas to uint64_t, where -1 would look like a
    // huge amount.
    Result r = kRuns[index - 1](message.input, message.gas > 0 ? message.gas : 0);
    if (r.status == StatusCode::kPrecompileFailure)
        DEBUGLOG("built-in contract {} refused an input of {} bytes", index, message.input.size());
    return r;
}
}  // namespace zvm
