// The packager's pipeline: a checked batch's time buckets verified, executed in
// dependency groups and built into contract blocks.
#include <algorithm>
#include <exception>
#include <iostream>
#include <set>

#include "ca/algorithm_contract_block.h"
#include "ca/block_build.h"
#include "ca/block_packager.h"
#include "ca/block_stroage.h"
#include "ca/checker.h"
#include "ca/claimed_height.h"
#include "ca/contract_grouping.h"
#include "ca/contract_packager.h"
#include "ca/contract_prehash.h"
#include "ca/transaction_cache.h"
#include "ca/tx_drop_record.h"
#include "ca/tx_intake.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

// Takes a bucket of contract transactions, starts their verification and execution side by side,
// and builds one block from what survives. DealContractTransaction records the declarations,
// splits the bucket into dependent groups and singles, has _ExecuteBucket run them and hands over
// to ProcessContract, which works on _contractTxs and groups again there. If the chain top moved
// meanwhile, the runs are repeated for the new height. Many steps go through the replaceable
// functions of _contractServices, whose defaults are set here. The transaction list, the records
// and the declarations are shared state, each with its own mutex.
ContractPipelineServices ContractPipelineServices::Default()
{
    ContractPipelineServices s;
    // A nonzero result takes the transaction out of its group in _ExecuteBucket. The packing
    // permission is asked before DoHandleTx, so a transaction whose identity is not the chosen
    // packer does not get that far.
    s.verify = [](TransactionCache& cache, const TxMsgReq& req) -> int {
        CTransaction tx;
        if (!tx.ParseFromString(req.txmsginfo().tx()))
        {
            ERRORLOG("Failed to deserialize transaction body!");
            return kIntakeBadTx;
        }
        if (!cache.HasContractPackingPermission(tx.identity(), req.txmsginfo().nodeheight(), tx.time()))
        {
            ERRORLOG("HasContractPackingPermission fail!!!, txHash:{}", tx.hash().substr(0, 6));
            return -1;
        }
        CTransaction out;
        const int ret = DoHandleTx(std::make_shared<TxMsgReq>(req), out);
        if (ret != 0)
        {
            ERRORLOG("DoHandleTx fail ret: {}, tx hash : {}", ret, tx.hash());
        }
        return ret;
    };
    s.execute = [](TransactionCache& cache, const std::map<std::string, CTransaction>& group, uint64_t height) {
        return cache._ExecuteContracts(group, height);
    };
    s.readTop = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.commitSeek = [](uint64_t height) { MagicSingleton<BlockStroage>::GetInstance()->CommitSeekTask(height); };
    s.drop = [](const CTransaction& tx, int code) { DropIssuedTx(tx, code); };
    s.buildBlock = [](TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height) {
        BlockBuildServices build = BlockBuildServices::Default();
        // ProcessContract calls buildBlock while it holds the mutexes of both maps, so this lookup
        // and the next must use getters that take no lock; a locking getter would wait on its own
        // thread.
        build.create.contractRecord = [&cache](const std::string& hash, nlohmann::json& record) {
            return cache.GetContractInfoCache(hash, record);
        };
        build.create.declaredContracts = [&cache](const std::string& hash, std::set<std::string>& contracts) {
            return cache.GetDirtyContractMap(hash, contracts);
        };
        return BuildBlock(txs, height, false, true, build);
    };
    return s;
}

int TransactionCache::HandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg,
                                                const MsgData& msgData)
{
    // Held until the whole message is dealt with, so two messages cannot interleave their buckets,
    // records and blocks.
    std::lock_guard<std::mutex> lock(_contractPackagerMutex);
    PackagerIntakeServices services = PackagerIntakeServices::Default();
    services.dealBucket = [this](const std::vector<TxMsgReq>& bucket) { return DealContractTransaction(bucket); };
    return DoHandleContractPackagerMsg(msg, msgData, services);
}

// True only if the packer calculated for this time and height is the given address. A failed
// calculation counts as no permission; proof and source are output arguments not used here.
bool TransactionCache::HasContractPackingPermission(const std::string& address, uint64_t height, uint64_t time)
{
    std::string packer;
    std::string proof;
    std::string source;
    if (CalculateThePackerByTime(time, height, packer, proof, source) != 0)
    {
        return false;
    }
    DEBUGLOG("time: {}, height: {}, packer {}", time, height, packer);
    return address == packer;
}

void TransactionCache::ContractBlockNotify(const std::string& blockHash)
{
    std::lock_guard<std::mutex> lock(_contractBlockMutex);
    // An empty stored hash matches nothing, not even an empty blockHash, and a block with another
    // hash wakes nobody.
    if (!_contractBlockHash.empty() && _contractBlockHash == blockHash)
    {
        _contractBlockCondition.notify_one();
    }
}

// Starts a run on the execution pool and hands back its future. The group is copied into the task,
// so the caller may erase members from its own map while the run is under way.
TransactionCache::RunFuture TransactionCache::_CommitExecution(const GroupMap& group, uint64_t height)
{
    auto task = std::make_shared<std::packaged_task<std::pair<int, std::string>()>>(
        [this, group, height]() -> std::pair<int, std::string> {
            try
            {
                return _contractServices.execute(*this, group, height);
            }
            catch (const std::exception& e)
            {
                const std::string first = group.empty() ? std::string() : group.begin()->first;
                ERRORLOG("contract run of {} threw: {}", first, e.what());
                return {kContractExecThrew, first};
            }
        });
    RunFuture future = task->get_future();
    _contractExecPool->Schedule([task] { (*task)(); });
    return future;
}

namespace
{
// Waits for the task and gives the fallback if it threw a standard exception or was destroyed
// unrun, which the future reports as a broken promise. The future is spent afterwards, so it can
// be read only once.
template <typename T>
T GetOr(std::future<T>& future, T fallback)
{
    try
    {
        return future.get();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract task lost: {}", e.what());
        return fallback;
    }
}
}  // namespace

// Leaves in groups and singles just the transactions that passed and ran. Runs start before the
// verification results are known and are undone where a verification fails. A null verifications
// means a repeat with members already checked; failed is then left as it is.
void TransactionCache::_ExecuteBucket(std::map<uint32_t, GroupMap>& groups, GroupMap& singles,
                                      std::map<std::string, std::future<int>>* verifications,
                                      std::map<std::string, int>& failed, uint64_t height)
{
    std::map<uint32_t, RunFuture> groupRuns;
    for (const auto& [number, group] : groups)
    {
        groupRuns.emplace(number, _CommitExecution(group, height));
    }
    std::map<std::string, RunFuture> singleRuns;
    for (const auto& [hash, tx] : singles)
    {
        singleRuns.emplace(hash, _CommitExecution(GroupMap{{hash, tx}}, height));
    }

    if (verifications != nullptr)
    {
        for (auto& [hash, future] : *verifications)
        {
            const int ret = GetOr(future, kContractVerifyThrew);
            if (ret != 0)
            {
                failed.emplace(hash, ret);
            }
        }
        // Copied before failed members are erased, because the first run may have cached records
        // for them as well, and those must go too.
        const std::map<uint32_t, GroupMap> before = groups;
        std::set<uint32_t> rerun;
        for (const auto& [hash, ret] : failed)
        {
            ERRORLOG("failDependent txHash:{}, ret:{}", hash, ret);
            for (auto& [number, group] : groups)
            {
                if (group.erase(hash) != 0)
                {
                    ERRORLOG("verify tx fail !!! delete contract tx:{}", hash);
                    rerun.insert(number);
                }
            }
            const auto single = singleRuns.find(hash);
            if (single != singleRuns.end())
            {
                // Its run must end before its record goes, or the run writes it again.
                single->second.wait();
                singleRuns.erase(single);
                RemoveContractInfoCacheTransaction(GroupMap{{hash, singles[hash]}});
                singles.erase(hash);
            }
        }
        for (const uint32_t number : rerun)
        {
            // The same: the first run ends before the group's records go and the run
            // without the failed member starts.
            groupRuns[number].wait();
            // Take a group of a, b and c in which b fails: c may have read what b wrote, so the
            // records of all three go, and a and c run again on fresh state.
            RemoveContractInfoCacheTransaction(before.at(number));
            if (groups[number].empty())
            {
                // A group left with no members has nothing to rerun, and its finished future must
                // go too, or the loop below would still judge it.
                groups.erase(number);
                groupRuns.erase(number);
                continue;
            }
            groupRuns[number] = _CommitExecution(groups[number], height);
        }
    }

    for (auto& [number, future] : groupRuns)
    {
        const std::pair<int, std::string> result =
            GetOr(future, std::pair<int, std::string>{kContractExecThrew, ""});
        if (result.first == 0)
        {
            continue;
        }
        ERRORLOG("faildepenDentCTxRes txHash:{}, ret:{}", result.second, result.first);
        // The whole group leaves: its members saw each other's state.
        _DropContractTxs(groups[number], result.first);
        groups.erase(number);
        ERRORLOG("_ExecuteDependentContractTx fail!!!, txHash:{}", result.second);
    }
    for (auto& [hash, future] : singleRuns)
    {
        const int code = GetOr(future, std::pair<int, std::string>{kContractExecThrew, hash}).first;
        if (code == 0)
        {
            continue;
        }
        ERRORLOG("nondepenDentCTxRes txHash:{}, ret:{}", hash, code);
        _DropContractTxs(GroupMap{{hash, singles[hash]}}, code);
        singles.erase(hash);
        ERRORLOG("_ExecuteNonDependentContractTx fail!!!, txHash:{}", hash);
    }
}

// Carries one bucket from parsing to the block. Each return gives 0: failures are told through the
// log and the drop function, not to the caller.
int TransactionCache::DealContractTransaction(const std::vector<TxMsgReq>& txMsgReqs)
{
    // The block goes on the own top, whatever heights the batch claims; the runs see
    // the block number of the block they go into.
    uint64_t top = 0;
    if (_contractServices.readTop(top) != 0)
    {
        ERRORLOG("GetBlockTop error! contract bucket of {} transactions dropped", txMsgReqs.size());
        return 0;
    }
    packDispatch dispatch;
    GroupMap bucket;
    std::map<std::string, std::future<int>> verifications;
    for (const auto& req : txMsgReqs)
    {
        CTransaction tx;
        if (!tx.ParseFromString(req.txmsginfo().tx()))
        {
            ERRORLOG("Failed to deserialize transaction body!");
            continue;
        }
        if (bucket.count(tx.hash()) != 0)
        {
            ERRORLOG("contract transaction {} twice in one bucket, the second left out", tx.hash());
            continue;
        }
        if (ClaimedHeightAhead(req.txmsginfo().nodeheight(), top))
        {
            // Its checks would walk the store down from that height; the others go on.
            ERRORLOG("contract transaction {} claims height {} above the own top {}, left out", tx.hash(),
                     req.txmsginfo().nodeheight(), top);
            continue;
        }
        // Counts the accepted transactions plus this one: with 4 in the bucket it asks for the gas
        // of 5. Gas equal to the maximum still fits.
        if (IsContractTx(tx) && ca_algorithm::ContractGasOf(bucket.size() + 1) > ca_algorithm::kMaxBlockContractGas)
        {
            ERRORLOG("contract transaction {} left out: the block's contract gas would pass {}", tx.hash(),
                     ca_algorithm::kMaxBlockContractGas);
            _DropContractTxs(GroupMap{{tx.hash(), tx}}, kContractTxNoRoom);
            continue;
        }
        const auto& declared = req.txmsginfo().contractstoragelist();
        const std::vector<std::string> contracts(declared.begin(), declared.end());
        // Must come before the runs start: _RunContractTx looks the declaration up by this hash,
        // and ProcessContract groups by it again later.
        SetDirtyContractMap(tx.hash(), std::set<std::string>(contracts.begin(), contracts.end()));
        dispatch.Add(tx.hash(), contracts, tx);
        bucket.emplace(tx.hash(), tx);
        auto task = std::make_shared<std::packaged_task<int()>>([this, req, hash = tx.hash()]() -> int {
            try
            {
                return _contractServices.verify(*this, req);
            }
            catch (const std::exception& e)
            {
                ERRORLOG("verification of {} threw: {}", hash, e.what());
                return kContractVerifyThrew;
            }
        });
        verifications.emplace(tx.hash(), task->get_future());
        MagicSingleton<TaskPool>::GetInstance()->CommitWorkTask([task] { (*task)(); });
    }
    if (bucket.empty())
    {
        return 0;
    }
    // Used when the bucket is given up. _DropContractTxs reports only entries still in
    // _contractTxs, so transactions dropped earlier for a failed run are not reported again.
    auto dropBucket = [this, &bucket](const std::string& why, int code) {
        _DropContractTxs(bucket, code);
        RemoveContractInfoCacheTransaction(bucket);
        ERRORLOG("contract bucket of {} transactions dropped: {}", bucket.size(), why);
    };

    uint64_t height = top;
    _contractServices.commitSeek(height);
    DEBUGLOG("block height will be {}", height + 1);

    std::map<uint32_t, GroupMap> groups;
    GroupMap singles;
    dispatch.GetDependentData(groups, singles);
    std::map<std::string, int> failed;
    _ExecuteBucket(groups, singles, &verifications, failed, height);
    for (int run = 1;; ++run)
    {
        size_t kept = singles.size();
        for (const auto& [number, group] : groups)
        {
            kept += group.size();
        }
        INFOLOG("contract bucket of {} transactions executed: {} kept for the block at height {}", bucket.size(),
                kept, height + 1);
        const int built = ProcessContract(height);
        if (built == kProcessContractNoTop)
        {
            dropBucket("chain top unreadable", kProcessContractNoTop);
            break;
        }
        // A built block, a failed build or an empty list needs no more work here: ProcessContract
        // has dealt with any drops itself.
        if (built != kProcessContractTopMoved)
        {
            break;
        }
        uint64_t moved = 0;
        if (run >= kContractBucketRuns || _contractServices.readTop(moved) != 0)
        {
            dropBucket("the chain top moved past height " + std::to_string(height) + " again",
                       kProcessContractTopMoved);
            break;
        }
        INFOLOG("chain top moved from {} to {} while the contract bucket ran: running it again", height, moved);
        // The old records were made for a block number that is now taken, so they go before the
        // new runs write theirs. If the top went from 120 to 121, the first runs saw block number
        // 121 and the new ones see 122.
        RemoveContractInfoCacheTransaction(bucket);
        height = moved;
        _contractServices.commitSeek(height);
        // The verification futures were read in the first pass and cannot be read again, hence the
        // null; members that failed are already out of groups and singles.
        _ExecuteBucket(groups, singles, nullptr, failed, height);
    }
    DEBUGLOG("Packager HandleContractPackagerMsg 005 ");
    return 0;
}

// Takes the given transactions off _contractTxs and reports each one removed with the code. A
// transaction that is not in the list is passed over without a report.
void TransactionCache::_DropContractTxs(const GroupMap& txs, int code)
{
    std::vector<CTransaction> dropped;
    {
        std::lock_guard<std::mutex> lock(_contractTxsMutex);
        std::erase_if(_contractTxs, [&txs, &dropped](const TransactionEntity& entry) {
            if (txs.count(entry.GetTx().hash()) == 0)
            {
                return false;
            }
            dropped.push_back(entry.GetTx());
            return true;
        });
    }
    // The mutex is released by now, so drop runs without holding up other users of _contractTxs.
    for (const auto& tx : dropped)
    {
        if (_contractServices.drop)
        {
            _contractServices.drop(tx, code);
        }
    }
}

// Gives the bytes a record will take in the block, or 0 without a record. A 64-character hash
// whose completed record dumps to 300 bytes counts 64 + 4 + 300 = 368, the 4 being two quotes, a
// colon and a comma. The caller must hold the mutexes of both maps.
size_t TransactionCache::_ContractRecordBytes(const std::string& txHash)
{
    const auto record = _contractInfoCache.find(txHash);
    if (record == _contractInfoCache.end())
    {
        return 0;
    }
    // A copy, because the declared contracts are added for measuring only and the cached record
    // must stay as the run left it.
    nlohmann::json entry = record->second.first;
    const auto declared = _dirtyContractMap.find(txHash);
    entry["dependentCTx"] = declared == _dirtyContractMap.end() ? std::set<std::string>{} : declared->second.second;
    // "hash":record, in the block's data object.
    return txHash.size() + 4 + entry.dump().size();
}

// Gives the hashes of all groups that must leave because a member loses a conflict over an output.
// If a in {a, b} loses to c in {c}, the first round marks a and b, the second finds no loser with
// c alone, and a and b are returned. listed must hold each grouped hash, or at() throws.
std::map<std::string, int> TransactionCache::_SpentTwiceGroups(
    const std::vector<std::vector<std::string>>& groups, const std::map<std::string, const CTransaction*>& listed)
{
    std::map<std::string, size_t> groupOf;
    for (size_t i = 0; i < groups.size(); ++i)
    {
        for (const auto& hash : groups[i])
        {
            groupOf.emplace(hash, i);
        }
    }
    std::map<std::string, int> left;
    // Each round leaves out at least one group, whose leaving may free a transaction
    // that lost only to one of its members.
    for (;;)
    {
        CBlock candidate;
        for (const auto& group : groups)
        {
            for (const auto& hash : group)
            {
                if (left.count(hash) == 0)
                {
                    *candidate.add_txs() = *listed.at(hash);
                }
            }
        }
        std::vector<CTransaction> losers;
        Checker::CheckConflict(candidate, losers);
        if (losers.empty())
        {
            return left;
        }
        for (const auto& loser : losers)
        {
            const auto found = groupOf.find(loser.hash());
            if (found == groupOf.end())
            {
                continue;
            }
            const auto& group = groups[found->second];
            ERRORLOG("contract transaction {} spends an output another of the block spends: its group of {} left out",
                     loser.hash(), group.size());
            for (const auto& hash : group)
            {
                left.emplace(hash, kContractTxSpentTwice);
            }
        }
    }
}

// Builds a block on top of height from what _contractTxs holds. When the top is unreadable or has
// moved it returns before touching the lists, so the caller can still run the bucket again or drop
// it. Once the groups have been sorted out, transactions and records are cleared whatever the
// build's result.
int TransactionCache::ProcessContract(uint64_t height)
{
    // Takes the three mutexes together in a deadlock-avoiding way and keeps them to the end, so
    // list, records and declarations stay consistent while the block is built.
    std::scoped_lock lock(_contractTxsMutex, _contractInfoCacheMutex, _dirtyContractMapMutex);
    std::list<CTransaction> buildTxs;
    uint64_t top = 0;
    if (_contractServices.readTop(top) != 0)
    {
        ERRORLOG("GetBlockTop error!");
        std::cout << "block packaging fail" << std::endl;
        return kProcessContractNoTop;
    }
    if (top > height)
    {
        ERRORLOG("top:{} > topTransactionHeight:{}", top, height);
        return kProcessContractTopMoved;
    }
    if (_contractTxs.empty())
    {
        DEBUGLOG("buildTxs.empty()");
        return kProcessContractEmpty;
    }
    // Whole groups, in their order, while they fit: a member ran on the state the
    // others of its group left, so none goes without them.
    std::map<std::string, std::vector<std::string>> deps;
    // The pointers lead into _contractTxs, which therefore must not change until the groups are
    // settled.
    std::map<std::string, const CTransaction*> listed;
    for (const auto& entry : _contractTxs)
    {
        const CTransaction& tx = entry.GetTx();
        listed.emplace(tx.hash(), &tx);
        const auto declared = _dirtyContractMap.find(tx.hash());
        // Creates an entry even without a declaration, so such a transaction still takes part in
        // the grouping.
        auto& contracts = deps[tx.hash()];
        if (declared != _dirtyContractMap.end())
        {
            contracts.assign(declared->second.second.begin(), declared->second.second.end());
        }
    }
    const std::vector<std::vector<std::string>> groups = GroupByDependency(deps);
    std::map<std::string, int> left = _SpentTwiceGroups(groups, listed);
    BlockBudget budget;
    for (const auto& group : groups)
    {
        if (left.count(group.front()) != 0)
        {
            continue;
        }
        std::vector<const CTransaction*> members;
        size_t recordBytes = 0;
        for (const auto& hash : group)
        {
            members.push_back(listed.at(hash));
            recordBytes += _ContractRecordBytes(hash);
        }
        // The loop goes on after a group that does not fit, so a smaller one further on may still
        // be taken.
        if (budget.Take(members, recordBytes))
        {
            continue;
        }
        // An empty budget tells the two reasons apart: a group that fits it lost only to the
        // groups taken before, while one that does not would be too large even alone.
        const int code = BlockBudget().Take(members, recordBytes) ? kContractTxNoRoom : kPassTxTooLarge;
        ERRORLOG("contract group of {} transactions from {} does not fit the block, dropped: {}", group.size(),
                 group.front(), code);
        for (const auto& hash : group)
        {
            left.emplace(hash, code);
        }
    }
    std::vector<std::pair<CTransaction, int>> dropped;
    for (const auto& entry : _contractTxs)
    {
        const auto out = left.find(entry.GetTx().hash());
        if (out == left.end())
        {
            buildTxs.push_back(entry.GetTx());
        }
        else
        {
            dropped.emplace_back(entry.GetTx(), out->second);
        }
    }
    int ret = kProcessContractEmpty;
    if (!buildTxs.empty())
    {
        ret = _contractServices.buildBlock(*this, buildTxs, height);
    }
    if (ret != 0)
    {
        ERRORLOG("{} build block fail", ret);
        std::cout << "block packaging fail" << std::endl;
        // A failed build loses its transactions too: each is dropped with the build's code.
        for (const auto& tx : buildTxs)
        {
            dropped.emplace_back(tx, ret);
        }
    }
    else
    {
        INFOLOG("contract block of {} transactions built at height {}", buildTxs.size(), height + 1);
        std::cout << "block successfully packaged" << std::endl;
    }
    DEBUGLOG("FFF 555555555");
    // Declarations are not cleared with the rest but only age out, under the mutex already held
    // here.
    removeExpiredEntriesFromDirtyContractMap();
    _contractTxs.clear();
    _contractInfoCache.clear();
    // Reported from copies, since the list they came from is already empty.
    for (const auto& [tx, code] : dropped)
    {
        if (_contractServices.drop)
        {
            _contractServices.drop(tx, code);
        }
    }
    return ret;
}
