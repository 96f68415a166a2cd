#include "ca/evm/precompile_hook.h"

namespace zvm
{
bool IsPrecompileAddress(const Address& address)
{
    for (size_t i = 0; i + 1 < address.bytes.size(); ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[19] >= 1 && address.bytes[19] <= 9;
}

std::optional<Result> CallPrecompile(const Message&)
{
    return std::nullopt;
}
}  // namespace zvm
