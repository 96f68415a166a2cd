#ifndef ZOR_CA_EVM_CONTRACT_INFO_H
#define ZOR_CA_EVM_CONTRACT_INFO_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/evm/address.h"
#include "ca/evm/evm_host.h"

// The contract-info record of one finished run (its form: ca/evm/contract_record.h):
// what the run changed, so that every other node can store its effects without
// keeping the EVM's state. Built on the run's thread once the run has ended; the host
// is only read, but its tries are committed (each host is recorded once). The store
// is read through readers of their own.
namespace ZorEvm
{
// ContractInfoAdd's answers.
inline constexpr int kInfoDestroyedCodeMissing = -1;  // a self-destructed contract's code is not stored
inline constexpr int kInfoEmptyCallAddress = -2;      // a changed trie names no contract
inline constexpr int kInfoNoPreHash = -3;             // a changed contract has no previous transaction
inline constexpr int kInfoPeerCheckUnavailable = -4;  // a check flag asked for the peers' confirmation

// Fills `record` ("storage", "creation", "preHash", "log" when the run logged,
// "destruction"; the caller adds "output" and, in the block, "dependentCTx") for the
// transaction `txHash` of type `txType` (7 deploy, 8 call), as of the host's ledger
// (null: the store). For a call, every changed contract the run did not create gets
// its previous transaction from `preHashMap` (the batch's latest change of it) or the
// ledger, and `txHash` becomes its latest in
// the map. `txVersion` is not read. `checkFlag` must be 0: this node never asks its
// peers to confirm the previous transactions. 0, or a code above with `record` partly
// written (to be discarded). Logged.
int ContractInfoAdd(const EvmHost& host, const std::string& txHash, uint32_t txType, uint32_t txVersion,
                    nlohmann::json& record, std::map<std::string, std::string>& preHashMap, int checkFlag = 0);

// Commits every trie of the host and writes the "storage" object: for each account
// whose trie has a root, <address>_rootHash -> root hash, and each node the commit
// produced that the store does not already hold with the same value. `touched` gets
// the accounts whose commit produced nodes. `storage` is left untouched when no
// account has a root.
void GetStorage(const EvmHost& host, nlohmann::json& storage, std::set<zvm::Address>& touched);

// Adds <contractAddress>_<node key> -> value to `storageMap` unless the ledger holds
// exactly that value under that key (an absent, unreadable or different record adds;
// so does one a block above the ledger's height stored). `ledger` null: the store.
void FillStorageMap(const std::pair<std::string, std::string>& entry, std::map<std::string, std::string>& storageMap,
                    const std::string& contractAddress, const LedgerAtHeight* ledger = nullptr);

// Appends the address text of every account of the run, in the host's (address)
// order: the contracts a transaction declares it touches.
void GetCalledContract(const EvmHost& host, std::vector<std::string>& calledContracts);

// The previous transaction of a change of the contract by `txHash`: the batch's latest
// change from `preHashMap`, else the contract's latest transaction in `ledger`
// (LatestContractTxAt; null: the latest stored). With an answer, `txHash` becomes the
// contract's latest in the map. "" (map unchanged) when the ledger has none or it
// cannot be read (logged). Own reader; the map is the caller's.
std::string GetAndUpdateContractPreHash(const std::string& contractAddress, const std::string& txHash,
                                        std::map<std::string, std::string>& preHashMap,
                                        const LedgerAtHeight* ledger = nullptr);
}  // namespace ZorEvm

#endif
