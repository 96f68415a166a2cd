#ifndef ZOR_COMMON_BIND_THREAD_H
#define ZOR_COMMON_BIND_THREAD_H

// Pinning of threads to processors. One process-wide round-robin counter hands
// out processor indexes to the task-pool threads at start-up and to the network
// threads after them. All functions may be called from any thread.

// The next processor index: 0, 1, ..., global::g_cpuNums - 1, 0, ... across all
// callers (always 0 while g_cpuNums is 0).
int GetCpuIndex();

// Pins the calling thread to processor cpu. On failure (cpu beyond the machine,
// or 1024 and above) prints a warning and leaves the thread unpinned.
void SysThreadSetCpu(unsigned int cpu);

// Pins the thread with the given POSIX handle to processor cpu; failure as above.
void SysThreadSetCpu(unsigned int cpu, unsigned long thread);

// The kernel thread id of the calling thread.
int SystemGetId();

#endif
