#ifndef ZOR_CA_BLOCK_TX_INFO_H
#define ZOR_CA_BLOCK_TX_INFO_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class CTransaction;
class DBReader;

// Reading stored transactions and the "TxInfo" object of their `data` JSON without
// exceptions: stored records come from peers, and a malformed one must answer a
// code, never throw out of the saving thread. Pure; any thread.

// true with txInfo set to the object "TxInfo" of tx's data; false when the data is
// not JSON or holds no "TxInfo" object.
bool ReadTxInfo(const CTransaction& tx, nlohmann::json& txInfo);

// true with value set when txInfo holds key as a non-negative integer (an unsigned
// JSON number); false otherwise, value untouched.
bool ReadTxInfoAmount(const nlohmann::json& txInfo, const std::string& key, uint64_t& value);

// The stored transaction of the hash, read through db: 0 with tx filled; -1 when its
// record cannot be read (absent included); -2 when the record does not parse. Each
// failure is logged.
int ReadStoredTransaction(DBReader& db, const std::string& hash, CTransaction& tx);

// true with value set when txInfo holds key as a text; false otherwise.
bool ReadTxInfoText(const nlohmann::json& txInfo, const std::string& key, std::string& value);

#endif
