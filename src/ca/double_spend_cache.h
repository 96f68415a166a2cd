#ifndef ZOR_CA_DOUBLE_SPEND_CACHE_H
#define ZOR_CA_DOUBLE_SPEND_CACHE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/ctimer.h"

class CBlock;
class CTransaction;

// The outputs that transactions built on this node have just spent, per from-address,
// so that a second build does not spend them again before the first transaction is in
// a block. A local guard only; the verification rules find double spends on their own.
//
// One record per from-address: the first pending registration of that address. It
// lives until a stored block carries its transaction (Detection) or until the first
// check more than kLifetimeUs after its time. Every operation may be called from any
// thread; AddFromAddr, Detection and CheckLoop take the one mutex for their whole run.
class DoubleSpendCache
{
public:
    static constexpr unsigned int kCheckPeriodMs = 1000;
    static constexpr uint64_t kLifetimeUs = 30000000;

    // One registration: the transaction's time (microseconds; it also identifies the
    // registration) and the hashes of the outputs it spends, in the builder's order.
    struct doubleSpendsuc
    {
        uint64_t time = 0;
        std::vector<std::string> utxoVec;
    };

    // Starts the check timer (every kCheckPeriodMs).
    DoubleSpendCache();
    ~DoubleSpendCache();

    DoubleSpendCache(const DoubleSpendCache&) = delete;
    DoubleSpendCache& operator=(const DoubleSpendCache&) = delete;

    // 0 when the address had no record (the new one is stored) or when the stored
    // record shares no hash with the new one (the new one is NOT stored: only the
    // first pending registration is kept); -1, logged "utxo:{} is using!" with the
    // first shared hash in sorted order, when they share a hash.
    int AddFromAddr(const std::pair<std::string, doubleSpendsuc>& usings);

    // Drops the records of the block's transactions: a record of a transaction's
    // first owner whose time equals that transaction's time (and every other record
    // with that time).
    void Detection(const CBlock& block);

    // Erases every record whose time equals `time`; 0. The caller holds the lock.
    int Remove(uint64_t time);

    // The timer's job: drops the records older than kLifetimeUs at the current time.
    void CheckLoop();

    // Drops the records with time + kLifetimeUs < nowUs: a record exactly kLifetimeUs
    // old stays. CheckLoop with an injected clock.
    void RemoveExpired(uint64_t nowUs);

    // Stops the check timer (waits for a running check); records stay readable.
    void StopTimer();

    // Drops the registration of a transaction that will not reach a block (its issuing
    // node dropped it), so that its outputs can be spent again at once: the record of
    // its first owner when its time is the transaction's. 0 released; -1 no such record.
    int Release(const CTransaction& tx);

    // A copy of the address's record; false when there is none.
    bool Find(const std::string& fromAddr, doubleSpendsuc& out);

private:
    CTimer _timer;
    std::mutex _mutex;
    std::map<std::string, doubleSpendsuc> _pending;
};

#endif
