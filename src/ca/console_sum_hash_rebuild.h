#ifndef ZOR_CA_CONSOLE_SUM_HASH_REBUILD_H
#define ZOR_CA_CONSOLE_SUM_HASH_REBUILD_H

#include <cstdint>
#include <ostream>
#include <vector>

// The test console's rebuild of every stored 100-height sum hash up to the chain top,
// split over worker threads. Each worker computes and commits its own range in one
// store transaction; a failing worker leaves its whole range uncommitted while the
// others commit theirs.

// Worker count when the machine does not tell its hardware threads.
inline constexpr unsigned kDefaultRebuildWorkers = 4;

// Results (beside a worker's code).
inline constexpr int kRebuildNoTop = -2;
inline constexpr int kRebuildSumHashFailed = -3;
inline constexpr int kRebuildWorkerNotStarted = -4;
inline constexpr int kRebuildCommitFailed = -5;

// One worker's heights: first, first + 100, ..., last (multiples of 100).
struct SumHashRebuildRange
{
    uint64_t first = 0;
    uint64_t last = 0;
};

// The workers' ranges for a top already rounded down to a multiple of 100: at most
// `hardwareThreads` (kDefaultRebuildWorkers for 0) and at most top / 100 workers, the
// last one taking the rest up to the top. Empty for a top of 0.
std::vector<SumHashRebuildRange> PlanSumHashRebuild(uint64_t roundedTop, unsigned hardwareThreads);

// The rebuild, printing to `out`: 0, kRebuildNoTop, or the first failing worker's code.
int ComputeHash(std::ostream& out, unsigned hardwareThreads);
// The same on std::cout with std::thread::hardware_concurrency().
int ComputeHash();

#endif
