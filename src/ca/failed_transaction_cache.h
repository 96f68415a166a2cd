#ifndef ZOR_CA_FAILED_TRANSACTION_CACHE_H
#define ZOR_CA_FAILED_TRANSACTION_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "net/node.h"
#include "utils/ctimer.h"

#include "ca_protomsg.pb.h"

// The early-arrival retry cache: transaction messages that reached their issuing node
// before it had the blocks they need, parked by the height they wait for. Every 2 s a
// check hands a height's messages back to the intake once the node itself and at
// least 14 peers have reached it, and drops a height more than 2 above the own top.
//
// Peers decide what arrives here, so the cache is bounded per height and in total, in
// messages and in bytes, and holds one copy per transaction (the digest of its
// serialised body). The intake parks only messages that passed the stateless rules.
//
// A process-wide service (MagicSingleton). Add, the check and the counts may run on
// any thread at once: one reader/writer mutex guards the map; retries are committed
// to the "tx" pool and run outside the lock.
class FailedTransactionCache
{
public:
    static constexpr unsigned int kCheckPeriodMs = 2000;
    static constexpr size_t kReleasePeers = 14;    // peers at the height, at least
    static constexpr uint64_t kDropAhead = 2;      // heights above the own top kept
    static constexpr size_t kMaxPerHeight = 1000;  // messages parked for one height
    static constexpr size_t kMaxTotal = 10000;     // messages parked in all
    // Serialised bytes of one parked message: a transaction of 100 inputs and 1000
    // outputs is far below it.
    static constexpr size_t kMaxMessageBytes = 1 << 20;
    // Serialised bytes parked in all.
    static constexpr size_t kMaxTotalBytes = 64 << 20;

    // Codes of Add.
    static constexpr int kFullHeight = -1;
    static constexpr int kFull = -2;
    static constexpr int kBadBody = -3;
    static constexpr int kTooLarge = -4;
    static constexpr int kFullBytes = -5;

    // `startTimer` false leaves the periodic check off (tests run CheckAt themselves).
    explicit FailedTransactionCache(bool startTimer = true);
    ~FailedTransactionCache();

    FailedTransactionCache(const FailedTransactionCache&) = delete;
    FailedTransactionCache& operator=(const FailedTransactionCache&) = delete;

    // Parks a copy of `msg` for `height`. 0 when parked, also when the same
    // transaction is parked already (one copy is kept, under its first height);
    // kFullHeight / kFull / kFullBytes when a bound is reached; kTooLarge when the
    // message alone is above kMaxMessageBytes; kBadBody when the message carries no
    // transaction. Refusals are logged; nothing is copied or hashed before the size
    // checks.
    int Add(uint64_t height, const TxMsgReq& msg);

    // One check with the own top read from the store (top 0 when unreadable, logged)
    // and the node map's peers; released messages go to the "tx" pool as retries.
    void _Check();

    // One check at `top` with the peers given: every message of a height H <= top that
    // at least 14 peers have reached is handed to `retry` (outside the lock) and H is
    // removed; a height above top + 2 is let go, each of its messages counted as an
    // intake refusal (kIntakeParkExpired); the others stay.
    void CheckAt(uint64_t top, const std::vector<Node>& peers, const std::function<void(const TxMsgReq&)>& retry);

    bool _IsEmpty();
    size_t Size();
    size_t SizeAt(uint64_t height);
    // Serialised bytes of the parked messages.
    size_t Bytes();

    // Starts the periodic check (a running timer ignores it) / stops it, waiting for
    // a check that runs.
    void _StartTimer();
    void StopTimer();

private:
    std::shared_mutex _mutex;
    std::map<uint64_t, std::vector<TxMsgReq>> _txPending;
    std::set<std::string> _held;  // body digests of the parked messages
    size_t _count = 0;
    size_t _bytes = 0;
    CTimer _timer;
};

// The retry of one released message: DoHandleTx on a fresh copy, its result counted
// by CountIntakeResult (parked again, or refused, or pooled).
void RetryParkedTx(const TxMsgReq& msg);

#endif
