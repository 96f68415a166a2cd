/*
 * Parks transaction messages by the height they wait for and later hands them back for another
 * try. Add files a message under its height and keeps the map, the digest set and the two totals
 * in step under one lock. The timer runs _Check, which gathers the own top and the peers for
 * CheckAt; that sorts each height into released, let go or kept, and acts on the messages after
 * unlocking. Released ones run through RetryParkedTx on the task pool.
 */
#include "ca/failed_transaction_cache.h"

#include <exception>
#include <memory>
#include <mutex>

#include "ca/tx_intake.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

FailedTransactionCache::FailedTransactionCache(bool startTimer)
{
    if (startTimer)
    {
        _StartTimer();
    }
}

FailedTransactionCache::~FailedTransactionCache()
{
    // The timer's callback uses this object, so it must be stopped before the members go.
    StopTimer();
}

int FailedTransactionCache::Add(uint64_t height, const TxMsgReq& msg)
{
    DEBUGLOG("TTT NodelistHeight discontent, repeat commit tx ,NodeHeight:{}, txUtxoHeight:{}", height,
             msg.txmsginfo().txutxoheight());
    if (msg.txmsginfo().tx().empty())
    {
        ERRORLOG("not parked: the message carries no transaction");
        return kBadBody;
    }
    const size_t bytes = msg.ByteSizeLong();
    if (bytes > kMaxMessageBytes)
    {
        ERRORLOG("not parked: a message of {} bytes", bytes);
        return kTooLarge;
    }
    {
        // Cheap refusal of a flood before any hashing; checked again under the lock.
        std::shared_lock lock(_mutex);
        // The sum may equal the bound: 64 messages of exactly 1 MiB fit, one more byte does not.
        if (_bytes + bytes > kMaxTotalBytes)
        {
            ERRORLOG("not parked: the retry cache holds {} bytes", _bytes);
            return kFullBytes;
        }
    }
    // Hashed before the exclusive lock is taken, so that a large body does not hold up other
    // threads.
    const std::string digest = Getsha256hash(msg.txmsginfo().tx());
    std::unique_lock lock(_mutex);
    // Tested ahead of the bounds below, so a repeat that gets this far is answered with 0 even
    // when the count or its height is full.
    if (_held.count(digest) != 0)
    {
        DEBUGLOG("transaction {} is parked already", digest.substr(0, 6));
        return 0;
    }
    if (_count >= kMaxTotal)
    {
        ERRORLOG("not parked: the retry cache holds {} messages", _count);
        return kFull;
    }
    if (_bytes + bytes > kMaxTotalBytes)
    {
        ERRORLOG("not parked: the retry cache holds {} bytes", _bytes);
        return kFullBytes;
    }
    // Looked up with find, since operator[] would leave an empty height behind on a refusal and
    // _IsEmpty would then report work that is not there.
    auto it = _txPending.find(height);
    if (it != _txPending.end() && it->second.size() >= kMaxPerHeight)
    {
        ERRORLOG("not parked: height {} holds {} messages", height, it->second.size());
        return kFullHeight;
    }
    _txPending[height].push_back(msg);
    _held.insert(digest);
    ++_count;
    _bytes += bytes;
    return 0;
}

void FailedTransactionCache::_Check()
{
    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("db get top failed!!");
            top = 0;
        }
    }
    const auto peers = MagicSingleton<PeerNode>::GetInstance()->GetNodelist();
    CheckAt(top, peers, [](const TxMsgReq& msg) {
        // The lambda copies the message: the vector it comes from is gone once CheckAt returns,
        // which may be before the task runs.
        MagicSingleton<TaskPool>::GetInstance()->CommitTxTask([msg] { RetryParkedTx(msg); });
    });
}

void FailedTransactionCache::CheckAt(uint64_t top, const std::vector<Node>& peers,
                                     const std::function<void(const TxMsgReq&)>& retry)
{
    std::vector<TxMsgReq> released;
    std::vector<TxMsgReq> letGo;
    {
        std::unique_lock lock(_mutex);
        for (auto it = _txPending.begin(); it != _txPending.end();)
        {
            const uint64_t height = it->first;
            size_t reached = 0;
            for (const auto& peer : peers)
            {
                if (peer.height >= height)
                {
                    ++reached;
                }
            }
            // With top 103, height 105 stays and 106 is dropped. Height 103 is released once 14
            // peers are there; with 13 it stays, however far the top moves on.
            const bool release = reached >= kReleasePeers && height <= top;
            const bool drop = !release && height > top + kDropAhead;
            if (!release && !drop)
            {
                ++it;
                continue;
            }
            for (auto& msg : it->second)
            {
                // Digest and size must be read before the message is moved from below. Both come
                // out as they did in Add, because a parked message is not changed, so the set and
                // the totals return to their earlier values.
                _held.erase(Getsha256hash(msg.txmsginfo().tx()));
                --_count;
                _bytes -= msg.ByteSizeLong();
                (release ? released : letGo).push_back(std::move(msg));
            }
            it = _txPending.erase(it);
        }
    }
    // Nobody retries these: the intake counts them refused, so that they are not lost
    // without a trace.
    for (const auto& msg : letGo)
    {
        CountIntakeResult(TxMsgHash(msg), kIntakeParkExpired);
    }
    // Outside the lock: a retry may park its message again.
    for (const auto& msg : released)
    {
        // A retry that runs at once and calls Add would take _mutex again on the same thread, and
        // a shared_mutex does not allow that.
        retry(msg);
    }
}

bool FailedTransactionCache::_IsEmpty()
{
    std::shared_lock lock(_mutex);
    return _txPending.empty();
}

size_t FailedTransactionCache::Size()
{
    std::shared_lock lock(_mutex);
    return _count;
}

size_t FailedTransactionCache::Bytes()
{
    std::shared_lock lock(_mutex);
    return _bytes;
}

size_t FailedTransactionCache::SizeAt(uint64_t height)
{
    std::shared_lock lock(_mutex);
    auto it = _txPending.find(height);
    return it == _txPending.end() ? 0 : it->second.size();
}

void FailedTransactionCache::_StartTimer()
{
    _timer.AsyncLoop(static_cast<int>(kCheckPeriodMs), [this] {
        try
        {
            // Spares the database read and the peer list when nothing is parked. The answer may be
            // stale a moment later, which does no harm: CheckAt takes the lock itself, and a late
            // arrival waits for the next round.
            if (!_IsEmpty())
            {
                _Check();
            }
        }
        catch (const std::exception& e)
        {
            ERRORLOG("retry cache check threw: {}", e.what());
        }
    });
}

void FailedTransactionCache::StopTimer()
{
    _timer.Cancel();
}

void RetryParkedTx(const TxMsgReq& msg)
{
    try
    {
        // The intake gets a copy it may change, so msg is still as it was parked when TxMsgHash
        // reads it below.
        auto copy = std::make_shared<TxMsgReq>(msg);
        CTransaction tx;
        const int ret = DoHandleTx(copy, tx);
        if (ret == 0)
        {
            DEBUGLOG("TTT tx verify <success> txhash:{}", tx.hash());
            return;
        }
        // The hand-over was counted parked; its retry decides.
        CountIntakeResult(TxMsgHash(msg), ret);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("retry of a parked transaction threw: {}", e.what());
        CountIntakeResult(TxMsgHash(msg), kIntakeBadTx);
    }
}
