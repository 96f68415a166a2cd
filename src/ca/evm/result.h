#ifndef ZOR_CA_EVM_RESULT_H
#define ZOR_CA_EVM_RESULT_H

#include <cstdint>
#include <vector>

#include "ca/evm/address.h"
#include "ca/evm/status_code.h"

namespace zvm
{
// How one frame ended. `gasLeft` is 0 after every failure except a revert, which
// keeps its gas and its output. `gasRefund` counts only when the frame succeeded.
// `createAddress` is the new contract's address after a successful creation.
// The result owns its output.
struct Result
{
    StatusCode status = StatusCode::kFailure;
    int64_t gasLeft = 0;
    int64_t gasRefund = 0;
    std::vector<uint8_t> output;
    Address createAddress;

    Result() = default;
    Result(StatusCode s, int64_t gas, int64_t refund = 0, std::vector<uint8_t> out = {})
        : status(s), gasLeft(gas), gasRefund(refund), output(std::move(out))
    {
    }
};
}  // namespace zvm

#endif
