#ifndef ZOR_TESTS_EVM_TEST_DATA_H
#define ZOR_TESTS_EVM_TEST_DATA_H

// Reading the shared EVM test material: where it is, and its hex fields.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"
#include "ca/evm/word.h"
#include "memory_host.h"

namespace zvmtest
{
// The folder of the shared EVM test material (vmtests/, contracts/, bench/, oracle/).
std::string EvmTestsDir();
nlohmann::json LoadJson(const std::string& path);

// "0x"-prefixed (or bare) hex or decimal text, or a JSON number, as a word; a hex
// text of any digit count up to 64.
zvm::Word ParseWord(const nlohmann::json& value);
zvm::Address ParseAddress(const std::string& text);
std::vector<uint8_t> ParseBytes(const std::string& text);
std::string HexPrefixed(const std::vector<uint8_t>& bytes);
std::string WordHex(const zvm::Word& w);  // "0x" + 64 digits

// Keccak-256 of the RLP list of the logs, each [address, [topics...], data].
zvm::Bytes32 LogsHash(const std::vector<LogRecord>& logs);
}  // namespace zvmtest

#endif
