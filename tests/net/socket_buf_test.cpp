#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/msg_queue.h"
#include "net/net_data.h"
#include "net/pack.h"
#include "net/socket_buf.h"
#include "utils/util.h"

namespace
{
std::string Frame(const std::string& payload, uint32_t flag = 0)
{
    NetPack pack;
    pack.data = payload;
    pack.len = static_cast<uint32_t>(payload.size()) + 12;
    pack.checksum = Util::adler32(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    pack.flag = flag;
    return Pack::PackagToStr(pack);
}

std::string U32(uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// A buffer whose frames land in its own queue, so nothing else drains them.
struct Fixture
{
    MsgQueue queue{"TestWorkQueue"};
    SocketBuf buf{queue};
    Fixture()
    {
        buf.fd = 9;
        buf.portAndIp = net_data::DataPackPortAndIp(static_cast<uint16_t>(5000), 0x0100007Fu);
    }
    // Feeds the chunks one call each; answers each call's result.
    std::vector<bool> Feed(const std::vector<std::string>& chunks)
    {
        std::vector<bool> results;
        for (const auto& c : chunks)
        {
            results.push_back(buf.AddDataToReadBuf(c.data(), c.size()));
        }
        return results;
    }
    // Takes every queued payload (the queue never blocks here: it is counted).
    std::vector<std::string> Delivered(size_t count)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i)
        {
            MsgData entry;
            queue.TryWaitTop(entry);
            EXPECT_EQ(entry.type, E_WORK);
            EXPECT_EQ(entry.fd, 9);
            EXPECT_EQ(entry.port, 5000);
            EXPECT_EQ(entry.ip, 0x0100007Fu);
            EXPECT_EQ(entry.data.size(), entry.pack.len);
            out.push_back(entry.pack.data);
        }
        return out;
    }
};
}  // namespace

TEST(SocketBuf, Reassembly)
{
    const std::string a = Frame("first frame");
    const std::string b = Frame("second");
    const std::string big = Frame(std::string(300, 'x'));
    const std::string badSum = [&] {
        std::string f = Frame("corrupt me");
        f[5] ^= 0x01;
        return f;
    }();

    struct Case
    {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<bool> results;
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {"two frames in one read", {a + b}, {true}, {"first frame", "second"}},
        {"split 2/100/rest", {big.substr(0, 2), big.substr(2, 100), big.substr(102)}, {true, true, true},
         {std::string(300, 'x')}},
        {"over-long length resyncs after the end marker",
         {U32(200000000) + "junk" + U32(kFrameEndFlag) + a.substr(0, 3), a.substr(3)}, {false, true},
         {"first frame"}},
        // The frame maximum itself is a length the cache waits for, keeping only the
        // bytes that came; one more is damage at once.
        {"announced maximum waits for its bytes", {U32(kFrameMaxLen) + "abc"}, {true}, {}},
        {"one above the maximum resyncs",
         {U32(kFrameMaxLen + 1) + "junk" + U32(kFrameEndFlag) + a.substr(0, 3), a.substr(3)}, {false, true},
         {"first frame"}},
        {"bad checksum drops to its end marker", {badSum + b.substr(0, 1), b.substr(1)}, {false, true},
         {"second"}},
        {"length 5 is damage", {U32(5) + "12345" + U32(kFrameEndFlag), a}, {false, true}, {"first frame"}},
        {"four zero bytes are damage and empty the cache", {std::string(4, '\0'), a}, {false, true},
         {"first frame"}},
        {"end marker value is not checked",
         {a.substr(0, a.size() - 4) + U32(1234), b}, {true, true}, {"first frame", "second"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_EQ(f.Feed(c.chunks), c.results);
        EXPECT_EQ(f.Delivered(c.delivered.size()), c.delivered);
        // Nothing more was queued: a sentinel pushed now is what comes out next.
        MsgData sentinel;
        sentinel.fd = -99;
        f.queue.Push(sentinel);
        MsgData next;
        f.queue.TryWaitTop(next);
        EXPECT_EQ(next.fd, -99);
    }
}

TEST(SocketBuf, SplitFrameArrivesOnlyWithItsLastByte)
{
    Fixture f;
    const std::string frame = Frame(std::string(120, 'y'), 3);
    f.Feed({frame.substr(0, frame.size() - 1)});
    MsgData sentinel;
    sentinel.fd = -1;
    f.queue.Push(sentinel);
    MsgData next;
    f.queue.TryWaitTop(next);
    EXPECT_EQ(next.fd, -1);  // nothing was delivered before the last byte

    f.Feed({frame.substr(frame.size() - 1)});
    MsgData entry;
    f.queue.TryWaitTop(entry);
    EXPECT_EQ(entry.pack.data, std::string(120, 'y'));
    EXPECT_EQ(entry.pack.flag & 0xF, 3u);
}

TEST(SocketBuf, RejectsEmptyInput)
{
    Fixture f;
    EXPECT_FALSE(f.buf.AddDataToReadBuf(nullptr, 4));
    EXPECT_FALSE(f.buf.AddDataToReadBuf("x", 0));
}

TEST(SocketBuf, SendCache)
{
    Fixture f;
    EXPECT_TRUE(f.buf.IsSendCacheEmpty());
    f.buf.PushSendMsg("abcd");
    f.buf.PushSendMsg("ef");
    EXPECT_EQ(f.buf.GetSendMsg(), "abcdef");
    f.buf.PopNSendMsg(3);
    EXPECT_EQ(f.buf.GetSendMsg(), "def");
    f.buf.PopNSendMsg(10);
    EXPECT_TRUE(f.buf.IsSendCacheEmpty());
}

// Partial sends move the start of the cache; frames pushed meanwhile follow the
// unsent bytes in order, whether or not the sent prefix was dropped first.
TEST(SocketBuf, SendCacheInChunksKeepsTheStreamOrder)
{
    Fixture f;
    std::string sent;
    std::string expected;
    for (int round = 0; round < 50; ++round)
    {
        const std::string frame(static_cast<size_t>(7 + round % 13), static_cast<char>('a' + round % 26));
        f.buf.PushSendMsg(frame);
        expected += frame;
        const std::string chunk = f.buf.GetSendMsg(static_cast<size_t>(1 + round % 5));
        ASSERT_LE(chunk.size(), static_cast<size_t>(1 + round % 5));
        sent += chunk;
        f.buf.PopNSendMsg(static_cast<int>(chunk.size()));
    }
    const std::string rest = f.buf.GetSendMsg();
    ASSERT_GT(rest.size(), 3u);
    EXPECT_EQ(f.buf.GetSendMsg(3), rest.substr(0, 3));
    EXPECT_EQ(sent + rest, expected);
    f.buf.PopNSendMsg(static_cast<int>(rest.size()));
    EXPECT_TRUE(f.buf.IsSendCacheEmpty());
    EXPECT_EQ(f.buf.GetSendMsg(), "");

    // Most of the cache sent: the next push drops the sent prefix first.
    f.buf.PushSendMsg("abcdefghij");
    f.buf.PopNSendMsg(6);
    f.buf.PushSendMsg("XYZ");
    EXPECT_EQ(f.buf.GetSendMsg(), "ghijXYZ");
    EXPECT_EQ(f.buf.GetSendMsg(5), "ghijX");
    f.buf.PopNSendMsg(5);
    f.buf.PushSendMsg("!");
    EXPECT_EQ(f.buf.GetSendMsg(), "YZ!");
}
