#ifndef ZOR_API_BLOCK_JSON_VIEW_H
#define ZOR_API_BLOCK_JSON_VIEW_H

#include <string>

#include <nlohmann/json.hpp>

class CBlock;
class CTransaction;

// The JSON views in which the node shows stored blocks and transactions: hashes,
// addresses and node identities with "0x" (an empty text stays empty), signatures and
// public keys in Base64, amounts, times and counters as numbers. A key built from a
// repeated field exists only when the field has an element. Only transactions of type
// "Tx" and "Genesis" have a view. Pure functions: any number of threads at once.
//
// Bytes of stored texts that are not valid UTF-8 are shown as U+FFFD, in the data texts
// as well. A block or transaction data text that is not JSON, or a rewritten member ("BonusAddr",
// "DisinvestUtxo", "UnstakeUtxo", "recipient", "sender", "contractDeployer", an element
// of "dependentCTx") that is not a text, makes a view throw the JSON library's error;
// no partial view is given.

// Sets out["block"] (hash, prevhash, merkleroot, height, time, bytes, data, blocksign)
// and out["tx"] (one object per "Tx"/"Genesis" transaction in block order, null when
// none); other members of `out` stay.
void BlockInvert(const CBlock& block, nlohmann::json& out);

// The compact text of the transaction's view ("UnstakeUtxo" unprefixed, unlike inside
// the block view); "null" for a transaction of another type. Text that is not valid
// UTF-8 is replaced by U+FFFD.
std::string TxInvet(const CTransaction& tx);

// A copy of a transaction view with data.TxInfo's "recipient" and "sender" prefixed
// (only when both are there) and its "contractDeployer" prefixed.
nlohmann::json FixTxField(const nlohmann::json& tx);

#endif
