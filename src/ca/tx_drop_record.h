#ifndef ZOR_CA_TX_DROP_RECORD_H
#define ZOR_CA_TX_DROP_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class CBlock;
class CTransaction;

// The transactions this node accepted as their issuing node and then dropped before
// any block held them (signers not drawable, a verifier's refusal, a failed build),
// so that a client asking after one learns why instead of "not found".
//
// Bounded: at most `capacity` drops are kept, the oldest leaves first. A hash dropped
// again keeps one entry with the newer code and time. Every member may be called from
// any thread; one mutex guards the record. The node's own record is
// MagicSingleton<TxDropRecord>.
//
// DropCount counts every Add since the record was made, whatever the bound keeps: a
// hash dropped twice counts twice, a record of capacity 0 counts too, and Forget
// never lowers it. So it rises with the drop log lines, one for one, and a reader
// (the process report) can compare it with the transfers handed over.

struct TxDrop
{
    std::string hash;
    int32_t code = 0;
    uint64_t time = 0;  // UTC microseconds of the drop
};

class TxDropRecord
{
public:
    // Drops remembered in all (about 1.5 MB at the most).
    static constexpr size_t kMaxDroppedTxs = 10000;

    explicit TxDropRecord(size_t capacity = kMaxDroppedTxs);

    // Records the drop and logs it as "transaction dropped: hash {} code {}".
    void Add(const std::string& hash, int32_t code, uint64_t time);
    // The drop recorded for the hash; false when there is none.
    bool Find(const std::string& hash, TxDrop& out);
    // A hash pooled again or stored is no longer dropped.
    void Forget(const std::string& hash);
    size_t Size();
    uint64_t DropCount() const { return _dropCount.load(std::memory_order_relaxed); }

private:
    const size_t _capacity;
    std::mutex _mutex;
    std::deque<std::string> _order;  // oldest first; one position per kept hash
    std::unordered_map<std::string, TxDrop> _drops;
    // Relaxed: a count read on its own, ordering nothing else.
    std::atomic<uint64_t> _dropCount{0};
};

// The answer text for a dropped transaction, the same as its log line.
std::string DropText(const TxDrop& drop);

// The drop of a transaction this node issued: recorded in the node's drop record and
// its pending spend released at once (DoubleSpendCache::Release), so that its owner
// can build again. Any thread.
void DropIssuedTx(const CTransaction& tx, int32_t code);

// A stored block's transactions are no longer dropped, whoever built the block: called
// once the block is committed to the store. Any thread.
void ForgetStoredTxs(const CBlock& block);

#endif
