/*
 * Checks the height record first, then the map, and reads and parses the block only on a miss; the
 * mutex covers just the map accesses, so a slow read holds up no other caller.
 */
#include "ca/packager_candidates_cache.h"

#include "ca/block_packager.h"
#include "db/db_api.h"
#include "include/logging.h"

int PackagerCandidatesCache::CandidatesOf(DBReader& reader, const std::string& blockHash,
                                          std::vector<std::string>& out)
{
    unsigned int height = 0;
    if (reader.GetBlockHeightByBlockHash(blockHash, height) != DB_SUCCESS)
    {
        ERRORLOG("block {} is not stored", blockHash);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto it = _candidates.find(blockHash); it != _candidates.end())
        {
            out = it->second;
            return 0;
        }
    }
    std::string raw;
    if (reader.GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS)
    {
        ERRORLOG("block {} is listed but not stored", blockHash);
        return -1;
    }
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("stored block {} does not parse", blockHash);
        return -2;
    }
    out = PackagerCandidates(block);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_candidates.size() >= kPackagerCandidatesCacheEntries)
    {
        _candidates.clear();
    }
    // Two threads that miss together both parse the block; emplace keeps the first entry, which
    // equals the second because the hash fixes the content.
    _candidates.emplace(blockHash, out);
    return 0;
}
