// The save pipeline of the block queues: checks by source, the index write in one
// store transaction, and the follow-up steps of a stored block.
#include <algorithm>

#include "ca/algorithm_block.h"
#include "ca/algorithm_ledger.h"
#include "ca/block_helper.h"
#include "ca/block_peer_check.h"
#include "ca/block_push.h"
#include "ca/block_rollback.h"
#include "ca/block_save.h"
#include "ca/block_sign.h"
#include "ca/contract_prehash.h"
#include "ca/reference_wait.h"
#include "ca/transaction_cache.h"
#include "ca/sync_block.h"
#include "ca/double_spend_cache.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/tx_drop_record.h"
#include "ca/txhelper.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }

// The job after each save, on the ca task pool without the queue lock.
void PostTransactionProcess(const CBlock& block)
{
    // A packager waiting for this contract block is woken. The block push is queued
    // by PostSaveProcess, in save order.
    if (IsContractBlock(block))
    {
        MagicSingleton<TransactionCache>::GetInstance()->ContractBlockNotify(block.hash());
    }
    MagicSingleton<PeerNode>::GetInstance()->SetSelfHeight(static_cast<uint32_t>(block.height()));
}
}  // namespace

void BlockHelper::RequestNewSync(uint64_t height)
{
    DEBUGLOG("run new sync, start height: {}", height);
    SyncBlock::SetNewSyncHeight(height);
}

int BlockHelper::SaveBlock(const CBlock& block, global::ca::SaveType saveType,
                           global::ca::BlockObtainMean obtainMean)
{
    const bool broadcast = saveType == global::ca::SaveType::Broadcast;
    {
        DBReadWriter db("");
        auto logRelease = [&] {
            if (broadcast)
            {
                DEBUGLOG("SAVETEST hash: {} , BlockHelper::SaveBlock end: {}", Short(block.hash()), _clock());
            }
        };
        uint64_t top = 0;
        if (db.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            logRelease();
            return -3;
        }
        if (static_cast<uint64_t>(block.height()) >= top + 2)
        {
            ERRORLOG("block.height:{} >= (nodeHeight + 2):{}", block.height(), top + 2);
            logRelease();
            return -4;
        }
        std::string raw;
        if (db.GetBlockByBlockHash(block.hash(), raw) == DBStatus::DB_SUCCESS)
        {
            INFOLOG("BlockHelper block {} already in saved , skip", Short(block.hash()));
            logRelease();
            return 0;
        }
        const int pre = PreSaveProcess(block, saveType, obtainMean);
        if (pre < 0)
        {
            ERRORLOG("PreSaveProcess ret : {}", pre);
            logRelease();
            return -5;
        }
        DEBUGLOG("PreSaveProcess doubleSpendCheck ret:{}", pre);
        ResetMissingPrehash();
        const int ret = ca_algorithm::SaveBlock(db, block, saveType, obtainMean);
        if (ret != 0)
        {
            ERRORLOG("save block ret:{}:{}:{}", ret, block.height(), Short(block.hash()));
            if (saveType == global::ca::SaveType::NewSync || saveType == global::ca::SaveType::FromZeroSync)
            {
                RequestNewSync(block.height());
            }
            logRelease();
            if (_missingPrehash.exchange(false))
            {
                RequestNewSync(block.height() - 1);
                return -6;
            }
            if (!MissingUtxosEmpty())
            {
                GetMissBlock();
                return -7;
            }
            return -8;
        }
        if (db.TransactionCommit() != 0)
        {
            ERRORLOG("Transaction commit fail");
            logRelease();
            return -9;
        }
        logRelease();
    }
    std::erase_if(_contractBlocks, [&](const auto& entry) {
        const bool saved = entry.second.second.hash() == block.hash();
        if (saved)
        {
            DEBUGLOG("delete double block hash:{}", Short(block.hash()));
        }
        return saved;
    });
    MagicSingleton<DoubleSpendCache>::GetInstance()->Detection(block);
    ForgetStoredTxs(block);
    MagicSingleton<ReferenceWait>::GetInstance()->BlockStored(block.hash());
    INFOLOG("save block ret:{}:{}:{}", 0, block.height(), Short(block.hash()));
    PostSaveProcess(block);
    return 0;
}

int BlockHelper::RunBroadcastChecks(const CBlock& block, global::ca::BlockObtainMean obtainMean)
{
    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            return -4;
        }
    }
    if (obtainMean == global::ca::BlockObtainMean::Normal && block.height() + kBroadcastMaxAge < top)
    {
        DEBUGLOG("blockHeight + 50 < nodeHeight");
        return -5;
    }
    if (ca_algorithm::VerifyPreSaveBlock(block) < 0)
    {
        ERRORLOG("Verify PreSave Block fail!");
        return -6;
    }
    // Seven keys alone must not make a node store any block: the hash, the merkle
    // root and every block signature are checked here too.
    if (int ret = ca_algorithm::MemVerifyBlock(block, false); ret != 0)
    {
        ERRORLOG("broadcast block {} fails the block layout checks, ret:{}", Short(block.hash()), ret);
        return -10;
    }
    if (int ret = VerifyBlockSign(block); ret != 0)
    {
        ERRORLOG("broadcast block {} carries a bad signature, ret:{}", Short(block.hash()), ret);
        return -11;
    }
    // The blocks a decision may roll back, kept so that a block refused after its
    // decision can give them back.
    std::vector<CBlock> competitors;
    bool screened = false;
    bool rolledBack = false;
    if (IsContractBlock(block))
    {
        std::vector<std::string> losers;
        if (int ret = StoredContractSiblings(block, losers); ret != 0)
        {
            ERRORLOG("contract block {} loses to a stored block on its pre-hashes, ret:{}", Short(block.hash()), ret);
            return -15;
        }
        if (!losers.empty())
        {
            // Its contract runs cannot pass while a sibling is stored: every other rule
            // first, and the decision only then.
            if (int screen = ScreenConflictingBlock(block, competitors, true); screen != 0)
            {
                ERRORLOG("contract block {} fails the block rules, ret:{}", Short(block.hash()), screen);
                return screen == ca_algorithm::kVerifyBlockNotDecided ? AwaitVerdict(block) : -13;
            }
            screened = true;
            if (competitors.empty())
            {
                // The stored blocks could not be read: nothing to give back, nothing decided.
                ERRORLOG("contract block {}: its stored siblings cannot be read", Short(block.hash()));
                return -16;
            }
            for (const auto& loser : losers)
            {
                DEBUGLOG("contractBlock rollback RollBlockHash:{},blockHash:{}", Short(loser), Short(block.hash()));
                if (int ret = ca_algorithm::RollBackByHash(loser); ret != 0)
                {
                    ERRORLOG("contractBlock rollback hash {} fail, ret:{}", loser, ret);
                    RestoreBlocks(competitors);
                    return -16;
                }
            }
            rolledBack = true;
        }
    }
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        std::string utxo;
        const int ret = ca_algorithm::DoubleSpendCheck(tx, false, &utxo);
        if (ret == 0)
        {
            continue;
        }
        if (ret == -5 || ret == -7 || (ret == -8 && !utxo.empty()))
        {
            DBReader reader;
            std::string spender;
            if (reader.GetBlockHashByTransactionHash(utxo, spender) == DBStatus::DB_SUCCESS)
            {
                DEBUGLOG("DoubleSpendCheck fail!! <utxo>: {}, ", utxo);
                // Only a block that passes every rule but the spent inputs may take a
                // stored block's place.
                if (!screened)
                {
                    if (int screen = ScreenConflictingBlock(block, competitors); screen != 0)
                    {
                        ERRORLOG("conflicting block {} fails the block rules, ret:{}", Short(block.hash()), screen);
                        return screen == ca_algorithm::kVerifyBlockNotDecided ? AwaitVerdict(block) : -13;
                    }
                    screened = true;
                }
                const auto decision = DealDoubleSpend(block, tx, utxo);
                switch (decision.first)
                {
                    case NewDoubleSpend:
                        return -7;
                    case OldDoubleSpend:
                        DEBUGLOG("oldDoubleSpend,blockHash:{}, txHash:{}", Short(block.hash()), Short(tx.hash(), 10));
                        rolledBack = true;
                        continue;
                    case NotFound:
                        return -8;
                    default:
                        RestoreBlocks(competitors);
                        return -9;
                }
            }
            DEBUGLOG("not found!! <utxo>: {}, ", utxo);
            AddMissing(utxo, true);
        }
        if (rolledBack)
        {
            // The block cannot be saved after all: the stored blocks come back.
            RestoreBlocks(competitors);
            return -13;
        }
        _hashPendingBlocks.try_emplace(block.hash(), _clock(), block);
        DEBUGLOG("DoubleSpendCheck fail!! block height:{}, hash:{}, ret: {}, ", block.height(), Short(block.hash()),
                 ret);
        return ret;
    }
    if (rolledBack)
    {
        // With the competitors gone the spent inputs are judged too.
        if (int ret = _rules(block, false, true, true, nullptr, global::ca::SaveType::Broadcast); ret != 0)
        {
            ERRORLOG("block {} fails the block rules after its competitor's rollback, ret:{}", Short(block.hash()),
                     ret);
            RestoreBlocks(competitors);
            return ret == ca_algorithm::kVerifyBlockNotDecided ? AwaitVerdict(block) : -13;
        }
    }
    // On a young chain the signer qualification is not asked of a block's signers, so
    // the full block rules decide there; so they do for a block fetched from a peer,
    // which no verifier of this node has seen.
    if (top < kQualifiedHeight || obtainMean == global::ca::BlockObtainMean::ByFetch)
    {
        if (int ret = _rules(block, true, false, true, nullptr, global::ca::SaveType::Broadcast); ret != 0)
        {
            ERRORLOG("verify block ret:{}:{}:{}", ret, block.height(), Short(block.hash()));
            return ret == ca_algorithm::kVerifyBlockNotDecided ? AwaitVerdict(block) : -12;
        }
    }
    DEBUGLOG("++++++block height:{}, Hash:{}", block.height(), Short(block.hash()));
    return 0;
}

int BlockHelper::ScreenConflictingBlock(const CBlock& block, std::vector<CBlock>& competitors, bool contractSiblings)
{
    BlockStatus status;
    const int ret = _rules(block, false, true, true, &status, global::ca::SaveType::Broadcast);
    // A failed contract check answers before the transactions' ledger rules: those
    // are judged with the rest once the siblings are gone.
    const bool contractOnly = contractSiblings && ret == ca_algorithm::kVerifyBlockContractFailed;
    if (ret != 0 && ret != kLedgerRulesFailed && !contractOnly)
    {
        return ret;
    }
    for (const auto& txStatus : status.txstatus())
    {
        const int code = txStatus.status();
        if (code != -5 + ca_algorithm::kSpentInStoredBlockShift && code != -7 + ca_algorithm::kSpentInStoredBlockShift &&
            code != -8 + ca_algorithm::kSpentInStoredBlockShift)
        {
            ERRORLOG("transaction {} of block {} fails the ledger rules, ret:{}", Short(txStatus.txhash(), 10),
                     Short(block.hash()), code);
            return kLedgerRulesFailed;
        }
    }
    DBReader reader;
    uint64_t top = 0;
    std::vector<std::string> hashes;
    std::vector<std::string> raws;
    const auto height = static_cast<uint64_t>(block.height());
    if (reader.GetBlockTop(top) == DBStatus::DB_SUCCESS && top >= height && top - height >= kConflictKeepHeights)
    {
        // Too many blocks to give back should the block be refused after the decision.
        ERRORLOG("conflicting block {} lies {} below the top, more than {}", Short(block.hash()), top - height,
                 kConflictKeepHeights);
        return kConflictTooDeep;
    }
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS || height > top ||
        reader.GetBlockHashesByBlockHeight(block.height(), top, hashes) != DBStatus::DB_SUCCESS ||
        reader.GetBlocksByBlockHash(hashes, raws) != DBStatus::DB_SUCCESS)
    {
        // Undecidable here; DealDoubleSpend answers Invalid for the same reasons.
        return 0;
    }
    for (const auto& raw : raws)
    {
        CBlock stored;
        if (stored.ParseFromString(raw))
        {
            competitors.push_back(std::move(stored));
        }
    }
    std::sort(competitors.begin(), competitors.end(), compator::BlockTimeAscending());
    return 0;
}

int BlockHelper::AwaitVerdict(const CBlock& block)
{
    // Neither refused nor stored: whatever road brought it, the block waits here and
    // is judged again on a later pass, as a fetched block (screens and full rules).
    DEBUGLOG("block {} at height {} is not decided yet, it waits", Short(block.hash()), block.height());
    _hashPendingBlocks.try_emplace(block.hash(), _clock(), block);
    return kPreSaveNotDecided;
}

void BlockHelper::RestoreBlocks(const std::vector<CBlock>& blocks)
{
    for (const auto& block : blocks)
    {
        DBReadWriter db("");
        std::string raw;
        if (db.GetBlockByBlockHash(block.hash(), raw) == DBStatus::DB_SUCCESS)
        {
            continue;
        }
        const int ret = ca_algorithm::SaveBlock(db, block, global::ca::SaveType::Broadcast,
                                                global::ca::BlockObtainMean::Normal);
        if (ret != 0 || db.TransactionCommit() != 0)
        {
            ERRORLOG("restoring block {} at height {} failed, ret:{}", Short(block.hash()), block.height(), ret);
            return;
        }
        ForgetStoredTxs(block);
        MagicSingleton<ReferenceWait>::GetInstance()->BlockStored(block.hash());
        INFOLOG("restored block {} at height {}", Short(block.hash()), block.height());
        block_push::AddBlock(block);
    }
}

int BlockHelper::PreSaveProcess(const CBlock& block, global::ca::SaveType saveType,
                                global::ca::BlockObtainMean obtainMean)
{
    switch (saveType)
    {
        case global::ca::SaveType::Broadcast:
            // A block fetched by hash skipped the broadcast screen; it gets that
            // screen here and the full rules at the end of the broadcast checks.
            if (obtainMean == global::ca::BlockObtainMean::ByFetch &&
                (ScreenPeerBlock(block) != 0 || ScreenPeerBlockSigners(block) != 0))
            {
                return -14;
            }
            return RunBroadcastChecks(block, obtainMean);
        default:
        {
            // Every other road brings a block no verifier of this node has seen: it
            // stands the broadcast screen and the full rules, whatever the sync type.
            DEBUGLOG("verifying block {}", Short(block.hash()));
            ResetMissingPrehash();
            int rulesRet = 0;
            const int ret = CheckPeerBlock(block, saveType, rulesRet, _rules);
            if (ret == 0)
            {
                return 0;
            }
            if (ret == kPeerBlockNotDecided)
            {
                return AwaitVerdict(block);
            }
            if (ret != -4)
            {
                return -3;
            }
            // The block rules answer -2 for a previous block that is not stored.
            if (_missingPrehash.exchange(false) || rulesRet == -2)
            {
                RequestNewSync(block.height() - 1);
                return -1;
            }
            if (!MissingUtxosEmpty())
            {
                GetMissBlock();
                return -2;
            }
            return -3;
        }
    }
}

void BlockHelper::PostSaveProcess(const CBlock& block)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->AddBlockPoolSaveMapEnd(block.hash());
    // Queued here on the saving thread rather than in the pool job below: the pool's
    // threads would post concurrent saves in any order, the receiver wants them in
    // the order they were stored.
    block_push::AddBlock(block);
    MagicSingleton<TaskPool>::GetInstance()->CommitCaTask([block] {
        try
        {
            PostTransactionProcess(block);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("post-save job of {} failed: {}", Short(block.hash()), e.what());
        }
    });
    if (auto next = _pendingBlocks.find(block.height() + 1); next != _pendingBlocks.end())
    {
        std::vector<PendingBlock> children;
        for (auto [it, end] = next->second.equal_range(block.hash()); it != end; ++it)
        {
            children.push_back(it->second);
        }
        for (const auto& child : children)
        {
            // The screen logs a refusal.
            if (!child.signersJudged && ScreenPeerBlockSigners(child.block) != 0)
            {
                continue;
            }
            DEBUGLOG("_pendingBlocks Add block height:{}, hash:{}", child.block.height(), Short(child.block.hash()));
            SaveBlock(child.block, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByPreHash);
        }
    }
    if (!RetryWaitingContractBlocks(block))
    {
        return;
    }
    PostMembershipCancellationProcess(block);
}

void BlockHelper::PostMembershipCancellationProcess(const CBlock& block)
{
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx ||
            (tx.txtype() != global::ca::kTxTypeUnstake && tx.txtype() != global::ca::kTxTypeDisinvest))
        {
            continue;
        }
        DBReader reader;
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(block.height(), hashes) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("fail to get block hash at height {}", block.height());
            continue;
        }
        std::vector<std::string> raws;
        if (reader.GetBlocksByBlockHash(hashes, raws) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("fail to get block at height {}", block.height());
            continue;
        }
        const auto& owners = tx.utxo().owner();
        const int first = TxHelper::IsNeedAgent(tx) ? 0 : 1;
        for (const auto& raw : raws)
        {
            CBlock other;
            if (!other.ParseFromString(raw))
            {
                ERRORLOG("block parse fail!");
                continue;
            }
            if (other.hash() == block.hash())
            {
                continue;
            }
            bool competing = false;
            for (int i = first; i < block.sign_size() && !competing; ++i)
            {
                competing = std::find(owners.begin(), owners.end(), GenerateAddr(block.sign(i).pub())) != owners.end();
            }
            if (competing)
            {
                const int ret = ca_algorithm::RollBackByHash(other.hash());
                if (ret != 0)
                {
                    ERRORLOG("rollback hash {} fail, ret: {}", other.hash(), ret);
                }
            }
        }
    }
}
