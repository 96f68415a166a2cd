/*
 * Turns a finished run into the JSON record of its effects. Tries are committed first, which
 * yields the storage entries and the set of touched accounts; that set then decides which
 * contracts need a previous transaction. Created contracts are collected before that step because
 * they are exempt from it. Logs and the code of destroyed contracts follow. The caller's hash map
 * is the state shared between transactions, so they have to be recorded in execution order.
 */
#include "ca/evm/contract_info.h"

#include <span>

#include "ca/contract_state_at.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_utils.h"
#include "ca/evm/hex.h"
#include "ca/ledger_at_height.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace ZorEvm
{
namespace
{
const std::string kRootHashSuffix = "_rootHash";
}  // namespace

std::string GetAndUpdateContractPreHash(const std::string& contractAddress, const std::string& txHash,
                                        std::map<std::string, std::string>& preHashMap, const LedgerAtHeight* ledger)
{
    std::string prev;
    auto it = preHashMap.find(contractAddress);
    if (it != preHashMap.end())
    {
        prev = it->second;
    }
    else
    {
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr, contractAddr:{}, DBContractPreHash:{}", contractAddress, prev);
        if (LatestContractTxAt(contractAddress, ledger, prev) != 0)
        {
            ERRORLOG("GetLatestUtxo of ContractAddr {} fail", contractAddress);
            return {};
        }
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr end");
        if (prev.empty())
        {
            return {};
        }
    }
    // Set after the lookup has succeeded, so the next change in the batch chains to this one. If
    // the ledger's latest is L and transactions A and B both change the contract, A gets L and
    // leaves A in the map, and B gets A.
    preHashMap[contractAddress] = txHash;
    return prev;
}

void FillStorageMap(const std::pair<std::string, std::string>& entry, std::map<std::string, std::string>& storageMap,
                    const std::string& contractAddress, const LedgerAtHeight* ledger)
{
    const std::string key = contractAddress + "_" + entry.first;
    DBReader reader;
    std::string stored;
    // Tested before the store is read: a node that a later block stored counts as absent at the
    // ledger's height, so it has to enter the record even when the stored value is equal.
    const bool storedAbove = ledger != nullptr && ledger->NodeStoredAbove(key);
    if (!storedAbove && reader.GetMptValueByMptKey(key, stored) == DB_SUCCESS && stored == entry.second)
    {
        INFOLOG("storage exist key: {}, value: {}", key, entry.second);
        return;
    }
    storageMap[key] = entry.second;
}

void GetStorage(const EvmHost& host, nlohmann::json& storage, std::set<zvm::Address>& touched)
{
    std::map<std::string, std::string> entries;
    for (const auto& [address, account] : host.accounts)
    {
        Trie& trie = *account.trie;
        // The commit has to come before GetBlockStorage, which hands out the nodes it produced.
        // The host is const, but its tries are reached through a pointer and do change here.
        trie.Save();
        std::pair<std::string, std::string> root;
        std::map<std::string, std::string> nodes;
        trie.GetBlockStorage(root, nodes);
        if (!nodes.empty())
        {
            touched.insert(address);
        }
        // Without a root hash there is nothing to store, though the account may already be marked
        // as touched by its nodes.
        if (root.first.empty())
        {
            continue;
        }
        const std::string& contract = trie.ContractAddress();
        // Written even when the commit produced no nodes, so an unchanged account with a root
        // still appears with its root hash.
        entries[contract + kRootHashSuffix] = root.first;
        // The root node comes apart from the other nodes; a value here means the commit produced
        // it, which alone makes the account touched.
        if (!root.second.empty())
        {
            touched.insert(address);
            FillStorageMap(root, entries, contract, host.ledger);
        }
        for (const auto& node : nodes)
        {
            FillStorageMap(node, entries, contract, host.ledger);
        }
    }
    for (const auto& [key, value] : entries)
    {
        storage[key] = value;
    }
}

void GetCalledContract(const EvmHost& host, std::vector<std::string>& calledContracts)
{
    for (const auto& entry : host.accounts)
    {
        calledContracts.push_back(evm_utils::EvmAddrToString(entry.first));
    }
}

int ContractInfoAdd(const EvmHost& host, const std::string& txHash, uint32_t txType, uint32_t /*txVersion*/,
                    nlohmann::json& record, std::map<std::string, std::string>& preHashMap, int checkFlag)
{
    // Refused before any trie is committed, so the record and the hash map are still as the caller
    // passed them.
    if (checkFlag != 0)
    {
        ERRORLOG("peer confirmation of previous transactions is not asked for, flag: {}", checkFlag);
        return kInfoPeerCheckUnavailable;
    }
    nlohmann::json storage;
    std::set<zvm::Address> touched;
    GetStorage(host, storage, touched);
    // Stays JSON null when no account has a root; the record checker accepts null for this member.
    record["storage"] = storage;

    const std::map<std::string, std::string> created(host.createdContracts.begin(), host.createdContracts.end());
    record["creation"] = created;

    // An explicit object, since a default JSON value is null and the checker demands an object
    // here even when it is empty.
    nlohmann::json preHash = nlohmann::json::object();
    if (txType != evm_environment::kTxTypeDeploy)
    {
        for (const auto& [address, account] : host.accounts)
        {
            if (touched.count(address) == 0)
            {
                continue;
            }
            const std::string& callAddress = account.trie->ContractAddress();
            // A contract born in this run has no earlier transaction, so looking one up would end
            // in kInfoNoPreHash.
            if (created.count(callAddress) != 0)
            {
                continue;
            }
            if (callAddress.empty())
            {
                ERRORLOG("callAddress is empty");
                return kInfoEmptyCallAddress;
            }
            // Moves the map at once: an error return further on leaves txHash in it for the
            // contracts already handled.
            const std::string prev = GetAndUpdateContractPreHash(callAddress, txHash, preHashMap, host.ledger);
            if (prev.empty())
            {
                ERRORLOG("strPrevTxHash is empty");
                return kInfoNoPreHash;
            }
            preHash[callAddress] = prev;
        }
    }
    record["preHash"] = preHash;

    for (const auto& log : host.logs)
    {
        nlohmann::json entry;
        entry["creator"] = evm_utils::EvmAddrToString(log.creator);
        entry["data"] = zvm::Hex(std::span<const uint8_t>(log.data));
        // A log without topics gets no "topics" member at all, because the first push_back is what
        // creates the array.
        for (const auto& topic : log.topics)
        {
            entry["topics"].push_back(zvm::Hex(topic));
        }
        record["log"].push_back(entry);
    }

    nlohmann::json destruction = nlohmann::json::object();
    for (const auto& destroyed : host.selfDestructed)
    {
        const std::string address = evm_utils::EvmAddrToString(destroyed.selfdestructed);
        std::string code;
        if (ContractCodeTextAt(address, host.ledger, code) != 0)
        {
            DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, Addr:{}", address);
            return kInfoDestroyedCodeMissing;
        }
        destruction[address] = code;
    }
    record["destruction"] = destruction;
    return 0;
}
}  // namespace ZorEvm
