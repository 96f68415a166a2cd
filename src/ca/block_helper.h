#ifndef ZOR_CA_BLOCK_HELPER_H
#define ZOR_CA_BLOCK_HELPER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stack>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ca/algorithm_block.h"
#include "common/global.h"
#include "net/node.h"

#include "block.pb.h"

// Higher height first, then later time first. A set under it holds one block per
// (height, time).
struct CBlockCompare
{
    bool operator()(const CBlock& a, const CBlock& b) const
    {
        return a.height() > b.height() || (a.height() == b.height() && a.time() > b.time());
    }
};

namespace compator
{
// Lower height first, then earlier time first. One block per (height, time).
struct BlockTimeAscending
{
    bool operator()(const CBlock& a, const CBlock& b) const
    {
        return a.height() == b.height() ? a.time() < b.time() : a.height() < b.height();
    }
};
}  // namespace compator

// A block or transaction the node waits for. Copies share the flag and the counter.
// Ordered by time; entries with one hash never compare less.
struct MissingBlock
{
    std::string _hash;
    uint64_t _time = 0;
    std::shared_ptr<bool> _txOrBlock;
    std::shared_ptr<uint64_t> _triggerCount;

    MissingBlock(std::string hash, uint64_t time, bool txOrBlock)
        : _hash(std::move(hash)), _time(time), _txOrBlock(std::make_shared<bool>(txOrBlock)),
          _triggerCount(std::make_shared<uint64_t>(0))
    {
    }
    bool operator<(const MissingBlock& other) const { return _hash != other._hash && _time < other._time; }
};

// The outcome of a double-spend decision between a block being saved and a stored
// block spending the same output.
enum doubleSpendType
{
    NewDoubleSpend = 1,  // the stored block wins; the new block is parked
    OldDoubleSpend = 2,  // the stored block loses; it has been rolled back
    NotFound = 3,        // no stored transfer at or above the new block's height spends it
    Invalid = 4,         // undecided: store error, new block above the top, failed rollback
};

// A queued sync block with the save type of the batch it came in: every batch keeps
// its own type, however the queues are filled afterwards.
struct QueuedBlock
{
    CBlock block;
    global::ca::SaveType saveType;
};
// A broadcast block parked until its previous block is stored; `signersJudged` false
// when the acceptance could not load its height: the signer screen runs before its save.
struct PendingBlock
{
    CBlock block;
    bool signersJudged = true;
};
struct QueuedBlockAscending
{
    bool operator()(const QueuedBlock& a, const QueuedBlock& b) const
    {
        return compator::BlockTimeAscending()(a.block, b.block);
    }
};

// Every block the node stores passes through this service: per-source queues filled
// by any thread, drained by one cycle (Process) on the "blockpool" timer thread every
// 100 ms, which saves them through SaveBlock. One process-wide instance
// (MagicSingleton<BlockHelper>).
//
// Locks: _broadcastMutex before _mutex before _seekMutex; _mutex before _utxoMutex
// (PopMissUTXO takes both at once). Process holds _mutex for a whole cycle; the entry
// points wait for it. The saves run only on the cycle's thread (and on a test's
// thread that drives Process itself). The fetches from peers run without any of
// these locks: the seek on the "SeekBlock" timer thread, an output fetch on a
// detached thread of its own, one at a time.
class BlockHelper
{
public:
    using Clock = std::function<uint64_t()>;  // UTC microseconds

    // Timings and limits of the queues.
    static constexpr uint64_t kRollbackMinAgeUs = 20000000;
    static constexpr uint64_t kHashPendingLifetimeUs = 3000000;
    static constexpr uint64_t kDoubleSpendLifetimeUs = 30000000;
    static constexpr uint64_t kSeenLifetimeUs = 60000000;
    static constexpr uint64_t kContractLifetimeUs = 30000000;
    static constexpr uint64_t kContractHeightLimit = 10;
    static constexpr uint64_t kPendingHeightLimit = 20;
    static constexpr size_t kPendingMaxHeights = 1000;
    // Blocks parked at one height waiting for their previous block: honest builders
    // leave one or a few, a peer could send any number of screened ones.
    static constexpr size_t kPendingMaxPerHeight = 16;
    static constexpr uint64_t kPendingSeekHeights = 3;
    static constexpr uint64_t kBroadcastMaxAhead = 1000;
    static constexpr uint64_t kBroadcastMaxAge = 50;
    static constexpr uint64_t kFastSyncPauseUs = 100000;
    static constexpr uint64_t kQualifiedHeight = 500;
    static constexpr unsigned int kProcessPeriodMs = 100;
    static constexpr unsigned int kSeekPeriodMs = 3000;
    static constexpr uint64_t kSeekMinAgeUs = 15000000;
    static constexpr uint64_t kSeekMaxAgeUs = 30000000;
    static constexpr uint64_t kSeekMaxTriggers = 3;
    // Heights of stored blocks a double-spend decision may take off and give back.
    static constexpr uint64_t kConflictKeepHeights = 1000;
    // Screen codes of a block that conflicts with a stored one: VerifyBlock's code for
    // a failed transaction, and a conflict too far below the top.
    static constexpr int kLedgerRulesFailed = -12;
    static constexpr int kConflictTooDeep = -100;
    // More remembered missing outputs than this empties the stack.
    static constexpr size_t kMissingUtxoMax = 10;

    BlockHelper();
    explicit BlockHelper(Clock clock);

    // ---- entry points (any thread) ----
    // A broadcast block taken by the broadcast handler; `status` true when this node
    // was among the broadcast's cast addresses. Filters and queues it. With
    // `signersJudged` false (the acceptance could not load the block's height) its
    // signers are judged (ScreenPeerBlockSigners) here once its previous block is
    // stored, or before its save when it waits for that block; a contract block that
    // would wait so is refused.
    void AddBroadcastBlock(const CBlock& block, bool status, bool signersJudged = true);
    // Blocks of a new sync / sync from zero and of fast sync, with their batch's type.
    void AddSyncBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& syncBlockData,
                      global::ca::SaveType type);
    void AddFastSyncBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& syncBlockData,
                          global::ca::SaveType type);
    // Replaces the queued rollbacks.
    void AddRollbackBlock(const std::map<uint64_t, std::set<CBlock, CBlockCompare>>& rollbackBlockData);
    // A block fetched for a missing output; saved with the full block rules.
    void AddMissingBlock(const CBlock& block);
    // Blocks fetched by hash (block, sought hash): retried for 3 s by the cycle, saved
    // as obtained by fetch (screened, then the full rules). A block already waiting
    // there keeps its first arrival time.
    void AddSeekBlock(const std::vector<std::pair<CBlock, std::string>>& seekBlocks);
    // Clears the save permission (shutdown): a cycle with sync blocks ends at them.
    void StopSaveBlock() { _saveAllowed = false; }
    void SetMissingPrehash() { _missingPrehash = true; }
    void ResetMissingPrehash() { _missingPrehash = false; }

    // The network's chain height: the 75th percentile of the candidates' heights.
    // true with chainHeight set; false when the stored top cannot be read. No lock.
    static bool ObtainChainHeight(uint64_t& chainHeight);
    // The choice itself: peers (all of them below kQualifiedHeight, else those that
    // `qualified` accepts); none gives `top`.
    static uint64_t PickChainHeight(uint64_t top, const std::vector<Node>& peers,
                                    const std::function<bool(const std::string&)>& qualified);

    // One processing cycle ("blockpool" timer).
    void Process();
    // One seek cycle ("SeekBlock" timer): entries older than 30 s or requested more
    // than 3 times are dropped, so are entries now found in the store and later
    // copies of a hash; those between 15 s and 30 s old are requested from the peers
    // in one SendBlockByHashReq, run on the calling thread after _seekMutex is let go.
    void SeekBlockThread();
    // The same with the request handed to `send` (hash -> true for a transaction hash).
    void SeekBlockThread(const std::function<int(const std::map<std::string, bool>&)>& send);

    // ---- missing outputs (any thread) ----
    // Remembers a transaction hash whose output was not found; an eleventh entry
    // empties the stack, itself included. Takes _utxoMutex.
    void PushMissUTXO(const std::string& txHash);
    // Removes the newest entry (none: nothing). Takes _mutex with _utxoMutex, so it
    // waits for a running cycle.
    void PopMissUTXO();
    // Starts one fetch of the newest entry (left on the stack) on a detached thread
    // running SendBlockByUtxoReq; with no entry logs "utxo is empty!". Takes _utxoMutex.
    void GetMissBlock();
    // The same with the fetch handed to `start` (on the calling thread, _utxoMutex held).
    void GetMissBlock(const std::function<void(const std::string&)>& start);
    // Replaces how GetMissBlock starts a fetch (default: a detached thread running
    // SendBlockByUtxoReq on this instance). Set before the instance is used.
    void SetUtxoFetchStarter(std::function<void(const std::string&)> start) { _startUtxoFetch = std::move(start); }
    bool MissingUtxosEmpty();
    // The newest entry, empty when there is none.
    std::string TopMissUTXO();
    // true while no output fetch runs.
    bool GetwhetherRunSendBlockByUtxoReq() const { return _whetherRunSendBlockByUtxoReq; }
    void SetwhetherRunSendBlockByUtxoReq(bool flag) { _whetherRunSendBlockByUtxoReq = flag; }
    // Registers a missing block (false) or transaction (true) for the seek cycle at
    // the clock's time. Takes _seekMutex.
    void AddMissing(const std::string& hash, bool txOrBlock);

    // ---- double-spend conflicts (cycle thread, _mutex held) ----
    // `block` is being saved; its transaction `tx` spends the output `utxo` (the
    // spent transaction hash) that the store no longer holds unspent. Finds the stored
    // transfer at or above the block's height spending it, signed by an owner of tx,
    // and decides by StoredBlockLoses. The caller has checked every other rule of
    // `block`.
    //  NewDoubleSpend with the stored block: `block` is parked in _doubleSpendBlocks;
    //  OldDoubleSpend with the stored block: it was rolled back with all above it;
    //  NotFound (empty block): no such spender, `block` is parked all the same;
    //  Invalid (empty block): top or blocks unreadable, block above the top, or the
    //  rollback failed; nothing parked.
    // The losing block's builder is told (CheckDoubleBlooming).
    // Which of two conflicting blocks stays, alike on every node whatever the order
    // of arrival: the lower block, at one height the earlier, at one time the lower
    // hash. True when `stored` (stored or queued first) loses to `incoming`.
    static bool StoredBlockLoses(const CBlock& stored, const CBlock& incoming);
    std::pair<doubleSpendType, CBlock> DealDoubleSpend(const CBlock& block, const CTransaction& tx,
                                                       const std::string& utxo);
    // Sends the fail report for a decision of DealDoubleSpend when the losing block
    // reached this node as a broadcast addressed to it; other values do nothing.
    void CheckDoubleBlooming(const std::pair<doubleSpendType, CBlock>& decision, const CBlock& block);
    // Builds the fail report of `loser` against `winner` (status -99, one entry per
    // conflicting pair of ordinary transactions) and sends it to the loser's creator
    // unless that is this node. Reads only the two blocks and the node's identity.
    static void MakeTxStatusMsg(const CBlock& winner, const CBlock& loser);
    // The report itself: false (nothing to send) when the loser's creator is
    // `selfAddr`; else true with `status` and the creator's address in `dest`.
    static bool BuildTxStatusMsg(const CBlock& winner, const CBlock& loser, const std::string& selfId,
                                 const std::string& selfAddr, BlockStatus& status, std::string& dest);
    // Replaces the full block rules every road judges a block by (default:
    // ca_algorithm::VerifyBlock); for tests. Set before the instance is used.
    void SetBlockRules(ca_algorithm::BlockRules rules) { _rules = std::move(rules); }
    // Replaces what a conflict notice does (default: MakeTxStatusMsg); for tests.
    void SetConflictNotice(std::function<void(const CBlock& winner, const CBlock& loser)> notice);
    bool DoubleSpendParked(const std::string& blockHash);

    // ---- save pipeline (cycle thread, _mutex held) ----
    //  0 saved or stored already; -3 top unreadable; -4 height >= top + 2; -5 the
    //  pre-save checks refused; -6 index write failed, previous block missing; -7
    //  index write failed, an output is missing and its fetch was started; -8 index
    //  write failed otherwise; -9 commit failed. A failure writes nothing.
    int SaveBlock(const CBlock& block, global::ca::SaveType saveType, global::ca::BlockObtainMean obtainMean);
    // NewSync, FromZeroSync, Unknown (CheckPeerBlock): 0 / -1 previous missing / -2
    // an output missing, its fetch started / -3 screen or rules failed /
    // kPreSaveNotDecided (below). Broadcast: 0; -4 top unreadable; -5 too old; -6 not 7 distinct signers; -7, -8, -9 a double spend
    // against a stored block (decided / no spender / undecidable); -10 hash, merkle
    // root or layout wrong; -11 a block signature fails; -12 the full block rules
    // failed (young chain, below kQualifiedHeight, or a block obtained by fetch); -13 a
    // block conflicting with a stored one fails a rule other than its spent inputs or
    // its contract runs (nothing decided), or fails once the stored competitor is
    // rolled back (the competitors are saved again); -14 a block obtained by fetch
    // fails the screen of ScreenPeerBlock or ScreenPeerBlockSigners; -15 a stored
    // contract block on one of its pre-hashes wins (StoredContractSiblings), or its
    // data is refused; -16 the stored blocks unreadable, or rolling back a losing
    // contract sibling failed (the competitors are saved again); kPreSaveNotDecided
    // the full block rules are not decided yet (a contract run outlasted its wait),
    // on any road: nothing refused, the block waits in the hash-pending map and is
    // checked again as a fetched block; another negative: the double-spend
    // check's code, the block waits in the hash-pending map. Others: 0.
    static constexpr int kPreSaveNotDecided = -17;
    int PreSaveProcess(const CBlock& block, global::ca::SaveType saveType, global::ca::BlockObtainMean obtainMean);

    // The queued rollbacks, highest height first and within a height the later time
    // first, each through ca_algorithm::RollBackByHash (a block no longer stored
    // counts as done). The queue itself is emptied at the end of the cycle.
    // Before that, RollbackContractBlock widens the queue.
    //  0 done, also with nothing queued; -1 the widening failed, or a rollback failed
    //  (the blocks not yet visited are not rolled back).
    int RollbackBlocks();

    // ---- contract blocks (cycle thread or broadcast path, _mutex held) ----
    // The transactions touching a contract form a chain: each names, per contract it
    // touches, the contract's previous transaction (its pre-hash) in the "preHash" of
    // its record in the block's data. A contract block is in order when every pre-hash
    // it names is the contract's latest stored transaction or a transaction of the
    // block itself. Blocks building on one pre-hash compete in _contractBlocks, and
    // with a stored block, by the rule of every block conflict (StoredBlockLoses).

    // Contract blocks cached at most; one is added only below this.
    static constexpr size_t kContractBlocksMax = 1000;
    // A block waiting for a pre-hash has it sought when at most this far above the top.
    static constexpr uint64_t kContractSeekHeights = 3;
    // Pre-hash pairs a block's data may name: two per transaction of a full packager
    // batch (10000), far more than honest blocks name, far fewer than 4 MiB of data
    // could carry; each pair may cost store reads.
    static constexpr size_t kContractBlockMaxPreHashPairs = 20000;

    // Outcomes of CheckContractPreHashStatus.
    static constexpr int kPreHashIsLatest = 0;      // the contract's latest stored transaction
    static constexpr int kPreHashStoredLoses = 1;   // a stored sibling that loses to the block
    static constexpr int kPreHashStoredWins = 2;    // a stored sibling that wins
    static constexpr int kPreHashNotLatest = 3;     // unknown, or not the tip
    static constexpr int kPreHashUnchecked = 4;     // empty argument, store or parse trouble

    // Checks the pre-hashes the block's data names, per transaction record in hash
    // order, each pre-hash once; those naming a transaction of the block need no
    // check. Changes no stored block: a stored block building on one of them that
    // loses to this one (StoredBlockLoses) is decided on only when the block is saved
    // (StoredContractSiblings). `contractPreHash` must come empty.
    //  0 in order, or waiting: then `contractPreHash` is the transaction to wait for,
    //    the block is cached under it and, when at most kContractSeekHeights above
    //    the top, the transaction is sought (_missingBlocks);
    //  -1 top unreadable; -2 the pre-hash is the tip but a winning block on it is
    //  cached; -3 a stored block built on the same pre-hash wins; -5 the pre-hash is
    //  unknown and a winning block waiting for it is cached; -6 the data is not
    //  contract records (not JSON, a "preHash" that is not an object of address to
    //  text, ...); -7 the data names more than kContractBlockMaxPreHashPairs pairs.
    int checkContractBlock(const CBlock& block, std::string& contractPreHash);
    // The pre-hash decision of a block being saved, taken on the store alone (nothing
    // changed): every stored block building on a pre-hash the block names (as
    // checkContractBlock walks them) either wins by StoredBlockLoses, and the block is
    // refused, or loses and has its hash in `losers` (each once, never the block
    // itself). 0, `losers` empty when nothing stands in the way; -1 a stored sibling
    // wins; -2 the data is not contract records or names too many pairs.
    static int StoredContractSiblings(const CBlock& block, std::vector<std::string>& losers);
    // Where the pre-hash stands for the contract, against `block`: one of the outcomes
    // above, a stored sibling judged against the block by StoredBlockLoses (the block
    // itself stored counts as losing). `dbBlockHash` receives the hash of the stored
    // block holding the contract's latest transaction once it is read.
    static int CheckContractPreHashStatus(const std::string& contractAddr, const std::string& contractPreHash,
                                          const CBlock& block, std::string& dbBlockHash);
    // 0 when the block is now the one cached under the pre-hash (also when it was
    // already); -1 when a block of the same contract that wins by StoredBlockLoses is
    // cached there. An entry of another contract is replaced.
    int checkContractBlockCache(const CBlock& block, const std::string& contractAddr,
                                const std::string& contractPreHash);
    // Caches the block under the pre-hash while fewer than kContractBlocksMax are.
    void AddContractBlock(const CBlock& block, const std::string& contractAddr, const std::string& contractPreHash);
    // Adds to _rollbackBlocks every stored contract block, from the lowest queued
    // height up, not queued itself, that shares a contract (named in its pre-hashes or
    // called by a transaction) with a queued contract block. 0; -1 top unreadable;
    // -2 the stored hashes unreadable; -3 a stored block unreadable (those added so
    // far stay).
    int RollbackContractBlock();
    // The step after a save: the saved block's leading contract transactions (it stops
    // at the first other one) free the blocks cached under them, each checked again:
    // one in order is saved (ByPreHash), or parked when its previous block is not
    // stored, which ends the step; a failed check or one still waiting ends it too.
    // false when a block was parked (the rest of the follow-up is skipped). Called by
    // the save pipeline; public for tests.
    bool RetryWaitingContractBlocks(const CBlock& saved);

    // ---- repair of a lost output (UTXO fetch thread, no BlockHelper lock) ----
    // Finds the stored block, other than blockHash (the block fetched for the
    // output), that spends the output utxo, searching from shelfHeight (the own top)
    // down to height 1, and asks synchronisation for a fast sync at its height.
    // Deletes nothing.
    //  0 found, fast sync requested; -1 the network height unknown; -2 the network
    //  height is below shelfHeight + 50; -3 a height's hashes unreadable; -4 a block
    //  unreadable; -5 a block does not parse; -6 no stored block spends it. The fast
    //  sync is requested through SyncBlock::SetFastSync.
    static int RollbackPreviousBlocks(const std::string& utxo, uint64_t shelfHeight, const std::string& blockHash);
    // The same on a known network height, asking setFastSync for the fast sync
    // (false: -7).
    static int RollbackPreviousBlocks(const std::string& utxo, uint64_t shelfHeight, const std::string& blockHash,
                                      uint64_t chainHeight, const std::function<bool(uint64_t)>& setFastSync);
    // Heights the network must be above the own top for the search to run.
    static constexpr uint64_t kSpenderSearchLead = 50;

    // The operator's rollback dialog (console thread): 1 rolls the chain back to a
    // typed height at once under _mutex and refreshes the own height; 2 queues the
    // blocks of typed hashes, up to "0", for the next cycle (AddRollbackBlock; nothing
    // queued when one of them is not stored); 0 leaves. Reads std::cin, writes
    // std::cout; the stream form is the same dialog.
    void RollbackTest();
    void RollbackTest(std::istream& in, std::ostream& out);

    // The check of a block under signing, against the local chain; nothing written.
    //  0; -1 version; -2 empty hash; -3 top unreadable; -4 more than 9 below the top
    //  (top > 9); -5 more than 1 above; -6 network height unknown; -7 stale; -8 / -10
    //  store error reading the block / its previous block; -9 stored already; -11
    //  previous block missing; -12 double spend inside the block (each in `status`
    //  with -66); -13 the block rules failed; kFlowedNotDecided the block rules gave
    //  no verdict yet (a contract run outlasted its wait): not a refusal.
    static constexpr int kFlowedNotDecided = -14;
    static int VerifyFlowedBlock(const CBlock& block, BlockStatus* status, BlockMsg* msg);
    // The same with the block rules given.
    static int VerifyFlowedBlock(const CBlock& block, BlockStatus* status, BlockMsg* msg,
                                 const ca_algorithm::BlockRules& rules);
    // The height window and staleness of VerifyFlowedBlock on given heights: 0, -4,
    // -5 or -7.
    static int FlowedHeightWindow(uint64_t blockHeight, uint64_t blockTime, uint64_t top, uint64_t chainHeight,
                                  uint64_t now, bool isVerify);

    // ---- views for tests and diagnostics (take _mutex / _seekMutex) ----
    size_t HashPendingCount();
    size_t PendingHeightCount();
    size_t PendingCountAt(uint64_t height);
    size_t MissingBlockCount();
    bool Seen(const std::string& blockHash);
    // The arrival time of a hash-pending block, 0 when there is none.
    uint64_t HashPendingTime(const std::string& blockHash);
    size_t UtxoMissingCount();
    // The missing entries, oldest first: (hash, time, requests so far).
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> MissingEntries();
    // true when `hash` is sought, and sought as a transaction hash.
    bool MissingAsTransaction(const std::string& hash);
    size_t ContractBlockCount();
    // The entry cached under a pre-hash: (contract address, block hash); empty texts
    // when there is none.
    std::pair<std::string, std::string> CachedContractBlock(const std::string& contractPreHash);
    // The hashes of the queued rollbacks, highest height first, in set order.
    std::vector<std::string> QueuedRollbackHashes();

private:
    void AddPendingBlock(const CBlock& block, bool signersJudged = true);
    void EndCycle(uint64_t top, uint64_t now);
    void PostSaveProcess(const CBlock& block);
    void PostMembershipCancellationProcess(const CBlock& block);
    int RunBroadcastChecks(const CBlock& block, global::ca::BlockObtainMean obtainMean);
    // The block rules of a broadcast block whose inputs a stored block spent, or
    // (`contractSiblings`) whose contract runs a stored sibling on its pre-hashes
    // keeps from passing: 0 when nothing but those fails, with the stored blocks from
    // its height up in `competitors` (lowest first); else the failing code.
    int ScreenConflictingBlock(const CBlock& block, std::vector<CBlock>& competitors, bool contractSiblings = false);
    // A block the full rules gave no verdict on: parked in the hash-pending map (its
    // first arrival kept), to be checked again; kPreSaveNotDecided.
    int AwaitVerdict(const CBlock& block);
    // Saves again the blocks of `blocks` no longer stored, in order, each pushed.
    void RestoreBlocks(const std::vector<CBlock>& blocks);
    void RequestNewSync(uint64_t height);
    // A conflict notice from the broadcast path, committed to the ca task pool.
    void CommitConflictNotice(const CBlock& winner, const CBlock& loser);
    void StartUtxoFetchThread(const std::string& utxo);

    Clock _clock;
    std::set<CBlock, compator::BlockTimeAscending> _broadcastBlocks;
    std::set<QueuedBlock, QueuedBlockAscending> _syncBlocks;
    std::set<QueuedBlock, QueuedBlockAscending> _fastSyncBlocks;
    std::vector<CBlock> _utxoMissingBlocks;
    std::map<uint64_t, std::set<CBlock, CBlockCompare>> _rollbackBlocks;
    std::map<uint64_t, std::multimap<std::string, PendingBlock>> _pendingBlocks;
    std::map<std::string, std::pair<uint64_t, CBlock>> _hashPendingBlocks;
    std::set<MissingBlock> _missingBlocks;
    std::map<std::string, CBlock> _doubleSpendBlocks;
    std::map<std::string, std::pair<bool, uint64_t>> _seenBroadcastBlocks;
    std::unordered_map<std::string, std::pair<std::string, CBlock>> _contractBlocks;
    std::atomic<bool> _missingPrehash{false};
    std::atomic<bool> _saveAllowed{true};
    std::atomic<bool> _whetherRunSendBlockByUtxoReq{true};
    std::stack<std::string> _missingUtxos;
    std::function<void(const CBlock&, const CBlock&)> _conflictNotice;
    std::function<void(const std::string&)> _startUtxoFetch;
    ca_algorithm::BlockRules _rules;
    bool _processing = false;
    std::mutex _mutex;
    std::mutex _broadcastMutex;
    std::mutex _seekMutex;
    std::mutex _utxoMutex;
};

#endif
