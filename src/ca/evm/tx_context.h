#ifndef ZOR_CA_EVM_TX_CONTEXT_H
#define ZOR_CA_EVM_TX_CONTEXT_H

#include <cstdint>

#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"

namespace zvm
{
// The transaction and block values a run reads (GASPRICE, ORIGIN, COINBASE, NUMBER,
// TIMESTAMP, GASLIMIT, PREVRANDAO, CHAINID, BASEFEE). 32-byte fields are big-endian
// numbers. All zero when default-constructed. Plain value: any thread.
struct TxContext
{
    Bytes32 gasPrice;
    Address origin;
    Address coinbase;
    int64_t blockNumber = 0;
    int64_t blockTimestamp = 0;
    int64_t blockGasLimit = 0;
    Bytes32 prevRandao;
    Bytes32 chainId;
    Bytes32 baseFee;
};
}  // namespace zvm

#endif
