/*
 * Saves what the deploy and call transactions of a block did to contracts, reading each run's
 * result from the JSON in the block data. SaveContractBlock parses that JSON, has the transactions
 * ordered into groups and sends each one to SaveContractTransaction, which picks the deploy or the
 * call path. Both paths write in the same order: created contracts, latest transactions, destroyed
 * contracts, trie nodes; a deploy first stores its own contract. The first nonzero code ends the
 * work and goes up unchanged. Nothing here undoes earlier writes, so a caller that gets a nonzero
 * code must not keep what db has taken so far.
 */
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/block_contract_data.h"
#include "ca/block_save.h"
#include "ca/block_save_db.h"
#include "ca/evm/contract_registry.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

namespace
{
using contract_block::BadMember;
using contract_block::RecordMembers;
using contract_block::TextMap;

constexpr int kDataNotJson = -82;
constexpr int kNoRecord = -2;
constexpr int kTxInfoUnreadable = -83;
constexpr int kEmptyCreatedAddress = -99999;
// Deploys and calls share this code. For a deploy it equals destroyedCode, so only the log line
// tells which of the two removals failed; a call answers -88 for the deploy record and -98 for the
// code.
constexpr int kDestroyedDeployRecord = -88;

// The codes of the steps that a deploy and a call both take, per kind.
struct StepCodes
{
    bool skipsEmptyPreHash;  // a deploy passes over a previous hash without address
    int latestUnreadable;
    int latestDiffers;
    int latestNotWritten;
    int destroyedCode;
    int nodeNotWritten;
};
// The values are matched to the fields by position, so a field added or moved in StepCodes must be
// moved in both lines. A latest transaction that differs, for example, gives -86 in a deploy and
// -96 in a call.
constexpr StepCodes kDeployCodes{true, -85, -86, -87, -88, -89};
constexpr StepCodes kCallCodes{false, -95, -96, -97, -98, -99};

// Turns the member that ReadRecordMembers rejected into a result of the block save. kNone maps to
// 0, which means success to the callers, so this is asked only after a member was found bad.
int BadMemberCode(BadMember member)
{
    switch (member)
    {
    case BadMember::kOutput:
        return ca_algorithm::kContractSaveBadOutput;
    case BadMember::kCreation:
        return ca_algorithm::kContractSaveBadCreation;
    case BadMember::kPreHash:
        return ca_algorithm::kContractSaveBadPreHash;
    case BadMember::kDestruction:
        return ca_algorithm::kContractSaveBadDestruction;
    case BadMember::kStorage:
        return ca_algorithm::kContractSaveBadStorage;
    case BadMember::kNone:
        break;
    }
    return 0;
}

// The contracts the run created, registered under `creator` (the deployer or caller).
int SaveCreations(DBReadWriter& db, const std::string& creator, const std::string& txHash, const TextMap& creation,
                  global::ca::VmType vm)
{
    for (const auto& [address, code] : creation)
    {
        // An empty address fails the whole block here, while SaveDestructions passes over one.
        if (address.empty())
        {
            ERRORLOG("empty create internal contract address");
            return kEmptyCreatedAddress;
        }
        const int ret = ZorEvm::SaveContract(creator, txHash, address, code, db, vm);
        if (ret != 0)
        {
            return ret;
        }
    }
    return 0;
}

// Each named contract's stored latest transaction must be the one the run recorded
// as its previous; it becomes this transaction.
int SavePreHashes(DBReadWriter& db, const std::string& txHash, const TextMap& preHash, const StepCodes& codes)
{
    for (const auto& [address, previous] : preHash)
    {
        // Only a deploy may skip the empty address; in a call it goes on to the store read like
        // any other.
        if (address.empty() && codes.skipsEmptyPreHash)
        {
            continue;
        }
        std::string current;
        const DBStatus read =
            SaveTrace(db.GetLatestUtxoByContractAddr(address, current), "GetLatestUtxoByContractAddr", address);
        if (read != DB_SUCCESS)
        {
            ERRORLOG("GetLatestUtxoByContractAddr failed, addr:{} status:{}", address, static_cast<int>(read));
            return codes.latestUnreadable;
        }
        // This check chains the transactions of a contract. If the store holds h1 and the record
        // names h1, the entry becomes this transaction's hash h2, and the next transaction on the
        // contract must then name h2. Saving two such transactions in the wrong order therefore
        // ends here with latestDiffers.
        if (current != previous)
        {
            ERRORLOG("latest transaction {} of contract {} is not the recorded previous {}", current, address,
                     previous);
            ca_algorithm::NoticeMissingUtxo(previous);
            return codes.latestDiffers;
        }
        if (SaveTrace(db.SetLatestUtxoByContractAddr(address, txHash), "SetLatestUtxoByContractAddr", address,
                      txHash) != DB_SUCCESS)
        {
            ERRORLOG("SetLatestUtxoByContractAddr failed, addr:{} hash:{}", address, txHash);
            return codes.latestNotWritten;
        }
    }
    return 0;
}

// A destroyed contract loses its deploy record and its code; its latest transaction
// and its deployer's lists stay.
int SaveDestructions(DBReadWriter& db, const TextMap& destruction, const StepCodes& codes)
{
    for (const auto& [address, code] : destruction)
    {
        if (address.empty())
        {
            continue;
        }
        if (SaveTrace(db.RemoveContractDeployUtxoByContractAddr(address), "RemoveContractDeployUtxoByContractAddr",
                      address) != DB_SUCCESS)
        {
            ERRORLOG("RemoveContractDeployUtxoByContractAddr failed, addr:{}", address);
            return kDestroyedDeployRecord;
        }
        if (SaveTrace(db.RemoveContractCodeByContractAddr(address), "RemoveContractCodeByContractAddr", address) !=
            DB_SUCCESS)
        {
            ERRORLOG("RemoveContractCodeByContractAddr failed, addr:{}", address);
            return codes.destroyedCode;
        }
    }
    return 0;
}

// The trie nodes of the run. A deploy's keys are put under the deployed contract;
// the roots stay in the block data.
int SaveNodes(DBReadWriter& db, const TextMap& storage, const std::string* deployed, int failCode)
{
    for (const auto& [recorded, value] : storage)
    {
        if (recorded.empty() || contract_block::IsRootHashKey(recorded))
        {
            continue;
        }
        // A null `deployed` marks a call, whose keys are stored just as recorded.
        const std::string key = deployed != nullptr ? contract_block::DeployNodeKey(recorded, *deployed) : recorded;
        if (SaveTrace(db.SetMptValueByMptKey(key, value), "SetMptValueByMptKey", key, value) != DB_SUCCESS)
        {
            ERRORLOG("SetMptValueByMptKey failed, key:{}", key);
            return failCode;
        }
    }
    return 0;
}

// Stores the deployed contract from the record's output under the transaction's recipient, then
// takes the shared steps with the deploy codes. Passing the recipient to SaveNodes is what makes
// the node keys be rebuilt for the new contract.
int SaveDeploy(DBReadWriter& db, const CTransaction& tx, const contract_block::ContractTxInfo& txInfo,
               const RecordMembers& record)
{
    const std::string deployer = contract_block::SignerAddress(tx);
    std::cout << "contractAddress: " << txInfo.recipient << std::endl;
    int ret = ZorEvm::SaveContract(deployer, tx.hash(), txInfo.recipient, record.output, db, txInfo.vm);
    if (ret != 0)
    {
        return ret;
    }
    ret = SaveCreations(db, deployer, tx.hash(), record.creation, txInfo.vm);
    if (ret != 0)
    {
        return ret;
    }
    ret = SavePreHashes(db, tx.hash(), record.preHash, kDeployCodes);
    if (ret != 0)
    {
        return ret;
    }
    ret = SaveDestructions(db, record.destruction, kDeployCodes);
    if (ret != 0)
    {
        return ret;
    }
    return SaveNodes(db, record.storage, &txInfo.recipient, kDeployCodes.nodeNotWritten);
}

// Takes the shared steps with the call codes. The called contract's own code is not written;
// contracts created during the call are registered under the caller.
int SaveCall(DBReadWriter& db, const CTransaction& tx, const contract_block::ContractTxInfo& txInfo,
             const RecordMembers& record)
{
    const std::string caller = contract_block::SignerAddress(tx);
    int ret = SaveCreations(db, caller, tx.hash(), record.creation, txInfo.vm);
    if (ret != 0)
    {
        return ret;
    }
    ret = SavePreHashes(db, tx.hash(), record.preHash, kCallCodes);
    if (ret != 0)
    {
        return ret;
    }
    ret = SaveDestructions(db, record.destruction, kCallCodes);
    if (ret != 0)
    {
        return ret;
    }
    return SaveNodes(db, record.storage, nullptr, kCallCodes.nodeNotWritten);
}

int SaveContractTransaction(DBReadWriter& db, const CTransaction& tx, const nlohmann::json& data)
{
    contract_block::ContractTxInfo txInfo;
    if (!contract_block::ReadContractTxInfo(tx, txInfo))
    {
        ERRORLOG("parse TxInfo fail");
        return kTxInfoUnreadable;
    }
    const bool deploy = tx.txtype() == global::ca::kTxTypeDeployContract;
    const bool call = tx.txtype() == global::ca::kTxTypeCallContract;
    // Transactions of other types, and contract transactions without inputs, leave no contract
    // data and count as saved.
    if ((!deploy && !call) || tx.utxo().vin_size() == 0)
    {
        return 0;
    }
    RecordMembers record;
    // at() throws if the hash is no key of the JSON, so the record must exist by now. The type
    // check above comes first because other transactions need no record.
    const BadMember bad = contract_block::ReadRecordMembers(data.at(tx.hash()), deploy, record);
    if (bad != BadMember::kNone)
    {
        ERRORLOG("contract-info record of {} holds a member of another type: {}", tx.hash(),
                 static_cast<int>(bad));
        return BadMemberCode(bad);
    }
    return deploy ? SaveDeploy(db, tx, txInfo, record) : SaveCall(db, tx, txInfo, record);
}
}  // namespace

namespace ca_algorithm
{
int SaveContractBlock(DBReadWriter& db, const CBlock& block)
{
    nlohmann::json data;
    if (!contract_block::ParseBlockData(block.data(), data))
    {
        ERRORLOG("parse blockData fail");
        return kDataNotJson;
    }
    std::vector<std::map<std::string, CTransaction>> maps;
    const int order = contract_block::OrderTransactions(block, data, maps);
    // The constant compared is the one of contract_block; the value returned is this file's own
    // -2.
    if (order == contract_block::kNoRecord)
    {
        return kNoRecord;
    }
    if (order != 0)
    {
        return kContractSaveBadDependents;
    }
    // Groups are saved in the order of the vector, but within one map the order is that of the
    // string keys, not of the block. Transactions that build on each other's latest hash thus
    // depend on OrderTransactions for their sequence.
    for (const auto& transactions : maps)
    {
        for (const auto& [hash, tx] : transactions)
        {
            const int ret = SaveContractTransaction(db, tx, data);
            if (ret != 0)
            {
                return ret;
            }
        }
    }
    return 0;
}
}  // namespace ca_algorithm
