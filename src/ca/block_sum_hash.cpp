/*
 * Digests are built in layers: ListDigest hashes one sorted list of texts, SumHeightsHash applies
 * it to each height and again to the results, and Calc1000HeightsSumHash applies it to stored
 * range digests plus the previous check hash. CalcHeightsSumHash and RecalculateCalcHeightsSumHash
 * find the range of a height through the ceiling and floor functions, read it with
 * CalculateHeightSumHash and write the result through the caller's database object. The range
 * digests must be stored before a check hash can be computed over them.
 */
#include "ca/block_sum_hash.h"

#include <algorithm>

#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "utils/hash_util.h"
#include "utils/string_util.h"

namespace ca_algorithm
{
// The list is taken by value, so the sort leaves the caller's copy alone and callers done with
// theirs move it in. Sorting makes the digest independent of the order in which the hashes were
// read.
std::string ListDigest(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    // concat appends the empty separator after each text and then drops the last
    // character, so the last character of the last text is lost: that loss is part
    // of the format every node reproduces.
    return Getsha256hash(StringUtil::concat(texts, ""));
}

bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& heightHashes, std::string& out)
{
    std::vector<std::string> perHeight;
    perHeight.reserve(heightHashes.size());
    // Only digests go on from here: the height numbers are not part of the hashed text, and the
    // outer ListDigest sorts the per-height digests by value, so map order has no effect on the
    // result.
    for (const auto& [height, hashes] : heightHashes)
    {
        perHeight.push_back(ListDigest(hashes));
    }
    out = ListDigest(std::move(perHeight));
    return true;
}

bool CalcHeightHash(uint64_t height, DBReader& db, std::string& out)
{
    std::vector<std::string> hashes;
    if (db.GetBlockHashesByBlockHeight(height, height, hashes) != DB_SUCCESS)
    {
        return false;
    }
    out = ListDigest(std::move(hashes));
    return true;
}

uint64_t GetSumHashCeilingHeight(uint64_t height)
{
    // This test must come before the multiple test, which 0 also passes and which would answer 0,
    // a key that no range has.
    if (height == 0)
    {
        return db_key::kSumHashInterval;
    }
    if (height % db_key::kSumHashInterval == 0)
    {
        return height;
    }
    // Integer division rounds down: 250 gives (2 + 1) * 100 = 300.
    return (height / db_key::kSumHashInterval + 1) * db_key::kSumHashInterval;
}

uint64_t GetSumHashFloorHeight(uint64_t height)
{
    // A multiple closes its range instead of opening the next, so its floor lies a full interval
    // lower: 300 gives 200, and the range starts at 201.
    if (height % db_key::kSumHashInterval == 0)
    {
        return height - db_key::kSumHashInterval;
    }
    return height / db_key::kSumHashInterval * db_key::kSumHashInterval;
}

bool CalculateHeightSumHash(uint64_t start, uint64_t end, DBReader& db, std::string& out)
{
    std::map<uint64_t, std::vector<std::string>> heightHashes;
    for (uint64_t height = start; height < end; ++height)
    {
        std::vector<std::string> hashes;
        // One unreadable height fails the whole range, since a digest over the remaining heights
        // would not match that of a node holding them all.
        if (db.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS)
        {
            ERRORLOG("calculate sum hash fail");
            return false;
        }
        heightHashes.emplace(height, std::move(hashes));
    }
    return SumHeightsHash(heightHashes, out);
}

int CalcHeightsSumHash(uint64_t height, DBReadWriter& db)
{
    // Leaving here also keeps height 0 away from the floor function, whose result would wrap.
    if (height == 0)
    {
        return 0;
    }
    const uint64_t ceiling = GetSumHashCeilingHeight(height);
    // A multiple is its own ceiling and needs no look at the top. For height 250 the ceiling is
    // 300: with top 280 nothing is stored, with top 300 or more the digest under 300 is written
    // again.
    if (height % db_key::kSumHashInterval != 0)
    {
        // Not the ceiling itself: the range is complete only once the chain reaches it.
        uint64_t top = 0;
        if (db.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error!");
            return -1;
        }
        if (top < ceiling)
        {
            return 0;
        }
    }
    std::string sumHash;
    // The end is exclusive, hence the + 1 on both bounds: height 250 reads 201 up to, not
    // including, 301.
    if (!CalculateHeightSumHash(GetSumHashFloorHeight(height) + 1, ceiling + 1, db, sumHash))
    {
        return -2;
    }
    if (db.SetSumHashByHeight(ceiling, sumHash) != DB_SUCCESS)
    {
        ERRORLOG("SetSumHashByHeight error, height: {}", ceiling);
        return -3;
    }
    INFOLOG("set height sum hash at height {} hash: {}, key: {}", height, sumHash, ceiling);
    return 0;
}

int RecalculateCalcHeightsSumHash(uint64_t top, uint64_t sumHashHeight, std::string& out, uint64_t blockHeight,
                                  DBReadWriter& db)
{
    const uint64_t start = GetSumHashFloorHeight(blockHeight) + 1;
    // The top itself is left out when it is the smaller bound: blockHeight 250 with top 270 covers
    // 201..269, with top 400 it covers 201..300.
    const uint64_t end = std::min(top, GetSumHashCeilingHeight(blockHeight) + 1);
    INFOLOG("RecalculateCalcHeightsSumHash start height: {}, end height: {}", start, end);
    if (!CalculateHeightSumHash(start, end, db, out))
    {
        ERRORLOG("CalculateHeightSumHash error, start height: {}, end height: {}", start, end);
        return -1;
    }
    // The key is used as the caller gave it and is not derived from blockHeight. When this write
    // fails, out already holds the new digest.
    if (db.SetSumHashByHeight(sumHashHeight, out) != DB_SUCCESS)
    {
        ERRORLOG("SetSumHashByHeight error, sumHashHeight: {}, sumHash: {}", sumHashHeight, out);
        return -2;
    }
    INFOLOG("rollback set height sum hash at height {} hash: {}", sumHashHeight, out);
    return 0;
}

int Calc1000HeightsSumHash(uint64_t height, DBReader& db, std::string& out)
{
    // This also guards the subtraction below: from here on the rounded height is at least one
    // interval, so previous cannot wrap.
    if (height < db_key::kCheckHashInterval)
    {
        return 0;
    }
    // Height 2345 rounds down to 2000, which makes previous 1000.
    const uint64_t thousand = height / db_key::kCheckHashInterval * db_key::kCheckHashInterval;
    const uint64_t previous = thousand - db_key::kCheckHashInterval;
    std::vector<std::string> texts;
    // The first thousand has no predecessor, so its list holds sum hashes alone.
    if (previous != 0)
    {
        std::string checkHash;
        if (db.GetCheckBlockHashsByBlockHeight(previous, checkHash) != DB_SUCCESS)
        {
            ERRORLOG("GetCheckBlockHashsByBlockHeight error, height: {}", previous);
            return -1;
        }
        texts.push_back(std::move(checkHash));
    }
    // Starts one interval above previous and includes the thousand itself: for 2000 the keys are
    // 1100, 1200 and so on up to 2000.
    for (uint64_t sumHeight = previous + db_key::kSumHashInterval; sumHeight <= thousand;
         sumHeight += db_key::kSumHashInterval)
    {
        std::string sumHash;
        if (db.GetSumHashByHeight(sumHeight, sumHash) != DB_SUCCESS)
        {
            ERRORLOG("GetSumHashByHeight error, height: {}", sumHeight);
            return -2;
        }
        texts.push_back(std::move(sumHash));
    }
    out = ListDigest(std::move(texts));
    return 0;
}
}  // namespace ca_algorithm
