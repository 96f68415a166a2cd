// The rollbacks of the block queues: the queued rollbacks of a cycle and the search
// for the local spender of a lost output.
#include "ca/block_helper.h"
#include "ca/block_rollback.h"
#include "ca/sync_block.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace
{
// Removes the queued blocks from the store, and separately finds which stored block already spends
// a given output. RollbackBlocks first lets RollbackContractBlock complete the queue, then removes
// from the highest height down. RollbackPreviousBlocks removes nothing itself: it walks the stored
// blocks downwards until SpendsOutput matches, comparing the previous output's hash alone, and
// hands that block's height to a callback that starts a fast sync.
bool SpendsOutput(const CBlock& block, const std::string& utxo)
{
    for (const auto& tx : block.txs())
    {
        for (const auto& vin : tx.utxo().vin())
        {
            for (const auto& prevOut : vin.prevout())
            {
                if (prevOut.hash() == utxo)
                {
                    return true;
                }
            }
        }
    }
    return false;
}
}  // namespace

// Stops at the first failure with -1; blocks removed before it stay removed. The queue itself is
// not emptied here.
int BlockHelper::RollbackBlocks()
{
    if (_rollbackBlocks.empty())
    {
        return 0;
    }
    // A contract block leaving takes the stored blocks of its contracts with it.
    if (const int ret = RollbackContractBlock(); ret != 0)
    {
        ERRORLOG("RollbackContractBlock error, error num: {}", ret);
        return -1;
    }
    // From the top down, so that a block goes before the ones below it that it may build on: with
    // 50 and 52 queued, 52 leaves first.
    for (auto height = _rollbackBlocks.rbegin(); height != _rollbackBlocks.rend(); ++height)
    {
        for (const auto& block : height->second)
        {
            DEBUGLOG("roll back {} at height {}", block.hash(), block.height());
            const int ret = ca_algorithm::RollBackByHash(block.hash());
            if (ret != 0)
            {
                ERRORLOG("rollback hash {} fail, ret: {}", block.hash(), ret);
                return -1;
            }
        }
    }
    return 0;
}

int BlockHelper::RollbackPreviousBlocks(const std::string& utxo, uint64_t shelfHeight, const std::string& blockHash)
{
    DEBUGLOG("running RollbackPreviousBlocks");
    uint64_t chainHeight = 0;
    if (!ObtainChainHeight(chainHeight))
    {
        ERRORLOG("ObtainChainHeight error -1");
        return -1;
    }
    // This callback cannot fail, so -7 arises only when the other overload is given a callback
    // that returns false.
    return RollbackPreviousBlocks(utxo, shelfHeight, blockHash, chainHeight, [](uint64_t height) {
        SyncBlock::SetFastSync(height);
        return true;
    });
}

// Searches from shelfHeight down to height 1. Height 0 is left out, which also keeps the unsigned
// counter from wrapping; a shelfHeight of 0 reads nothing and ends with -6.
int BlockHelper::RollbackPreviousBlocks(const std::string& utxo, uint64_t shelfHeight, const std::string& blockHash,
                                        uint64_t chainHeight, const std::function<bool(uint64_t)>& setFastSync)
{
    if (chainHeight < shelfHeight + kSpenderSearchLead)
    {
        ERRORLOG("chainHeight > shelfHeight  -2");
        return -2;
    }
    DBReader reader;
    // From the own top itself: a spender between a multiple of 100 and the top is
    // found too.
    for (uint64_t height = shelfHeight; height > 0; --height)
    {
        std::vector<std::string> hashes;
        if (reader.GetBlockHashesByBlockHeight(height, height, hashes) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashesByBlockHeight error -3");
            return -3;
        }
        for (const auto& hash : hashes)
        {
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
            {
                ERRORLOG("GetBlockByBlockHash failed -4");
                return -4;
            }
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                ERRORLOG("blockRaw parse fail! -5");
                return -5;
            }
            // The block named by the caller is passed over even if it spends the output, since
            // another spender is wanted.
            if (block.hash() == blockHash || !SpendsOutput(block, utxo))
            {
                continue;
            }
            DEBUGLOG("SetFastSync height: {}", block.height());
            // The first match ends the search, so the highest spender at or below shelfHeight sets
            // the sync height.
            return setFastSync(static_cast<uint64_t>(block.height())) ? 0 : -7;
        }
    }
    ERRORLOG("no stored block spends {}", utxo);
    return -6;
}
