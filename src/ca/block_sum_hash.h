#ifndef ZOR_CA_BLOCK_SUM_HASH_H
#define ZOR_CA_BLOCK_SUM_HASH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DBReader;
class DBReadWriter;

// Digests by which nodes compare chains without block lists.
//
// A range is heights 100k+1 .. 100k+100, keyed by its ceiling 100k+100; height 0 is
// in no range. Its sum hash is stored under the ceiling. A thousand is heights
// 1000(q-1)+1 .. 1000q; its check hash, chained to the one before it, is stored
// under 1000q. Every text here is part of what peers compare: identical chains must
// give identical texts on every node.
//
// Nothing here keeps state; every function may run on any thread, each with its own
// database object.
namespace ca_algorithm
{
// The list digest: the texts sorted ascending by byte, joined with no separator, the
// last character of the joined text dropped (when there is one), then SHA-256 as 64
// lower-case hex characters. The empty list gives the SHA-256 of the empty text.
// ("b2", "a1") is hashed as "a1b".
std::string ListDigest(std::vector<std::string> texts);

// The sum hash of a map from height to the block hashes at that height: the list
// digest of each height's hashes, then the list digest of those per-height digests.
// Always true. The synchronisation service compares with this same computation.
bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& heightHashes, std::string& out);

// The per-height hash of h: the list digest of every block hash stored at h, read
// through db into out. false, with out untouched, when h has no readable hash list.
bool CalcHeightHash(uint64_t height, DBReader& db, std::string& out);

// 100 for h = 0; h when h is a multiple of 100; else the next multiple of 100 above h.
uint64_t GetSumHashCeilingHeight(uint64_t height);

// h - 100 when h is a multiple of 100, else the multiple of 100 below h (1..100 give
// 0). The floor of 0 wraps in unsigned arithmetic to 2^64 - 100.
uint64_t GetSumHashFloorHeight(uint64_t height);

// The sum hash of the heights start <= k < end read through db into out: true. An
// empty range (start >= end) gives true and the digest of the empty list. false,
// with out untouched and "calculate sum hash fail" logged, when a height of the
// range has no readable hash list.
bool CalculateHeightSumHash(uint64_t start, uint64_t end, DBReader& db, std::string& out);

// Keeps the sum hash of the range of height h current after a block at h was
// written into db (inside the caller's transaction, never committed here).
//  0  stored, or nothing to do (h = 0, or the chain has not yet reached the range's
//     ceiling)
// -1  the top could not be read ("GetBlockTop error!")
// -2  a height of the range has no readable hash list
// -3  the sum hash was not written
int CalcHeightsSumHash(uint64_t height, DBReadWriter& db);

// Rebuilds the sum hash kept under sumHashHeight after a block at blockHeight was
// removed: covers floor(blockHeight)+1 up to, not including, the smaller of top and
// ceiling(blockHeight)+1, into out and the store.
//  0  stored     -1  the computation failed     -2  the sum hash was not written
int RecalculateCalcHeightsSumHash(uint64_t top, uint64_t sumHashHeight, std::string& out, uint64_t blockHeight,
                                  DBReadWriter& db);

// The check hash of the thousand holding h (h rounded down to 1000q) into out: the
// list digest of the check hash stored at 1000(q-1) (from the second thousand on)
// and the ten sum hashes of the thousand. Nothing is stored.
//  0  computed, or h < 1000 (out untouched)
// -1  the previous check hash is missing      -2  one of the ten sum hashes is missing
// (out untouched on -1 and -2)
int Calc1000HeightsSumHash(uint64_t height, DBReader& db, std::string& out);
}  // namespace ca_algorithm

#endif
