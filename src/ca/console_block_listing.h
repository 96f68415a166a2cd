#ifndef ZOR_CA_CONSOLE_BLOCK_LISTING_H
#define ZOR_CA_CONSOLE_BLOCK_LISTING_H

#include <string>

// The block listings: from a start height down to 0, each height's stored block
// hashes in ascending text order, shortened to 6 characters (the hash listing shows
// them whole), optionally with the first 6 characters of each block's previous hash,
// and in the contract listings "(c)" on a block whose first transaction deploys or
// calls a contract. Read through an own DBReader; a failed read is not reported (a
// failed top lists from 0, unreadable hashes leave the height's line empty, an
// unreadable block shows its hash with an empty previous hash). Any thread.
//
// The count is the number of heights listed; a count of 0 or less, or above
// kBlockListingMaxHeights, lists kBlockListingMaxHeights heights. The text begins
// "top:\n" and 14 dashes, and ends with 14 dashes; a range start outside 0 to the top
// answers "height error,Current height <top>" after the two head lines, nothing more.

// The most heights one listing shows.
inline constexpr int kBlockListingMaxHeights = 1000;

// The count a listing uses for the count asked.
int BlockListingCount(int count);

// From the top; "h\t" then "hash6(prev6) " per block (flag clear: "hash6 ").
std::string PrintBlocks(int num, bool preHashFlag);
// From the top; "h\n" then one line per block "fullhash(prev6) \n", then an empty line.
std::string PrintBlocksHash(int num, bool preHashFlag);
// As PrintBlocks, from `startNum`.
std::string PrintRangeBlocks(int startNum, int num, bool preHashFlag);
// As PrintBlocks with the contract mark: "hash6(c)(prev6) ".
std::string PrintContractBlocks(int num, bool preHashFlag);
// As PrintContractBlocks, from `startNum`.
std::string PrintRangeContractBlocks(int startNum, int num, bool preHashFlag);

// The block hash file: for each height from `start` up to `end`, one line
// "<height>\t<hash>" per stored block, hashes in ascending text order, into
// `directory`/BlockHashFileName(start, last), where last is `end` lowered to the top
// and to kBlockListingMaxHeights heights in all. 0 with `path` set; -1 `start`
// negative or above the top, or `end` below `start`; -2 the file cannot be written
// (each logged). Any thread; calls with the same range write the same file.
int WriteBlockHashFile(int start, int end, const std::string& directory, std::string& path);
// "block_hash_" + start + "_" + last + ".txt".
std::string BlockHashFileName(int start, int last);

#endif
