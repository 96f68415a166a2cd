/*
 * Checks the start-up gate on processors and memory piece by piece: the CPU list parser, the
 * processor count with its fallback, the memory size, and the verdict with its printed report.
 * MachineGate takes both figures as arguments, so its limits are tested independently of the
 * machine that runs the tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/machine_gate.h"

TEST(CpuList, CountsRangesAndSingles)
{
    struct Case
    {
        const char* text;
        int count;
    };
    // Ranges include both ends, so "0,2-5,7" counts 1 + 4 + 1 = 6. A malformed list yields -1 as a
    // whole, not the count of its readable part.
    const Case cases[] = {
        {"0-7\n", 8}, {"0-6\n", 7}, {"0", 1}, {"0,2-5,7\n", 6}, {"0-63", 64},
        {"", -1}, {"x", -1}, {"3-1", -1}, {"0-", -1}, {"0,,1", -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CountCpuList(c.text), c.count) << c.text;
    }
}

TEST(CpuList, OnlineFileIsHonouredAndUnreadableFallsBack)
{
    const std::string path = std::string("/tmp/zor_online_") + std::to_string(getpid());
    std::ofstream(path) << "0-6\n";
    EXPECT_EQ(CountOnlineProcessors(path.c_str()), 7);
    std::filesystem::remove(path);
    // The file is gone now, so the same path exercises the fallback to sysconf.
    EXPECT_EQ(CountOnlineProcessors(path.c_str()), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(MachineGate, RefusesBelowEitherMinimumWithTheReport)
{
    const std::string report7 =
        "Current machine configuration:\n"
        "The number of processors currently available: 7\n"
        "The memory size: 16384 MB\n"
        "\033[31mZor basic configuration:\nThe number of processors currently available: 8\n"
        "The memory size: 16,384 MB\033[0m\n";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MachineGate(7, 16384));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), report7);

    testing::internal::CaptureStdout();
    // Both limits are inclusive: 12799 MB is refused and 12800 passes, as 7 processors are refused
    // and 8 pass.
    EXPECT_FALSE(MachineGate(8, 12799));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The memory size: 12799 MB\n"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(MachineGate(8, 12800));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MachineGate, MemoryIsWholeMegabytes)
{
    const unsigned long long bytes =
        static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) * sysconf(_SC_PHYS_PAGES);
    // Shifting right by 20 divides by 1,048,576 and drops any part of a megabyte.
    EXPECT_EQ(PhysicalMemoryMb(), bytes >> 20);
}
