/*
 * Judges a block in two layers. MemVerifyBlock needs nothing but the block: it recomputes the hash
 * and merkle root and, when asked, runs the stateless transaction rules. VerifyBlock surrounds
 * that with reads of the stored chain: the previous block and the reference time, then double
 * spends, the ledger rules and the contract check. Transaction rules run as jobs whose futures are
 * kept by transaction hash; AwaitAll collects their codes and JobsJoined covers the returns taken
 * before that. VerifyBlock keys its own jobs by hash, which relies on MemVerifyBlock having
 * refused duplicate hashes first.
 */
#include "ca/algorithm_block.h"

#include "ca/algorithm.h"
#include "ca/algorithm_contract_block.h"
#include "ca/algorithm_ledger.h"
#include "ca/checker.h"
#include "ca/contract_prehash.h"
#include "ca/ledger_at_height.h"
#include "ca/tx_constants.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// The stateless transaction rules.
int StatelessTxRule(const CTransaction& tx)
{
    return ca_algorithm::MemVerifyTransactionTx(tx);
}

// Hands `job` to the work pool and answers its future; a work-pool thread runs it
// inline, since waiting for its own pool could leave every worker waiting.
std::future<int> CommitWork(std::function<int()> job)
{
    // The shared pointer makes the closure given to the pool copyable, which a packaged_task
    // itself is not. An exception thrown by the job is stored in the future and comes out of get()
    // in AwaitAll.
    auto task = std::make_shared<std::packaged_task<int()>>(std::move(job));
    std::future<int> future = task->get_future();
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    if (pool->OnWorkPool())
    {
        (*task)();
    }
    else
    {
        pool->CommitWorkTask([task] { (*task)(); });
    }
    return future;
}

// Waits, when its scope ends, for every job not awaited yet: the jobs read the block's
// transactions in place, so none may outlive a return taken before AwaitAll.
class JobsJoined
{
public:
    explicit JobsJoined(std::map<std::string, std::future<int>>& futures) : _futures(futures) {}
    // A future taken from a packaged_task does not wait in its own destructor, so the wait has to
    // be made here.
    ~JobsJoined()
    {
        for (auto& [hash, future] : _futures)
        {
            // get() leaves a future invalid, so after a complete AwaitAll this loop has nothing to
            // wait for.
            if (future.valid())
            {
                future.wait();
            }
        }
    }
    JobsJoined(const JobsJoined&) = delete;
    JobsJoined& operator=(const JobsJoined&) = delete;

private:
    std::map<std::string, std::future<int>>& _futures;
};

// Awaits every future in key order; failures are reported and logged with `what`.
// true when all were 0.
bool AwaitAll(std::map<std::string, std::future<int>>& futures, BlockStatus* blockStatus, bool ledger)
{
    bool allPassed = true;
    // A failure does not end the loop, so blockStatus receives each failed transaction and not
    // just the first. The map's order makes the reports come sorted by hash, whichever job
    // finished first.
    for (auto& [hash, future] : futures)
    {
        int result = 0;
        try
        {
            result = future.get();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("transaction verification job failed: {}, txHash:{}", e.what(), hash);
            // A job that threw has no code of its own; it counts as a failed transaction with -1.
            result = -1;
        }
        if (result == 0)
        {
            continue;
        }
        allPassed = false;
        if (blockStatus != nullptr)
        {
            TxStatus* status = blockStatus->add_txstatus();
            status->set_txhash(hash);
            status->set_status(result);
        }
        if (ledger)
        {
            ERRORLOG("\033[31mAAAC VerifyTransactionTx failed! The error code is {}. txHash:{}\033[0m", result, hash);
        }
        else
        {
            ERRORLOG("AAAC MemVerifyTransactionTx Error:{}, txHash:{}", result, hash);
        }
    }
    return allPassed;
}
}  // namespace

namespace ca_algorithm
{
int LedgerTxRule(const CTransaction& tx, uint64_t height, bool turnOnMissingBlockProtocol, bool checkClaimTimeWindow,
                 const LedgerAtHeight* below)
{
    return VerifyTransactionTx(tx, height, turnOnMissingBlockProtocol, checkClaimTimeWindow, below);
}

std::string CalcBlockHash(CBlock block)
{
    // `block` is a copy, so the caller's hash and signatures stay. The hash cannot cover itself,
    // and clearing both fields gives the same text before and after signing.
    block.clear_hash();
    block.clear_sign();
    return Getsha256hash(block.SerializeAsString());
}

std::string CalcBlockMerkle(CBlock block)
{
    if (block.txs_size() == 0)
    {
        return "";
    }
    std::vector<std::string> nodes;
    nodes.reserve(static_cast<size_t>(block.txs_size()) * 2);
    for (const auto& tx : block.txs())
    {
        nodes.push_back(tx.hash());
    }
    // All levels lie one after another in `nodes`; levelStart is the index where the current one
    // begins and n its length. For three hashes a, b, c the pairs (0,1) and (2,2) append indexes 3
    // and 4, then levelStart is 3 and n is 2, and the pair (3,4) appends the root at index 5.
    size_t levelStart = 0;
    size_t n = nodes.size();
    while (n > 1)
    {
        for (size_t i = 0; i < n; i += 2)
        {
            // Both references are used up before push_back may move the vector's storage, and are
            // taken anew in each round.
            const std::string& left = nodes[levelStart + i];
            const std::string& right = nodes[levelStart + std::min(i + 1, n - 1)];
            nodes.push_back(Getsha256hash(Getsha256hash(left) + Getsha256hash(right)));
        }
        levelStart += n;
        n = (n + 1) / 2;
    }
    return nodes.back();
}

int MemVerifyBlock(const CBlock& block, bool verifyTransactions, BlockStatus* blockStatus)
{
    if (block.version() != kBlockVersion)
    {
        ERRORLOG("block version {} is not {}", block.version(), kBlockVersion);
        return -1;
    }
    const size_t size = block.ByteSizeLong();
    if (size > kMaxBlockSize)
    {
        ERRORLOG("block size {} above {}", size, kMaxBlockSize);
        return -2;
    }
    if (block.hash() != CalcBlockHash(block))
    {
        ERRORLOG("block hash {} does not match its content", block.hash());
        return -3;
    }
    // The block hash covers only the merkleroot field as it was sent; recomputing the root is what
    // ties that field to the transactions' hash texts.
    if (block.merkleroot() != CalcBlockMerkle(block))
    {
        ERRORLOG("block merkle root {} does not match, blockHash:{}", block.merkleroot(), block.hash());
        return -4;
    }

    // The pointers refer to the transactions inside `block`, which the caller keeps alive during
    // the call. Grouping by hash shows duplicates wherever they stand in the block.
    std::map<std::string, std::vector<const CTransaction*>> groups;
    for (const auto& tx : block.txs())
    {
        if (tx.type() != global::ca::kTxSign)
        {
            ERRORLOG("transaction type {} is not Tx, blockHash:{}", tx.type(), block.hash());
            return -6;
        }
        groups[tx.hash()].push_back(&tx);
    }

    std::map<std::string, std::future<int>> futures;
    // Declared after `futures`, so it is destroyed before them: a return of -7 or -8 below first
    // waits for jobs already started for smaller hashes.
    const JobsJoined joined(futures);
    for (const auto& [hash, txs] : groups)
    {
        if (txs.size() > 1)
        {
            DEBUGLOG("Number of transaction types:{}", txs.size());
            ERRORLOG("transaction {} occurs {} times in block {}", hash, txs.size(), block.hash());
            return -7;
        }
        if (hash.empty())
        {
            ERRORLOG("empty transaction hash in block {}", block.hash());
            return -8;
        }
        if (verifyTransactions)
        {
            futures.emplace(hash, CommitWork([tx = txs.front()] { return StatelessTxRule(*tx); }));
        }
    }
    if (!AwaitAll(futures, blockStatus, false))
    {
        return -9;
    }
    return 0;
}

bool SpendsAnOutputTwice(const CBlock& block)
{
    std::vector<CTransaction> losers;
    // CheckConflict fills `losers` with the transactions that lose an output to another one; a
    // single loser is enough to refuse the block.
    Checker::CheckConflict(block, losers);
    if (losers.empty())
    {
        return false;
    }
    ERRORLOG("block {} spends an output twice: {} transaction(s) lose, the first {}", block.hash(), losers.size(),
             losers.front().hash());
    return true;
}

bool InBlockTimeWindow(uint64_t blockTime, uint64_t referenceTime, uint64_t now)
{
    if (blockTime > now + kBlockFutureToleranceUs)
    {
        return false;
    }
    // Written as a sum so that a reference time below 10 s cannot wrap.
    return blockTime + kBlockPastToleranceUs >= referenceTime;
}

int VerifyBlock(const CBlock& block, bool turnOnMissingBlockProtocol, bool checkClaimTimeWindow,
                bool verifyTransactions, BlockStatus* blockStatus, global::ca::SaveType saveType)
{
    auto bench = MagicSingleton<ZORbenchmark>::GetInstance();
    const uint64_t verifyStart = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    DBReader reader;
    std::string stored;
    // A stored block is answered at once, before any other check. A read that fails for a reason
    // other than "not found" must not pass for "not stored", so it gets its own code.
    const DBStatus ownStatus = reader.GetBlockByBlockHash(block.hash(), stored);
    if (ownStatus == DBStatus::DB_SUCCESS)
    {
        return 0;
    }
    if (ownStatus != DBStatus::DB_NOT_FOUND)
    {
        ERRORLOG("reading block {} failed: {}", block.hash(), static_cast<int>(ownStatus));
        return -1;
    }

    std::string preRaw;
    if (reader.GetBlockByBlockHash(block.prevhash(), preRaw) != DBStatus::DB_SUCCESS)
    {
        // The block helper's missing-previous-block flag (which starts a sync below the
        // block) is raised here once block acceptance runs on this node.
        ERRORLOG("previous block {} of {} not stored", block.prevhash(), block.hash());
        return -2;
    }
    CBlock preBlock;
    if (!preBlock.ParseFromString(preRaw))
    {
        // As above: the missing-previous-block flag belongs here.
        ERRORLOG("stored previous block {} does not parse", block.prevhash());
        return -3;
    }
    // Ties the height to the stored chain: on a previous block of height 41 only 42 is accepted.
    // The reference height further down is derived from this checked value.
    if (block.height() != preBlock.height() + 1)
    {
        ERRORLOG("++++block.height:{}, preBlock.height:{}, block.prevhash:{}, block.txs_size:{}", block.height(),
                 preBlock.height(), block.prevhash(), block.txs_size());
        return -4;
    }

    // Needs no database, so it comes before the reads at the reference height. It also guarantees
    // distinct, non-empty transaction hashes for the job map below.
    const int memRet = MemVerifyBlock(block, verifyTransactions, blockStatus);
    if (memRet != 0)
    {
        ERRORLOG("\033[31mMemVerifyBlock failed! The error code is {}.\033[0m", memRet);
        // The shift keeps the two code ranges apart: MemVerifyBlock's -9 becomes -10009, while -9
        // from here means a wrong count of verify-signatures.
        return memRet + kMemVerifyBlockBase;
    }
    const uint64_t memVerifyEnd = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();

    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    // Height 25 looks back to 15 and height 11 to 1; from height 10 down the reference is height
    // 0, so the subtraction never goes below zero.
    const uint64_t referenceHeight =
        block.height() > kBlockReferenceDepth ? static_cast<uint64_t>(block.height() - kBlockReferenceDepth) : 0;
    std::vector<std::string> refHashes;
    if (reader.GetBlockHashsByBlockHeight(referenceHeight, refHashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("listing the blocks at height {} failed", referenceHeight);
        return -5;
    }
    std::vector<std::string> refBlocks;
    if (reader.GetBlocksByBlockHash(refHashes, refBlocks) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("reading the blocks at height {} failed", referenceHeight);
        return -6;
    }
    // Several blocks may be stored at one height; the latest of their times counts. With 100 s and
    // 105 s the reference is 105 s, and a block time from 95 s on passes the lower bound.
    uint64_t referenceTime = 0;
    for (const auto& raw : refBlocks)
    {
        CBlock ref;
        if (!ref.ParseFromString(raw))
        {
            ERRORLOG("a block at height {} does not parse", referenceHeight);
            return -7;
        }
        referenceTime = std::max<uint64_t>(referenceTime, ref.time());
    }
    if (!InBlockTimeWindow(block.time(), referenceTime, now))
    {
        ERRORLOG("block time {} outside the window (reference {}, now {}), blockHash:{}", block.time(), referenceTime,
                 now, block.hash());
        return -8;
    }
    // The signers refuse such a block; a block from any other road must not get
    // through where they would not, transfers or contracts alike.
    if (SpendsAnOutputTwice(block))
    {
        return kVerifyBlockSpentTwice;
    }

    // The caller asked for no transaction checks, so the contract check is left out as well; the
    // time window and double-spend rules above have still been applied.
    if (!verifyTransactions)
    {
        bench->AddBlockVerifyMap(block.hash(), MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() - verifyStart);
        return 0;
    }

    const uint64_t txVerifyStart = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    // A contract block's deploys and calls are judged in the ledger below it, by the
    // ledger rules and the contract step alike.
    std::shared_ptr<const LedgerAtHeight> below;
    // For a block without contracts `below` stays null, and LedgerTxRule then judges against the
    // store as it is.
    if (IsContractBlock(block) && LoadLedgerBelow(block, below) != 0)
    {
        ERRORLOG("ledger below contract block {} not read", block.hash());
        return kVerifyBlockContractFailed;
    }
    std::map<std::string, std::future<int>> futures;
    const JobsJoined joined(futures);
    for (const auto& tx : block.txs())
    {
        if (tx.type() != global::ca::kTxSign)
        {
            continue;
        }
        // Checked before the transaction's job is made. Jobs of earlier transactions may be
        // running already; `joined` waits for them on this return.
        if (tx.verifysign_size() != kBlockTxVerifySignCount)
        {
            ERRORLOG("transaction {} carries {} verify-signatures, not {}", tx.hash(), tx.verifysign_size(),
                     kBlockTxVerifySignCount);
            return -9;
        }
        try
        {
            const uint64_t height = static_cast<uint64_t>(block.height());
            // The job holds a plain pointer into `block`, which JobsJoined keeps valid, but shares
            // ownership of `below`.
            futures.emplace(tx.hash(), CommitWork([txp = &tx, height, turnOnMissingBlockProtocol,
                                                   checkClaimTimeWindow, below] {
                                return LedgerTxRule(*txp, height, turnOnMissingBlockProtocol, checkClaimTimeWindow,
                                                    below.get());
                            }));
        }
        catch (const std::exception& e)
        {
            ERRORLOG("verification job for {} not made: {}", tx.hash(), e.what());
            return -10;
        }
    }

    // The contract runs overlap with the transaction jobs; a failure answers once the
    // jobs are done, their results dropped.
    DEBUGLOG("VerifyContractBlock, blockHash:{}", block.hash());
    if (const int ret = VerifyContractBlock(block, saveType, below); ret != 0)
    {
        ERRORLOG("VerifyContractBlock fail ret : {}", ret);
        // "Not decided" keeps a code of its own, so that a caller can tell a block to be checked
        // again from one that is refused.
        return ret == kContractBlockNotDecided ? kVerifyBlockNotDecided : kVerifyBlockContractFailed;
    }

    if (!AwaitAll(futures, blockStatus, true))
    {
        return -12;
    }
    const uint64_t end = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    // memMicros also contains the reads of this block and the previous one, since it counts from
    // verifyStart. txMicros contains the ledger load and the contract check besides the
    // transaction jobs.
    uint64_t memMicros = memVerifyEnd - verifyStart;
    uint64_t txMicros = end - txVerifyStart;
    bench->SetByBlockHash(block.hash(), &memMicros, 5, &txMicros);
    bench->AddBlockVerifyMap(block.hash(), end - verifyStart);
    return 0;
}

int VerifyPreSaveBlock(const CBlock& block)
{
    // The set counts addresses, not signatures: eight signatures with one signer twice give 7 and
    // pass, seven signatures with one signer twice give 6 and fail.
    std::set<std::string> signers;
    for (const auto& sign : block.sign())
    {
        signers.insert(GenerateAddr(sign.pub()));
    }
    if (signers.size() != kBlockSignerCount)
    {
        ERRORLOG("size is >:{}, less than >:{}", signers.size(), kBlockSignerCount);
        return -1;
    }
    return 0;
}
}  // namespace ca_algorithm
