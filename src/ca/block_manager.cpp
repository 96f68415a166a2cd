/*
 * Keeps a map from block hash to the time of its first registration, and reads the injected clock
 * with the lock already held.
 */
#include "ca/block_manager.h"

#include <mutex>

BlockManager::BlockManager() : BlockManager([] { return std::chrono::steady_clock::now(); }) {}

BlockManager::BlockManager(Clock clock) : _clock(std::move(clock)) {}

bool BlockManager::addBlock(const std::string& blockHash)
{
    std::unique_lock lock(_mutex);
    // emplace does not overwrite, so a repeated hash cannot prolong its own stay.
    return _blocks.emplace(blockHash, _clock()).second;
}

void BlockManager::removeExpiredBlocks(int maxAgeSeconds)
{
    std::unique_lock lock(_mutex);
    const auto now = _clock();
    const auto maxAge = std::chrono::seconds(maxAgeSeconds);
    for (auto it = _blocks.begin(); it != _blocks.end();)
    {
        // erase returns the following iterator, which is why the loop header has no increment.
        it = (now - it->second > maxAge) ? _blocks.erase(it) : std::next(it);
    }
}

void BlockManager::removeBlock(const std::string& blockHash)
{
    std::unique_lock lock(_mutex);
    _blocks.erase(blockHash);
}

bool BlockManager::contains(const std::string& blockHash)
{
    std::unique_lock lock(_mutex);
    return _blocks.count(blockHash) != 0;
}
