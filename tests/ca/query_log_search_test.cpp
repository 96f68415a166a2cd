// The log file side of a peer's log request: last lines, the time-range search over
// files the test writes (edge cases and hostile files), and the UTF-8 cleaning.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/query_log_search.h"

namespace
{
namespace fs = std::filesystem;

class LogFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = fs::temp_directory_path() /
               ("zor_log_search_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string Write(const std::string& name, const std::string& text)
    {
        const fs::path path = _dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path _dir;
};

std::string Line(const std::string& time, const std::string& text)
{
    return "[2025-01-05 " + time + "] " + text + "\n";
}

// Ten lines: two of second 00, a record of second 01 that continues on a second line,
// two of second 02, a line of second 03 whose message holds a later time, two of second
// 04 and one of 05.
const std::vector<std::string> kLines = {
    Line("12:00:00.001", "a"), Line("12:00:00.999", "b"), Line("12:00:01.000", "c"), "    continued c\n",
    Line("12:00:02.500", "d"), Line("12:00:02.600", "e"), Line("12:00:03.000", "f at 12:00:04"),
    Line("12:00:04.000", "g"), Line("12:00:04.100", "h"), Line("12:00:05.000", "i")};

std::string Join(size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to; ++i)
    {
        text += kLines[i];
    }
    return text;
}
}  // namespace

TEST_F(LogFiles, TimeRangeEdgeCases)
{
    const std::string path = Write("zor_2025-01-05.log", Join(0, kLines.size()));
    struct Row
    {
        const char* start;
        const char* end;
        std::string text;
    };
    const std::vector<Row> rows = {
        // Before the first line: from the first line on.
        {"2025-01-05 11:00:00", "never", Join(0, 10)},
        // The first line's own second settles at offset 0: the text begins with it.
        {"2025-01-05 12:00:00", "never", Join(0, 10)},
        // Milliseconds are ignored.
        {"2025-01-05 12:00:00.500", "never", Join(0, 10)},
        // A found line: an empty first line, then the continuation line as it stands.
        {"2025-01-05 12:00:01", "] d", "\n" + Join(3, 5)},
        // Two lines of the start second: the text begins after the first of them.
        {"2025-01-05 12:00:02", "never", "\n" + Join(5, 10)},
        {"2025-01-05 12:00:02.999", "never", "\n" + Join(5, 10)},
        // The end second stops at the first chunk holding it (here a message that quotes
        // it); later lines of that second are left out.
        {"2025-01-05 12:00:02", "12:00:04", "\n" + Join(5, 7)},
        {"2025-01-05 12:00:02", "[2025-01-05 12:00:04", "\n" + Join(5, 8)},
        // An empty end text ends after the first chunk: the found line's newline.
        {"2025-01-05 12:00:02", "", "\n"},
        // A fraction of the start second counts as that second.
        {"2025-01-05 12:00:03.5", "never", "\n" + Join(7, 10)},
        // After the last line: nothing is in the range.
        {"2025-01-05 12:00:06", "never", ""},
    };
    for (const auto& row : rows)
    {
        LogSearchStats stats;
        EXPECT_EQ(FileSeekFilterLogs(path.c_str(), row.start, row.end, &stats), row.text)
            << row.start << " to " << row.end;
        EXPECT_LE(stats.steps, 10) << row.start;
    }
}

TEST_F(LogFiles, LongLinesAreCollectedInChunksAndAStraddlingEndTextIsNotSeen)
{
    // The end text "ENDX" crosses the boundary of the long line's first chunk.
    const std::string head = "[2025-01-05 12:00:07.000] ";
    std::string longLine = head + std::string(kLogChunkBytes - head.size() - 2, 'x') + "ENDX" +
                           std::string(300, 'y') + "\n";
    const std::string text = Line("12:00:05.000", "first") + Line("12:00:06.000", "a") + longLine + Line("12:00:08.000", "ENDX") +
                             Line("12:00:09.000", "after");
    const std::string path = Write("long.log", text);
    EXPECT_EQ(FileSeekFilterLogs(path.c_str(), "2025-01-05 12:00:06", "ENDX"),
              "\n" + longLine + Line("12:00:08.000", "ENDX"));
    // A long start line: the text begins with the newline that ends it.
    EXPECT_EQ(FileSeekFilterLogs(path.c_str(), "2025-01-05 12:00:07", "never"),
              "\n" + Line("12:00:08.000", "ENDX") + Line("12:00:09.000", "after"));
}

TEST_F(LogFiles, FailuresAreAnsweredAsTexts)
{
    const std::string good = Write("good.log", Join(0, 3));
    const std::string noTime = Write("notime.log", "plain text\n" + Join(0, 3));
    const std::string empty = Write("empty.log", "");
    struct Row
    {
        std::string path;
        std::string start;
        std::string end;
        std::string text;
    };
    const std::vector<Row> rows = {
        {(_dir / "missing.log").string(), "2025-01-05 12:00:00", "", kLogReadFailure},
        {_dir.string(), "2025-01-05 12:00:00", "", kLogReadFailure},
        {empty, "2025-01-05 12:00:00", "", kLogNoTimestamp},
        {noTime, "2025-01-05 12:00:00", "", kLogNoTimestamp},
        {good, "", "", kLogBadStartTime},
        {good, "garbage", "", kLogBadStartTime},
        {good, "2025-01-05-12:00:00", "", kLogBadStartTime},
        {good, "2025-01-05 12:00:00xyz", "", kLogBadStartTime},
        {good, "2025-13-05 12:00:00", "", kLogBadStartTime},
        {good, "2025-02-29 12:00:00", "", kLogBadStartTime},
        {good, "2025-01-05 24:00:00", "", kLogBadStartTime},
        {good, "2025-01-05 12:60:00", "", kLogBadStartTime},
        {good, "2025-01-05 12:00:00", std::string(10000, 'e'), kLogEndTextTooLong},
        {good, "2025-01-05 12:00:00", std::string(kLogEndTextMaxBytes + 1, 'e'), kLogEndTextTooLong},
        {good, "2025-01-05 12:00:00", std::string(kLogEndTextMaxBytes, 'e'), Join(0, 3)},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(FileSeekFilterLogs(row.path.c_str(), row.start, row.end), row.text) << row.path << " " << row.start;
    }
}

TEST(LogTimeKey, SecondsSinceTheEpochInMilliseconds)
{
    struct Row
    {
        const char* text;
        int code;
        int64_t key;
    };
    const std::vector<Row> rows = {
        {"1970-01-01 00:00:00", 0, 0},
        {"2025-01-05 12:00:00", 0, 1736078400000},
        {"2025-01-05 12:00:00.001", 0, 1736078400000},
        {"2025-01-05 12:00:00.999", 0, 1736078400000},
        {"2024-02-29 00:00:01", 0, 1709164801000},
        {"2025-01-05 12:00:00.", -1, 0},
        {"2025/01/05 12:00:00", -1, 0},
        {"2025-00-05 12:00:00", -2, 0},
        {"2025-01-32 12:00:00", -2, 0},
    };
    for (const auto& row : rows)
    {
        int64_t key = 0;
        EXPECT_EQ(TimePointToTimeStamp(row.text, key), row.code) << row.text;
        EXPECT_EQ(key, row.key) << row.text;
    }
    EXPECT_EQ(LogToDateTime(Line("12:00:00.001", "a")), "2025-01-05 12:00:00.001");
}

TEST_F(LogFiles, LastLines)
{
    const std::string ended = Write("ended.log", "a\nbb\nccc\n");
    const std::string open = Write("open.log", "a\nbb\nccc");
    const std::string empty = Write("empty.log", "");
    struct Row
    {
        std::string path;
        uint64_t n;
        std::string text;
    };
    const std::vector<Row> rows = {
        {ended, 1, "ccc\n"},
        {ended, 2, "bb\nccc\n"},
        {ended, 3, "a\nbb\nccc\n"},
        {ended, 10, "a\nbb\nccc\n"},
        {ended, UINT64_MAX, "a\nbb\nccc\n"},
        {open, 1, "ccc"},
        {open, 2, "bb\nccc"},
        {open, 3, "a\nbb\nccc"},
        {empty, 3, ""},
        {ended, 0, ""},
        {(_dir / "missing.log").string(), 3, ""},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(ReadLastNLines(row.path, row.n), row.text) << row.path << " " << row.n;
    }
    // Two lines asked for three: both.
    EXPECT_EQ(ReadLastNLines(Write("two.log", "x\ny\n"), 3), "x\ny\n");
}

TEST_F(LogFiles, SearchIsLogarithmicOnALargeFile)
{
    // 200,000 records over 200,000 s, every other one with a continuation line.
    std::string text;
    const int64_t base = 1736078400;  // 2025-01-05 12:00:00
    std::vector<std::string> lines;
    for (int i = 0; i < 200000; ++i)
    {
        const time_t t = base + i;
        struct tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        text += std::string("[") + stamp + ".123] record " + std::to_string(i) + "\n";
        if (i % 2 == 0)
        {
            text += "  continued " + std::to_string(i) + "\n";
        }
    }
    const std::string path = Write("large.log", text);
    LogSearchStats stats;
    // 2025-01-06 23:16:40 is record 127,000.
    const std::string found = FileSeekFilterLogs(path.c_str(), "2025-01-06 23:16:40", "record 127002", &stats);
    EXPECT_EQ(found, "\n  continued 127000\n[2025-01-06 23:16:41.123] record 127001\n"
                     "[2025-01-06 23:16:42.123] record 127002\n");
    EXPECT_LE(stats.steps, 26);
    EXPECT_LE(stats.lineReads, 3u * static_cast<uint64_t>(stats.steps) + 3);
    EXPECT_LE(stats.bytesRead, 64u * 4096u);
}

TEST_F(LogFiles, HostileFilesEndWithinBoundedReads)
{
    std::string tail;
    for (int i = 0; i < 20000; ++i)
    {
        tail += "    at frame " + std::to_string(i) + "\n";
    }
    // A file that ends inside a continuation record, with and without a final newline.
    const std::string endsInRecord = Write("record.log", Join(0, 5) + tail);
    const std::string endsMidLine = Write("midline.log", Join(0, 5) + tail + "    at the last");
    // A file whose only log line is its first.
    const std::string onlyFirst = Write("first.log", Line("12:00:00.000", "only") + tail);
    struct Row
    {
        std::string path;
        const char* start;
        std::string text;
    };
    const std::vector<Row> rows = {
        {endsInRecord, "2025-01-05 12:00:03", ""},
        {endsInRecord, "2025-01-05 12:00:02", "\n" + tail},
        {endsMidLine, "2025-01-05 12:00:03", ""},
        {endsMidLine, "2025-01-05 12:00:02", "\n" + tail + "    at the last"},
        {onlyFirst, "2025-01-05 12:00:01", ""},
        {onlyFirst, "2025-01-05 11:00:00", Line("12:00:00.000", "only") + tail},
    };
    for (const auto& row : rows)
    {
        LogSearchStats stats;
        EXPECT_EQ(FileSeekFilterLogs(row.path.c_str(), row.start, "never", &stats), row.text) << row.path;
        EXPECT_LE(stats.steps, 24) << row.path;
        EXPECT_LE(stats.lineReads, static_cast<uint64_t>(stats.steps + 2) * kLogProbeMaxLines) << row.path;
        EXPECT_LE(stats.bytesRead, 2 * (static_cast<uint64_t>(stats.steps + 2) * (kLogProbeScanBytes + 8192)) +
                                       row.text.size() + 8192)
            << row.path;
    }
}

TEST_F(LogFiles, OneGigabyteSparseFileIsAnsweredWithinTheCap)
{
    const std::string path = Write("sparse.log", Line("12:00:00.000", "start"));
    const uint64_t size = 1ull << 30;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);

    LogSearchStats after;
    EXPECT_EQ(FileSeekFilterLogs(path.c_str(), "2025-01-05 12:00:01", "never", &after), "");
    EXPECT_LE(after.steps, 32);
    EXPECT_LE(after.bytesRead, static_cast<uint64_t>(after.steps + 2) * (kLogProbeScanBytes + 8192));

    LogSearchStats from;
    const std::string whole = FileSeekFilterLogs(path.c_str(), "2025-01-05 11:00:00", "never", &from);
    EXPECT_EQ(whole.size(), kLogAnswerMaxBytes);
    EXPECT_EQ(whole.compare(0, Line("12:00:00.000", "start").size(), Line("12:00:00.000", "start")), 0);
    EXPECT_LE(from.bytesRead, kLogAnswerMaxBytes + static_cast<uint64_t>(from.steps + 2) * (kLogProbeScanBytes + 8192));

    // The whole file asked for in the last-lines mode: the last cap's worth of it.
    LogSearchStats last;
    const std::string tail = ReadLastNLines(path, UINT64_MAX, &last);
    EXPECT_EQ(tail.size(), kLogAnswerMaxBytes);
    EXPECT_EQ(tail, std::string(kLogAnswerMaxBytes, '\0'));
    EXPECT_LE(last.bytesRead, 2 * kLogAnswerMaxBytes + 8192);
}

TEST_F(LogFiles, LastLinesStopAtTheCapOnALineStart)
{
    // Numbered lines of 1 MiB, more than the cap holds: the answer is the last whole
    // lines that fit in it, read from the end.
    const size_t lineBytes = 1 << 20;
    const size_t count = kLogAnswerMaxBytes / lineBytes + 3;
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        const std::string head = std::to_string(i) + " ";
        text += head + std::string(lineBytes - head.size() - 1, 'z') + "\n";
    }
    const std::string path = Write("big.log", text);
    const size_t fit = kLogAnswerMaxBytes / lineBytes;
    LogSearchStats stats;
    const std::string tail = ReadLastNLines(path, UINT64_MAX, &stats);
    EXPECT_EQ(tail.size(), fit * lineBytes);
    EXPECT_TRUE(tail == text.substr(text.size() - fit * lineBytes)) << tail.substr(0, 20);
    EXPECT_LE(stats.bytesRead, 2 * kLogAnswerMaxBytes + 8192);
    EXPECT_TRUE(ReadLastNLines(path, 2) == text.substr(text.size() - 2 * lineBytes));
}

TEST(LogUtf8, CleaningDropsOnlyBrokenBytes)
{
    struct Row
    {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xA9z", "az"},
        {"ab\xE2\x82", "ab"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"x\xF8y", "xy"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC3", ""},
        {"\xC0\x80", "\xC0\x80"},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(CleanInvalidUtf8(row.in), row.out) << row.in;
        EXPECT_EQ(IsValidUtf8(row.in), row.in == row.out) << row.in;
    }
}
