// Double spends between a block being saved and a stored block: which of the two
// stays, and the fail report to the builder of the one that goes.
#include <exception>
#include <set>

#include "ca/block_helper.h"
#include "ca/block_rollback.h"
#include "ca/block_stroage.h"
#include "ca/checker.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// Cuts a hash down for the log lines; substr caps the count, so a hash shorter than n comes back
// whole and an empty one stays empty.
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }

// The status of a losing block and of each of its losing transactions.
constexpr int kConflictStatus = -99;

// Whether `stored` spends `utxo` through a transfer input signed by one of `owners`.
bool SpendsByOwner(const CBlock& stored, const std::set<std::string>& owners, const std::string& utxo)
{
    for (const auto& tx : stored.txs())
    {
        // Stored transactions of other types are passed over even if they draw on the same output.
        if (tx.txtype() != global::ca::kTxTypeTx)
        {
            continue;
        }
        for (const auto& vin : tx.utxo().vin())
        {
            // The owner of an input is derived from its signing key rather than read from a field,
            // so the comparison is between addresses on both sides.
            if (owners.count(GenerateAddr(vin.vinsign().pub())) == 0)
            {
                continue;
            }
            for (const auto& prevOut : vin.prevout())
            {
                // The match is on the transaction hash; the output index n plays no part.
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

// Walks the stored blocks in the order the database returns them, and the first one that spends
// utxo for an owner of tx decides. Both decisive answers carry the stored block: NewDoubleSpend
// when the given block loses, OldDoubleSpend once the stored one has been rolled back. Invalid
// stands for a failed read or a failed rollback. The method changes _doubleSpendBlocks without
// locking, while DoubleSpendParked reads it under _mutex, so the caller has to hold that mutex.
std::pair<doubleSpendType, CBlock> BlockHelper::DealDoubleSpend(const CBlock& block, const CTransaction& tx,
                                                                const std::string& utxo)
{
    const std::pair<doubleSpendType, CBlock> invalid{Invalid, CBlock()};
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop fail!!!");
        return invalid;
    }
    // A transaction without owners gives an empty set, which matches no stored input and ends in
    // NotFound.
    const std::set<std::string> owners(tx.utxo().owner().begin(), tx.utxo().owner().end());
    // Above the top there is no stored height to compare with: a block at 120 on a node whose top
    // is 118 is answered Invalid before the range is read.
    if (static_cast<uint64_t>(block.height()) > top)
    {
        ERRORLOG("blockHeight:({}) > nodeHeight:({})", block.height(), top);
        return invalid;
    }
    std::vector<std::string> hashes;
    // The range runs from the block's own height to the top.
    if (reader.GetBlockHashesByBlockHeight(block.height(), top, hashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashesByBlockHeight fail!!!");
        return invalid;
    }
    std::vector<std::string> raws;
    if (reader.GetBlocksByBlockHash(hashes, raws) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlocksByBlockHash fail!!!");
        return invalid;
    }
    for (const auto& raw : raws)
    {
        CBlock stored;
        // A stored block that does not parse is skipped like one without a match; it does not end
        // the search.
        if (!stored.ParseFromString(raw) || !SpendsByOwner(stored, owners, utxo))
        {
            continue;
        }
        DEBUGLOG("DoubleSpend, blockHeight:{}, PBlock.height:{} , block_time:{}, PBlock.time:{}, blockHash:{}, "
                 "PBlockHash:{}",
                 block.height(), stored.height(), block.time(), stored.time(), Short(block.hash()),
                 Short(stored.hash()));
        // The lower block wins; at one height the earlier; a tie goes to the stored one.
        const bool storedLoses = stored.height() > block.height() ||
                                 (stored.height() == block.height() && stored.time() > block.time());
        // For a new block at height 50 and time 900, a stored one at height 51 loses, as does one
        // at height 50 and time 901. One at height 50 and time 900 stays, and the new block is
        // parked.
        if (!storedLoses)
        {
            DEBUGLOG("_doubleSpendBlocks.insert(blockHash):{}", Short(block.hash()));
            // try_emplace leaves an entry already parked under this hash as it is.
            _doubleSpendBlocks.try_emplace(block.hash(), block);
            std::pair<doubleSpendType, CBlock> decision{NewDoubleSpend, stored};
            CheckDoubleBlooming(decision, block);
            return decision;
        }
        DEBUGLOG("_doubleSpendBlocks PBlock roll oldBackHash:{} at newBlockHash:{}", Short(stored.hash()),
                 Short(block.hash()));
        // The rollback has to succeed before the decision is made: on failure the stored block is
        // not reported as the loser and no notice goes out. The parsed copy in stored outlives the
        // rollback and is what the caller receives.
        if (int ret = ca_algorithm::RollBackByHash(stored.hash()); ret != 0)
        {
            ERRORLOG("PBlock rollback hash {} fail, ret:{}", stored.hash(), ret);
            return invalid;
        }
        std::pair<doubleSpendType, CBlock> decision{OldDoubleSpend, stored};
        CheckDoubleBlooming(decision, block);
        return decision;
    }
    DEBUGLOG("PBlock Not found _doubleSpendBlocks.insert(blockHash):{}", Short(block.hash()));
    // Without a stored rival the block is parked as well, and the empty block in the answer tells
    // the caller there is nothing to compare with.
    _doubleSpendBlocks.try_emplace(block.hash(), block);
    return {NotFound, CBlock()};
}

// Raises the conflict notice for a decision, but only when the loser has an entry in
// _seenBroadcastBlocks whose flag is set. The lookup uses find, so asking about an unknown hash
// adds no entry.
void BlockHelper::CheckDoubleBlooming(const std::pair<doubleSpendType, CBlock>& decision, const CBlock& block)
{
    const auto& [type, stored] = decision;
    if (type != NewDoubleSpend && type != OldDoubleSpend)
    {
        return;
    }
    const CBlock& loser = type == NewDoubleSpend ? block : stored;
    auto seen = _seenBroadcastBlocks.find(loser.hash());
    const bool status = seen != _seenBroadcastBlocks.end() && seen->second.first;
    DEBUGLOG("doubleSpendType:{}, status:{}, blockHash:{}", static_cast<int>(type), status, Short(block.hash()));
    if (!status)
    {
        return;
    }
    if (type == NewDoubleSpend)
    {
        // The notice takes the winner first and the loser second, which is why the two arguments
        // trade places between the branches.
        _conflictNotice(stored, block);
    }
    else
    {
        _conflictNotice(block, stored);
    }
}

// Compares the "Tx" transactions of both blocks pair by pair and adds an entry for the loser's
// side of each conflict; a losing transaction that conflicts with two winners is therefore listed
// twice. The result says whether to send: false when the loser has no signature or its creator is
// this node. By then status is already filled.
bool BlockHelper::BuildTxStatusMsg(const CBlock& winner, const CBlock& loser, const std::string& selfId,
                                   const std::string& selfAddr, BlockStatus& status, std::string& dest)
{
    DEBUGLOG("AAAC MakeTxStatusMsg oldBlock:{}, newBlock:{}", Short(winner.hash()), Short(loser.hash()));
    status.Clear();
    for (const auto& t1 : winner.txs())
    {
        if (GetTransactionType(t1) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        for (const auto& t2 : loser.txs())
        {
            if (GetTransactionType(t2) != global::ca::kTransactionTypeTx || !Checker::CheckConflict(t1, t2))
            {
                continue;
            }
            DEBUGLOG("AAAC MakeTxStatusMsg oldBlocktx1:{}, newBlocktx2:{}", Short(t1.hash(), 10), Short(t2.hash(), 10));
            TxStatus* entry = status.add_txstatus();
            entry->set_txhash(t2.hash());
            entry->set_status(kConflictStatus);
        }
    }
    status.set_blockhash(loser.hash());
    status.set_status(kConflictStatus);
    status.set_id(selfId);
    // sign(0) may not be read from an empty list, so the creator can be worked out only past this
    // test.
    if (loser.sign_size() == 0)
    {
        ERRORLOG("block {} carries no signature, its creator is unknown", Short(loser.hash()));
        return false;
    }
    dest = GenerateAddr(loser.sign(0).pub());
    return dest != selfAddr;
}

void BlockHelper::MakeTxStatusMsg(const CBlock& winner, const CBlock& loser)
{
    BlockStatus status;
    std::string dest;
    if (!BuildTxStatusMsg(winner, loser, MagicSingleton<PeerNode>::GetInstance()->GetSelfId(),
                          MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(), status, dest))
    {
        return;
    }
    DEBUGLOG("AAAC DoProtoBlockStatus, destNode:{}, ret:{}, blockHash:{}", dest, kConflictStatus,
             Short(loser.hash()));
    DoProtoBlockStatus(status, dest);
}

void BlockHelper::SetConflictNotice(std::function<void(const CBlock&, const CBlock&)> notice)
{
    // Replacing the notice takes the mutex because a std::function must not be read while another
    // thread assigns it.
    std::lock_guard lock(_mutex);
    _conflictNotice = std::move(notice);
}

void BlockHelper::CommitConflictNotice(const CBlock& winner, const CBlock& loser)
{
    // The task owns copies of the notice and of both blocks, so it does not depend on the caller's
    // objects or on a later SetConflictNotice.
    MagicSingleton<TaskPool>::GetInstance()->CommitCaTask([notice = _conflictNotice, winner, loser] {
        // An exception ends here as a log line instead of leaving the task. That includes the
        // std::bad_function_call raised when the notice is empty.
        try
        {
            notice(winner, loser);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("conflict notice of {} failed: {}", Short(loser.hash()), e.what());
        }
    });
}

// True covers blocks that lost to a stored one and blocks for which no rival was found, since
// DealDoubleSpend parks both.
bool BlockHelper::DoubleSpendParked(const std::string& blockHash)
{
    std::lock_guard lock(_mutex);
    return _doubleSpendBlocks.count(blockHash) != 0;
}
