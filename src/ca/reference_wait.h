#ifndef ZOR_CA_REFERENCE_WAIT_H
#define ZOR_CA_REFERENCE_WAIT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>

// Block messages whose check needs blocks this node has not stored yet. The
// issuing-node proof of a transaction names the block its issuer was drawn from,
// often the issuer's newest, which a node a block behind does not hold when the
// transaction's block reaches it. Refused then, the block would be refused only by
// the nodes that happened to lag, and reach them seconds later through a fetch; so the
// message waits until every block it names is stored and is checked again then, or
// is refused at the end of the wait. The wait decides nothing itself: it only delays
// the check until the check can be made.
//
// Bounded in entries and in bytes; a full wait takes no more (the caller refuses as
// before). Every member may be called from any thread. `retry` and `expire` run on the
// calling thread outside the lock, each at most once per entry and never both; they
// should only commit work elsewhere. Reached as MagicSingleton<ReferenceWait>.
class ReferenceWait
{
public:
    static constexpr size_t kMaxWaiting = 256;
    // Entries of one sender: a peer alone cannot take the wait from the others.
    static constexpr size_t kMaxWaitingPerSender = 32;
    static constexpr size_t kMaxWaitingBytes = 32u << 20;
    // Longest wait for the named blocks, UTC microseconds.
    static constexpr uint64_t kWaitUs = 20000000;
    // Add's answer for a full wait.
    static constexpr int kWaitFull = -1;
    // Add's answer when nothing is named.
    static constexpr int kNothingAwaited = -2;

    using Clock = std::function<uint64_t()>;                  // UTC microseconds
    using Stored = std::function<bool(const std::string&)>;  // the store holds the block

    // The system clock and the node's store.
    ReferenceWait();
    ReferenceWait(Clock clock, Stored stored);

    // Waits for the blocks `awaited` names (a message of `bytes` bytes from the peer
    // `sender`). 0 waiting (or retried at once when every named block is stored by now);
    // kWaitFull (the wait, or the sender's share of it, is full) or kNothingAwaited:
    // nothing kept, nothing run. Ends the waits that are over first.
    int Add(const std::string& sender, std::set<std::string> awaited, size_t bytes, std::function<void()> retry,
            std::function<void()> expire);
    // A block was committed to the store: every entry that waited for it and for no
    // other block is retried. Ends the waits that are over first.
    void BlockStored(const std::string& hash);
    // Ends the waits older than kWaitUs: their `expire` runs.
    void Sweep();

    size_t Size();
    size_t Bytes();

private:
    struct Entry
    {
        std::string sender;
        std::set<std::string> awaited;
        size_t bytes = 0;
        uint64_t since = 0;
        std::function<void()> retry;
        std::function<void()> expire;
    };
    // Under the lock: the entries that are over taken out, their `expire` jobs answered.
    std::list<std::function<void()>> _TakeExpired();

    Clock _clock;
    Stored _stored;
    std::mutex _mutex;
    std::list<Entry> _entries;  // oldest first
    size_t _bytes = 0;
};

// Add on the node's own wait (MagicSingleton<ReferenceWait>).
int AwaitInNodeWait(const std::string& sender, std::set<std::string> awaited, size_t bytes,
                    std::function<void()> retry, std::function<void()> expire);

#endif
