#ifndef ZOR_CA_BLOCK_CREATE_H
#define ZOR_CA_BLOCK_CREATE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// How long block creation waits for the previous-hash seek of the build height.
inline constexpr std::chrono::seconds kPrehashWait{6};

// What block creation reads of the node; Default() reads the clock and the block
// signature store's previous-hash seeks.
struct BlockCreateView
{
    // UTC now in microseconds.
    std::function<uint64_t()> now;
    // The shared future of the seek for `height` (invalid when none was started).
    std::function<std::shared_future<std::pair<std::string, uint16_t>>(uint64_t height)> prehash;
    // Whether this node's store holds the block of `hash`.
    std::function<bool(const std::string& hash)> stored;
    // The contract-info record of a contract transaction: 0 with it, -1 none
    // (TransactionCache::GetContractInfoCache). Empty: none.
    std::function<int(const std::string& txHash, nlohmann::json& record)> contractRecord;
    // The contracts it declared: true with them (TransactionCache::GetDirtyContractMap).
    // Empty: none.
    std::function<bool(const std::string& txHash, std::set<std::string>& contracts)> declaredContracts;

    static BlockCreateView Default();
};

// Fills `block` with a new block at buildHeight + 1 over `txs` (copied in list
// order): version 0, the current time, the data, the agreed previous hash, the
// merkle root and the hash (CalcBlockHash of the finished block); `sign` stays empty.
// The data is "null" without contract transactions (txType 7/8), else the compact
// JSON object from each one's hash to its record with "dependentCTx", the sorted
// array of its declared contracts. Failures: -1 a contract transaction has no
// record; -2 it declared no contracts, or no previous-hash seek for the build height; -3 the seek did not finish within
// kPrehashWait; -4 the seek ended without a hash; -5 the peers agreed on a previous
// block this node has not stored yet (its own check of the new block would refuse
// it; the block is on its way, so the caller builds again on its next pass).
// Caller's thread.
int CreateBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, CBlock& block,
                const BlockCreateView& view = BlockCreateView::Default());

#endif
