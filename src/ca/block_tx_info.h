#ifndef ZOR_CA_BLOCK_TX_INFO_H
#define ZOR_CA_BLOCK_TX_INFO_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class CTransaction;

// Reading the "TxInfo" object of a stored transaction's `data` JSON without
// exceptions: stored records come from peers, and a malformed one must answer a
// code, never throw out of the saving thread. Pure; any thread.

// true with txInfo set to the object "TxInfo" of tx's data; false when the data is
// not JSON or holds no "TxInfo" object.
bool ReadTxInfo(const CTransaction& tx, nlohmann::json& txInfo);

// true with value set when txInfo holds key as a non-negative integer (an unsigned
// JSON number); false otherwise, value untouched.
bool ReadTxInfoAmount(const nlohmann::json& txInfo, const std::string& key, uint64_t& value);

// true with value set when txInfo holds key as a text; false otherwise.
bool ReadTxInfoText(const nlohmann::json& txInfo, const std::string& key, std::string& value);

#endif
