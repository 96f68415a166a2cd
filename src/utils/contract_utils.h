#ifndef ZOR_UTILS_CONTRACT_UTILS_H
#define ZOR_UTILS_CONTRACT_UTILS_H

#include <string>

// Conversions between the node's address texts and the EVM's forms.
namespace evm_utils
{
// The EIP-55 mixed-case form of a hexadecimal text of at most 64 characters, without
// "0x": a leading lower-case "0x" is dropped first ("0X" is not), every letter whose
// Keccak-256 nibble of the lower-case text is 8 or more is written upper case, all
// other characters lower case. Characters past the 64th keep their lower-case form.
// Pure; any thread.
std::string ToChecksumAddress(const std::string& hex);
}  // namespace evm_utils

#endif
