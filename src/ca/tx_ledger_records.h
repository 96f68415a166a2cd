#ifndef ZOR_CA_TX_LEDGER_RECORDS_H
#define ZOR_CA_TX_LEDGER_RECORDS_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "proto/transaction.pb.h"

// Small readers of stored transaction records shared by the ledger rules, the
// qualification rules and the reward rules. Stateless; any thread (each call uses
// only the reader it is given, which belongs to the calling thread).

// Smallest stake of a node at the chain top `top`.
inline constexpr uint64_t MinimumStake(uint64_t top)
{
    return top == 0 ? global::ca::kMinStakeAmountAtGenesis : global::ca::kMinStakeAmount;
}

// Result of ReadStoredTx.
enum class StoredTxRead
{
    kOk = 0,
    kNotFound,  // the store answered DB_NOT_FOUND
    kError,     // any other store failure
    kBadRecord  // stored bytes that do not parse as a CTransaction
};

// Reads and parses the transaction stored under `hash` into `tx`.
StoredTxRead ReadStoredTx(DBReader& reader, const std::string& hash, CTransaction& tx);

// The value of the first output of `tx` paying `addr`; false (value untouched) when
// no output pays it.
bool FirstOutputValue(const CTransaction& tx, const std::string& addr, uint64_t& value);

// The "TxInfo" object of the transaction's JSON `data`; false when `data` is not
// JSON or has no "TxInfo" object. Never throws.
bool ParseTxInfo(const CTransaction& tx, nlohmann::json& txInfo);

// A stored output value: one decimal amount, or several joined by "_" (one
// transaction paying the address more than once), summed. false for any other
// text (an empty piece, a non-digit, a sum beyond 64 bits).
bool ParseUtxoValue(const std::string& text, uint64_t& amount);

#endif
