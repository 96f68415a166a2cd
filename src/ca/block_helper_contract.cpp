// Contract-block conflicts of the block queues: the pre-hash chain check of a contract
// block, the cache of contract blocks competing for one pre-hash, and the widening of
// a queued rollback to the stored contract blocks of the same contracts.
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/block_helper.h"
#include "ca/contract_prehash.h"
#include "ca/evm/contract_record.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace
{
// Decides what happens when two contract blocks build on the same pre-hash. checkContractBlock
// lists the pre-hashes a block takes from outside itself, asks CheckContractPreHashStatus how the
// store stands to them, and parks the block in _contractBlocks, keyed by pre-hash, where a rival
// may displace it. Once a block is saved, RetryWaitingContractBlocks looks up its transactions in
// that cache and takes up the blocks that waited for them. StoredContractSiblings and
// RollbackContractBlock name the stored blocks that have to leave. The working methods touch the
// shared queues without locking; the small readers at the end lock for themselves.
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }


// The contracts a block touches: those its records chain from and those its contract
// transactions deploy or call.
std::set<std::string> ContractsOf(const CBlock& block)
{
    std::set<std::string> contracts = GetcontractPreHash(block);
    for (const auto& tx : block.txs())
    {
        if (!IsContractTx(tx))
        {
            continue;
        }
        std::string addr = GetContractAddr(tx);
        // An empty address must stay out: two unrelated blocks that both held one would look to
        // SharesAny as if they shared a contract.
        if (!addr.empty())
        {
            contracts.insert(std::move(addr));
        }
    }
    return contracts;
}

bool SharesAny(const std::set<std::string>& a, const std::set<std::string>& b)
{
    // An empty set on either side shares nothing, so a rollback queue without contract blocks is
    // not widened.
    for (const auto& item : a)
    {
        if (b.count(item) != 0)
        {
            return true;
        }
    }
    return false;
}

// The (contract, pre-hash) pairs of one transaction record, each pre-hash first named
// by it.
using PreHashPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs the block's data names that the store must judge, per transaction record
// in key order: each pre-hash only where first named, and none naming a transaction
// of the block itself. A peer's data of any other form is refused here, never raised
// as a JSON error. 0; -6 the data is not contract records; -7 more than the pairs a
// block may name.
int CollectOutsidePairs(const CBlock& block, PreHashPairs& outside)
{
    // Two passes are needed because records come in key order, not in chain order. Say record a1
    // names f9 as a pre-hash and record f9 names 07: a1 is read before f9 is known to belong to
    // the block. Once both keys are in txs, f9 is dropped and 07 alone goes to outside.
    std::vector<std::pair<std::string, PreHashPairs>> collected;
    std::set<std::string> txs;
    try
    {
        nlohmann::json records;
        if (const int ret = ZorEvm::ReadBlockContractData(block.data(), records); ret != 0)
        {
            ERRORLOG("contract block {} data refused, ret:{}", Short(block.hash()), ret);
            return -6;
        }
        std::set<std::string> seen;
        size_t named = 0;
        for (const auto& [txHash, record] : records.items())
        {
            const auto preHash = record.find("preHash");
            if (preHash == record.end())
            {
                continue;
            }
            // Counted before repeats are dropped, so naming one pre-hash many times uses up the
            // limit too, and tested before the pairs of this record are copied.
            named += preHash->size();
            if (named > BlockHelper::kContractBlockMaxPreHashPairs)
            {
                ERRORLOG("contract block {} names more than {} pre-hashes", Short(block.hash()),
                         BlockHelper::kContractBlockMaxPreHashPairs);
                return -7;
            }
            PreHashPairs pairs;
            for (const auto& [addr, prev] : preHash->items())
            {
                // Throws when the value is not a string; the catch below turns that into -6.
                std::string prevHash = prev.get<std::string>();
                // seen spans the whole block, not one record: a pre-hash named again, even for
                // another contract, is judged once, with the address that named it first.
                if (seen.insert(prevHash).second)
                {
                    pairs.emplace_back(addr, std::move(prevHash));
                }
            }
            if (!pairs.empty())
            {
                txs.insert(txHash);
                collected.emplace_back(txHash, std::move(pairs));
            }
        }
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract block {} data unreadable: {}", Short(block.hash()), e.what());
        return -6;
    }
    // outside is filled only after the parsing has succeeded, so a refused block leaves the
    // caller's list as it was.
    for (const auto& [txHash, pairs] : collected)
    {
        for (const auto& pair : pairs)
        {
            if (txs.count(pair.second) == 0)
            {
                outside.push_back(pair);
            }
        }
    }
    return 0;
}
}  // namespace

// Compares the pre-hash with the contract's latest stored transaction and, if they differ, with
// the pre-hash which that transaction itself was built on. Say the latest is T9 and its record
// names T8: a block on T9 continues the chain, a block on T8 is a sibling of the block holding T9,
// and a block on T5 is simply not on the latest. Read and parse failures, exceptions included, end
// as kPreHashUnchecked.
int BlockHelper::CheckContractPreHashStatus(const std::string& contractAddr, const std::string& contractPreHash,
                                            const CBlock& block, std::string& dbBlockHash)
{
    if (contractPreHash.empty() || contractAddr.empty())
    {
        ERRORLOG("contract pre-hash check without a contract or a pre-hash");
        return kPreHashUnchecked;
    }
    try
    {
        DBReader reader;
        std::string latest;
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr, contractAddr:{}, DBContractPreHash:{}", contractAddr, latest);
        if (reader.GetLatestUtxoByContractAddr(contractAddr, latest) != DBStatus::DB_SUCCESS)
        {
            DEBUGLOG("no latest transaction of contract {} readable", contractAddr);
            return kPreHashUnchecked;
        }
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr end");
        if (latest == contractPreHash)
        {
            return kPreHashIsLatest;
        }
        std::string blockHash;
        if (reader.GetBlockHashByTransactionHash(latest, blockHash) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashByTransactionHash failed!");
            return kPreHashUnchecked;
        }
        std::string raw;
        if (reader.GetBlockByBlockHash(blockHash, raw) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash failed!");
            return kPreHashUnchecked;
        }
        CBlock stored;
        if (!stored.ParseFromString(raw))
        {
            ERRORLOG("parse failed!");
            return kPreHashUnchecked;
        }
        // Set before the record is judged, so it may be filled for other answers too; the callers
        // use it just for the two sibling answers.
        dbBlockHash = stored.hash();
        nlohmann::json record;
        if (const int ret = ZorEvm::FindContractInfoRecord(stored.data(), latest, record); ret != 0)
        {
            ERRORLOG("stored block {} holds no sound record of {}, ret:{}", Short(dbBlockHash), Short(latest), ret);
            return kPreHashUnchecked;
        }
        const auto preHash = record.find("preHash");
        if (preHash == record.end())
        {
            return kPreHashNotLatest;
        }
        // From here on the stored block and the new one are siblings if the names match. A block
        // compared with its own stored copy is reported as kPreHashStoredLoses, which
        // StoredContractSiblings has to filter out.
        const auto named = preHash->find(contractAddr);
        if (named == preHash->end() || named->get<std::string>() != contractPreHash)
        {
            return kPreHashNotLatest;
        }
        // The latest stored transaction builds on the same pre-hash: the rule of every
        // conflict between a stored and a new block decides, alike on every node.
        return stored.hash() == block.hash() || StoredBlockLoses(stored, block) ? kPreHashStoredLoses
                                                                                : kPreHashStoredWins;
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract pre-hash check of {} failed: {}", contractAddr, e.what());
        return kPreHashUnchecked;
    }
}

// A result of 0 has two meanings, told apart by contractPreHash: untouched, no missing pre-hash
// stands in the way; filled, the block waits in the cache for that transaction. Negative values
// refuse the block: -1 the height is unreadable, -2 and -5 it lost to a cached rival, -3 it lost
// to a stored one, and -6 and -7 come from CollectOutsidePairs.
int BlockHelper::checkContractBlock(const CBlock& block, std::string& contractPreHash)
{
    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("Get selfNodeHeight error");
            return -1;
        }
    }

    PreHashPairs outside;
    if (const int ret = CollectOutsidePairs(block, outside); ret != 0)
    {
        return ret;
    }
    for (const auto& [addr, prev] : outside)
    {
        std::string dbBlockHash;
        switch (CheckContractPreHashStatus(addr, prev, block, dbBlockHash))
        {
            case kPreHashIsLatest:
                DEBUGLOG("checkContractBlockCache blockHash:{}, contractPrehash:{}", Short(block.hash()),
                         Short(prev));
                // Even a block that could be stored at once takes the cache slot, so that a rival
                // on the same pre-hash arriving before the save is measured against it. SaveBlock
                // erases the slot afterwards.
                if (checkContractBlockCache(block, addr, prev) != 0)
                {
                    return -2;
                }
                break;
            case kPreHashStoredLoses:
                // The stored sibling goes only once the block has passed every
                // rule on its way into the store (StoredContractSiblings).
                DEBUGLOG("contract block {} outranks stored block {}", Short(block.hash()), Short(dbBlockHash));
                break;
            case kPreHashStoredWins:
                ERRORLOG("contractBlockConflicts DBBlockHash :{}, blockHash:{}", Short(dbBlockHash),
                         Short(block.hash()));
                return -3;
            case kPreHashNotLatest:
                if (checkContractBlockCache(block, addr, prev) != 0)
                {
                    return -5;
                }
                // The first pre-hash that is not the latest ends the loop. The pairs after it are
                // judged when RetryWaitingContractBlocks runs this check again.
                contractPreHash = prev;
                // A block further above the top stays cached, but its pre-hash is not asked for
                // yet.
                if (static_cast<uint64_t>(block.height()) <= top + kContractSeekHeights)
                {
                    DEBUGLOG("_missingContractBlocks.insert height:{}, hash:{}, contractTxPreHash:{}, ",
                             block.height(), Short(block.hash()), Short(prev));
                    AddMissing(prev, true);
                }
                return 0;
            default:
                break;
        }
    }
    return 0;
}

// Collects the stored blocks that must give way to this block without removing them;
// RunBroadcastChecks rolls them back after its other screens. One winning stored block ends the
// search with -1, and losers may then already hold entries, so the list counts only when 0 is
// returned.
int BlockHelper::StoredContractSiblings(const CBlock& block, std::vector<std::string>& losers)
{
    PreHashPairs outside;
    if (CollectOutsidePairs(block, outside) != 0)
    {
        return -2;
    }
    for (const auto& [addr, prev] : outside)
    {
        std::string dbBlockHash;
        const int status = CheckContractPreHashStatus(addr, prev, block, dbBlockHash);
        if (status == kPreHashStoredWins)
        {
            ERRORLOG("contractBlockConflicts DBBlockHash :{}, blockHash:{}", Short(dbBlockHash),
                     Short(block.hash()));
            return -1;
        }
        // The block's own stored copy also reports as losing and must not be rolled back for
        // itself. One stored block can compete on several pre-hashes: if S uses both p1 and p2, it
        // is listed once.
        if (status == kPreHashStoredLoses && dbBlockHash != block.hash() &&
            std::find(losers.begin(), losers.end(), dbBlockHash) == losers.end())
        {
            DEBUGLOG("contractBlock rollback RollBlockHash:{},blockHash:{}", Short(dbBlockHash),
                     Short(block.hash()));
            losers.push_back(dbBlockHash);
        }
    }
    return 0;
}

// Keeps one block for a pre-hash. Returns 0 when the new block may go on and -1 when the cached
// rival outranks it, using the same StoredBlockLoses rule as for stored blocks.
int BlockHelper::checkContractBlockCache(const CBlock& block, const std::string& contractAddr,
                                         const std::string& contractPreHash)
{
    const auto cached = _contractBlocks.find(contractPreHash);
    if (cached != _contractBlocks.end() && cached->second.first == contractAddr)
    {
        const CBlock& old = cached->second.second;
        if (old.hash() == block.hash())
        {
            // Checked again once what it waited for is stored: it is the cached one.
            return 0;
        }
        if (StoredBlockLoses(old, block))
        {
            // old refers into the cache entry that AddContractBlock overwrites, so its hash is
            // copied first for the log.
            const std::string oldHash = old.hash();
            AddContractBlock(block, contractAddr, contractPreHash);
            DEBUGLOG("delete mem oldContractBlock ,contractTxPreHash:{}, oldblockHash:{}, newblockHash:{}, "
                     "contractAddr:{}",
                     Short(contractPreHash), Short(oldHash), Short(block.hash()), contractAddr);
            return 0;
        }
        DEBUGLOG("delete mem newContractBlock ,contractTxPreHash:{}, oldblockHash:{}, newblockHash:{}, "
                 "contractAddr:{}",
                 Short(contractPreHash), Short(old.hash()), Short(block.hash()), contractAddr);
        return -1;
    }
    AddContractBlock(block, contractAddr, contractPreHash);
    return 0;
}

void BlockHelper::AddContractBlock(const CBlock& block, const std::string& contractAddr,
                                   const std::string& contractPreHash)
{
    DEBUGLOG("_contractBlocks height:{}, hash:{}, contractTxPreHash:{}, contractAddr:{}", block.height(),
             Short(block.hash()), Short(contractPreHash), contractAddr);
    // The size is tested before the insert, so the map holds at most kContractBlocksMax entries.
    if (_contractBlocks.size() < kContractBlocksMax)
    {
        _contractBlocks[contractPreHash] = {contractAddr, block};
    }
    else
    {
        ERRORLOG("contract block {} not cached: {} are", Short(block.hash()), _contractBlocks.size());
    }
}

// Extends _rollbackBlocks by the stored contract blocks, from the lowest queued height up to the
// top, that touch a contract of a queued block. Say X at height 50 touches contract C and the top
// is 53: Y at 52 touching C joins the queue, Z at 53 touching D stays. RollbackBlocks must call
// this before it starts removing. An error midway leaves the blocks added so far in the queue.
int BlockHelper::RollbackContractBlock()
{
    std::set<std::string> queuedHashes;
    std::set<std::string> contracts;
    for (auto height = _rollbackBlocks.rbegin(); height != _rollbackBlocks.rend(); ++height)
    {
        for (const auto& block : height->second)
        {
            // Every queued block is noted, contract block or not, so that the scan below does not
            // add it a second time.
            queuedHashes.insert(block.hash());
            if (IsContractBlock(block))
            {
                contracts.merge(ContractsOf(block));
            }
        }
    }
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("RollbackContractBlock GetBlockTop error");
        return -1;
    }
    // The emptiness test must come first, as begin() may not be dereferenced on an empty map. A
    // lowest queued height above the top means that no stored block lies in the range.
    if (_rollbackBlocks.empty() || _rollbackBlocks.begin()->first > top)
    {
        return 0;
    }
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(_rollbackBlocks.begin()->first, top, hashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("RollbackContractBlock GetBlockHashesByBlockHeight error");
        return -2;
    }
    for (const auto& hash : hashes)
    {
        std::string raw;
        CBlock stored;
        if (reader.GetBlockByBlockHash(hash, raw) != DBStatus::DB_SUCCESS || !stored.ParseFromString(raw))
        {
            ERRORLOG("RollbackContractBlock GetBlockByBlockHash error");
            return -3;
        }
        if (queuedHashes.count(stored.hash()) != 0 || !IsContractBlock(stored) ||
            !SharesAny(ContractsOf(stored), contracts))
        {
            continue;
        }
        DEBUGLOG("rollback widened to contract block {} at height {}", Short(stored.hash()), stored.height());
        queuedHashes.insert(stored.hash());
        _rollbackBlocks[stored.height()].insert(stored);
    }
    return 0;
}

// Treats each contract transaction of the saved block as a pre-hash some cached block may be
// waiting for. Returns false only when such a block lacks its previous block and moves to the
// pending queue; PostSaveProcess then skips its last step.
bool BlockHelper::RetryWaitingContractBlocks(const CBlock& saved)
{
    for (const auto& tx : saved.txs())
    {
        if (!IsContractTx(tx))
        {
            break;
        }
        const auto cached = _contractBlocks.find(tx.hash());
        if (cached == _contractBlocks.end())
        {
            continue;
        }
        // A copy, because checkContractBlock may replace the cache entry and SaveBlock erases it
        // while the block is still in use.
        const CBlock waiting = cached->second.second;
        std::string contractPreHash;
        const int ret = checkContractBlock(waiting, contractPreHash);
        if (ret < 0)
        {
            DEBUGLOG("checkContractBlock error, contractBlockHash:{}, contractTxPreHash:{}", Short(waiting.hash()),
                     Short(tx.hash()));
            break;
        }
        // One pre-hash has arrived but another has not: a block naming p1 and p2, woken by p1, is
        // now cached under p2 and waits for that one.
        if (!contractPreHash.empty())
        {
            DEBUGLOG("Still can't find contractTxPreHash, contractBlockHash:{}, contractTxPreHash:{}",
                     Short(waiting.hash()), Short(contractPreHash));
            break;
        }
        DBReader reader;
        std::string prevRaw;
        if (reader.GetBlockByBlockHash(waiting.prevhash(), prevRaw) != DBStatus::DB_SUCCESS)
        {
            AddPendingBlock(waiting);
            return false;
        }
        DEBUGLOG("__contractBlocks Add block height:{}, hash:{}", waiting.height(), Short(waiting.hash()));
        // Saving runs PostSaveProcess, which calls this method for the block just saved, so a
        // chain of waiting blocks is stored link by link through recursion.
        SaveBlock(waiting, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByPreHash);
    }
    return true;
}

bool BlockHelper::MissingAsTransaction(const std::string& hash)
{
    // The missing list has its own mutex, separate from the one guarding the block queues.
    std::lock_guard seekLock(_seekMutex);
    for (const auto& entry : _missingBlocks)
    {
        if (entry._hash == hash && *entry._txOrBlock)
        {
            return true;
        }
    }
    return false;
}

size_t BlockHelper::ContractBlockCount()
{
    std::lock_guard lock(_mutex);
    return _contractBlocks.size();
}

// Answers with the contract address and the block hash, or with two empty strings when nothing is
// cached under the pre-hash.
std::pair<std::string, std::string> BlockHelper::CachedContractBlock(const std::string& contractPreHash)
{
    std::lock_guard lock(_mutex);
    const auto cached = _contractBlocks.find(contractPreHash);
    if (cached == _contractBlocks.end())
    {
        return {};
    }
    return {cached->second.first, cached->second.second.hash()};
}

std::vector<std::string> BlockHelper::QueuedRollbackHashes()
{
    std::lock_guard lock(_mutex);
    std::vector<std::string> hashes;
    // Highest height first, the same order in which RollbackBlocks removes the blocks.
    for (auto height = _rollbackBlocks.rbegin(); height != _rollbackBlocks.rend(); ++height)
    {
        for (const auto& block : height->second)
        {
            hashes.push_back(block.hash());
        }
    }
    return hashes;
}
