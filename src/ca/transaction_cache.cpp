/*
 * Pools incoming transactions and packs the pending ones into blocks. AddCache refuses conflicts
 * and fills one of two pools; contract kinds go to a pool that the build pass does not read. A
 * worker thread, started by Process and woken by a timer or a full enough pool, runs RunBuildPass:
 * it votes on a height, picks a prefix of the pool, has signers designated in parallel and builds
 * the block. The pass mutex is the outermost lock, and the pool lock is released during
 * designation and building. Entries stay pooled until their outcome is known, so their keys keep
 * refusing double spends.
 */
#include "ca/transaction_cache.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "ca/algorithm_block.h"
#include "ca/block_build.h"
#include "ca/block_stroage.h"
#include "ca/checker.h"
#include "ca/tx_constants.h"
#include "ca/tx_drop_record.h"
#include "ca/tx_intake.h"
#include "ca/tx_signer_choice.h"
#include "ca/tx_verify_node.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/retry_within.h"
#include "utils/time_util.h"

namespace
{
// BuildBlock codes after which the same pool is retried.
constexpr int kBuildPrehashTimeout = -103;
constexpr int kBuildPrehashMissing = -104;
constexpr int kBuildPrevNotStored = -105;
}  // namespace

// The keys under which two transactions conflict (as Checker::CheckConflict tells
// them): a contract input by its previous hash, any other by hash and signer.
std::vector<std::string> TransactionCache::PoolKeys(const CTransaction& tx)
{
    // One key is made per spent output. An input of signer A that spends from h1 and h2 gives
    // "h1_A" and "h2_A"; a contract input on h1 gives plain "h1", whoever signed it.
    std::vector<std::string> keys;
    for (const auto& vin : tx.utxo().vin())
    {
        const bool contract = !vin.contractaddr().empty();
        const std::string signer = contract ? std::string() : GenerateAddr(vin.vinsign().pub());
        for (const auto& prevOut : vin.prevout())
        {
            keys.push_back(contract ? prevOut.hash() : prevOut.hash() + "_" + signer);
        }
    }
    return keys;
}

// Derives the index afresh from the pool. Call it with _txPendingMutex held and after every
// removal; a stale key would go on refusing transactions that no longer conflict with anything.
void TransactionCache::_RebuildPendingKeys()
{
    _pendingKeys.clear();
    for (const auto& entry : _txPendingCache)
    {
        for (auto& key : PoolKeys(entry.GetTx()))
        {
            _pendingKeys.insert(std::move(key));
        }
    }
}

bool TransactionCache::IsPassingDesignationFailure(int code)
{
    switch (code)
    {
        // Codes of the signer search arrive shifted by a fixed offset, so the same offset is added
        // here before comparing. A code not listed counts as final, and its transaction is
        // dropped.
        case kSignerChoiceNoDataSource + kIntakeSignerSearchShift:
        case kSignerChoiceFewQualified + kIntakeSignerSearchShift:
        case kSignerChoiceFewPeersAtHeight + kIntakeSignerSearchShift:
        case kSignerChoiceFewCandidates + kIntakeSignerSearchShift:
        case kUpdateTxFewCandidates:
            return true;
        default:
            return false;
    }
}

// Tells whether a failed transaction may stay pooled for another pass. The cause must be a passing
// one, the retries must not be used up, and enough of the time window must remain to reach the
// next pass with a margin.
bool TransactionCache::RetriesDesignation(const CTransaction& tx, int code, uint32_t retried, uint64_t now)
{
    if (!IsPassingDesignationFailure(code) || retried >= kMaxDesignationRetries)
    {
        return false;
    }
    const bool contract =
        global::ca::IsContractTxType(tx.txtype());
    // Contract kinds have their own time-out, so the window follows the transaction's kind.
    const uint64_t window = contract ? global::ca::kVerifyContractTxTimeOut : global::ca::kVerifyTxTimeOut;
    // The factor 1000 brings the interval to microseconds, the unit of tx.time. For illustration,
    // with time 1000, window 100, next pass 10 and margin 5, a retry is allowed up to now = 1085,
    // where exactly 15 remain.
    const uint64_t nextPass = static_cast<uint64_t>(_kBuildInterval) * 1000;
    // tx.time + window >= now + nextPass + margin, written so that it cannot wrap.
    return tx.time() + window >= tx.time() && tx.time() + window >= now &&
           tx.time() + window - now >= nextPass + kDesignationRetryMarginUs;
}

// Reports a transaction that leaves the pool without a block; removing it is left to the caller.
// The callers hold _txPendingMutex, so the callback must not call back into a method that takes
// this lock, or it would deadlock.
void TransactionCache::_Drop(const CTransaction& tx, int code)
{
    if (_services.drop)
    {
        _services.drop(tx, code);
    }
}

// The size a transaction takes inside the serialised block: one byte of field tag, the length as a
// varint, then the message. A message of 100 bytes counts 102, one of 300 bytes counts 303 because
// its length needs two bytes.
size_t TransactionCache::BlockTxBytes(const CTransaction& tx)
{
    const size_t size = tx.ByteSizeLong();
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// Reserves room for a group as a whole. Totals are computed aside and stored after both limits
// hold, so a refused group leaves the budget unchanged and a smaller one can still be tried.
bool TransactionCache::BlockBudget::Take(const std::vector<const CTransaction*>& txs, size_t extraBytes)
{
    const size_t limit = ca_algorithm::kMaxBlockSize - kBlockSizeReserve;
    size_t bytes = _bytes + extraBytes;
    for (const CTransaction* tx : txs)
    {
        bytes += BlockTxBytes(*tx);
    }
    if (_count + txs.size() > kMaxBlockTxs || bytes > limit)
    {
        return false;
    }
    _bytes = bytes;
    _count += txs.size();
    return true;
}

BuildHeightView BuildHeightView::Default()
{
    BuildHeightView view;
    view.peers = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false); };
    view.qualify = [](const std::string& addr) { return CheckVerifyNodeQualification(addr); };
    // Turns the database status into the 0 or -1 that GetBuildBlockHeight expects from the view.
    view.top = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DB_SUCCESS ? 0 : -1;
    };
    return view;
}

// Finds the height to build at by a vote over peer heights: the highest one that a quorum of nodes
// has reached and that is not below any pooled transaction's UTXO height. The node's own top is
// preferred when it meets the same terms. Negative results are failures, so the caller must test
// the sign before using the value as a height.
int GetBuildBlockHeight(const std::vector<TransactionEntity>& pool, const BuildHeightView& view)
{
    uint64_t maxUtxoHeight = 0;
    for (const auto& entry : pool)
    {
        maxUtxoHeight = std::max(maxUtxoHeight, entry.GetTxUtxoHeight());
    }

    const std::vector<Node> peers = view.peers();
    // The map is keyed by address, so a peer listed twice has one vote, with the height listed
    // last.
    std::map<std::string, uint64_t> satisfiedAddrs;
    for (const auto& peer : peers)
    {
        if (view.qualify(peer.address) == 0)
        {
            satisfiedAddrs[peer.address] = peer.height;
        }
    }
    // Too few qualified nodes make the vote meaningless on a grown chain, so the pass gives up
    // with -1 and the pool waits.
    if (satisfiedAddrs.size() <= kBuildHeightFewQualified)
    {
        if (maxUtxoHeight > kBuildHeightYoungChain)
        {
            DEBUGLOG("Insufficient qualified signature nodes satisfiedAddrs.size:{}", satisfiedAddrs.size());
            return -1;
        }
        // On a young chain every known peer counts.
        for (const auto& peer : peers)
        {
            // emplace leaves an existing entry alone, so the qualified peers keep the height
            // already recorded.
            satisfiedAddrs.emplace(peer.address, peer.height);
        }
    }

    const double quorum = kBuildHeightQuorum * static_cast<double>(satisfiedAddrs.size());
    size_t heightMatchNum = 0;
    std::map<uint64_t, size_t> heightFrequency;
    // Counts the nodes that have reached the pool's highest UTXO height, and how many nodes stand
    // at each exact height.
    for (const auto& [addr, height] : satisfiedAddrs)
    {
        if (height >= maxUtxoHeight)
        {
            ++heightMatchNum;
        }
        ++heightFrequency[height];
    }
    std::map<uint64_t, size_t> heightSum;
    size_t running = 0;
    // Going from the highest height down, running becomes the number of nodes at that height or
    // above. Peers at 10, 10, 9 and 8 give 10:2, 9:3 and 8:4.
    for (auto it = heightFrequency.rbegin(); it != heightFrequency.rend(); ++it)
    {
        running += it->second;
        heightSum[it->first] = running;
        DEBUGLOG("heightFrequency, hegiht:{}, sum:{}", it->first, running);
    }
    // If too few nodes have reached the height the pool needs, no candidate below can satisfy both
    // conditions. With the peers above, a needed height of 10 and a quorum of 3, two nodes match
    // and the result is -2.
    if (static_cast<double>(heightMatchNum) < quorum)
    {
        DEBUGLOG("heightMatchNum:{}, satisfiedAddrs.size:{}, {}, maxUtxoHeight:{}", heightMatchNum,
                 satisfiedAddrs.size(), quorum, maxUtxoHeight);
        return -2;
    }

    uint64_t top = 0;
    if (view.top(top) != 0)
    {
        ERRORLOG("db get top failed!!");
        // A failed read does not end the vote: top falls back to 0, and the search over peer
        // heights can still find a result.
        top = 0;
    }
    auto found = heightSum.find(top);
    DEBUGLOG("top:{}, it->second:{}, satisfiedAddrs.size:{}", top, found == heightSum.end() ? 0 : found->second,
             satisfiedAddrs.size());
    // heightSum holds just the heights at which some peer stands, so an own top that no counted
    // peer reports exactly is not taken here.
    if (top >= maxUtxoHeight && found != heightSum.end() && static_cast<double>(found->second) >= quorum)
    {
        DEBUGLOG("top top top top top");
        return static_cast<int>(top);
    }
    // The map is walked from the highest height down, so the first one with a quorum is the best.
    // With the sums 10:2, 9:3, 8:4 and a quorum of 3 the result is 9, provided the pool needs no
    // more than that.
    for (auto it = heightSum.rbegin(); it != heightSum.rend(); ++it)
    {
        DEBUGLOG("item.first:{}, maxUtxoHeight:{}, {}", it->first, maxUtxoHeight, quorum);
        if (it->first < maxUtxoHeight)
        {
            return -3;
        }
        if (static_cast<double>(it->second) >= quorum)
        {
            return static_cast<int>(it->first);
        }
    }
    // Reached for instance when no peer is known on a young chain: the quorum is then 0, which
    // passes the earlier test, but there is no height to choose.
    return -4;
}

TxCacheServices TxCacheServices::Default()
{
    TxCacheServices services;
    services.buildHeight = [](const std::vector<TransactionEntity>& pool) {
        return GetBuildBlockHeight(pool, BuildHeightView::Default());
    };
    services.commitSeek = [](uint64_t height) { MagicSingleton<BlockStroage>::GetInstance()->CommitSeekTask(height); };
    // The VRF choice of the transaction's signers at the build height, their
    // placeholder verify-signatures and the new hash.
    services.designate = [](const CTransaction& tx, const std::shared_ptr<TxMsgReq>& req, uint64_t height,
                            CTransaction& out) {
        // The work is done on the output copy, so the pooled transaction keeps the hash by which
        // the pass finds it again.
        out = tx;
        // No park in the retry cache: the pass keeps a transaction whose signers are
        // short for a while and retries it itself.
        SignerChoiceView view = SignerChoiceView::Default();
        view.park = nullptr;
        return UpdateTxMsg(out, req, height, view);
    };
    services.buildBlock = [](const std::list<CTransaction>& txs, uint64_t height) {
        return BuildBlock(txs, height, false, false);
    };
    services.drop = [](const CTransaction& tx, int code) { DropIssuedTx(tx, code); };
    services.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    services.designationPatience = TransactionCache::kDesignationPatience;
    return services;
}

TransactionCache::TransactionCache(TxCacheServices services, size_t maxPending, ContractPipelineServices contract)
    : _services(std::move(services)),
      _maxPending(maxPending),
      _contractServices(std::move(contract)),
      _contractExecPool(std::make_unique<ThreadPool>("contractExec", kContractExecThreads))
{
    // The timer merely wakes the worker, so a pool below the threshold still gets a pass at each
    // interval. Until Process has started the thread, the wake-ups have no effect.
    _buildTimer.AsyncLoop(_kBuildInterval, [this] { _blockBuilder.notify_one(); });
}

// The timer and the worker both use this object, so they must be stopped before its members are
// destroyed.
TransactionCache::~TransactionCache()
{
    Stop();
}

int TransactionCache::AddCache(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& req)
{
    // The request is dereferenced on both paths below for its heights, so a null one is refused
    // before any lock is taken.
    if (!req)
    {
        ERRORLOG("AddCache without request, txHash:{}", tx.hash());
        return -4;
    }
    if (global::ca::IsContractTxType(tx.txtype()))
    {
        std::lock_guard<std::mutex> lock(_contractTxsMutex);
        // The conflict test precedes the test for room, so a double spend is reported as such even
        // when the pool is full.
        if (Checker::CheckConflict(tx, _contractTxs))
        {
            DEBUGLOG("DoubleSpentTransactions, txHash:{}", tx.hash());
            return -1;
        }
        if (_contractTxs.size() >= _maxPending)
        {
            ERRORLOG("contract pool full ({}), txHash:{}", _maxPending, tx.hash());
            return kAddCacheFull;
        }
        _contractTxs.emplace_back(tx, req->txmsginfo().nodeheight(), false);
        return 0;
    }

    // The pool's keys are kept in an index: a scan of every pooled transaction per
    // arrival would cost the square of the pool.
    const std::vector<std::string> keys = PoolKeys(tx);
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    // One shared key is enough to refuse the transaction, even if its other inputs are free. The
    // keys were computed before the lock, so deriving addresses does not hold up other callers.
    if (std::any_of(keys.begin(), keys.end(), [this](const std::string& key) { return _pendingKeys.count(key) != 0; }))
    {
        DEBUGLOG("DoubleSpentTransactions, txHash:{}", tx.hash());
        return -2;
    }
    if (_txPendingCache.size() >= _maxPending)
    {
        ERRORLOG("pending pool full ({}), txHash:{}", _maxPending, tx.hash());
        return kAddCacheFull;
    }
    _txPendingCache.emplace_back(*req, tx, req->txmsginfo().txutxoheight());
    // Pool and index change under the same lock, so no other caller sees a pooled transaction
    // whose keys are missing.
    _pendingKeys.insert(keys.begin(), keys.end());
    // A pool that has reached the threshold wakes the worker at once instead of waiting for the
    // timer.
    if (_txPendingCache.size() >= static_cast<size_t>(_kBuildThreshold))
    {
        _blockBuilder.notify_one();
    }
    return 0;
}

int TransactionCache::Process()
{
    bool expected = false;
    // The atomic exchange lets a single caller start the thread, even when several call at the
    // same time; the others return 1 as well. Stop does not reset the flag, so a later Process
    // starts nothing.
    if (_started.compare_exchange_strong(expected, true))
    {
        _transactionCacheThread = std::thread([this] { _TransactionCacheProcessingFunc(); });
    }
    return 1;
}

// Ends the timer and the worker, waiting for a running pass to finish. The flag must be cleared
// before the notification, otherwise the woken worker would see it still set and wait again. A
// repeated call finds no joinable thread and does nothing more.
void TransactionCache::Stop()
{
    _buildTimer.Cancel();
    {
        std::lock_guard<std::mutex> lock(_txPendingMutex);
        _threadRun = false;
    }
    _blockBuilder.notify_all();
    // A thread that joins itself would deadlock or throw, so a Stop reached from the worker skips
    // the join.
    if (_transactionCacheThread.joinable() && _transactionCacheThread.get_id() != std::this_thread::get_id())
    {
        _transactionCacheThread.join();
    }
}

void TransactionCache::_TransactionCacheProcessingFunc()
{
    // The flag changes only under the pool lock, so a Stop cannot slip in between
    // the check and the wait.
    std::unique_lock<std::mutex> lock(_txPendingMutex);
    while (_threadRun)
    {
        // The wait has no predicate: a spurious wake-up runs a pass, which returns at once on an
        // empty pool. A notification sent while a pass is running is not stored, but the timer
        // sends another.
        _blockBuilder.wait(lock);
        if (!_threadRun)
        {
            break;
        }
        // The pass takes the pool lock only to read and change the pool, so that the
        // intake goes on while it designates signers and builds the block (seconds).
        lock.unlock();
        // An exception that left the thread function would terminate the process; caught here, it
        // costs one pass and the loop continues.
        try
        {
            RunBuildPass();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("build pass failed: {}", e.what());
        }
        lock.lock();
    }
}

// Runs one pass from choice to block. Passes are serialised because they share _buildTxs and
// _buildOrigins; two at once would mix their designated transactions. It returns 0 for an empty
// pool or a built block, otherwise the code of the step that failed.
int TransactionCache::RunBuildPass()
{
    std::lock_guard<std::mutex> pass(_buildPassMutex);
    // Clears what the previous pass designated, since those copies were made for that pass's
    // height.
    ClearBuildTxs();
    std::vector<TransactionEntity> chosen;
    int buildHeight = 0;
    {
        std::lock_guard<std::mutex> lock(_txPendingMutex);
        const int ret = _ChoosePassLocked(chosen, buildHeight);
        if (ret != 0 || chosen.empty())
        {
            return ret;
        }
    }
    return _DesignateAndBuild(chosen, buildHeight);
}

// Picks the transactions for this pass; the caller holds _txPendingMutex. It returns 0 with chosen
// left empty for an empty pool. The height and seek services run under the lock too, so they must
// not call methods that take it.
int TransactionCache::_ChoosePassLocked(std::vector<TransactionEntity>& chosen, int& buildHeight)
{
    if (_txPendingCache.empty())
    {
        return 0;
    }

    buildHeight = _services.buildHeight(_txPendingCache);
    if (buildHeight < 0)
    {
        // The pool waits for the next vote.
        ERRORLOG("GetBuildBlockHeight fail!!! ret:{}", buildHeight);
        return buildHeight;
    }
    _services.commitSeek(static_cast<uint64_t>(buildHeight));

    // A designated transaction is never smaller than its pooled copy: what does not
    // fit as pooled cannot fit in the block either.
    BlockBudget budget;
    size_t count = 0;
    // Takes a prefix in pool order and stops at the first transaction that does not fit, even if a
    // later, smaller one would. Older entries are thus not overtaken.
    while (count < _txPendingCache.size() && budget.Take(_txPendingCache[count].GetTx()))
    {
        ++count;
    }
    // The pool is not empty here, so a count of 0 means the first transaction exceeds an empty
    // budget. Left in place, it would stop every later pass at the same point.
    if (count == 0)
    {
        ERRORLOG("transaction {} alone exceeds the block size, dropped", _txPendingCache.front().GetTx().hash());
        _Drop(_txPendingCache.front().GetTx(), kPassTxTooLarge);
        _txPendingCache.erase(_txPendingCache.begin());
        _RebuildPendingKeys();
        return kPassTxTooLarge;
    }
    // The entries are copied because the pool may change as soon as the lock is released.
    chosen.assign(_txPendingCache.begin(), _txPendingCache.begin() + static_cast<std::ptrdiff_t>(count));
    return 0;
}

int TransactionCache::_DesignateAndBuild(const std::vector<TransactionEntity>& chosen, int buildHeight)
{
    // The chosen entries stay pooled (their keys still refuse a double spend) until
    // the pass takes them out; an entry another caller removed meanwhile is skipped.
    const size_t count = chosen.size();
    // One designation task per entry of `entries` on the work pool; the failed ones by
    // their pooled hash, once every task has ended.
    const auto designate = [this, buildHeight](const std::vector<const TransactionEntity*>& entries) {
        // Results are keyed by the pooled hash, as designation gives the transaction a new one.
        std::map<std::string, std::future<int>> results;
        for (const TransactionEntity* entry : entries)
        {
            // A packaged_task can be moved but not copied; the shared pointer makes the committed
            // lambda copyable and keeps the task alive until it has run. Transaction and request
            // are captured by value, so the task does not depend on the entry.
            auto task = std::make_shared<std::packaged_task<int()>>(
                [this, tx = entry->GetTx(), req = entry->GetTxMsg(), buildHeight]() -> int {
                    auto request = std::make_shared<TxMsgReq>(req);
                    CTransaction updated;
                    const int ret = _services.designate(tx, request, static_cast<uint64_t>(buildHeight), updated);
                    if (ret != 0)
                    {
                        return ret;
                    }
                    DEBUGLOG("UpdateTxMsg end txhash:{}, tx.verifysize:{}", updated.hash(), updated.verifysign_size());
                    // The old hash is stored along with the designated copy; it is the link back
                    // to the pooled entry.
                    _AddBuildTx(updated, tx.hash());
                    return 0;
                });
            try
            {
                results.emplace(entry->GetTx().hash(), task->get_future());
            }
            catch (const std::exception& e)
            {
                std::cerr << e.what() << std::endl;
                continue;
            }
            MagicSingleton<TaskPool>::GetInstance()->CommitWorkTask([task] { (*task)(); });
        }
        std::map<std::string, int> failed;
        for (auto& [hash, future] : results)
        {
            int ret = -1;
            try
            {
                // get() waits for the task and rethrows what it threw. A task that threw counts as
                // failed with -1, and the remaining ones are still awaited.
                ret = future.get();
            }
            catch (const std::exception& e)
            {
                ERRORLOG("designation of {} threw: {}", hash, e.what());
            }
            if (ret != 0)
            {
                failed.emplace(hash, ret);
            }
        }
        return failed;
    };
    std::vector<const TransactionEntity*> entries;
    for (const TransactionEntity& entry : chosen)
    {
        // The pointers stay valid because chosen is constant and outlives every attempt.
        entries.push_back(&entry);
    }
    // A pass that failed only for passing causes designates those again while its
    // patience lasts; one refused for good ends it at once (it builds no block).
    const auto attempt = [&designate, &entries]() {
        std::map<std::string, int> failed = designate(entries);
        // Keeps just the failed entries for the next attempt. If B fails out of A, B and C, B
        // alone is tried again; repeating A and C would add them to _buildTxs a second time.
        std::erase_if(entries, [&failed](const TransactionEntity* e) { return failed.count(e->GetTx().hash()) == 0; });
        return failed;
    };
    const auto again = [](const std::map<std::string, int>& failed) {
        // all_of is true for an empty map, so the explicit test is needed to keep a fully
        // successful attempt from being repeated.
        const bool passing = !failed.empty() && std::all_of(failed.begin(), failed.end(), [](const auto& f) {
                                 return IsPassingDesignationFailure(f.second);
                             });
        if (passing)
        {
            DEBUGLOG("designation of {} transactions failed for a passing cause, first {} code {}", failed.size(),
                     failed.begin()->first, failed.begin()->second);
        }
        return passing;
    };
    const std::map<std::string, int> failed = RetryWithin<std::map<std::string, int>>(
        attempt, again, _services.designationPatience, kDesignationRetryPause);
    // One line per transaction the pass leaves without a block, as the pass ends.
    for (const auto& [hash, ret] : failed)
    {
        ERRORLOG("UpdateTxMsg failed txHash:{}, ret:{}", hash, ret);
    }
    // A single failure means no block in this pass. Entries that were designated successfully stay
    // pooled and are designated afresh next time, at the height then chosen.
    if (!failed.empty())
    {
        std::lock_guard<std::mutex> lock(_txPendingMutex);
        // Only the failed transactions leave, and of those not the ones whose cause
        // passes while their window is open; the rest go into the next pass.
        const uint64_t now = _services.now ? _services.now() : 0;
        std::set<std::string> leaving;
        for (auto& entry : _txPendingCache)
        {
            const auto found = failed.find(entry.GetTx().hash());
            if (found == failed.end())
            {
                continue;
            }
            if (_services.now && RetriesDesignation(entry.GetTx(), found->second, entry.GetDesignationRetries(), now))
            {
                // The count is kept in the pooled entry and so survives to the next pass, where it
                // limits the retries.
                entry.CountDesignationRetry();
                INFOLOG("transaction designation retried: hash {} attempt {} code {}", found->first,
                        entry.GetDesignationRetries(), found->second);
                continue;
            }
            _Drop(entry.GetTx(), found->second);
            // Hashes are collected first and erased after the loop, since erasing inside it would
            // invalidate the iteration.
            leaving.insert(found->first);
        }
        std::erase_if(_txPendingCache,
                      [&leaving](const TransactionEntity& e) { return leaving.count(e.GetTx().hash()) != 0; });
        _RebuildPendingKeys();
        return -10;
    }

    // The designated copies decide what fits; the rest stays pooled for the next pass.
    std::list<CTransaction> blockTxs;
    std::set<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(_buildTxsMutex);
        BlockBudget budget;
        auto origin = _buildOrigins.begin();
        // Both lists are walked in step, so origin names the pooled entry of tx. Their order is
        // the order in which the tasks finished, which may differ from the pool's.
        for (auto tx = _buildTxs.begin(); tx != _buildTxs.end(); ++tx, ++origin)
        {
            if (!budget.Take(*tx))
            {
                break;
            }
            blockTxs.push_back(*tx);
            taken.insert(*origin);
        }
        // Nothing fitted although something was designated: the first copy has outgrown a whole
        // block. Marking it as taken lets the code below drop it instead of meeting it again in
        // each pass.
        if (blockTxs.empty() && !_buildOrigins.empty())
        {
            taken.insert(_buildOrigins.front());
        }
    }
    // `code` 0: the taken transactions are in a block; otherwise they are dropped.
    auto dropTaken = [this, &taken](int code) {
        std::lock_guard<std::mutex> lock(_txPendingMutex);
        // Matches by pooled hash and not by position, because AddCache may have appended entries
        // while the lock was free.
        std::erase_if(_txPendingCache, [this, &taken, code](const TransactionEntity& e) {
            if (taken.count(e.GetTx().hash()) == 0)
            {
                return false;
            }
            if (code != 0)
            {
                _Drop(e.GetTx(), code);
            }
            return true;
        });
        _RebuildPendingKeys();
    };
    if (blockTxs.empty() && !taken.empty())
    {
        ERRORLOG("designated transaction {} alone exceeds the block size, dropped", *taken.begin());
        dropTaken(kPassTxTooLarge);
        return kPassTxTooLarge;
    }
    if (taken.size() < count)
    {
        INFOLOG("block takes {} of {} designated transactions, the rest wait for the next pass", taken.size(), count);
    }

    // The pool lock is not held here, so new transactions are accepted while the block is being
    // built.
    const int ret = _services.buildBlock(blockTxs, static_cast<uint64_t>(buildHeight));
    if (ret == 0)
    {
        std::cout << "block successfully packaged" << std::endl;
        dropTaken(0);
        return 0;
    }
    ERRORLOG("{} build block fail", ret);
    // These three codes concern preceding blocks or hashes that may still arrive, so the pool is
    // left as it is for another try. After any other code the taken transactions are dropped, so
    // that they do not fail the next pass too.
    if (ret != kBuildPrehashTimeout && ret != kBuildPrehashMissing && ret != kBuildPrevNotStored)
    {
        dropTaken(ret);
        std::cout << "block packaging fail" << std::endl;
    }
    return ret;
}

// Called from work-pool threads. Both lists grow under one lock, which keeps equal positions
// belonging to the same transaction.
void TransactionCache::_AddBuildTx(const CTransaction& tx, const std::string& pooledHash)
{
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    _buildTxs.push_back(tx);
    _buildOrigins.push_back(pooledHash);
}

std::list<CTransaction> TransactionCache::_GetBuildTxs()
{
    // The list is copied under the lock, so the caller can read it while tasks are still adding.
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    return _buildTxs;
}

void TransactionCache::ClearBuildTxs()
{
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    // Both lists are emptied together, because they are matched by position.
    _buildTxs.clear();
    _buildOrigins.clear();
}

size_t TransactionCache::PendingSize()
{
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    return _txPendingCache.size();
}

size_t TransactionCache::ContractPendingSize()
{
    std::lock_guard<std::mutex> lock(_contractTxsMutex);
    return _contractTxs.size();
}

// Returns the UTXO height of the entry at the back of the pending pool, not a number of entries;
// an empty pool gives 0.
uint64_t TransactionCache::getBlockCount()
{
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    return _txPendingCache.empty() ? 0 : _txPendingCache.back().GetTxUtxoHeight();
}
