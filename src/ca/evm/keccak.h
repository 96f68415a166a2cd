#ifndef ZOR_CA_EVM_KECCAK_H
#define ZOR_CA_EVM_KECCAK_H

#include <cstdint>
#include <span>

#include "ca/evm/bytes32.h"

namespace zvm
{
// Keccak-256 (Ethereum's padding) of the bytes. Stateless: any thread.
Bytes32 Keccak256(std::span<const uint8_t> data);
}  // namespace zvm

#endif
