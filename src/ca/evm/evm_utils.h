#ifndef ZOR_CA_EVM_EVM_UTILS_H
#define ZOR_CA_EVM_EVM_UTILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"
#include "utils/contract_utils.h"

// Conversions between the node's address texts and the EVM's forms, and the stored
// code of a contract. Stateless; any thread (GetContractCode reads the store through
// a reader of its own).
namespace evm_utils
{
// An optional "0x", then an even number of hex digits of either case, at most 40,
// right-aligned in the 20 bytes. Any other text gives the zero address (not logged).
zvm::Address StringToEvmAddr(const std::string& text);
// The 20 bytes as the node's address text: 40 digits in EIP-55 mixed case, no prefix.
std::string EvmAddrToString(const zvm::Address& address);
// "0x" followed by the address of the public key bytes.
std::string GetEvmAddr(const std::string& publicKey);
// An optional "0x", then an even number of hex digits of either case. Any other text
// is logged and gives no bytes; the empty text gives no bytes without a log.
std::vector<uint8_t> StringTobytes(const std::string& text);
// Two lower-case digits per byte, no prefix.
std::string BytesToString(const std::vector<uint8_t>& bytes);
// 28 zero bytes, then the value's 4 bytes, most significant first.
zvm::Bytes32 Uint32ToEvmcUint256be(uint32_t value);
// The number in bytes 28 to 31 of the word; bytes 0 to 27 are ignored.
uint32_t EvmcUint256beToUint32(const zvm::Bytes32& word);
// The stored code of the contract into `code`.
//  0 code set; 1 no code stored or the store failed (`code` unchanged);
//  -4 the stored text is empty or not hexadecimal.
int GetContractCode(const std::string& contractAddress, std::vector<uint8_t>& code);

// A stored code text of `contractAddress` as bytes: 0 with `code`; -4 the text is no
// code (logged).
int ContractCodeFromText(const std::string& contractAddress, const std::string& text, std::vector<uint8_t>& code);
}  // namespace evm_utils

#endif
