/*
 * Checks that a port and an IPv4 address survive packing into one 64-bit key and back, and that a
 * socket number keeps one mutex.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "net/fd_mutex.h"
#include "net/net_data.h"

TEST(NetData, KeyHoldsPortAboveAddressInNetworkOrder)
{
    const uint32_t ip = inet_addr("10.0.0.1");
    const uint64_t key = net_data::DataPackPortAndIp(static_cast<uint16_t>(41516), ip);
    // 41516 is 0xA22C. The address bytes 0A 00 00 01, read as a little-endian word, give
    // 0x0100000A.
    EXPECT_EQ(key >> 32, 0xA22Cu);
    EXPECT_EQ(key & 0xFFFFFFFFu, 0x0100000Au);
    EXPECT_EQ(key >> 48, 0u);
    EXPECT_EQ(net_data::DataPackPortAndIp(41516, std::string("10.0.0.1")), key);

    auto [port, addr] = net_data::DataPackPortAndIpToInt(key);
    EXPECT_EQ(port, 41516);
    EXPECT_EQ(addr, ip);
    auto [port2, text] = net_data::DataPackPortAndIpToString(key);
    EXPECT_EQ(port2, 41516);
    EXPECT_EQ(text, "10.0.0.1");
}

TEST(FdMutex, OneMutexPerSocketNumber)
{
    std::mutex& a = GetFdMutex(1001);
    std::mutex& b = GetFdMutex(1002);
    EXPECT_EQ(&a, &GetFdMutex(1001));
    EXPECT_NE(&a, &b);
    // Taken once both mutexes exist, so a repeated lookup must not add one.
    const size_t size = GetMutexSize();
    GetFdMutex(1001);
    EXPECT_EQ(GetMutexSize(), size);
}
