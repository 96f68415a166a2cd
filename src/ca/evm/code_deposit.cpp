/*
 * Gates contract creation by size, first byte and gas; the deposit is priced after the size check
 * passes, so the multiplication sees a length within the code cap.
 */
#include "ca/evm/code_deposit.h"

#include "ca/evm/gas_schedule.h"

namespace zvm
{
bool InitCodeWithinCap(size_t size)
{
    return size <= kMaxInitCodeSize;
}

bool DepositCode(std::span<const uint8_t> code, int64_t& gasLeft)
{
    if (code.size() > kMaxCodeSize || (!code.empty() && code[0] == 0xef))
    {
        return false;
    }
    const int64_t deposit = kCodeDepositPerByte * static_cast<int64_t>(code.size());
    if (gasLeft < deposit)
    {
        return false;
    }
    gasLeft -= deposit;
    return true;
}
}  // namespace zvm
