#ifndef ZOR_CA_BLOCK_MANAGER_H
#define ZOR_CA_BLOCK_MANAGER_H

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// The hashes of the broadcast blocks this node received recently, so that a
// repetition is dropped before any work. One process-wide instance
// (MagicSingleton<BlockManager>); every operation takes the lock exclusively, so any
// thread may call them at once. Times come from the monotonic clock.
class BlockManager
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How long the processing cycle keeps a hash.
    static constexpr int kSeenLifetimeSeconds = 60;

    BlockManager();
    // With an injected clock (tests).
    explicit BlockManager(Clock clock);

    // true when the hash was not known and is now recorded with the current time;
    // false when it was recorded already (the first time is kept).
    bool addBlock(const std::string& blockHash);

    // Forgets the hash (a block refused after its registration), so that a genuine
    // copy arriving later is not taken for a repetition. No effect when unknown.
    void removeBlock(const std::string& blockHash);

    // true while the hash is recorded.
    bool contains(const std::string& blockHash);

    // Erases every entry whose age is strictly greater than maxAgeSeconds: an entry
    // exactly that old stays.
    void removeExpiredBlocks(int maxAgeSeconds);

private:
    Clock _clock;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> _blocks;
    std::shared_mutex _mutex;
};

#endif
