#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/block_contract_data.h"
#include "ca/block_delete.h"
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

constexpr int kNoRecord = -2;
constexpr int kTxInfoUnreadable = -88;
constexpr int kEmptyCreatedAddress = -999999;
constexpr int kDeployLatestNotRestored = -90;
constexpr int kDeployNodeNotRemoved = -96;
constexpr int kCallLatestNotRestored = -97;
constexpr int kDestructionNotUndone = -98;
constexpr int kCallNodeNotRemoved = -99;

// How many previous transactions the search for a destroyed contract's deploy
// transaction walks back through. Each step reads and parses one stored block, and
// the undo runs inside a rollback: a contract changed more often than this since it
// was deployed gets its code back without its deploy record (logged).
constexpr size_t kMaxDeploySearchSteps = 1000;

int BadMemberCode(BadMember member)
{
    switch (member)
    {
    case BadMember::kCreation:
        return ca_algorithm::kContractUndoBadCreation;
    case BadMember::kPreHash:
        return ca_algorithm::kContractUndoBadPreHash;
    case BadMember::kDestruction:
        return ca_algorithm::kContractUndoBadDestruction;
    case BadMember::kStorage:
        return ca_algorithm::kContractUndoBadStorage;
    case BadMember::kOutput:
    case BadMember::kNone:
        break;
    }
    return 0;
}

// The block being undone, with its parsed data: its records are off the store by now.
struct UndoneBlock
{
    const CBlock& block;
    const nlohmann::json& data;
};

enum class Lookup
{
    kFound,
    kAbsent,      // no stored transaction, block or record of that hash
    kUnreadable,  // a store read failed
};

Lookup StoredRead(DBStatus status)
{
    if (status == DB_SUCCESS)
    {
        return Lookup::kFound;
    }
    return status == DB_NOT_FOUND || status == DB_EMPTY_KEY ? Lookup::kAbsent : Lookup::kUnreadable;
}

// The transaction of `hash` and its contract-info record, from the block being
// undone or from the block the store holds it in.
Lookup FindRecord(DBReadWriter& db, const UndoneBlock& undone, const std::string& hash, CTransaction& tx,
                  nlohmann::json& record)
{
    for (const auto& candidate : undone.block.txs())
    {
        if (candidate.hash() == hash)
        {
            auto it = undone.data.find(hash);
            if (it == undone.data.end() || !it->is_object())
            {
                return Lookup::kAbsent;
            }
            tx = candidate;
            record = *it;
            return Lookup::kFound;
        }
    }
    std::string blockHash;
    Lookup found = StoredRead(
        DeleteTrace(db.GetBlockHashByTransactionHash(hash, blockHash), "GetBlockHashByTransactionHash", hash));
    if (found != Lookup::kFound)
    {
        return found;
    }
    std::string raw;
    found = StoredRead(DeleteTrace(db.GetBlockByBlockHash(blockHash, raw), "GetBlockByBlockHash", blockHash));
    if (found != Lookup::kFound)
    {
        return found;
    }
    CBlock stored;
    nlohmann::json data;
    if (!stored.ParseFromString(raw) || !contract_block::ParseBlockData(stored.data(), data))
    {
        return Lookup::kAbsent;
    }
    auto it = data.find(hash);
    if (it == data.end() || !it->is_object())
    {
        return Lookup::kAbsent;
    }
    for (const auto& candidate : stored.txs())
    {
        if (candidate.hash() == hash)
        {
            tx = candidate;
            record = *it;
            return Lookup::kFound;
        }
    }
    return Lookup::kAbsent;
}

// true when the transaction's run registered the contract: a deploy of it, or a run
// that created it.
bool Registers(const CTransaction& tx, const nlohmann::json& record, const std::string& contract)
{
    contract_block::ContractTxInfo txInfo;
    if (tx.txtype() == global::ca::kTxTypeDeployContract && contract_block::ReadContractTxInfo(tx, txInfo) &&
        txInfo.recipient == contract)
    {
        return true;
    }
    auto creation = record.find("creation");
    return creation != record.end() && creation->is_object() && creation->contains(contract);
}

// The deploy transaction of a destroyed contract, whose deploy record the destruction
// removed. The contract's latest transaction (restored before the destructions are
// undone) chains back through the "preHash" of each later change to the transaction
// that registered it: SaveContract sets the latest transaction to the deploy hash and
// every later change names its previous one.
Lookup FindDeployTransaction(DBReadWriter& db, const UndoneBlock& undone, const std::string& contract,
                             std::string& deployHash)
{
    std::string hash;
    Lookup found = StoredRead(
        DeleteTrace(db.GetLatestUtxoByContractAddr(contract, hash), "GetLatestUtxoByContractAddr", contract));
    for (size_t step = 0; found == Lookup::kFound && step < kMaxDeploySearchSteps; ++step)
    {
        CTransaction tx;
        nlohmann::json record;
        found = FindRecord(db, undone, hash, tx, record);
        if (found != Lookup::kFound)
        {
            break;
        }
        if (Registers(tx, record, contract))
        {
            deployHash = hash;
            return Lookup::kFound;
        }
        auto preHash = record.find("preHash");
        if (preHash == record.end() || !preHash->is_object())
        {
            return Lookup::kAbsent;
        }
        auto previous = preHash->find(contract);
        if (previous == preHash->end() || !previous->is_string())
        {
            return Lookup::kAbsent;
        }
        hash = previous->get<std::string>();
    }
    return found == Lookup::kFound ? Lookup::kAbsent : found;
}

// Undoes the destructions of one transaction: the code comes back from the entry,
// the deploy record from the search above. A contract the same transaction
// registered did not exist before it and gets nothing back.
int UndoDestructions(DBReadWriter& db, const UndoneBlock& undone, const TextMap& destruction,
                     const std::vector<std::string>& registeredHere)
{
    for (const auto& [address, code] : destruction)
    {
        if (address.empty() ||
            std::find(registeredHere.begin(), registeredHere.end(), address) != registeredHere.end())
        {
            continue;
        }
        std::string deployHash;
        const Lookup found = FindDeployTransaction(db, undone, address, deployHash);
        if (found == Lookup::kUnreadable)
        {
            ERRORLOG("deploy transaction of destroyed contract {} unreadable", address);
            return ca_algorithm::kContractUndoDeploySearchFailed;
        }
        if (DeleteTrace(db.SetContractCodeByContractAddr(address, code), "SetContractCodeByContractAddr", address,
                        code) != DB_SUCCESS)
        {
            ERRORLOG("SetContractCodeByContractAddr failed, addr:{}", address);
            return kDestructionNotUndone;
        }
        if (found == Lookup::kAbsent)
        {
            ERRORLOG("deploy transaction of destroyed contract {} not found within {} steps, its deploy record "
                     "stays removed",
                     address, kMaxDeploySearchSteps);
            continue;
        }
        if (DeleteTrace(db.SetContractDeployUtxoByContractAddr(address, deployHash),
                        "SetContractDeployUtxoByContractAddr", address, deployHash) != DB_SUCCESS)
        {
            ERRORLOG("SetContractDeployUtxoByContractAddr failed, addr:{}", address);
            return kDestructionNotUndone;
        }
    }
    return 0;
}

int DeleteCreations(DBReadWriter& db, const std::string& creator, const TextMap& creation, global::ca::VmType vm)
{
    for (const auto& [address, code] : creation)
    {
        if (address.empty())
        {
            ERRORLOG("empty create internal contract address");
            return kEmptyCreatedAddress;
        }
        const int ret = ZorEvm::DeleteContract(creator, address, db, vm);
        DEBUGLOG("DeleteBlock DeleteContract {} {} ret:{}", creator, address, ret);
        if (ret != 0)
        {
            return ret;
        }
    }
    return 0;
}

int RestorePreHashes(DBReadWriter& db, const TextMap& preHash, int failCode)
{
    for (const auto& [address, previous] : preHash)
    {
        if (address.empty())
        {
            continue;
        }
        if (DeleteTrace(db.SetLatestUtxoByContractAddr(address, previous), "SetLatestUtxoByContractAddr", address,
                        previous) != DB_SUCCESS)
        {
            ERRORLOG("SetLatestUtxoByContractAddr failed, addr:{} hash:{}", address, previous);
            return failCode;
        }
    }
    return 0;
}

// The keys saving stored, removed; saving passed over empty keys and roots.
int RemoveNodes(DBReadWriter& db, const TextMap& storage, const std::string* deployed, int failCode)
{
    for (const auto& [recorded, value] : storage)
    {
        if (recorded.empty() || contract_block::IsRootHashKey(recorded))
        {
            continue;
        }
        const std::string key = deployed != nullptr ? contract_block::DeployNodeKey(recorded, *deployed) : recorded;
        if (DeleteTrace(db.RemoveMptValueByMptKey(key), "RemoveMptValueByMptKey", key) != DB_SUCCESS)
        {
            ERRORLOG("RemoveMptValueByMptKey failed, key:{}", key);
            return failCode;
        }
    }
    return 0;
}

std::vector<std::string> CreationAddresses(const TextMap& creation)
{
    std::vector<std::string> addresses;
    for (const auto& [address, code] : creation)
    {
        addresses.push_back(address);
    }
    return addresses;
}

int UndoDeploy(DBReadWriter& db, const UndoneBlock& undone, const CTransaction& tx,
               const contract_block::ContractTxInfo& txInfo, const RecordMembers& record)
{
    const std::string deployer = contract_block::SignerAddress(tx);
    int ret = ZorEvm::DeleteContract(deployer, txInfo.recipient, db, txInfo.vm);
    DEBUGLOG("DeleteBlock DeleteContract {} {} ret:{}", deployer, txInfo.recipient, ret);
    if (ret != 0)
    {
        return ret;
    }
    ret = DeleteCreations(db, deployer, record.creation, txInfo.vm);
    if (ret != 0)
    {
        return ret;
    }
    ret = RestorePreHashes(db, record.preHash, kDeployLatestNotRestored);
    if (ret != 0)
    {
        return ret;
    }
    std::vector<std::string> registered = CreationAddresses(record.creation);
    registered.push_back(txInfo.recipient);
    ret = UndoDestructions(db, undone, record.destruction, registered);
    if (ret != 0)
    {
        return ret;
    }
    return RemoveNodes(db, record.storage, &txInfo.recipient, kDeployNodeNotRemoved);
}

int UndoCall(DBReadWriter& db, const UndoneBlock& undone, const CTransaction& tx,
             const contract_block::ContractTxInfo& txInfo, const RecordMembers& record)
{
    int ret = RestorePreHashes(db, record.preHash, kCallLatestNotRestored);
    if (ret != 0)
    {
        return ret;
    }
    ret = UndoDestructions(db, undone, record.destruction, CreationAddresses(record.creation));
    if (ret != 0)
    {
        return ret;
    }
    ret = RemoveNodes(db, record.storage, nullptr, kCallNodeNotRemoved);
    if (ret != 0)
    {
        return ret;
    }
    return DeleteCreations(db, contract_block::SignerAddress(tx), record.creation, txInfo.vm);
}

// One map of transactions, in descending hash order: the reverse of saving, so that
// of several transactions naming one contract's previous transaction the smallest
// hash's is the one left.
int UndoTransactions(DBReadWriter& db, const UndoneBlock& undone, const std::map<std::string, CTransaction>& txs)
{
    for (auto it = txs.rbegin(); it != txs.rend(); ++it)
    {
        const CTransaction& tx = it->second;
        contract_block::ContractTxInfo txInfo;
        if (!contract_block::ReadContractTxInfo(tx, txInfo))
        {
            ERRORLOG("parse TxInfo fail");
            return kTxInfoUnreadable;
        }
        const bool deploy = tx.txtype() == global::ca::kTxTypeDeployContract;
        const bool call = tx.txtype() == global::ca::kTxTypeCallContract;
        if ((!deploy && !call) || tx.utxo().vin_size() == 0)
        {
            continue;
        }
        RecordMembers record;
        const BadMember bad = contract_block::ReadRecordMembers(undone.data.at(tx.hash()), false, record);
        if (bad != BadMember::kNone)
        {
            ERRORLOG("contract-info record of {} holds a member of another type: {}", tx.hash(),
                     static_cast<int>(bad));
            return BadMemberCode(bad);
        }
        const int ret = deploy ? UndoDeploy(db, undone, tx, txInfo, record) : UndoCall(db, undone, tx, txInfo, record);
        if (ret != 0)
        {
            return ret;
        }
    }
    return 0;
}
}  // namespace

namespace ca_algorithm
{
int UndoContractBlock(DBReadWriter& db, const CBlock& block)
{
    nlohmann::json data;
    if (!contract_block::ParseBlockData(block.data(), data))
    {
        ERRORLOG("parse blockData fail");
        return kContractUndoDataNotJson;
    }
    std::vector<std::map<std::string, CTransaction>> maps;
    const int order = contract_block::OrderTransactions(block, data, maps);
    if (order == contract_block::kNoRecord)
    {
        return kNoRecord;
    }
    if (order != 0)
    {
        return kContractUndoBadDependents;
    }
    const UndoneBlock undone{block, data};
    for (const auto& transactions : maps)
    {
        const int ret = UndoTransactions(db, undone, transactions);
        if (ret != 0)
        {
            return ret;
        }
    }
    return 0;
}
}  // namespace ca_algorithm
