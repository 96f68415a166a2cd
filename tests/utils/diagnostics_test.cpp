/*
 * Checks the diagnostic helpers by what they leave behind: files read back whole, captured
 * standard output and captured log records. Tests that write files create a TempCwd first, so
 * relative names land in a directory that goes away with the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "temp_cwd.h"
#include "utils/diagnostics.h"

namespace
{
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Diagnostics, WriteTmplogByType)
{
    TempCwd cwd;
    write_tmplog("one", kOutFile, "out.log");
    write_tmplog("two", kOutFile, "out.log");
    EXPECT_EQ(ReadText("out.log"), "one\ntwo\n");

    testing::internal::CaptureStdout();
    write_tmplog("shown", kOutConsole, "out.log");
    // The value 2 must match neither output type: the checks below find nothing extra on the
    // console or in the file.
    write_tmplog("nowhere", static_cast<OUTTYPE>(2), "out.log");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
    EXPECT_EQ(ReadText("out.log"), "one\ntwo\n");

    LogCapture log;
    write_tmplog("lost", kOutFile, "missing-dir/out.log");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"[error]:Open file failed!"});
}

TEST(Diagnostics, TimeReportAppendsElapsedSeconds)
{
    TempCwd cwd;
    TimeReport report;
    report.Report();
    report.Init();
    report.Report("step");
    const std::regex lines(R"(Elapsed time: \d+\.\d{6} second\nstep \d+\.\d{6} second\n)");
    const std::string text = ReadText(kTimeReportFile);
    // regex_match has to cover the whole text, so the file holds exactly these two lines.
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(Diagnostics, PrintTraceNumbersFrames)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_trace(), "");
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the very start.
    EXPECT_EQ(out.rfind("0# ", 0), 0u) << out;
    EXPECT_NE(out.find("\n1# "), std::string::npos) << out;
}
