/*
 * Checks the registry that ties a packed port and IP to a socket and its unsent bytes: which
 * registrations it refuses, how a socket leads back to its key, and how the write cache fills and
 * drains. Each test builds its own registry, so no entries carry over. The sockets are plain
 * numbers that are never opened.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "net/buffer_crol.h"
#include "net/net_data.h"

TEST(BufferCrol, AddRefusesZeroKeyBadFdAndDuplicates)
{
    BufferCrol registry;
    const uint32_t ip = inet_addr("127.0.0.1");
    EXPECT_FALSE(registry.AddBuffer(ip, 7000, 0));
    // The cast selects the overload that takes an already packed key; key 0 is refused although
    // socket 5 is acceptable.
    EXPECT_FALSE(registry.AddBuffer(static_cast<uint64_t>(0), 5));
    EXPECT_TRUE(registry.AddBuffer(ip, 7000, 5));
    // A refused duplicate must leave the first entry alone, so the socket read back below is still
    // 5, not 6.
    EXPECT_FALSE(registry.AddBuffer(ip, 7000, 6));
    auto buf = registry.GetSocketBuf(ip, 7000);
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->fd, 5);
    EXPECT_TRUE(registry.IsExists(ip, 7000));
    EXPECT_TRUE(registry.IsExists(std::string("127.0.0.1"), 7000));
    EXPECT_FALSE(registry.IsExists(ip, 7001));
}

TEST(BufferCrol, KeyOfASocketIsWhatWasRegistered)
{
    BufferCrol registry;
    const uint32_t ip = inet_addr("198.18.0.2");
    ASSERT_TRUE(registry.AddBuffer(ip, 50123, 11));
    uint64_t key = 0;
    ASSERT_TRUE(registry.GetKeyByFd(11, key));
    // The packing takes the port first, while AddBuffer takes the IP first.
    EXPECT_EQ(key, net_data::DataPackPortAndIp(static_cast<uint16_t>(50123), ip));
    EXPECT_FALSE(registry.GetKeyByFd(12, key));

    EXPECT_TRUE(registry.DeleteBuffer(ip, 50123));
    EXPECT_FALSE(registry.GetKeyByFd(11, key));
    EXPECT_FALSE(registry.DeleteBuffer(ip, 50123));
}

TEST(BufferCrol, DeleteBySocketRemovesOnlyTheFirstInKeyOrder)
{
    BufferCrol registry;
    const uint32_t ip = inet_addr("127.0.0.1");
    // Port 2000 goes in first so that insertion order and key order disagree; the first delete
    // must still take port 1000.
    ASSERT_TRUE(registry.AddBuffer(ip, 2000, 21));
    ASSERT_TRUE(registry.AddBuffer(ip, 1000, 21));
    EXPECT_FALSE(registry.DeleteBuffer(0));
    EXPECT_TRUE(registry.DeleteBuffer(21));
    EXPECT_FALSE(registry.IsExists(ip, 1000));
    EXPECT_TRUE(registry.IsExists(ip, 2000));
    EXPECT_TRUE(registry.DeleteBuffer(21));
    EXPECT_FALSE(registry.DeleteBuffer(21));
}

TEST(BufferCrol, WriteCacheByKey)
{
    BufferCrol registry;
    const uint32_t ip = inet_addr("127.0.0.1");
    const uint64_t key = net_data::DataPackPortAndIp(static_cast<uint16_t>(3000), ip);
    EXPECT_FALSE(registry.AddWritePack(key, "frame"));  // no buffer yet
    EXPECT_TRUE(registry.IsCacheEmpty(ip, 3000));
    ASSERT_TRUE(registry.AddBuffer(key, 31));
    EXPECT_FALSE(registry.AddWritePack(key, ""));
    EXPECT_TRUE(registry.AddWritePack(key, "frame1"));
    EXPECT_TRUE(registry.AddWritePack(ip, 3000, "frame2"));
    EXPECT_FALSE(registry.IsCacheEmpty(ip, 3000));
    EXPECT_EQ(registry.GetWriteBufferQueue(key), "frame1frame2");
    // Six bytes are exactly "frame1", so the cut falls between the two frames.
    registry.PopNWriteBufferQueue(key, 6);
    EXPECT_EQ(registry.GetWriteBufferQueue(key), "frame2");
    // Asking for 100 bytes when 6 are left empties the cache instead of failing.
    registry.PopNWriteBufferQueue(key, 100);
    EXPECT_TRUE(registry.IsCacheEmpty(ip, 3000));
    // An unknown key reads as an empty string, just like a buffer with nothing to send.
    EXPECT_EQ(registry.GetWriteBufferQueue(key + 1), "");
}

TEST(BufferCrol, ReadForUnknownKeyIsDropped)
{
    BufferCrol registry;
    EXPECT_FALSE(registry.AddReadBufferQueue(static_cast<uint64_t>(12345), "abcd", 4));
    EXPECT_FALSE(registry.AddReadBufferQueue(static_cast<uint64_t>(12345), nullptr, 4));
}
