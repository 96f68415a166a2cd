#ifndef ZOR_TESTS_EVM_RLP_ENCODE_H
#define ZOR_TESTS_EVM_RLP_ENCODE_H

// The little RLP the test host needs: byte strings, unsigned integers and lists of
// already-encoded items (CREATE addresses and the logs hash of the VM tests).

#include <cstdint>
#include <span>
#include <vector>

namespace zvmtest
{
std::vector<uint8_t> RlpBytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> RlpUint(uint64_t value);
std::vector<uint8_t> RlpList(const std::vector<std::vector<uint8_t>>& encodedItems);
}  // namespace zvmtest

#endif
