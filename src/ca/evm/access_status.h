#ifndef ZOR_CA_EVM_ACCESS_STATUS_H
#define ZOR_CA_EVM_ACCESS_STATUS_H

namespace zvm
{
// Whether an account or a storage slot was already touched in this transaction:
// the first touch is cold and costs more. The host answers it; numbers are fixed.
enum class AccessStatus : int
{
    kCold = 0,
    kWarm = 1,
};
}  // namespace zvm

#endif
