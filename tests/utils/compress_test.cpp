/*
 * Checks zlib packing and unpacking through the constructors of Compress: raw bytes alone are
 * packed, while a stream with a size is unpacked into that much room. When the room is too small,
 * unpacking tries again with twice and then four times the size, up to kMaxInflateSize. A failure
 * leaves the raw text empty and writes an error record. Tests therefore capture the log to tell a
 * failure from an empty result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "log_capture.h"
#include "utils/compress.h"

namespace
{
// The length is given because the stream contains zero bytes, where a plain literal would end.
const std::string kEmptyStream("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);

std::string Repetitive(size_t n)
{
    std::string text;
    while (text.size() < n)
    {
        text += "zor block payload ";
    }
    text.resize(n);
    return text;
}

std::string RandomBytes(size_t n)
{
    // The fixed seed gives the same bytes on every run.
    std::mt19937 gen(7);
    std::string text(n, '\0');
    for (auto& c : text)
    {
        c = static_cast<char>(gen());
    }
    return text;
}
}  // namespace

TEST(Compress, EmptyInputStream)
{
    EXPECT_EQ(Compress(std::string()).CompressedText(), kEmptyStream);
    for (size_t capacity : {1u, 2u, 1000u})
    {
        LogCapture log;
        Compress inflated(kEmptyStream, capacity);
        EXPECT_EQ(inflated.RawText(), "");
        // The absence of records is what marks this empty text as a success.
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(Compress, RoundTripsAnyBytes)
{
    for (const std::string& raw : {Repetitive(100000), RandomBytes(4096), std::string("\0\0\0", 3)})
    {
        const std::string packed = Compress(raw).CompressedText();
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(Compress(packed, raw.size()).RawText(), raw);
    }
}

TEST(Compress, RetriesWithDoubleAndFourfoldRoom)
{
    const size_t capacity = 1000;
    struct Case
    {
        size_t rawSize;
        std::vector<std::string> messages;
        bool inflates;
    };
    const std::string debugC = "[debug]:initialCapacity:1000 Z_BUF_ERROR, Increase capacity";
    const std::string debug2C = "[debug]:initialCapacity:2000 Z_BUF_ERROR, Increase capacity";
    // The tries have room for 1000, 2000 and 4000 bytes. A raw size of 2001 fails twice and fits
    // the third; 4001 fails all three and ends with -5, zlib's Z_BUF_ERROR.
    const Case cases[] = {
        {1000, {}, true},
        {1001, {debugC}, true},
        {2000, {debugC}, true},
        {2001, {debugC, debug2C}, true},
        {4000, {debugC, debug2C}, true},
        {4001, {debugC, debug2C, "[error]:compress error: -5"}, false},
    };
    for (const auto& c : cases)
    {
        const std::string raw = Repetitive(c.rawSize);
        const std::string packed = Compress(raw).CompressedText();
        // Capturing starts after packing, so only records of the unpacking are compared.
        LogCapture log;
        const Compress inflated(packed, capacity);
        EXPECT_EQ(log.Messages(), c.messages) << c.rawSize;
        EXPECT_EQ(inflated.RawText(), c.inflates ? raw : "") << c.rawSize;
    }
}

TEST(Compress, RecordsNameTheirSourceLines)
{
    const std::string packed = Compress(Repetitive(5000)).CompressedText();
    LogCapture log;
    Compress(packed, 1000);
    const auto lines = log.Lines();
    // 5000 bytes exceed four times the room, which gives two retry records and one error.
    ASSERT_EQ(lines.size(), 3u);
    // The source position is part of the expected text, so moving the log calls in the tested code
    // means changing it here as well.
    EXPECT_EQ(lines[0].substr(0, lines[0].find("]") + 1), "[utils/compress:34:InflateInto]");
    EXPECT_EQ(lines[2].substr(0, lines[2].find("]") + 1), "[utils/compress:40:InflateInto]");
}

TEST(Compress, NotAStreamOrTruncated)
{
    const std::string packed = Compress(Repetitive(3000)).CompressedText();
    for (const std::string& data : {std::string("not a zlib stream"), packed.substr(0, packed.size() / 2),
                                    std::string()})
    {
        LogCapture log;
        EXPECT_EQ(Compress(data, 10000).RawText(), "");
        // -3 is Z_DATA_ERROR. More room cannot mend bad data, so no retry record comes first.
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"[error]:compress error: -3"});
    }
}

TEST(Compress, InflateIsCappedAtTheLimit)
{
    // Zeros pack about a thousandfold: the room asked for and the doubling would
    // both pass the cap.
    const std::string packed = Compress(std::string(kMaxInflateSize + 1, '\0')).CompressedText();
    ASSERT_FALSE(packed.empty());
    {
        LogCapture log;
        // The first try already runs at the cap, so there is no larger room to retry with and one
        // record is all.
        EXPECT_EQ(Compress(packed, 10 * kMaxInflateSize).RawText(), "");
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"[error]:compress error: -5"});
    }
    {
        LogCapture log;
        // Doubling half the cap plus one would pass the cap, so the second try runs at the cap and
        // is the last: one retry record, then the error.
        EXPECT_EQ(Compress(packed, kMaxInflateSize / 2 + 1).RawText(), "");
        const auto messages = log.Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages.back(), "[error]:compress error: -5");
    }
    const std::string atLimit = Compress(std::string(kMaxInflateSize, '\0')).CompressedText();
    EXPECT_EQ(Compress(atLimit, kMaxInflateSize).RawText().size(), kMaxInflateSize);
}
