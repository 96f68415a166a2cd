/*
 * Pins the byte layout of a frame and the limits of parsing it. PackCommonMsg fills a NetPack from
 * a message, PackagToStr turns it into bytes, and ApartPack reads those bytes back once the
 * leading length word has been removed.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/pack.h"
#include "utils/util.h"

namespace
{
std::string Bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values)
    {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// In order: length 15, the payload "abc", checksum 0x024D0127, flag 15 and the end flag. Each
// number takes four bytes, lowest byte first.
const std::string kAbcFrame = Bytes({0x0F, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x27, 0x01, 0x4D, 0x02,
                                     0x0F, 0x00, 0x00, 0x00, 0xF1, 0xAD, 0x76, 0x00});
}  // namespace

TEST(Pack, AbcAtPriority15IsTheKnownFrame)
{
    NetPack pack;
    pack.data = "abc";
    // The length counts the payload and the three words after it, but not itself: 3 + 12 = 15.
    pack.len = 15;
    pack.checksum = Util::adler32(reinterpret_cast<const unsigned char*>("abc"), 3);
    pack.flag = 15;
    // Adler-32 by hand: the low half is 1 + 97 + 98 + 99 = 295 (0x127), the high half is 98 + 196
    // + 295 = 589 (0x24D).
    EXPECT_EQ(pack.checksum, 0x024D0127u);
    EXPECT_EQ(Pack::PackagToStr(pack), kAbcFrame);

    NetPack back;
    ASSERT_TRUE(Pack::ApartPack(back, kAbcFrame.data() + 4, static_cast<int>(kAbcFrame.size() - 4)));
    EXPECT_EQ(back.len, 15u);
    EXPECT_EQ(back.data, "abc");
    EXPECT_EQ(back.checksum, 0x024D0127u);
    EXPECT_EQ(back.flag, 15u);
    EXPECT_EQ(back.end_flag, kFrameEndFlag);
}

TEST(Pack, EmptyPayloadAtPriority0)
{
    NetPack pack;
    pack.len = 12;
    // Adler-32 starts at 1, so that is the checksum of no bytes.
    pack.checksum = 1;
    EXPECT_EQ(Pack::PackagToStr(pack),
              Bytes({0x0C, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xF1, 0xAD, 0x76, 0x00}));
}

TEST(Pack, PriorityKeepsOnlyTheLowNibble)
{
    struct Case
    {
        signed char priority;
        uint32_t flag;
    };
    // 16 is 0x10, whose low nibble is 0; -1 is 0xFF as a byte, whose low nibble is 15.
    const Case cases[] = {{0, 0}, {15, 15}, {16, 0}, {-1, 15}, {7, 7}};
    CommonMsg msg;
    msg.set_version("3.4");
    msg.set_type("PingReq");
    for (const auto& c : cases)
    {
        NetPack pack;
        ASSERT_TRUE(Pack::PackCommonMsg(msg, c.priority, pack));
        EXPECT_EQ(pack.flag, c.flag) << int(c.priority);
        EXPECT_EQ(pack.data, msg.SerializeAsString());
        EXPECT_EQ(pack.len, pack.data.size() + 12);
        EXPECT_EQ(pack.checksum, Util::adler32(reinterpret_cast<const unsigned char*>(pack.data.data()), pack.data.size()));
        EXPECT_EQ(pack.end_flag, kFrameEndFlag);
    }
}

TEST(Pack, ApartPackLengthBounds)
{
    const std::string body(12, '\0');
    NetPack pack;
    // Twelve bytes are just the three trailing words, so the payload is empty. One byte less
    // cannot hold them and is refused.
    EXPECT_TRUE(Pack::ApartPack(pack, body.data(), 12));
    EXPECT_TRUE(pack.data.empty());
    EXPECT_EQ(pack.len, 12u);

    NetPack untouched;
    untouched.data = "keep";
    EXPECT_FALSE(Pack::ApartPack(untouched, body.data(), 11));
    EXPECT_FALSE(Pack::ApartPack(untouched, nullptr, 12));
    EXPECT_EQ(untouched.data, "keep");
}
