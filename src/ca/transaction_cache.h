#ifndef ZOR_CA_TRANSACTION_CACHE_H
#define ZOR_CA_TRANSACTION_CACHE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract_pipeline.h"
#include "common/thread_pool.h"
#include "net/msg_data.h"
#include "net/node.h"
#include "utils/ctimer.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

class ContractDataCache;
class CreatedInBatch;

// One pooled transaction: the request as it reached this (issuing) node, the
// transaction as this node verified and signed it, and the highest height among the
// blocks holding the outputs it spends.
class TransactionEntity
{
public:
    TransactionEntity() = default;
    // Ordinary transaction.
    TransactionEntity(const TxMsgReq& request, const CTransaction& tx, uint64_t txUtxoHeight)
        : _request(request), _tx(tx), _txUtxoHeight(txUtxoHeight) {}
    // Contract transaction: no request is kept.
    TransactionEntity(const CTransaction& tx, uint64_t secondHeight, bool flag)
        : _tx(tx), _secondHeight(secondHeight), _flag(flag) {}

    const TxMsgReq& GetTxMsg() const { return _request; }
    const CTransaction& GetTx() const { return _tx; }
    // The name the conflict check reads.
    const CTransaction& GetTransaction() const { return _tx; }
    uint64_t GetTxUtxoHeight() const { return _txUtxoHeight; }
    // Designations of this entry retried so far by the build passes.
    uint32_t GetDesignationRetries() const { return _designationRetries; }
    void CountDesignationRetry() { ++_designationRetries; }

private:
    TxMsgReq _request;
    CTransaction _tx;
    uint64_t _txUtxoHeight = 0;
    uint32_t _designationRetries = 0;
    [[maybe_unused]] uint64_t _secondHeight = 0;
    [[maybe_unused]] bool _flag = true;
};

// What the height vote reads of the node; Default() reads the node map, the
// verify-node qualification and the chain top.
struct BuildHeightView
{
    // Every peer of the node map, connected or not.
    std::function<std::vector<Node>()> peers;
    // 0 when the address qualifies as a verify node.
    std::function<int(const std::string&)> qualify;
    // 0 with the local chain top; a failure is logged and the top counts as 0.
    std::function<int(uint64_t&)> top;

    static BuildHeightView Default();
};

// Qualified peers up to which a young chain counts every known peer.
inline constexpr size_t kBuildHeightFewQualified = 24;
// Highest txUtxoHeight at which a young chain counts every known peer.
inline constexpr uint64_t kBuildHeightYoungChain = 499;
// Share of counted peers that must have reached the build height.
inline constexpr double kBuildHeightQuorum = 0.75;

// The height on which the next block over `pool` is built (the block goes at that
// height + 1): the highest chain height that at least 75 % of the counted peers have
// reached, never below the pool's highest txUtxoHeight, preferring the local top when
// it qualifies. Counted peers: the qualified ones; with at most 24 qualified and a
// pool whose highest txUtxoHeight is at most 499, every known peer.
// Failures: -1 at most 24 qualified peers on an older chain; -2 fewer than 75 % of
// the counted peers at the pool's highest txUtxoHeight; -3 the highest height reached
// by 75 % lies below it; -4 no peer counted. Any thread.
int GetBuildBlockHeight(const std::vector<TransactionEntity>& pool, const BuildHeightView& view);

// The services a build pass calls; Default() wires the node's own.
struct TxCacheServices
{
    // GetBuildBlockHeight over the pool.
    std::function<int(const std::vector<TransactionEntity>&)> buildHeight;
    // Starts the previous-hash seek for the block at `height`.
    std::function<void(uint64_t height)> commitSeek;
    // Designates the signer nodes of `tx` at `height`, writing the updated
    // transaction into `out`; 0 on success, else negative.
    std::function<int(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& req, uint64_t height,
                      CTransaction& out)>
        designate;
    // Builds the block from `txs` on `height` and starts its signing; 0 on success,
    // -103 / -104 when the previous-hash seek timed out / found no hash, -105 when
    // the agreed previous block is not stored here yet (all three keep the pool).
    std::function<int(const std::list<CTransaction>& txs, uint64_t height)> buildBlock;
    // A pooled transaction leaves the pool without a block: recorded with the failing
    // step's code and its pending spend released (DropIssuedTx). May be empty.
    std::function<void(const CTransaction& tx, int code)> drop;
    // UTC microseconds (the transactions' time windows); empty: no retry is made.
    std::function<uint64_t()> now;
    // How long a pass designates again the transactions whose designation failed for a
    // passing cause before it ends without a block (Default(): kDesignationPatience).
    std::chrono::milliseconds designationPatience{0};

    static TxCacheServices Default();
};

// The pending pool of verified transactions and the builder thread that makes
// blocks from it. Reached as MagicSingleton<TransactionCache>; every public call is
// thread-safe. A build pass holds the pool lock from its wake-up to its end, so an
// ordinary AddCache waits for a running pass.
class TransactionCache
{
public:
    static constexpr int _kBuildInterval = 3000;      // ms between wake-ups
    static constexpr int _kBuildThreshold = 1000000;  // pool size that wakes the builder at once
    // Pool bound: outside input must not grow memory without limit.
    static constexpr size_t kMaxPendingTxs = 1000000;
    // Transactions one block takes; the rest wait for the next pass.
    static constexpr size_t kMaxBlockTxs = 10000;
    // Bytes of the block size limit kept for the block's own fields and its seven
    // signatures; the transactions share the rest, and those that do not fit wait for
    // the next pass.
    static constexpr size_t kBlockSizeReserve = 16384;
    // RunBuildPass's answer when a transaction alone exceeds the block size (dropped).
    static constexpr int kPassTxTooLarge = -11;
    // The bytes a transaction takes in a serialized block (field tag and length included).
    static size_t BlockTxBytes(const CTransaction& tx);
    // What one block takes: at most kMaxBlockTxs transactions and the block size limit
    // less kBlockSizeReserve in bytes (BlockTxBytes each, plus what the caller adds for
    // them elsewhere in the block). The transfer passes and the contract block count
    // with it alike. One thread.
    class BlockBudget
    {
    public:
        // true and counted when all of `txs`, with `extraBytes`, fit beside what was
        // taken before; false and nothing counted otherwise.
        bool Take(const std::vector<const CTransaction*>& txs, size_t extraBytes = 0);
        bool Take(const CTransaction& tx) { return Take(std::vector<const CTransaction*>{&tx}); }

    private:
        size_t _bytes = 0;
        size_t _count = 0;
    };
    // The conflict keys of a transaction: two transactions conflict when they share one.
    static std::vector<std::string> PoolKeys(const CTransaction& tx);
    // AddCache's answer for a full pool.
    static constexpr int kAddCacheFull = -3;
    // Times one pooled transaction's designation is retried before it is dropped.
    static constexpr uint32_t kMaxDesignationRetries = 3;
    // Time a retried transaction must keep in its window after the next pass: the
    // block's flow signing must reach its verifiers before the window closes.
    static constexpr uint64_t kDesignationRetryMarginUs = 2000000;
    // A pass built on a height just stored here finds too few peers known at it for the
    // signer draw until their notices arrive, well within a second; it designates the
    // failed transactions again every kDesignationRetryPause for this long rather than
    // leave them all for the next pass. Kept well under the wake-up interval.
    static constexpr std::chrono::milliseconds kDesignationPatience{2000};
    static constexpr std::chrono::milliseconds kDesignationRetryPause{200};
    // Whether a designation that failed with `code` passes by itself (too few signers
    // drawable while peers lag a block or between agreement passes): the signer
    // search's -3, -5, -6 and -7 and too few candidates.
    static bool IsPassingDesignationFailure(int code);
    // Whether a pooled transaction whose designation failed with `code` at `now` is
    // retried at the next pass: a passing cause, fewer than kMaxDesignationRetries
    // retries so far, and its time window still open kDesignationRetryMarginUs after
    // the next pass.
    static bool RetriesDesignation(const CTransaction& tx, int code, uint32_t retried, uint64_t now);

    // Starts the 3 s wake-up timer. `maxPending` bounds each pool (tests shrink it).
    explicit TransactionCache(TxCacheServices services = TxCacheServices::Default(),
                              size_t maxPending = kMaxPendingTxs,
                              ContractPipelineServices contract = ContractPipelineServices::Default());
    ~TransactionCache();
    TransactionCache(const TransactionCache&) = delete;
    TransactionCache& operator=(const TransactionCache&) = delete;

    // Pools a verified transaction (its request by the issuing node's intake).
    // 0 pooled; -1 a contract transaction (type 7/8) shares an input with the contract
    // pool; -2 an ordinary one shares an input with the pending pool; -3 the pool holds
    // its maximum already; -4 no request.
    int AddCache(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& req);

    // Starts the builder thread once; answers 1.
    int Process();
    // Stops the timer, wakes the builder and joins it. Idempotent; any thread but
    // the builder's.
    void Stop();

    // One build pass over the pool, as the builder runs it on each wake-up (the caller
    // must not hold the pool lock). 0 block built or nothing to do, else the failing
    // step's code (the height vote's, the designation's -10, kPassTxTooLarge,
    // BuildBlock's). A pass takes at most kMaxBlockTxs transactions and no more bytes
    // than the block size allows, in pool order; the rest stays pooled. After a failed
    // designation the others stay pooled for the next pass, and so does the failed one
    // when RetriesDesignation says so; every transaction that leaves without a block
    // goes to the `drop` service with its code.
    int RunBuildPass();

    size_t PendingSize();
    size_t ContractPendingSize();

    // ---- The contract side: the packager's records of one batch ----
    // Age at which a declared-contract entry expires, UTC microseconds.
    static constexpr uint64_t kDirtyContractTtlUs = 60000000;

    // Declared contracts of a transaction (its TxMsgInfo.contractStorageList), recorded
    // now; replaces an earlier entry. Exclusive lock.
    void SetDirtyContractMap(const std::string& txHash, const std::set<std::string>& contracts);
    // false when the hash has no entry; else the set and true. No lock: the caller is
    // block creation under ProcessContract's locks (or a run that only reads).
    bool GetDirtyContractMap(const std::string& txHash, std::set<std::string>& contracts);
    // Erases every entry recorded kDirtyContractTtlUs or longer ago. The caller holds
    // the exclusive lock.
    void removeExpiredEntriesFromDirtyContractMap();
    // The contract-info record of a successful run with the transaction's time;
    // replaces an earlier entry. Exclusive lock.
    void AddContractInfoCache(const std::string& txHash, const nlohmann::json& record, uint64_t time);
    // -1 when the hash has no record; else the record and 0. No lock (as above).
    int GetContractInfoCache(const std::string& txHash, nlohmann::json& record);
    // Erases the record of every key of `txs`; true. Exclusive lock.
    bool RemoveContractInfoCacheTransaction(const std::map<std::string, CTransaction>& txs);
    // Erases from the contract pool every transaction whose hash is a key of `txs`;
    // true. Pool lock.
    bool RemoveContractsCacheTransaction(const std::map<std::string, CTransaction>& txs);

    // Runs a group (or one independent transaction) one after the other in ascending
    // hash order on one batch cache and one pre-hash map, at block number height + 1.
    // (0, "") when every transaction ran and its record is cached; (-1, hash) at the
    // first failure, the later ones not run.
    std::pair<int, std::string> _ExecuteContracts(const std::map<std::string, CTransaction>& group, uint64_t height);
    // Runs one deploy or call on `cache` by the steps of every block check
    // (RunContractTx, contract_tx_run.h), its call-out part rebuilt on the inputs
    // it names, and caches its record: 0, or the failing step's code
    // (-1 sender, -2 TxInfo or code, -3 sender differs, -4 record, -5 timestamp, -6
    // prevRandao, -7 undeclared contract or no cache, -21 empty code, -100 not the
    // next contract address, r - 100 / r - 200 the runner's r, and the kRun codes
    // below).
    // A run alone: contracts that earlier runs on the same cache created are not
    // known to it; a group goes through _ExecuteContracts.
    int _AddContractInfoCache(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                              ContractDataCache* cache, uint64_t blockHeight);
    // true when every touched address is among the transaction's declared contracts;
    // false (logged) otherwise or without an entry. Reads the map without a lock.
    bool _VerifyDirtyContract(const std::string& txHash, const std::vector<std::string>& touched);
    // _AddContractInfoCache's answer for a block number past int64.
    static constexpr int kRunBlockNumberTooLarge = -8;
    // A call's "contractDeployer" or "donation" cannot be read.
    static constexpr int kRunNoCallPayment = -9;
    // The call-out part could not be rebuilt from the run on the inputs the
    // transaction names (RebuildCallOut failed).
    static constexpr int kRunCallOutNotMade = -10;
    // The transaction's own call-out part is not the one its run makes (VerifyUtxo's
    // code logged): every signer would refuse the block holding it.
    static constexpr int kRunCallOutDiffers = -11;
    // A deploy to an address holding code: the runner's answer to such a creation
    // (-6) as a deploy failure.
    static constexpr int kRunAddressTaken = -6 - 100;
    // A transaction for another machine than the EVM: nothing runs it, and every
    // signer refuses a block holding it.
    static constexpr int kRunOtherMachine = -12;
    // The ledger below the block (the runs' balances and inputs) cannot be read.
    static constexpr int kRunNoLedger = -13;
    // The run outlasted the runner's wait: no verdict on the transaction. Its group
    // runs again from its start, kContractGroupTries runs in all.
    static constexpr int kRunNotDecided = -14;

    // ---- The contract side: the packager's pipeline ----
    // A checked batch (DoHandleContractPackagerMsg with this cache's buckets), one at
    // a time per node: the whole call holds _contractPackagerMutex. Its code.
    int HandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& msgData);
    // One time bucket to its end: the chain top read first (unreadable: nothing is
    // done), a transaction claiming a nodeHeight above it + 1 left out before any
    // work (logged), every other one verified on the work pool while its dependency
    // group runs on the group executor on the top; a group that lost a member to verification runs again without it once
    // its first run has ended; what failed leaves the contract list; then the block
    // at exactly that height. When the top moved above it meanwhile the bucket runs
    // once more on the new top; moved again, or the top unreadable, the bucket's
    // transactions and records are dropped (logged). 0. The handler's thread only.
    int DealContractTransaction(const std::vector<TxMsgReq>& txMsgReqs);
    // Builds the contract block over the contract list on `height` (the block at
    // height + 1) under the contract locks. 0 built; kProcessContractNoTop;
    // kProcessContractTopMoved; kProcessContractEmpty (these three keep the list and
    // the records); else BuildBlock's code. The block takes whole dependency groups
    // (GroupByDependency over the declared contracts, in its order) while they fit a
    // BlockBudget, their records counted; a group that does not fit is dropped
    // (kContractTxNoRoom, or kPassTxTooLarge when it would not fit an empty block).
    // Before that, every group holding a transaction that loses an output spent twice
    // within the block (Checker::CheckConflict, the block rule) is dropped
    // (kContractTxSpentTwice), so that the block passes that rule.
    // After BuildBlock, whatever its result, the expired declared-contract entries,
    // the list and the records are cleared, and a failed build drops every
    // transaction it held with its code. Every drop goes to the pipeline's `drop`.
    int ProcessContract(uint64_t height);
    // Whether `address` is the packer (distribution manager) of `time` by the data
    // source read at `height`.
    bool HasContractPackingPermission(const std::string& address, uint64_t height, uint64_t time);
    // Block acceptance after a contract block: wakes a waiter for that hash, if any.
    void ContractBlockNotify(const std::string& blockHash);

    // txUtxoHeight of the newest pooled entry; 0 when the pool is empty.
    uint64_t getBlockCount();

private:
    // _AddContractInfoCache with the group's record of the contracts its earlier runs
    // created (null: none), so that a creation at one of them is a collision.
    int _RunContractTx(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                       ContractDataCache* cache, CreatedInBatch* created, uint64_t blockHeight);
    void _TransactionCacheProcessingFunc();
    // A pass in two parts: under the pool lock, the height vote and the entries the
    // block may take (copied into `chosen`; a nonzero code ends the pass); then, with
    // only the pass lock held, their designations and the block.
    int _ChoosePassLocked(std::vector<TransactionEntity>& chosen, int& buildHeight);
    int _DesignateAndBuild(const std::vector<TransactionEntity>& chosen, int buildHeight);
    void _AddBuildTx(const CTransaction& tx, const std::string& pooledHash);
    // Hands a transaction leaving the pool without a block to the drop service.
    void _Drop(const CTransaction& tx, int code);
    // Recomputes _pendingKeys after entries left the pool (pool lock held).
    void _RebuildPendingKeys();
    std::list<CTransaction> _GetBuildTxs();
    void ClearBuildTxs();

    TxCacheServices _services;
    const size_t _maxPending;
    std::vector<TransactionEntity> _txPendingCache;
    // The conflict keys of every transaction in _txPendingCache.
    std::set<std::string> _pendingKeys;
    std::list<CTransaction> _buildTxs;
    // The pooled hash of each entry of _buildTxs, in the same order.
    std::list<std::string> _buildOrigins;
    std::mutex _buildTxsMutex;
    std::mutex _txPendingMutex;
    // One build pass at a time (the builder thread's or RunBuildPass's); taken before
    // the pool lock, never while it is held.
    std::mutex _buildPassMutex;
    // Verified contract transactions waiting for the contract block.
    std::vector<TransactionEntity> _contractTxs;
    std::mutex _contractTxsMutex;
    // Transaction hash -> (contract-info record, transaction time).
    std::map<std::string, std::pair<nlohmann::json, uint64_t>> _contractInfoCache;
    std::shared_mutex _contractInfoCacheMutex;
    // Transaction hash -> (UTC microseconds recorded, declared contracts).
    std::map<std::string, std::pair<uint64_t, std::set<std::string>>> _dirtyContractMap;
    std::shared_mutex _dirtyContractMapMutex;
    std::condition_variable _blockBuilder;
    CTimer _buildTimer{""};
    std::thread _transactionCacheThread;
    std::atomic<bool> _threadRun{true};
    std::atomic<bool> _started{false};

    // One bucket's runs; (code, hash) per run.
    using GroupMap = std::map<std::string, CTransaction>;
    using RunFuture = std::future<std::pair<int, std::string>>;
    RunFuture _CommitExecution(const GroupMap& group, uint64_t height);
    // Runs the bucket's groups and independents at `height`, takes out what failed
    // verification (`failed`, awaited on the first run) and what failed execution.
    void _ExecuteBucket(std::map<uint32_t, GroupMap>& groups, GroupMap& singles,
                        std::map<std::string, std::future<int>>* verifications, std::map<std::string, int>& failed,
                        uint64_t height);

    // Takes the transactions of `txs` out of the contract list, each one that was
    // listed dropped with `code`; their records stay. Takes the list's lock.
    void _DropContractTxs(const GroupMap& txs, int code);
    // The bytes a listed transaction's record adds to the block's data. Under
    // ProcessContract's locks.
    size_t _ContractRecordBytes(const std::string& txHash);
    // The members of every group (of `groups`, over the transactions `listed` by
    // hash) that must leave so that no output is spent twice within the block, each
    // with kContractTxSpentTwice. Pure.
    static std::map<std::string, int> _SpentTwiceGroups(const std::vector<std::vector<std::string>>& groups,
                                                        const std::map<std::string, const CTransaction*>& listed);

    ContractPipelineServices _contractServices;
    std::mutex _contractPackagerMutex;
    std::string _contractBlockHash;
    std::mutex _contractBlockMutex;
    std::condition_variable _contractBlockCondition;
    // Last member: destroyed first, it waits for its runs while the maps they write
    // still exist.
    std::unique_ptr<ThreadPool> _contractExecPool;
};

#endif
