/*
 * Removes stored blocks, either everything above a height or one block with what depends on it.
 * Both drivers first collect a RollbackSet and read its blocks while they are still stored, then
 * hand both to DeleteAndPush. RollBackBlock deletes from the highest block down in batches and
 * reports the hashes whose deletion was committed; only those are passed on to the block push. A
 * failure can therefore leave the upper part of the set deleted and the rest in place.
 */
#include "ca/block_rollback.h"

#include <set>
#include <sstream>

#include "ca/block_delete.h"
#include "ca/block_push.h"
#include "ca/block_stroage.h"
#include "ca/stored_block_read.h"
#include "ca/test.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"

namespace
{
// Offset of the wrapped routine's codes in each driver's answer.
constexpr int kWrappedCodeBase = -100;

// Tells the block callback about the removed blocks whose deletion is committed,
// lowest height first (removed is in ascending order).
void PushRolledBack(const std::vector<CBlock>& removed, const std::vector<std::string>& committedHashes)
{
    if (committedHashes.empty())
    {
        return;
    }
    if (!block_push::IsRunning())
    {
        DEBUGLOG("block push not running, {} rolled-back blocks not pushed", committedHashes.size());
        return;
    }
    // Used only for lookup. The order of the pushes comes from `removed`, as a set of hashes would
    // sort by hash and not by height.
    const std::set<std::string> committed(committedHashes.begin(), committedHashes.end());
    for (const auto& block : removed)
    {
        if (committed.count(block.hash()) != 0)
        {
            block_push::RollbackBlock(block);
        }
    }
}

// Reads and parses the blocks of the set in ascending order. 0, readCode or parseCode.
int ReadRemovedBlocks(DBReader& db, const ca_algorithm::RollbackSet& rollbackSet, int readCode, int parseCode,
                      std::vector<CBlock>& removed)
{
    // This has to run before the deletion, since the push needs the full blocks and they can no
    // longer be read afterwards.
    for (const auto& [height, hash] : rollbackSet)
    {
        CBlock block;
        if (const int ret = ca_algorithm::ReadStoredBlock(db, hash, block); ret != 0)
        {
            ERRORLOG("block to remove at height {} not read", height);
            return ret == ca_algorithm::kStoredBlockNotParsed ? parseCode : readCode;
        }
        removed.push_back(std::move(block));
    }
    return 0;
}

// The deletion and the push shared by both drivers. 0 or the RollBackBlock code - 100.
int DeleteAndPush(const ca_algorithm::RollbackSet& rollbackSet, const std::vector<CBlock>& removed)
{
    std::vector<std::string> committed;
    const int ret = ca_algorithm::RollBackBlock(rollbackSet, committed);
    // Called even when `ret` is an error: batches committed before the failure are gone from the
    // store, and the receiver has to hear of them.
    PushRolledBack(removed, committed);
    // The offset keeps these codes apart from the drivers' own small ones: -5 from RollBackBlock
    // becomes -105. A DeleteBlock code of -3 is shifted twice, to -103 there and -203 here.
    return ret == 0 ? 0 : ret + kWrappedCodeBase;
}

// Whether block y depends on the blocks taken so far: it builds on one of them, or a
// "Tx" transaction of it spends an output of one of their transactions.
bool Depends(const CBlock& y, const std::set<std::string>& blocks, const std::set<std::string>& txs)
{
    if (blocks.count(y.prevhash()) != 0)
    {
        return true;
    }
    for (const auto& tx : y.txs())
    {
        // For other transaction types the inputs are not examined, so a block holding only those
        // depends solely through its previous hash.
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        for (const auto& vin : tx.utxo().vin())
        {
            for (const auto& prevOut : vin.prevout())
            {
                if (txs.count(prevOut.hash()) != 0)
                {
                    return true;
                }
            }
        }
    }
    return false;
}

void Take(const CBlock& block, ca_algorithm::RollbackSet& rollbackSet, std::set<std::string>& blocks,
          std::set<std::string>& txs)
{
    // A block is taken once, however many reasons it depends by.
    if (!blocks.insert(block.hash()).second)
    {
        return;
    }
    rollbackSet.emplace(static_cast<uint64_t>(block.height()), block.hash());
    for (const auto& tx : block.txs())
    {
        // Recording the transactions makes the search transitive: a later block that spends from
        // this one is found by Depends, even if it never touches the first block.
        txs.insert(tx.hash());
    }
}
}  // namespace

namespace ca_algorithm
{
int RollBackBlock(const RollbackSet& rollbackSet, std::vector<std::string>& committedHashes)
{
    committedHashes.clear();
    DBReadWriter writer("RollBackBlock");
    // The deletions of a batch rewrite the same lists and totals: gathered, each key
    // reaches the batch's transaction once, at its commit.
    writer.BeginOverlay();
    std::vector<std::string> batch;
    int count = 0;
    // Runs from the highest height down, so a block goes before the lower ones it builds on.
    for (auto it = rollbackSet.rbegin(); it != rollbackSet.rend(); ++it)
    {
        const std::string& hash = it->second;
        ++count;
        TRACELOG("begin delete block {}", hash);
        const int ret = DeleteBlock(writer, hash);
        if (ret != 0)
        {
            ERRORLOG("faill to delete block {}, ret {}", hash, ret);
            // Deletions since the last commit are not in `committedHashes`; those of earlier
            // batches stay committed and listed.
            return ret + kWrappedCodeBase;
        }
        DEBUGLOG("RollBackBlock delete block: {}", hash);
        TRACELOG("successfully delete block {}", hash);
        {
            // A separate reader looks past the writer's uncommitted deletion, so the block just
            // deleted can still be loaded for the log. Not finding it means that its removal was
            // committed before.
            DBReader committed;
            std::string raw;
            const DBStatus status = committed.GetBlockByBlockHash(hash, raw);
            if (status == DB_NOT_FOUND)
            {
                // Deleted by an earlier batch: nothing of it is left to delete, and the
                // rest of the set still is.
                INFOLOG("block {} was deleted already", hash);
            }
            else if (status != DB_SUCCESS)
            {
                ERRORLOG("GetBlockByBlockHash delete_block_hash:{},blockRaw:{}", hash, raw);
                return -1;
            }
            else
            {
                CBlock block;
                if (!block.ParseFromString(raw))
                {
                    ERRORLOG("ParseFromString error!");
                    return -2;
                }
                std::ostringstream dump;
                PrintBlock(block, true, dump);
                DEBUGLOG("rollback block --> {}", dump.str());
                batch.push_back(hash);
            }
        }
        // `count` includes blocks that were already gone, while `batch` lists just those found, so
        // a full batch may report fewer hashes than it counted.
        if (count == kRollbackBatchSize)
        {
            count = 0;
            if (writer.TransactionCommit() != 0)
            {
                ERRORLOG("TransactionCommit failed after {} deletions", kRollbackBatchSize);
                return -3;
            }
            // Added only after the commit has succeeded, since the caller announces every hash in
            // this list as removed.
            committedHashes.insert(committedHashes.end(), batch.begin(), batch.end());
            batch.clear();
            // The writer needs a new transaction before the next DeleteBlock can use it.
            if (writer.ReTransactionInit() != 0)
            {
                ERRORLOG("ReTransactionInit failed");
                return -4;
            }
        }
    }
    // Commits the remainder. When the set is empty or its size is an exact multiple of the batch
    // size, `count` is 0 and nothing is left to commit.
    if (count > 0)
    {
        if (writer.TransactionCommit() != 0)
        {
            ERRORLOG("TransactionCommit failed");
            return -5;
        }
        committedHashes.insert(committedHashes.end(), batch.begin(), batch.end());
    }
    MagicSingleton<BlockStroage>::GetInstance()->ClearPreHashMap();
    return 0;
}

int RollBackToHeight(uint64_t height)
{
    DBReadWriter reader("RollBackToHeight");
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -1;
    }
    RollbackSet rollbackSet;
    // The given height itself is kept: with a top of 12 and a height of 10, the blocks at 12 and
    // 11 are taken. A height at or above the top leaves the set empty and the call ends with 0.
    // Height 0 is never reached, since k stays above `height`.
    for (uint64_t k = top; k > height; --k)
    {
        std::vector<std::string> hashes;
        const DBStatus ret = reader.GetBlockHashsByBlockHeight(k, hashes);
        if (ret != DB_SUCCESS)
        {
            DEBUGLOG("query block height {} fail, ret: {}", k, static_cast<int>(ret));
            ERRORLOG("GetBlockHashsByBlockHeight failed, height:{}", k);
            return -2;
        }
        for (auto& hash : hashes)
        {
            rollbackSet.emplace(k, std::move(hash));
        }
    }
    std::vector<CBlock> removed;
    const int read = ReadRemovedBlocks(reader, rollbackSet, -3, -4, removed);
    if (read != 0)
    {
        return read;
    }
    // Up to here nothing has been deleted, so each earlier return leaves the store as it was.
    return DeleteAndPush(rollbackSet, removed);
}

int RollBackByHash(const std::string& blockHash)
{
    DBReadWriter reader("RollBackByHash");
    std::string raw;
    const DBStatus status = reader.GetBlockByBlockHash(blockHash, raw);
    if (status == DB_NOT_FOUND)
    {
        DEBUGLOG("block {} is not stored, nothing to roll back", blockHash);
        // A missing block counts as success, so repeating a finished rollback does no harm.
        return 0;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash failed, hash:{} status:{}", blockHash, static_cast<int>(status));
        return -1;
    }
    CBlock first;
    if (!first.ParseFromString(raw))
    {
        ERRORLOG("stored block {} does not parse", blockHash);
        return -2;
    }
    if (first.height() <= 0)
    {
        // The genesis block is never deleted: refused before anything else is.
        ERRORLOG("rollback of the genesis block {} refused", blockHash);
        return -11;
    }
    RollbackSet rollbackSet;
    std::set<std::string> blocks;
    std::set<std::string> txs;
    // Seeds the search: the loop below compares every block with the hashes and transactions
    // gathered so far.
    Take(first, rollbackSet, blocks, txs);

    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -3;
    }
    bool takeAbove = false;
    // Starts at the block's own height, because a neighbour there can spend one of its outputs.
    // `k` is declared outside the loop since the height where the search stops is needed
    // afterwards.
    uint64_t k = static_cast<uint64_t>(first.height());
    for (; k <= top; ++k)
    {
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(k, hashes) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashsByBlockHeight failed, height:{}", k);
            return -4;
        }
        std::vector<std::string> raws;
        if (reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS)
        {
            ERRORLOG("GetBlocksByBlockHash failed, height:{}", k);
            return -5;
        }
        bool dependent = false;
        for (const auto& blockRaw : raws)
        {
            CBlock y;
            if (!y.ParseFromString(blockRaw))
            {
                ERRORLOG("a block at height {} does not parse", k);
                return -6;
            }
            // Going upwards lets dependence build up: a block taken at height 21 can pull in one
            // at 22. Blocks that do not depend, such as those of another branch, stay.
            if (Depends(y, blocks, txs))
            {
                dependent = true;
                Take(y, rollbackSet, blocks, txs);
            }
        }
        // If the only block of a height goes, nothing is left there for higher blocks to build on,
        // so all of them go without further tests. For example, a first block at 20 and a lone
        // dependent at 21 end the search, and 22 up to the top is taken whole. With two blocks at
        // 21 the search goes on.
        if (hashes.size() <= 1 && dependent)
        {
            takeAbove = true;
            break;
        }
    }
    if (takeAbove)
    {
        uint64_t newTop = 0;
        if (reader.GetBlockTop(newTop) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            return -7;
        }
        // Stops above `k`, whose single block is already in the set. Transactions are no longer
        // gathered, as no dependence test follows.
        for (uint64_t j = newTop; j > k; --j)
        {
            std::vector<std::string> hashes;
            if (reader.GetBlockHashsByBlockHeight(j, hashes) != DB_SUCCESS)
            {
                ERRORLOG("GetBlockHashsByBlockHeight failed, height:{}", j);
                return -8;
            }
            for (auto& hash : hashes)
            {
                // The insert copies the hash, which leaves the original free to be moved into the
                // set afterwards.
                if (blocks.insert(hash).second)
                {
                    rollbackSet.emplace(j, std::move(hash));
                }
            }
        }
    }
    std::vector<CBlock> removed;
    // Codes -9 and -10 tell a failed read from a failed parse, distinct from the codes of the
    // search above.
    const int read = ReadRemovedBlocks(reader, rollbackSet, -9, -10, removed);
    if (read != 0)
    {
        return read;
    }
    return DeleteAndPush(rollbackSet, removed);
}
}  // namespace ca_algorithm
