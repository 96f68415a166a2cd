#ifndef ZOR_CA_BLOCK_CREATE_H
#define ZOR_CA_BLOCK_CREATE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <utility>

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

    static BlockCreateView Default();
};

// Fills `block` with a new block at buildHeight + 1 over `txs` (copied in list
// order): version 0, the current time, "null" data, the agreed previous hash, the
// merkle root and the hash (CalcBlockHash of the finished block); `sign` stays empty.
// Failures: -1 a contract transaction (txType 7/8) has no cached contract record;
// -2 no previous-hash seek for the build height; -3 the seek did not finish within
// kPrehashWait; -4 the seek ended without a hash; -5 the peers agreed on a previous
// block this node has not stored yet (its own check of the new block would refuse
// it; the block is on its way, so the caller builds again on its next pass).
// Caller's thread.
int CreateBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, CBlock& block,
                const BlockCreateView& view = BlockCreateView::Default());

#endif
