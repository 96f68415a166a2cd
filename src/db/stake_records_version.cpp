/*
 * Counts in one atomic from 0; an acquiring load sees what preceded the increment it reads.
 */
#include "db/stake_records_version.h"

#include <atomic>

namespace
{
std::atomic<uint64_t> gVersion{0};
}  // namespace

uint64_t StakeRecordsVersion()
{
    return gVersion.load(std::memory_order_acquire);
}

void BumpStakeRecordsVersion()
{
    gVersion.fetch_add(1, std::memory_order_acq_rel);
}
