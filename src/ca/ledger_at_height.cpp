/*
 * Answers reads about an earlier height by taking what the store holds now and correcting it in
 * memory with what later blocks did. Load walks those blocks once, from the lowest height up, and
 * fills the sets and maps of the object; Utxos, DeployedCount and ContractChangedAbove then
 * consult them, and Balance sums what Utxos returns. A read made before Load, or after it failed,
 * would answer from incomplete sets, so Load must have returned 0 first.
 */
#include "ca/ledger_at_height.h"

#include <limits>
#include <vector>

#include "block.pb.h"
#include "ca/block_contract_data.h"
#include "ca/block_save.h"
#include "ca/block_tx_info.h"
#include "ca/contract_prehash.h"
#include "ca/stored_block_read.h"
#include "ca/tx_constants.h"
#include "ca/tx_ledger_records.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

namespace
{
// The stake or investment a release spends as its output 1 never was in the
// unspent set (saving and rollback skip it alike); empty for every other kind.
std::string ReleasedOutput(const CTransaction& tx)
{
    // Stays null for the other kinds, so their tx info is not parsed and the result is empty. An
    // unreadable tx info also gives empty, and Load then skips no input.
    const std::string* key = nullptr;
    if (tx.txtype() == global::ca::kTxTypeUnstake)
    {
        key = &global::ca::kUnstakeUtxo;
    }
    else if (tx.txtype() == global::ca::kTxTypeDisinvest)
    {
        key = &global::ca::kDisinvestUtxo;
    }
    std::string released;
    nlohmann::json txInfo;
    if (key != nullptr && ReadTxInfo(tx, txInfo))
    {
        ReadTxInfoText(txInfo, *key, released);
    }
    return released;
}

using ContractsAbove = std::map<std::string, LedgerAtHeight::ContractAbove>;
// Contract -> the previous transactions its changes above name, oldest block first.
using NamedPrevious = std::map<std::string, std::vector<std::string>>;

// The contract changes of one stored contract block, read as saving wrote them: a
// deploy or call with inputs has its record, the others wrote nothing. false when the
// records are not of their form (saving refused such a block).
bool ReadContractChanges(const CBlock& block, ContractsAbove& contracts, NamedPrevious& named,
                         std::set<std::string>& nodes)
{
    nlohmann::json data;
    if (!contract_block::ParseBlockData(block.data(), data) || !data.is_object())
    {
        return false;
    }
    for (const auto& tx : block.txs())
    {
        const bool deploy = tx.txtype() == global::ca::kTxTypeDeployContract;
        const bool call = tx.txtype() == global::ca::kTxTypeCallContract;
        if ((!deploy && !call) || tx.utxo().vin_size() == 0)
        {
            continue;
        }
        const auto record = data.find(tx.hash());
        contract_block::RecordMembers members;
        if (record == data.end() || !record->is_object() ||
            contract_block::ReadRecordMembers(*record, false, members) != contract_block::BadMember::kNone)
        {
            return false;
        }
        std::string deployed;
        if (deploy)
        {
            contract_block::ContractTxInfo info;
            if (!contract_block::ReadContractTxInfo(tx, info))
            {
                return false;
            }
            deployed = info.recipient;
            contracts[deployed].registered = true;
        }
        for (const auto& [address, code] : members.creation)
        {
            contracts[address].registered = true;
        }
        for (const auto& [address, previous] : members.preHash)
        {
            if (!address.empty())
            {
                // Indexing alone creates the entry: a contract that was merely called still has to
                // be found by ContractChangedAbove. The name itself is kept apart in the list,
                // since whether it was made above is known only when Load has walked every block.
                contracts[address];
                named[address].push_back(previous);
            }
        }
        for (const auto& [address, code] : members.destruction)
        {
            if (address.empty())
            {
                continue;
            }
            LedgerAtHeight::ContractAbove& contract = contracts[address];
            // Load hands the blocks over lowest height first, so the first destruction met carries
            // the code to keep; one from a later block must not overwrite it.
            if (!contract.destroyed)
            {
                contract.destroyed = true;
                contract.code = code;
            }
        }
        for (const auto& [key, value] : members.storage)
        {
            // Empty keys and root hash entries are left out. A deploy's keys are rebuilt with the
            // address of the deployed contract, while a call's are taken as they stand, so
            // NodeStoredAbove has to be asked with the rebuilt form for a deploy's nodes.
            if (!key.empty() && !contract_block::IsRootHashKey(key))
            {
                nodes.insert(deploy ? contract_block::DeployNodeKey(key, deployed) : key);
            }
        }
    }
    return true;
}
}  // namespace

int LedgerAtHeight::Load()
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("top unreadable for the ledger at height {}", _height);
        return kTopUnreadable;
    }
    if (top <= _height)
    {
        return 0;
    }
    // The difference cannot wrap, as top is above _height here. With _height 500, a top of 1500
    // gives 1000 and is still undone; 1501 gives 1001 and is refused.
    if (top - _height > kMaxUndoHeights)
    {
        ERRORLOG("the ledger at height {} lies {} heights below the top {}, more than {}", _height, top - _height, top,
                 kMaxUndoHeights);
        return kTooDeep;
    }
    // Outputs spent above, by owner, and the previous transactions of contract
    // changes above, before the made-above filter.
    std::map<std::string, std::set<std::string>> spent;
    NamedPrevious named;
    for (uint64_t height = _height + 1; height <= top; ++height)
    {
        std::vector<std::string> hashes;
        const DBStatus status = reader.GetBlockHashsByBlockHeight(height, hashes);
        // A height without a record holds nothing to undo. Any other failure ends the load, as a
        // skipped block would leave its changes in the state.
        if (status == DB_NOT_FOUND)
        {
            continue;
        }
        if (status != DB_SUCCESS)
        {
            ERRORLOG("block hashes of height {} unreadable: {}", height, static_cast<int>(status));
            return kBlockUnreadable;
        }
        for (const auto& hash : hashes)
        {
            CBlock block;
            if (const int ret = ca_algorithm::ReadStoredBlock(reader, hash, block); ret != 0)
            {
                ERRORLOG("block of height {} above the ledger's height {} not read", height, _height);
                return ret == ca_algorithm::kStoredBlockNotParsed ? kBlockNotParsed : kBlockUnreadable;
            }
            for (const auto& tx : block.txs())
            {
                // Recorded before the type filter, because the outputs of every transaction above
                // must vanish from the state, whatever its type.
                _madeAbove.insert(tx.hash());
                if (tx.type() != global::ca::kTxSign)
                {
                    continue;
                }
                const std::string released = ReleasedOutput(tx);
                for (const auto& vin : tx.utxo().vin())
                {
                    std::string owner;
                    if (ca_algorithm::InputOwner(tx, vin, owner) != 0 || owner.empty())
                    {
                        continue;  // saving refused such a block; it spends nothing here
                    }
                    for (const auto& prevOut : vin.prevout())
                    {
                        // Counted as spent, this output would be given back by Utxos as an
                        // ordinary unspent one. For a released hash S, the input (S, 1) is skipped
                        // while (S, 0) still counts.
                        if (!released.empty() && prevOut.hash() == released && prevOut.n() == 1)
                        {
                            continue;
                        }
                        spent[owner].insert(prevOut.hash());
                    }
                }
            }
            if (IsContractBlock(block) && !ReadContractChanges(block, _contractsAbove, named, _nodesAbove))
            {
                ERRORLOG("contract records of block {} at height {} above the ledger's height {} unreadable",
                         block.hash(), height, _height);
                return kContractDataUnreadable;
            }
        }
    }
    // Runs after the walk, when _madeAbove is complete. If the changes above name A, then B, then
    // C, with B and C made above, the first name not made above is A and becomes latestAt; if all
    // were made above, latestAt stays empty.
    for (const auto& [contract, previous] : named)
    {
        for (const auto& hash : previous)
        {
            if (_madeAbove.count(hash) == 0)
            {
                _contractsAbove[contract].latestAt = hash;
                break;
            }
        }
    }
    for (auto& [owner, hashes] : spent)
    {
        for (const auto& hash : hashes)
        {
            // With _height 10, an output made at 9 and spent at 12 passes and is given back; one
            // made at 11 and spent at 12 did not exist at 10 and is dropped.
            if (_madeAbove.count(hash) == 0)
            {
                _spentAbove[owner].insert(hash);
            }
        }
    }
    return 0;
}

int LedgerAtHeight::Utxos(const std::string& address, std::map<std::string, uint64_t>& utxos) const
{
    utxos.clear();
    DBReader reader;
    std::vector<std::string> hashes;
    const DBStatus status = reader.GetUtxoHashsByAddress(address, hashes);
    // Not found is no failure, and it does not end the call: an address with nothing unspent now
    // may still have outputs that were spent above.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("outputs of {} unreadable: {}", address, static_cast<int>(status));
        return -1;
    }
    for (const auto& hash : hashes)
    {
        if (_madeAbove.count(hash) != 0 || utxos.count(hash) != 0)
        {
            continue;
        }
        std::string text;
        uint64_t value = 0;
        if (reader.GetUtxoValueByUtxoHashs(hash, address, text) != DB_SUCCESS || !ParseUtxoValue(text, value))
        {
            ERRORLOG("value of output {} of {} unreadable: {}", hash, address, text);
            return -2;
        }
        utxos[hash] = value;
    }
    const auto spent = _spentAbove.find(address);
    if (spent == _spentAbove.end())
    {
        return 0;
    }
    for (const auto& hash : spent->second)
    {
        CTransaction tx;
        if (ReadStoredTransaction(reader, hash, tx) != 0)
        {
            ERRORLOG("transaction {} of an output of {} spent above height {} unreadable", hash, address, _height);
            return -3;
        }
        uint64_t value = 0;
        for (const auto& out : tx.utxo().vout())
        {
            // A negative amount would turn into a huge number when cast to unsigned, so it counts
            // as 0.
            const uint64_t amount = out.value() > 0 ? static_cast<uint64_t>(out.value()) : 0;
            if (out.addr() == address)
            {
                // Compared before adding, since unsigned addition wraps silently: with 5 left
                // below the maximum, an amount of 6 is refused.
                if (value > std::numeric_limits<uint64_t>::max() - amount)
                {
                    ERRORLOG("outputs of {} to {} pass 64 bits", hash, address);
                    return -3;
                }
                value += amount;
            }
        }
        utxos[hash] = value;
    }
    return 0;
}

int LedgerAtHeight::Balance(const std::string& address, uint64_t& balance) const
{
    balance = 0;
    std::map<std::string, uint64_t> utxos;
    if (const int ret = Utxos(address, utxos); ret != 0)
    {
        return ret;
    }
    for (const auto& [hash, value] : utxos)
    {
        if (balance > std::numeric_limits<uint64_t>::max() - value)
        {
            ERRORLOG("balance of {} passes 64 bits", address);
            return -4;
        }
        balance += value;
    }
    return 0;
}

int64_t LedgerAtHeight::DeployedCount(const std::string& deployer) const
{
    DBReader reader;
    std::vector<std::string> contracts;
    const DBStatus status = reader.GetContractAddrByDeployerAddr(deployer, contracts);
    if (status == DB_NOT_FOUND)
    {
        return 0;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("contracts deployed by {} unreadable: {}", deployer, static_cast<int>(status));
        return -1;
    }
    if (_madeAbove.empty())
    {
        return static_cast<int64_t>(contracts.size());
    }
    int64_t count = 0;
    for (const auto& contract : contracts)
    {
        std::string deployHash;
        const DBStatus read = reader.ReadData(db_key::kContractAddr2DeployUtxo + contract, deployHash);
        if (read != DB_SUCCESS && read != DB_NOT_FOUND)
        {
            ERRORLOG("deploy record of {} unreadable: {}", contract, static_cast<int>(read));
            return -1;
        }
        // A destruction removes the deploy record but not the deployer's list.
        const ContractAbove* above = ContractChangedAbove(contract);
        const bool registeredAbove = above != nullptr && above->registered;
        // A missing record still counts unless the contract was registered above. Of a list with A
        // deployed below, B deployed below and destroyed later, and C both deployed and destroyed
        // above, A and B count and C falls out through registeredAbove, giving 2.
        if (!registeredAbove && (read == DB_NOT_FOUND || _madeAbove.count(deployHash) == 0))
        {
            ++count;
        }
    }
    return count;
}

const LedgerAtHeight::ContractAbove* LedgerAtHeight::ContractChangedAbove(const std::string& contract) const
{
    // The pointer leads into _contractsAbove, so it is valid only as long as this object.
    const auto found = _contractsAbove.find(contract);
    return found == _contractsAbove.end() ? nullptr : &found->second;
}
