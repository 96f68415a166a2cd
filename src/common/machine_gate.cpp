/*
 * Measures processors and memory and decides whether the machine meets the minimum.
 * CountOnlineProcessors reads a CPU list file through CountCpuList and falls back to sysconf,
 * PhysicalMemoryMb works from page size and page count, and MachineGate compares the two numbers
 * handed to it with the limits, printing them when either falls short. The functions share no
 * state.
 */
#include "common/machine_gate.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

int CountCpuList(const std::string& text)
{
    // Ranges "a-b" and single numbers separated by commas, one trailing line break.
    std::string list = text;
    while (!list.empty() && (list.back() == '\n' || list.back() == ' '))
    {
        list.pop_back();
    }
    if (list.empty())
    {
        return -1;
    }
    int count = 0;
    size_t pos = 0;
    // The bound includes list.size() so that a trailing comma yields one more, empty item, which
    // isNumber refuses: "0-3," answers -1.
    while (pos <= list.size())
    {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
        {
            end = list.size();
        }
        const std::string item = list.substr(pos, end - pos);
        const size_t dash = item.find('-');
        auto isNumber = [](const std::string& s) {
            // Six digits at most keep std::stoi within int range, so it cannot throw below.
            if (s.empty() || s.size() > 6)
            {
                return false;
            }
            for (unsigned char c : s)
            {
                if (!std::isdigit(c))
                {
                    return false;
                }
            }
            return true;
        };
        if (dash == std::string::npos)
        {
            if (!isNumber(item))
            {
                return -1;
            }
            count += 1;
        }
        else
        {
            const std::string lo = item.substr(0, dash);
            const std::string hi = item.substr(dash + 1);
            if (!isNumber(lo) || !isNumber(hi) || std::stoi(hi) < std::stoi(lo))
            {
                return -1;
            }
            // Both ends of a range count: "0-3,8" gives 4 for the range and 1 for the single
            // number, 5 in all.
            count += std::stoi(hi) - std::stoi(lo) + 1;
        }
        pos = end + 1;
    }
    return count;
}

int CountOnlineProcessors(const char* onlineFile)
{
    std::ifstream in(onlineFile);
    if (in)
    {
        std::stringstream text;
        text << in.rdbuf();
        const int count = CountCpuList(text.str());
        // A list that cannot be parsed (-1) falls through to sysconf, just like a file that did
        // not open.
        if (count > 0)
        {
            return count;
        }
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

uint64_t PhysicalMemoryMb()
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (pageSize <= 0 || pages <= 0)
    {
        return 0;
    }
    // Widening before the multiplication avoids overflow where long has 32 bits. The shift divides
    // by 1,048,576 and rounds down: 4,194,304 pages of 4096 bytes give 16384.
    return (static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(pages)) >> 20;
}

bool MachineGate(int cpuNums, uint64_t memoryMb)
{
    if (cpuNums >= kMinProcessors && memoryMb >= kMinMemoryMb)
    {
        return true;
    }
    std::printf("Current machine configuration:\n");
    std::printf("The number of processors currently available: %d\n", cpuNums);
    std::printf("The memory size: %llu MB\n", static_cast<unsigned long long>(memoryMb));
    std::printf("\033[31mZor basic configuration:\nThe number of processors currently available: 8\n"
                "The memory size: 16,384 MB\033[0m\n");
    std::fflush(stdout);
    return false;
}
