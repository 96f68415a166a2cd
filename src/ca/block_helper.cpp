/*
 * Collects blocks from several sources in separate queues and saves them to the chain in cycles.
 * The Add methods fill the queues under _mutex, and Process works through them in a fixed order:
 * rollbacks, fast sync, fetched blocks, sync, broadcast, then blocks held for retry. A broadcast
 * block is first screened for repeats, conflicts, signers and a stored parent; one without its
 * parent may wait by height while that parent is sought. EndCycle closes a cycle by clearing the
 * one-shot queues and ageing out the longer-lived records, and must run before another cycle can
 * start.
 */
#include "ca/block_helper.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "ca/block_manager.h"
#include "ca/block_peer_check.h"
#include "ca/block_save.h"
#include "ca/checker.h"
#include "ca/contract_prehash.h"
#include "ca/tx_verify_node.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/liveness.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// A hash shorter than n comes back whole; substr from position 0 does not throw, so an empty hash
// can be logged too.
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }
}  // namespace

BlockHelper::BlockHelper() : BlockHelper([] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); }) {}

// The clock must count in the unit of block times, as Process and EndCycle compare the two
// directly. The fetch hook captures `this`, so it must not outlive the helper.
BlockHelper::BlockHelper(Clock clock)
    : _clock(std::move(clock)),
      _conflictNotice([](const CBlock& winner, const CBlock& loser) { MakeTxStatusMsg(winner, loser); }),
      _startUtxoFetch([this](const std::string& utxo) { StartUtxoFetchThread(utxo); }),
      _rules(ca_algorithm::VerifyBlock)
{
}

// Takes a block through the screens in order and returns at the first that stops it; the outcome
// shows in the queues and the log, not in a result. `status` decides whether a lost conflict is
// announced, and `signersJudged` true skips the signer screen.
void BlockHelper::AddBroadcastBlock(const CBlock& block, bool status, bool signersJudged)
{
    // _broadcastMutex is taken before _mutex. Code that needs both must keep this order, or two
    // threads could block each other.
    std::lock_guard broadcastLock(_broadcastMutex);
    std::lock_guard lock(_mutex);
    const std::string hash = block.hash();
    if (auto seen = _seenBroadcastBlocks.find(hash); seen != _seenBroadcastBlocks.end())
    {
        DEBUGLOG("+++Duplicate Block hash:{}, status:{}", Short(hash), status);
        // A repeat can raise the stored flag but not lower it: false followed by true leaves true,
        // and a later false changes nothing.
        if (status)
        {
            seen->second = {true, block.time()};
        }
        return;
    }
    if (_doubleSpendBlocks.count(hash) != 0)
    {
        DEBUGLOG("_doubleSpendBlocks blockHash:{}", Short(hash));
        return;
    }
    DEBUGLOG("Duplicate Block hash:{}, status:{}", Short(hash), status);
    // Recorded before the checks below, so a further copy of a block they turn away stops at the
    // duplicate test while this entry lasts.
    _seenBroadcastBlocks[hash] = {status, block.time()};

    for (auto it = _broadcastBlocks.begin(); it != _broadcastBlocks.end(); ++it)
    {
        if (!Checker::CheckConflict(*it, block))
        {
            continue;
        }
        // When the queued block holds its place, the new one is dropped for good, and the conflict
        // is announced if it came with status set. The winner is passed first.
        if (!StoredBlockLoses(*it, block))
        {
            if (status)
            {
                CommitConflictNotice(*it, block);
            }
            INFOLOG("block {} has conflict, discard!", Short(hash));
            return;
        }
        // The loser is now the queued block, so its own recorded flag decides about the notice,
        // not the flag of the arriving block.
        auto queued = _seenBroadcastBlocks.find(it->hash());
        if (queued != _seenBroadcastBlocks.end() && queued->second.first)
        {
            CommitConflictNotice(block, *it);
        }
        INFOLOG("blockHash:{}, deleteBlockHash:{}", Short(hash), Short(it->hash()));
        // Erasing invalidates the iterator, so the loop has to be left at once.
        _broadcastBlocks.erase(it);
        break;
    }
    DEBUGLOG("_broadcastBlocks _broadcastBlocks.size:{}", _broadcastBlocks.size());

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        DEBUGLOG("Get selfNodeHeight error");
        return;
    }
    std::string prevRaw;
    // A read error counts as not stored, the same as a missing parent.
    const bool prevStored = reader.GetBlockByBlockHash(block.prevhash(), prevRaw) == DBStatus::DB_SUCCESS;
    // Signers are judged against the chain below the block, so this needs the parent. Without it a
    // contract block is refused, while another block waits with a false mark, which records that
    // its signers are still to be judged.
    if (!signersJudged)
    {
        if (prevStored)
        {
            // The chain below it is here now (the screen logs a refusal).
            if (ScreenPeerBlockSigners(block) != 0)
            {
                return;
            }
        }
        else if (IsContractBlock(block))
        {
            ERRORLOG("contract block {} at height {} would wait with its signers unjudged, refused", Short(hash),
                     block.height());
            return;
        }
        else
        {
            AddPendingBlock(block, false);
            return;
        }
    }
    if (IsContractBlock(block))
    {
        std::string contractPreHash;
        // A negative result refuses the block. Otherwise a non-empty contractPreHash names the
        // transaction it must wait for, and an empty one lets it go on.
        if (checkContractBlock(block, contractPreHash) < 0)
        {
            ERRORLOG("checkContractBlock error, contractBlockHash:{}, contractTxPreHash:{}", Short(hash),
                     Short(contractPreHash));
            return;
        }
        if (!contractPreHash.empty())
        {
            // Cached until the transaction it builds on is stored; that save retries it.
            DEBUGLOG("contract block {} waits for {}", Short(hash), Short(contractPreHash));
            return;
        }
    }
    // An unjudged block without its parent has already left above, so one that gets here came with
    // its signers judged by the caller.
    if (!prevStored)
    {
        AddPendingBlock(block);
        return;
    }
    INFOLOG("_broadcastBlocks height:{}, hash:{}, status:{}", block.height(), Short(hash), status);
    // Queued blocks get one attempt in the next cycle, after which EndCycle clears the queue. A
    // block too far above the top is dropped here instead of being held.
    if (static_cast<uint64_t>(block.height()) <= top + kBroadcastMaxAhead)
    {
        _broadcastBlocks.insert(block);
    }
    else
    {
        ERRORLOG("broadcast block {} at height {} is more than {} above the top {}", Short(hash), block.height(),
                 kBroadcastMaxAhead, top);
    }
}

// Takes no lock itself: the caller must hold _mutex, as AddBroadcastBlock does. Waiting blocks are
// grouped by height and, within it, by parent hash, so the children of one parent can be found
// together.
void BlockHelper::AddPendingBlock(const CBlock& block, bool signersJudged)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        DEBUGLOG("Get selfNodeHeight error");
        return;
    }
    INFOLOG("_pendingBlocks height:{}, hash:{}", block.height(), Short(block.hash()));
    // The cap counts distinct heights. Once it is reached, further blocks are refused, even at a
    // height that already has an entry.
    if (_pendingBlocks.size() < kPendingMaxHeights)
    {
        auto& atHeight = _pendingBlocks[block.height()];
        bool present = false;
        // Searching under the same parent hash is enough to find a duplicate, since copies of one
        // block share their parent. Different blocks on that parent may wait side by side.
        for (auto [it, end] = atHeight.equal_range(block.prevhash()); it != end; ++it)
        {
            present = present || it->second.block.hash() == block.hash();
        }
        // A block already waiting is passed over without an error, even at a full height, and
        // keeps the signersJudged mark it was first stored with.
        if (!present && atHeight.size() >= kPendingMaxPerHeight)
        {
            ERRORLOG("pending block {} at height {} refused: {} blocks wait at that height already", Short(block.hash()),
                     block.height(), atHeight.size());
        }
        else if (!present)
        {
            atHeight.emplace(block.prevhash(), PendingBlock{block, signersJudged});
        }
    }
    else
    {
        ERRORLOG("pending block {} at height {} refused: {} heights wait already", Short(block.hash()), block.height(),
                 _pendingBlocks.size());
    }
    // The parent is requested just for blocks near or below the top. The test stands apart from
    // the queueing above, so it also runs for a block that was not added.
    if (static_cast<uint64_t>(block.height()) <= top + kPendingSeekHeights)
    {
        DEBUGLOG("_missingBlocks.insert height:{}, hash:{}, prevhash:{}, ", block.height(), Short(block.hash()),
                 Short(block.prevhash()));
        AddMissing(block.prevhash(), false);
    }
}

// The save type is kept with each block and handed to SaveBlock in the next cycle, so batches of
// different types can share the queue. The call waits while a cycle is running.
void BlockHelper::AddSyncBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& syncBlockData,
                               global::ca::SaveType type)
{
    DEBUGLOG("AddSyncBlock syncBlockData.size(): {}", syncBlockData.size());
    std::lock_guard lock(_mutex);
    for (const auto& [height, blocks] : syncBlockData)
    {
        for (const auto& block : blocks)
        {
            MagicSingleton<ZORbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
            _syncBlocks.insert({block, type});
        }
    }
}

// Differs from AddSyncBlock in the queue alone: these blocks are saved earlier in the cycle, with
// a pause after each, and are not subject to the _saveAllowed test.
void BlockHelper::AddFastSyncBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& syncBlockData,
                                   global::ca::SaveType type)
{
    std::lock_guard lock(_mutex);
    for (const auto& [height, blocks] : syncBlockData)
    {
        for (const auto& block : blocks)
        {
            MagicSingleton<ZORbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
            _fastSyncBlocks.insert({block, type});
        }
    }
}

// Replaces the whole plan instead of merging, so an earlier one that no cycle has taken up yet is
// lost.
void BlockHelper::AddRollbackBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& rollbackBlockData)
{
    std::lock_guard lock(_mutex);
    _rollbackBlocks = rollbackBlockData;
}

// Blocks are kept in arrival order and repeats are not filtered out. They are saved after fast
// sync and before ordinary sync.
void BlockHelper::AddMissingBlock(const CBlock& block)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
    std::lock_guard lock(_mutex);
    _utxoMissingBlocks.push_back(block);
}

// Estimates the chain's height from the upper quarter of the peers' heights, so a few peers
// reporting very high values do not set it. Falls back to this node's own top when there are no
// peers or none qualifies.
uint64_t BlockHelper::PickChainHeight(uint64_t top, const std::vector<Node>& peers,
                                      const std::function<bool(const std::string&)>& qualified)
{
    if (peers.empty())
    {
        DEBUGLOG("nodes.empty() == true, chainHeight:{}", top);
        return top;
    }
    std::vector<uint32_t> heights;
    for (const auto& peer : peers)
    {
        // While the own top is under kQualifiedHeight every peer counts, and `qualified` is not
        // called at all.
        if (top < kQualifiedHeight || qualified(peer.address))
        {
            heights.push_back(peer.height);
        }
    }
    if (heights.empty())
    {
        DEBUGLOG("qualifyingNode.empty() == true, chainHeight:{}", top);
        return top;
    }
    std::sort(heights.begin(), heights.end());
    // The product is rounded down: five heights 100 to 104 give index 3 and so 103, four give
    // index 3, the highest, and a single one gives index 0.
    const auto index = static_cast<size_t>(static_cast<double>(heights.size()) * 0.75);
    return heights.at(std::min(index, heights.size() - 1));
}

// Fails only when the own top cannot be read. A lack of peers is no failure, as the own top then
// serves as the chain height.
bool BlockHelper::ObtainChainHeight(uint64_t& chainHeight)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return false;
    }
    chainHeight = PickChainHeight(top, MagicSingleton<PeerNode>::GetInstance()->GetNodelist(),
                                  [](const std::string& addr) { return CheckVerifyNodeQualification(addr) == 0; });
    return true;
}

// Runs one cycle with _mutex held throughout, saves and pauses included, so the Add and count
// methods wait until it ends. Once the top has been read, each way out goes through EndCycle.
void BlockHelper::Process()
{
    // Tested before the lock, so a call that comes during a cycle returns at once instead of
    // queueing up behind it.
    if (_processing)
    {
        DEBUGLOG("BlockPoll::Process is processing_");
        return;
    }
    std::lock_guard lock(_mutex);
    _processing = true;
    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            // This exit skips EndCycle, so the queues keep their blocks for the next cycle; the
            // flag therefore has to be reset by hand.
            _processing = false;
            return;
        }
    }
    // One reading serves the rollback ages and EndCycle, so both judge by the same moment however
    // long the saves take.
    const uint64_t now = _clock();
    try
    {
        for (auto h = _rollbackBlocks.begin(); h != _rollbackBlocks.end();)
        {
            for (auto b = h->second.begin(); b != h->second.end();)
            {
                // Takes blocks that are still too young out of the plan, so RollbackBlocks sees
                // just those older than kRollbackMinAgeUs. A block exactly at that age is still
                // removed.
                if (b->time() + kRollbackMinAgeUs >= now)
                {
                    DEBUGLOG("RollBackBlock No timeout blockHash:{}", Short(b->hash()));
                    b = h->second.erase(b);
                }
                else
                {
                    ++b;
                }
            }
            if (h->second.empty())
            {
                DEBUGLOG("_rollbackBlocks[*{}*].empty()", h->first);
                h = _rollbackBlocks.erase(h);
            }
            else
            {
                ++h;
            }
        }
        // A nonzero result ends the cycle before any save. EndCycle then drops the sync, fast-sync
        // and broadcast blocks untried, while _utxoMissingBlocks and _hashPendingBlocks stay for a
        // later cycle.
        if (RollbackBlocks() != 0)
        {
            EndCycle(top, now);
            return;
        }
        uint64_t chainHeight = 0;
        if (!ObtainChainHeight(chainHeight))
        {
            EndCycle(top, now);
            return;
        }
        for (const auto& queued : _fastSyncBlocks)
        {
            const CBlock& block = queued.block;
            // With top at 50, a block at height 49 is saved with ByPreHash and others with Normal.
            // `top` is the value from the start of the cycle and does not move as blocks are
            // saved.
            const auto mean = static_cast<uint64_t>(block.height()) + 1 == top ? global::ca::BlockObtainMean::ByPreHash
                                                        : global::ca::BlockObtainMean::Normal;
            DEBUGLOG("_fastSyncBlocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()),
                     block.height(), Short(block.prevhash()));
            const int ret = SaveBlock(block, queued.saveType, mean);
            std::this_thread::sleep_for(std::chrono::microseconds(kFastSyncPauseUs));
            DEBUGLOG("fast_sync save block height: {}\tblock hash: {}\tresult: {}", block.height(),
                     Short(block.hash()), ret);
            // The first failure ends this queue, and EndCycle discards the rest, so they have to
            // be delivered again. The later queues still get their turn.
            if (ret != 0)
            {
                break;
            }
        }
        for (const auto& block : _utxoMissingBlocks)
        {
            DEBUGLOG("_utxoMissingBlocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()),
                     block.height(), Short(block.prevhash()));
            // A fetched block is judged by the full rules, whatever other queue
            // delivered last.
            if (SaveBlock(block, global::ca::SaveType::NewSync, global::ca::BlockObtainMean::ByFetch) != 0)
            {
                break;
            }
        }
        // Cleared here and not in EndCycle, so a cycle that ends before this point keeps the
        // fetched blocks. Those behind a failed one go too.
        _utxoMissingBlocks.clear();
        for (const auto& queued : _syncBlocks)
        {
            // Tested before each block, so withdrawing the permission stops the queue midway. It
            // also skips the broadcast and retry queues of this cycle.
            if (!_saveAllowed)
            {
                EndCycle(top, now);
                return;
            }
            const CBlock& block = queued.block;
            DEBUGLOG("chain height: {}, height: {}, sync type: {}", chainHeight, block.height(),
                     static_cast<uint32_t>(queued.saveType));
            DEBUGLOG("_syncBlocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()), block.height(),
                     Short(block.prevhash()));
            if (SaveBlock(block, queued.saveType, global::ca::BlockObtainMean::Normal) != 0)
            {
                break;
            }
        }
        for (const auto& block : _broadcastBlocks)
        {
            DBReader reader;
            std::string raw;
            // An earlier queue of this same cycle may have stored the block already.
            if (reader.GetBlockByBlockHash(block.hash(), raw) == DBStatus::DB_SUCCESS)
            {
                INFOLOG("block {} already saved", Short(block.hash()));
                continue;
            }
            DEBUGLOG("_broadcastBlocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(block.hash()),
                     block.height(), Short(block.prevhash()));
            // The result is not used: one failed broadcast block does not hold back the others,
            // unlike in the sync queues.
            SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::Normal);
        }
        std::vector<std::string> done;
        for (auto& [hash, entry] : _hashPendingBlocks)
        {
            const CBlock block = entry.second;
            // Reads the clock afresh, since the saves before it may have taken long. A block that
            // fails stays for the next cycle until this lifetime has passed.
            if (_clock() > entry.first + kHashPendingLifetimeUs)
            {
                DEBUGLOG("_hashPendingBlocks.erase timeout block height:{}, hash:{}", block.height(), Short(hash));
                done.push_back(hash);
                continue;
            }
            DEBUGLOG("_hashPendingBlocks SaveBlock Hash: {}, height: {}, PreHash:{}", Short(hash), block.height(),
                     Short(block.prevhash()));
            if (SaveBlock(block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByFetch) == 0)
            {
                DEBUGLOG("_hashPendingBlocks Add <success> block height:{}, hash:{}", block.height(), Short(hash));
                done.push_back(hash);
            }
            else
            {
                DEBUGLOG("_hashPendingBlocks Add <fail> block height:{}, hash:{}", block.height(), Short(hash));
            }
        }
        // Erased after the loop, because removing the current entry inside a range-based for would
        // invalidate its iterator.
        for (const auto& hash : done)
        {
            _hashPendingBlocks.erase(hash);
        }
    }
    catch (const std::exception& e)
    {
        // An exception gives up the rest of the cycle but still reaches EndCycle. Without that the
        // flag would stay set and later calls of Process would return at their first test.
        ERRORLOG("block processing cycle failed: {}", e.what());
    }
    EndCycle(top, now);
}

// Expects _mutex to be held by the caller. `top` and `now` are the values from the start of the
// cycle, used to detect a changed height and to judge ages.
void BlockHelper::EndCycle(uint64_t top, uint64_t now)
{
    _processing = false;
    MagicSingleton<BlockManager>::GetInstance()->removeExpiredBlocks(BlockManager::kSeenLifetimeSeconds);
    uint64_t newTop = 0;
    DBReader reader;
    // Any difference counts, so peers also hear of a top lowered by a rollback.
    if (reader.GetBlockTop(newTop) == DBStatus::DB_SUCCESS && newTop != top)
    {
        // The node's height notice to its peers.
        net_com::SendNodeHeightChanged();
        DEBUGLOG("NotifyNodeHeightChange update ok, oldHeight:{}, newTop:{}.", top, newTop);
    }
    _fastSyncBlocks.clear();
    for (auto it = _pendingBlocks.begin(); it != _pendingBlocks.end();)
    {
        // Adding on the left avoids an unsigned wrap while the top is low. A height goes once the
        // top is kPendingHeightLimit or more above it.
        if (it->first + kPendingHeightLimit <= newTop)
        {
            DEBUGLOG("_pendingBlocks.erase height:{}", it->first);
            it = _pendingBlocks.erase(it);
        }
        else
        {
            ++it;
        }
    }
    _rollbackBlocks.clear();
    _syncBlocks.clear();
    _broadcastBlocks.clear();
    // Age is counted from the block's own time, not from its arrival. With the sum on the left, a
    // block time ahead of the clock makes the entry stay longer instead of wrapping.
    std::erase_if(_doubleSpendBlocks, [&](const auto& entry) {
        const bool old = now >= entry.second.time() + kDoubleSpendLifetimeUs;
        if (old)
        {
            DEBUGLOG("AAAC _doubleSpendBlocks deleteBlockHash:{}", Short(entry.first));
        }
        return old;
    });
    // The second field is the block's time. Once the entry is gone, the same hash is treated as
    // new by AddBroadcastBlock.
    std::erase_if(_seenBroadcastBlocks,
                  [&](const auto& entry) { return now >= entry.second.second + kSeenLifetimeUs; });
    std::erase_if(_contractBlocks, [&](const auto& entry) {
        const CBlock& block = entry.second.second;
        // Either limit is enough: too far below the top, or too old. The height test is left out
        // at newTop 0, its starting value, so age alone then decides.
        return (newTop != 0 && block.height() + kContractHeightLimit <= newTop) ||
               now >= block.time() + kContractLifetimeUs;
    });
}

size_t BlockHelper::HashPendingCount()
{
    std::lock_guard lock(_mutex);
    return _hashPendingBlocks.size();
}

// Counts heights, the figure that kPendingMaxHeights limits, not blocks.
size_t BlockHelper::PendingHeightCount()
{
    std::lock_guard lock(_mutex);
    return _pendingBlocks.size();
}

size_t BlockHelper::PendingCountAt(uint64_t height)
{
    std::lock_guard lock(_mutex);
    // Uses find because operator[] would create an empty height, which would count towards
    // kPendingMaxHeights.
    const auto it = _pendingBlocks.find(height);
    return it == _pendingBlocks.end() ? 0 : it->second.size();
}

// True means that the hash was recorded, not that the block was saved: one turned away after the
// duplicate test is also seen until its entry ages out.
bool BlockHelper::Seen(const std::string& blockHash)
{
    std::lock_guard lock(_mutex);
    return _seenBroadcastBlocks.count(blockHash) != 0;
}
