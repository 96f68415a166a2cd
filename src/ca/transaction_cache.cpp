#include "ca/transaction_cache.h"

#include <future>
#include <iostream>
#include <map>
#include <utility>

#include "ca/block_build.h"
#include "ca/block_stroage.h"
#include "ca/checker.h"
#include "ca/tx_intake.h"
#include "ca/tx_verify_node.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr uint32_t kTxTypeDeployContract = 7;
constexpr uint32_t kTxTypeCallContract = 8;
// BuildBlock codes after which the same pool is retried.
constexpr int kBuildPrehashTimeout = -103;
constexpr int kBuildPrehashMissing = -104;
constexpr int kBuildPrevNotStored = -105;
}  // namespace

BuildHeightView BuildHeightView::Default()
{
    BuildHeightView view;
    view.peers = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false); };
    view.qualify = [](const std::string& addr) { return CheckVerifyNodeQualification(addr); };
    view.top = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DB_SUCCESS ? 0 : -1;
    };
    return view;
}

int GetBuildBlockHeight(const std::vector<TransactionEntity>& pool, const BuildHeightView& view)
{
    uint64_t maxUtxoHeight = 0;
    for (const auto& entry : pool)
    {
        maxUtxoHeight = std::max(maxUtxoHeight, entry.GetTxUtxoHeight());
    }

    const std::vector<Node> peers = view.peers();
    std::map<std::string, uint64_t> satisfiedAddrs;
    for (const auto& peer : peers)
    {
        if (view.qualify(peer.address) == 0)
        {
            satisfiedAddrs[peer.address] = peer.height;
        }
    }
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
            satisfiedAddrs.emplace(peer.address, peer.height);
        }
    }

    const double quorum = kBuildHeightQuorum * static_cast<double>(satisfiedAddrs.size());
    size_t heightMatchNum = 0;
    std::map<uint64_t, size_t> heightFrequency;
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
    for (auto it = heightFrequency.rbegin(); it != heightFrequency.rend(); ++it)
    {
        running += it->second;
        heightSum[it->first] = running;
        DEBUGLOG("heightFrequency, hegiht:{}, sum:{}", it->first, running);
    }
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
        top = 0;
    }
    auto found = heightSum.find(top);
    DEBUGLOG("top:{}, it->second:{}, satisfiedAddrs.size:{}", top, found == heightSum.end() ? 0 : found->second,
             satisfiedAddrs.size());
    if (top >= maxUtxoHeight && found != heightSum.end() && static_cast<double>(found->second) >= quorum)
    {
        DEBUGLOG("top top top top top");
        return static_cast<int>(top);
    }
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
        out = tx;
        return UpdateTxMsg(out, req, height);
    };
    services.buildBlock = [](const std::list<CTransaction>& txs, uint64_t height) {
        return BuildBlock(txs, height, false, false);
    };
    return services;
}

TransactionCache::TransactionCache(TxCacheServices services, size_t maxPending)
    : _services(std::move(services)), _maxPending(maxPending)
{
    _buildTimer.AsyncLoop(_kBuildInterval, [this] { _blockBuilder.notify_one(); });
}

TransactionCache::~TransactionCache()
{
    Stop();
}

int TransactionCache::AddCache(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& req)
{
    if (!req)
    {
        ERRORLOG("AddCache without request, txHash:{}", tx.hash());
        return -4;
    }
    if (tx.txtype() == kTxTypeDeployContract || tx.txtype() == kTxTypeCallContract)
    {
        std::lock_guard<std::mutex> lock(_contractTxPendingMutex);
        if (Checker::CheckConflict(tx, _contractTxPendingCache))
        {
            DEBUGLOG("DoubleSpentTransactions, txHash:{}", tx.hash());
            return -1;
        }
        if (_contractTxPendingCache.size() >= _maxPending)
        {
            ERRORLOG("contract pool full ({}), txHash:{}", _maxPending, tx.hash());
            return kAddCacheFull;
        }
        _contractTxPendingCache.emplace_back(tx, req->txmsginfo().nodeheight(), false);
        return 0;
    }

    std::lock_guard<std::mutex> lock(_txPendingMutex);
    if (Checker::CheckConflict(tx, _txPendingCache))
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
    if (_txPendingCache.size() >= static_cast<size_t>(_kBuildThreshold))
    {
        _blockBuilder.notify_one();
    }
    return 0;
}

int TransactionCache::Process()
{
    bool expected = false;
    if (_started.compare_exchange_strong(expected, true))
    {
        _transactionCacheThread = std::thread([this] { _TransactionCacheProcessingFunc(); });
    }
    return 1;
}

void TransactionCache::Stop()
{
    _buildTimer.Cancel();
    {
        std::lock_guard<std::mutex> lock(_txPendingMutex);
        _threadRun = false;
    }
    _blockBuilder.notify_all();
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
        _blockBuilder.wait(lock);
        if (!_threadRun)
        {
            break;
        }
        try
        {
            _BuildPassLocked();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("build pass failed: {}", e.what());
        }
    }
}

int TransactionCache::RunBuildPass()
{
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    return _BuildPassLocked();
}

int TransactionCache::_BuildPassLocked()
{
    if (_txPendingCache.empty())
    {
        return 0;
    }
    ClearBuildTxs();

    const int buildHeight = _services.buildHeight(_txPendingCache);
    if (buildHeight < 0)
    {
        // The pool waits for the next vote.
        ERRORLOG("GetBuildBlockHeight fail!!! ret:{}", buildHeight);
        return buildHeight;
    }
    _services.commitSeek(static_cast<uint64_t>(buildHeight));

    const size_t count = std::min(_txPendingCache.size(), kMaxBlockTxs);
    std::map<std::string, std::future<int>> results;
    for (size_t i = 0; i < count; ++i)
    {
        const TransactionEntity& entry = _txPendingCache[i];
        auto task = std::make_shared<std::packaged_task<int()>>(
            [this, tx = entry.GetTx(), req = entry.GetTxMsg(), buildHeight]() -> int {
                auto request = std::make_shared<TxMsgReq>(req);
                CTransaction updated;
                const int ret = _services.designate(tx, request, static_cast<uint64_t>(buildHeight), updated);
                if (ret != 0)
                {
                    return ret;
                }
                DEBUGLOG("UpdateTxMsg end txhash:{}, tx.verifysize:{}", updated.hash(), updated.verifysign_size());
                _AddBuildTx(updated);
                return 0;
            });
        try
        {
            results.emplace(entry.GetTx().hash(), task->get_future());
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
            ret = future.get();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("designation of {} threw: {}", hash, e.what());
        }
        if (ret != 0)
        {
            ERRORLOG("UpdateTxMsg failed txHash:{}, ret:{}", hash, ret);
            failed.emplace(hash, ret);
        }
    }
    if (!failed.empty())
    {
        // Only the failed transactions leave; the rest go into the next pass.
        std::erase_if(_txPendingCache,
                      [&failed](const TransactionEntity& e) { return failed.count(e.GetTx().hash()) != 0; });
        return -10;
    }

    const int ret = _services.buildBlock(_GetBuildTxs(), static_cast<uint64_t>(buildHeight));
    if (ret == 0)
    {
        std::cout << "block successfully packaged" << std::endl;
        _txPendingCache.erase(_txPendingCache.begin(), _txPendingCache.begin() + static_cast<std::ptrdiff_t>(count));
        return 0;
    }
    ERRORLOG("{} build block fail", ret);
    if (ret != kBuildPrehashTimeout && ret != kBuildPrehashMissing && ret != kBuildPrevNotStored)
    {
        _txPendingCache.erase(_txPendingCache.begin(), _txPendingCache.begin() + static_cast<std::ptrdiff_t>(count));
        std::cout << "block packaging fail" << std::endl;
    }
    return ret;
}

void TransactionCache::_AddBuildTx(const CTransaction& tx)
{
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    _buildTxs.push_back(tx);
}

std::list<CTransaction> TransactionCache::_GetBuildTxs()
{
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    return _buildTxs;
}

void TransactionCache::ClearBuildTxs()
{
    std::lock_guard<std::mutex> lock(_buildTxsMutex);
    _buildTxs.clear();
}

size_t TransactionCache::PendingSize()
{
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    return _txPendingCache.size();
}

size_t TransactionCache::ContractPendingSize()
{
    std::lock_guard<std::mutex> lock(_contractTxPendingMutex);
    return _contractTxPendingCache.size();
}

uint64_t TransactionCache::getBlockCount()
{
    std::lock_guard<std::mutex> lock(_txPendingMutex);
    return _txPendingCache.empty() ? 0 : _txPendingCache.back().GetTxUtxoHeight();
}
