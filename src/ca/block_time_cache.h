#ifndef ZOR_CA_BLOCK_TIME_CACHE_H
#define ZOR_CA_BLOCK_TIME_CACHE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "proto/block.pb.h"

// Stored block times kept at most; the issuing window looks a few heights below the
// top, so this holds many windows' worth of blocks.
inline constexpr size_t kMaxCachedBlockTimes = 4096;

// The times of stored blocks by hash, so that the issuing-window test, made for every
// transaction at every step, reads and parses a block once rather than on every call.
// A time is kept only for a block whose hash is the hash of its content: under that
// hash no block of another time can ever be stored. At most `capacity` times; the
// earliest kept is forgotten first. Any thread.
class BlockTimeCache
{
public:
    // Reads the stored block of `hash` into `block`; false when it cannot be read.
    using Reader = std::function<bool(const std::string& hash, CBlock& block)>;

    explicit BlockTimeCache(size_t capacity = kMaxCachedBlockTimes) : _capacity(capacity) {}

    // The time of block `hash`, kept or read with `read`; false (nothing kept) when
    // the block cannot be read.
    bool Time(const std::string& hash, const Reader& read, uint64_t& time);
    size_t Size() const;

private:
    const size_t _capacity;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, uint64_t> _times;
    std::deque<std::string> _order;
};

#endif
