/*
 * Hands out processor indexes from one mutex-guarded counter and applies a one-processor mask
 * either to the calling thread, by its kernel id, or to another thread, by its pthread handle.
 */
#include "common/bind_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/global.h"

namespace
{
constexpr unsigned int kMaxCpuSetSize = 1024;

std::mutex g_cpuIndexMutex;
unsigned int g_cpuIndex = 0;

// An index of 1024 or more leaves the set empty; the kernel refuses an empty mask, so the caller's
// affinity call fails and prints its warning.
void FillCpuSet(unsigned int cpu, cpu_set_t* set)
{
    CPU_ZERO(set);
    if (cpu < kMaxCpuSetSize)
    {
        CPU_SET(cpu, set);
    }
}
}  // namespace

int GetCpuIndex()
{
    std::lock_guard<std::mutex> lock(g_cpuIndexMutex);
    unsigned int answer = g_cpuIndex;
    unsigned int next = answer + 1;
    // With g_cpuNums at 4, answer 3 gives next 4, which wraps to 0.
    g_cpuIndex = (static_cast<int>(next) >= global::g_cpuNums) ? 0 : next;
    return static_cast<int>(answer);
}

int SystemGetId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void SysThreadSetCpu(unsigned int cpu)
{
    cpu_set_t set;
    FillCpuSet(cpu, &set);
    if (sched_setaffinity(SystemGetId(), sizeof(set), &set) != 0)
    {
        printf("%s:%s:%d, WARNING: Could not set thread to CPU %d\n", "SysThreadSetCpu", __FILE__, __LINE__, cpu);
    }
}

void SysThreadSetCpu(unsigned int cpu, unsigned long thread)
{
    cpu_set_t set;
    FillCpuSet(cpu, &set);
    if (pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof(set), &set) != 0)
    {
        printf("%s:%s:%d, WARNING: Could not set thread to CPU %d\n", "SysThreadSetCpu", __FILE__, __LINE__, cpu);
    }
}
