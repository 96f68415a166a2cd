/*
 * Recomputes the stored sum hashes from the first interval up to the rounded-down chain top, with
 * the heights cut into adjoining ranges that run in parallel. ComputeHash reads the top, has
 * PlanSumHashRebuild cut the ranges, starts one thread for each and joins them before it looks at
 * a result. The threads share no data: each has its own database object and reports through its
 * own slot.
 */
#include "ca/console_sum_hash_rebuild.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <thread>

#include "ca/block_sum_hash.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"

namespace
{
constexpr uint64_t kStep = db_key::kSumHashInterval;

// Computes and commits one range; its code goes to `slot` only.
void RebuildRangeInTransaction(SumHashRebuildRange range, int& slot)
{
    DBReadWriter db("ComputeHash");
    for (uint64_t height = range.first; height <= range.last; height += kStep)
    {
        if (ca_algorithm::CalcHeightsSumHash(height, db) != 0)
        {
            slot = kRebuildSumHashFailed;
            ERRORLOG("CalcHeightsSumHash failed, height = {}", height);
            return;  // rolled back with the transaction
        }
    }
    if (db.TransactionCommit() != 0)
    {
        ERRORLOG("db commit failed!!");
        slot = kRebuildCommitFailed;
        return;
    }
    slot = 0;
}

// An exception that left a thread function would end the process, so a standard exception becomes
// a result code here.
void RebuildRange(SumHashRebuildRange range, int& slot) noexcept
{
    try
    {
        RebuildRangeInTransaction(range, slot);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("sum hash worker {}..{} failed: {}", range.first, range.last, e.what());
        slot = kRebuildSumHashFailed;
    }
}
}  // namespace

std::vector<SumHashRebuildRange> PlanSumHashRebuild(uint64_t roundedTop, unsigned hardwareThreads)
{
    std::vector<SumHashRebuildRange> ranges;
    const uint64_t hundreds = roundedTop / kStep;
    if (hundreds == 0)
    {
        return ranges;
    }
    // With no more workers than intervals, each range holds at least one height.
    const uint64_t workers = std::min<uint64_t>(hardwareThreads == 0 ? kDefaultRebuildWorkers : hardwareThreads,
                                                hundreds);
    const uint64_t per = std::max<uint64_t>(1, hundreds / workers);
    for (uint64_t i = 0; i < workers; ++i)
    {
        // For a top of 1000 and 3 threads, per is 10 / 3 = 3, and the ranges are 100..300,
        // 400..600 and 700..1000; the last takes the remainder.
        const uint64_t first = i * per * kStep + kStep;
        const uint64_t last = i + 1 == workers ? roundedTop : (i + 1) * per * kStep;
        ranges.push_back({first, last});
    }
    return ranges;
}

int ComputeHash(std::ostream& out, unsigned hardwareThreads)
{
    uint64_t top = 0;
    {
        // The inner scope destroys this object before the workers open theirs.
        DBReadWriter db("ComputeHash top");
        if (db.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("db get top failed!!");
            return kRebuildNoTop;
        }
    }
    top = top / kStep * kStep;
    out << "top = " << top << std::endl;
    const std::vector<SumHashRebuildRange> ranges = PlanSumHashRebuild(top, hardwareThreads);
    if (ranges.empty())
    {
        return 0;
    }
    // Each worker writes its own slot only; the slots are read after every join.
    std::vector<int> slots(ranges.size(), 0);
    std::vector<std::thread> workers;
    workers.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        out << "start = " << ranges[i].first << ", end = " << ranges[i].last << std::endl;
        try
        {
            // std::thread copies its arguments, so the slot needs std::ref. A failed start does
            // not leave the loop, because threads already running must still be joined.
            workers.emplace_back(RebuildRange, ranges[i], std::ref(slots[i]));
        }
        catch (const std::exception& e)
        {
            ERRORLOG("sum hash worker {} not started: {}", i, e.what());
            slots[i] = kRebuildWorkerNotStarted;
        }
    }
    for (auto& worker : workers)
    {
        worker.join();
    }
    // The code returned is the first in height order, not the first to occur.
    for (const int slot : slots)
    {
        if (slot != 0)
        {
            out << "ComputeHash failed!! ret: " << slot << std::endl;
            return slot;
        }
    }
    out << "ComputeHash success!!" << std::endl;
    return 0;
}

int ComputeHash()
{
    return ComputeHash(std::cout, std::thread::hardware_concurrency());
}
