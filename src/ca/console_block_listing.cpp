/*
 * Turns the stored chain into text listings and writes block hashes to a file. The five Print
 * functions only choose a start and a layout and leave the work to List, which walks the heights
 * downwards and fetches each height's hashes, then each block. WriteBlockHashFile walks upwards
 * and needs the hashes alone. Both read the top once at the start, so heights added during the
 * walk are not included.
 */
#include "ca/console_block_listing.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"

namespace
{
enum class Entry
{
    kShort,     // short hash, optional previous hash
    kContract,  // the same with the contract mark
    kFull       // full hash on its own line
};

const std::string kRule = "--------------\n";

std::string Short(const std::string& text)
{
    return text.substr(0, 6);
}

bool IsContractBlock(const CBlock& block)
{
    // Keeps txs(0) from reading past the end. A block that could not be read or parsed arrives
    // here without transactions and so gets no mark.
    if (block.txs_size() == 0)
    {
        return false;
    }
    const uint32_t type = block.txs(0).txtype();
    return global::ca::IsContractTxType(type);
}

// `ranged`: the start height is checked against the top.
std::string List(int startNum, bool ranged, int num, bool preHashFlag, Entry entry)
{
    DBReader reader;
    uint64_t stored = 0;
    if (reader.GetBlockTop(stored) != DBStatus::DB_SUCCESS)
    {
        stored = 0;
    }
    // Heights are signed from here on, so that the loop below can step from 0 to -1 and stop; an
    // unsigned height would wrap round.
    const auto top = static_cast<int32_t>(stored);
    std::string text = "top:\n" + kRule;
    int start = top;
    if (ranged)
    {
        if (startNum < 0 || startNum > top)
        {
            return text + "height error,Current height " + std::to_string(top);
        }
        start = startNum;
    }
    const int count = BlockListingCount(num);
    int done = 0;
    // Stops at whichever limit comes first: start 2 with count 5 lists 2, 1 and 0.
    for (int h = start; h >= 0 && done < count; --h, ++done)
    {
        text += std::to_string(h) + (entry == Entry::kFull ? "\n" : "\t");
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(h), hashes) != DBStatus::DB_SUCCESS)
        {
            hashes.clear();
        }
        std::sort(hashes.begin(), hashes.end());
        for (const auto& hash : hashes)
        {
            CBlock block;
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) == DBStatus::DB_SUCCESS && !block.ParseFromString(raw))
            {
                // A failed parse can leave some fields filled, so they are dropped. After a failed
                // read the block is still empty as constructed.
                block.Clear();
            }
            text += entry == Entry::kFull ? hash : Short(hash);
            if (entry == Entry::kContract && IsContractBlock(block))
            {
                text += "(c)";
            }
            if (preHashFlag)
            {
                text += "(" + Short(block.prevhash()) + ")";
            }
            text += entry == Entry::kFull ? " \n" : " ";
        }
        text += "\n";
    }
    return text + kRule;
}
}  // namespace

// 0, -5 and 1001 all give 1000, while 1 to 1000 stay as they are.
int BlockListingCount(int count)
{
    return count <= 0 || count > kBlockListingMaxHeights ? kBlockListingMaxHeights : count;
}

std::string PrintBlocks(int num, bool preHashFlag)
{
    return List(0, false, num, preHashFlag, Entry::kShort);
}

std::string PrintBlocksHash(int num, bool preHashFlag)
{
    return List(0, false, num, preHashFlag, Entry::kFull);
}

std::string PrintRangeBlocks(int startNum, int num, bool preHashFlag)
{
    return List(startNum, true, num, preHashFlag, Entry::kShort);
}

std::string PrintContractBlocks(int num, bool preHashFlag)
{
    return List(0, false, num, preHashFlag, Entry::kContract);
}

std::string PrintRangeContractBlocks(int startNum, int num, bool preHashFlag)
{
    return List(startNum, true, num, preHashFlag, Entry::kContract);
}

std::string BlockHashFileName(int start, int last)
{
    return "block_hash_" + std::to_string(start) + "_" + std::to_string(last) + ".txt";
}

int WriteBlockHashFile(int start, int end, const std::string& directory, std::string& path)
{
    DBReader reader;
    uint64_t stored = 0;
    if (reader.GetBlockTop(stored) != DBStatus::DB_SUCCESS)
    {
        stored = 0;
    }
    const auto top = static_cast<int32_t>(stored);
    if (start < 0 || start > top || end < start)
    {
        ERRORLOG("block hash file: heights {} to {} outside 0 to the top {}", start, end, top);
        return -1;
    }
    // Computed in 64 bits, because start + 999 could overflow an int. For start 500, end 5000 and
    // top 3000 the smallest of 5000, 3000 and 1499 is 1499, which makes exactly 1000 heights.
    const int last = static_cast<int>(
        std::min<int64_t>({end, top, static_cast<int64_t>(start) + kBlockListingMaxHeights - 1}));
    path = (std::filesystem::path(directory) / BlockHashFileName(start, last)).string();
    std::ofstream file(path, std::ios::trunc);
    // The stream is tested at each height, so a failed open or write ends the walk early.
    for (int h = start; file && h <= last; ++h)
    {
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(h), hashes) != DBStatus::DB_SUCCESS)
        {
            hashes.clear();
        }
        std::sort(hashes.begin(), hashes.end());
        for (const auto& hash : hashes)
        {
            file << h << "\t" << hash << "\n";
        }
    }
    // Lines may still be buffered, so the flush brings out a late write error before success is
    // reported. A file that never opened is caught here too.
    if (!file.flush())
    {
        ERRORLOG("block hash file {} cannot be written", path);
        return -2;
    }
    return 0;
}
