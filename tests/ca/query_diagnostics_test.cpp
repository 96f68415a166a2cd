// The answer texts of a peer's diagnostics requests that need no peer: the log file
// names served, the process report's counter and command-line parts, and the limit
// on answers built at once.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/query_diagnostics.h"
#include "ca/query_log_search.h"
#include "ca/query_process_report.h"

TEST(DiagnosticsLog, OnlyPlainNamesInsideTheLogFolderAreServed)
{
    struct Row
    {
        std::string name;
        std::string path;
    };
    const std::vector<Row> rows = {
        {"zor_2025-01-08.log", "logs/zor_2025-01-08.log"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"../config.json", ""},
        {"sub/zor_2025-01-08.log", ""},
        {"/etc/passwd", ""},
        {std::string("zor\0x", 5), ""},
        {"..zor.log", "logs/..zor.log"},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(LogRequestPath(row.name), row.path) << row.name;
    }
    // A refused name is answered as a missing file in both modes.
    for (const char* name : {"../config.json", "", "..", "a/b"})
    {
        EXPECT_EQ(LogAnswerText("", "", 10, name), "") << name;
        EXPECT_EQ(LogAnswerText("", "", -1, name), "") << name;
        EXPECT_EQ(LogAnswerText("2025-01-05 12:00:00", "", 0, name), kLogReadFailure) << name;
    }
}

TEST(DiagnosticsProcessReport, CountersAndTotals)
{
    const std::string dashes(42, '-');
    EXPECT_EQ(ProcessReportCounters({}), dashes + "\nCount: 0   Total: 0 MB\n\n\n");
    const std::map<std::string, std::pair<uint32_t, uint64_t>> counters = {
        {"TxMsgReq", {3, 1048576}}, {"BlockMsg", {4000000000u, 1234567}}};
    // Key order; three significant digits; the count summed without wrapping 32 bits.
    EXPECT_EQ(ProcessReportCounters(counters), "BlockMsg: 4000000000 size: 1.18 MB\n"
                                               "TxMsgReq: 3 size: 1 MB\n" +
                                                   dashes + "\nCount: 4000000003   Total: 2.18 MB\n\n\n");
}

TEST(DiagnosticsProcessReport, CommandLineIsCutAndSpaced)
{
    EXPECT_EQ(ProcessReportCmdline(std::string("./zor\0-m\0", 9)), "./zor -m ");
    EXPECT_EQ(ProcessReportCmdline(std::string(300, 'x')), std::string(kProcessReportCmdlineBytes, 'x'));
    EXPECT_EQ(ProcessReportCmdline("first\nsecond"), "first");
}

TEST(DiagnosticsLimit, PlacesAreBoundedAndGivenBack)
{
    {
        std::vector<std::unique_ptr<DiagnosticsSlot>> held;
        for (int i = 0; i < kDiagnosticsMaxBuilding; ++i)
        {
            held.push_back(std::make_unique<DiagnosticsSlot>());
            EXPECT_TRUE(held.back()->Held());
        }
        DiagnosticsSlot over;
        EXPECT_FALSE(over.Held());
        held.pop_back();
        DiagnosticsSlot again;
        EXPECT_TRUE(again.Held());
    }
    // All given back.
    std::vector<std::unique_ptr<DiagnosticsSlot>> all;
    for (int i = 0; i < kDiagnosticsMaxBuilding; ++i)
    {
        all.push_back(std::make_unique<DiagnosticsSlot>());
        EXPECT_TRUE(all.back()->Held());
    }
}
