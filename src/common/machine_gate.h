#ifndef ZOR_COMMON_MACHINE_GATE_H
#define ZOR_COMMON_MACHINE_GATE_H

#include <cstdint>
#include <string>

// The smallest machine the node runs on.
inline constexpr int kMinProcessors = 8;
inline constexpr uint64_t kMinMemoryMb = 12800;

// The kernel's list of online processors ("0-7", "0,2-5").
inline constexpr const char* kOnlineCpuFile = "/sys/devices/system/cpu/online";

// Number of online processors as listed in `onlineFile`; when the file cannot be
// read or parsed, what sysconf(_SC_NPROCESSORS_ONLN) answers. Any thread.
int CountOnlineProcessors(const char* onlineFile = kOnlineCpuFile);

// Processors in a list text such as "0-3,5\n"; -1 when the text is not such a list.
int CountCpuList(const std::string& text);

// Physical memory in whole MB (page size times physical pages, shifted right by 20).
uint64_t PhysicalMemoryMb();

// true when the machine has at least kMinProcessors processors and kMinMemoryMb MB;
// otherwise prints the machine report on standard output and answers false.
bool MachineGate(int cpuNums, uint64_t memoryMb);

#endif
