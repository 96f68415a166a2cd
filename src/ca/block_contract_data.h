#ifndef ZOR_CA_BLOCK_CONTRACT_DATA_H
#define ZOR_CA_BLOCK_CONTRACT_DATA_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/tx_constants.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// Reading a contract block's records for saving them and undoing them: the block
// data, the order both walk the block's transactions in, and the members of one
// contract-info record with their JSON types checked. Block data comes from peers, so
// a text that is no JSON or a member of another type is answered, never raised.
// Pure (GenerateAddr's cache aside); any thread.
namespace contract_block
{
using TextMap = std::map<std::string, std::string>;

// true with `data` the parsed block data; false (not logged) when the text is no
// JSON or nests deeper than block data of contract-info records can.
bool ParseBlockData(const std::string& text, nlohmann::json& data);

// OrderTransactions' answers.
inline constexpr int kNoRecord = -1;          // no entry with "dependentCTx" for a transaction
inline constexpr int kBadDependentList = -2;  // "dependentCTx" is not an array of texts

// The block's transactions as saving and undo walk them: grouped by the contracts of
// their "dependentCTx" (packDispatch), the groups in ascending number, then the
// transactions that share no contract, when there are any. Every transaction of the
// block must have an entry of `data` under its hash holding "dependentCTx", checked
// in block order before anything is grouped. 0, or a code above (logged).
int OrderTransactions(const CBlock& block, const nlohmann::json& data,
                      std::vector<std::map<std::string, CTransaction>>& maps);

// The TxInfo members a contract transaction's records are written under.
struct ContractTxInfo
{
    global::ca::VmType vm = global::ca::VmType::EVM;
    std::string recipient;
};

// true with `info` read from the transaction's data; false (not logged) when the data
// is no JSON, holds no "TxInfo" object, or "virtualMachine" is not a 32-bit integer or
// "recipient" not a text.
bool ReadContractTxInfo(const CTransaction& tx, ContractTxInfo& info);

// The members of one contract-info record that saving and undo read; an absent or
// null object member reads as empty.
struct RecordMembers
{
    std::string output;
    TextMap creation;
    TextMap preHash;
    TextMap destruction;
    TextMap storage;
};

// The first member ReadRecordMembers found of another type, kNone when all are sound.
enum class BadMember
{
    kNone,
    kOutput,  // absent or not a text (only when the output is asked for)
    kCreation,
    kPreHash,
    kDestruction,
    kStorage,
};

// Reads the members of `record` (an object): "output" a text (only read when
// `withOutput`), the others objects whose values are texts.
BadMember ReadRecordMembers(const nlohmann::json& record, bool withOutput, RecordMembers& members);

// The address of the signer of the transaction's first input; the transaction must
// have one.
std::string SignerAddress(const CTransaction& tx);

// true for a storage key naming a trie root (its last 8 characters are "rootHash"):
// roots are kept in the block data, not stored as nodes.
bool IsRootHashKey(const std::string& key);

// The key of a deploy's node: `contract` in place of everything before the key's
// first "_"; a key without "_" stays as it is.
std::string DeployNodeKey(const std::string& key, const std::string& contract);
}  // namespace contract_block

#endif
