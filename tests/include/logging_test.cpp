/*
 * Checks the logging header from source path trimming and level names up to real log files,
 * console copies and the record left by a crashing process. The macros write through one
 * process-wide Log, so the file tests share its state and depend on the fixture to close it and to
 * give them a directory of their own. A typical test calls LogInit, writes records, closes the log
 * with LogDeinit and then reads the day's file back as text. Where a test reads the file with the
 * log still open, it also requires that a record is on disk once the call returns.
 */
#include <gtest/gtest.h>

#include "include/logging.h"

TEST(LogSourcePath, StripsRootAndExtension)
{
    // What follows "src/" is kept and the extension dropped; "plain" has neither and comes back
    // unchanged.
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"/home/a/zor/src/utils/compress.cpp", "utils/compress"},
        {"src/include/logging.h", "include/logging"},
        {"/x/src/ca/evm/host.cpp", "ca/evm/host"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(LogSourcePath(c.in), c.out) << c.in;
    }
}

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A fresh log directory per test; the node's time zone (UTC) for the day's file.
class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Today() computes the day with gmtime_r, so local time must be UTC too, or the file name
        // would differ from the expected one for part of the day. tzset makes the changed variable
        // take effect in this process.
        setenv("TZ", "Universal", 1);
        tzset();
        // mkdtemp overwrites the six X characters in place, hence a writable array and not a
        // pointer to the literal.
        char pattern[] = "/tmp/zor_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _root = pattern;
        // The configuration's only admitted log directory, relative to the node's
        // working directory.
        _oldCwd = fs::current_path();
        fs::current_path(_root);
        _dir = "./logs";
    }
    void TearDown() override
    {
        // Runs after tests that never opened the log, failed to open it or closed it already, so
        // LogDeinit has to accept all of these. The log is closed and the working directory left
        // before the tree is deleted.
        MagicSingleton<Log>::GetInstance()->LogDeinit();
        fs::current_path(_oldCwd);
        fs::remove_all(_root);
    }

    static std::string Today()
    {
        const std::time_t now = std::time(nullptr);
        std::tm tm = {};
        gmtime_r(&now, &tm);
        char text[16];
        std::strftime(text, sizeof(text), "%Y-%m-%d", &tm);
        return text;
    }
    // "./logs/zor_YYYY-MM-DD.log", the UTC day.
    std::string FilePath() const { return _dir + "/zor_" + Today() + ".log"; }
    // A missing file yields an empty list, not an error, so callers notice it through their size
    // or content checks.
    std::vector<std::string> FileLines() const
    {
        std::ifstream in(FilePath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }
    // "[level]:message" of each line of the day's file.
    std::vector<std::string> LevelsAndMessages() const
    {
        std::vector<std::string> out;
        for (const auto& line : FileLines())
        {
            // The first "][" ends the time, whose own colons must be skipped, and the next one
            // ends the second field. The first colon after that lies in the source field, and the
            // "]" behind it closes that field. From
            // "[time][-1][77][include/logging_test:787:WriteEveryLevel][trace]:t0" this leaves
            // "[trace]:t0".
            const auto colour = line.find("][");
            const auto level = line.find("]", line.find(":", line.find("][", colour + 1)));
            out.push_back(line.substr(level + 1));
        }
        return out;
    }
    // Writes in rising severity, so a level filter removes records from the front of the sequence
    // and keeps the rest in order.
    static void WriteEveryLevel()
    {
        TRACELOG("t{}", 0);
        DEBUGLOG("d{}", 1);
        INFOLOG("i{}", 2);
        WARNLOG("w{}", 3);
        ERRORLOG("e{}", 4);
    }

    fs::path _oldCwd;
    std::string _root;
    std::string _dir;
};
}  // namespace

// Matching is case-sensitive, and an unknown name falls back to warn: "OFF" does not switch
// logging off, and neither "" nor "warning" is an error.
TEST(LogLevel, NamesAndDefault)
{
    Log log;
    struct Case
    {
        const char* name;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},     {"OFF", spdlog::level::warn},    {"Debug", spdlog::level::warn},
        {"", spdlog::level::warn},       {"warning", spdlog::level::warn},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(log.GetLogLevel(c.name), c.level) << c.name;
    }
}

TEST_F(LogFileTest, RecordsBeforeSetUpAreDropped)
{
    ASSERT_EQ(MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN), nullptr);
    WriteEveryLevel();
    EXPECT_FALSE(fs::exists(_dir));
}

TEST_F(LogFileTest, LevelOffMakesNothing)
{
    // Level "off" counts as success although no sink exists afterwards, even with the console
    // requested.
    EXPECT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, true, "off"));
    EXPECT_EQ(MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN), nullptr);
    WriteEveryLevel();
    EXPECT_FALSE(fs::exists(_dir));
}

TEST_F(LogFileTest, LevelFiltering)
{
    struct Case
    {
        const char* level;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"OFF", {"[warning]:w3", "[error]:e4"}},
        {"error", {"[error]:e4"}},
        {"debug", {"[debug]:d1", "[info]:i2", "[warning]:w3", "[error]:e4"}},
        {"trace", {"[trace]:t0", "[debug]:d1", "[info]:i2", "[warning]:w3", "[error]:e4"}},
    };
    for (const auto& c : cases)
    {
        // A new start appends to the day's file, so without this the records of the previous case
        // would be read as well.
        fs::remove_all(_dir);
        ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, c.level)) << c.level;
        WriteEveryLevel();
        MagicSingleton<Log>::GetInstance()->LogDeinit();
        EXPECT_EQ(LevelsAndMessages(), c.records) << c.level;
    }
}

TEST_F(LogFileTest, DailyFileNameAndLinePattern)
{
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, "debug"));
    DEBUGLOG("hello {}", 7);
    ERRORLOG("second");
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 2u) << FilePath();
    // Exactly one file may exist. The iterator is given "logs" and not "./logs" because paths
    // compare element by element, and the leading dot would make them unequal.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator("logs"), fs::directory_iterator()),
              std::vector<fs::path>{fs::path("logs") / ("zor_" + Today() + ".log")});
    // TestBody is the function GoogleTest generates for a test's body, so it is what the function
    // field holds here.
    const std::regex pattern(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[-\d+\]\[\d+\]\[[^\]]*include/logging_test:\d+:TestBody\]\[debug\]:hello 7$)");
    EXPECT_TRUE(std::regex_match(lines[0], pattern)) << lines[0];
    // The record's time leads the line, 23 characters after the bracket, in UTC.
    EXPECT_EQ(lines[0].substr(1, 10), Today());
    EXPECT_EQ(lines[0][24], ']');
    // The thread field is the operating-system thread id.
    EXPECT_NE(lines[0].find("][" + std::to_string(gettid()) + "]["), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[error]:second"), std::string::npos);
}

TEST_F(LogFileTest, SecondStartAppendsToTheDaysFile)
{
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, "info"));
    INFOLOG("first run");
    MagicSingleton<Log>::GetInstance()->LogDeinit();
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, "info"));
    INFOLOG("second run");
    MagicSingleton<Log>::GetInstance()->LogDeinit();
    EXPECT_EQ(LevelsAndMessages(), (std::vector<std::string>{"[info]:first run", "[info]:second run"}));
}

TEST_F(LogFileTest, ConsoleGetsColouredCopies)
{
    // Capturing starts before LogInit, so standard output is already redirected to a file when the
    // console sink is made.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, true, "info"));
    ERRORLOG("both places");
    MagicSingleton<Log>::GetInstance()->LogDeinit();
    const std::string out = testing::internal::GetCapturedStdout();
    // spdlog colours only a terminal; the range markers bound level and message.
    EXPECT_NE(out.find("[error]:both places"), std::string::npos) << out;
    EXPECT_EQ(LevelsAndMessages(), std::vector<std::string>{"[error]:both places"});
    const auto line = FileLines().at(0);
    // The escape character starts a terminal colour sequence; none may reach the file.
    EXPECT_EQ(line.find('\033'), std::string::npos);
}

TEST_F(LogFileTest, SetUpFailureIsReported)
{
    // A directory cannot be created beneath a regular file, whatever the user's rights, so this
    // fails for root too.
    std::ofstream(_root + "/blocker") << "a file where the directory should go";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MagicSingleton<Log>::GetInstance()->LogInit(_root + "/blocker/logs", false, "debug"));
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix: the failure message must be the first thing
    // printed.
    EXPECT_EQ(out.rfind("Log initialization failed: ", 0), 0u) << out;
    EXPECT_EQ(MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN), nullptr);
}

TEST_F(LogFileTest, SignalSafeRecordHasTheLinePattern)
{
    // With no log open there is nowhere to write, and the call reports that by returning false.
    EXPECT_FALSE(SignalSafeErrorRecord("a/b", 1, "F", "x", 1));
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, "debug"));
    // The number is appended to the text, so the message ends in "signal 6".
    EXPECT_TRUE(SignalSafeErrorRecord("common/process_signals", 42, "sigHandlerOnther",
                                      "*** Program abnormal exit Caught signal ", 6));
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex pattern(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[-\d+\]\[\d+\]\[common/process_signals:42:sigHandlerOnther\]\[error\]:\*\*\* Program abnormal exit Caught signal 6$)");
    EXPECT_TRUE(std::regex_match(lines[0], pattern)) << lines[0];
    EXPECT_EQ(lines[0].substr(1, 10), Today());
}

TEST_F(LogFileTest, SegfaultWritesTheStackAndEndsByTheSignal)
{
    // The two cases differ if the handler merely returned: a real fault would run the same
    // instruction again, while a signal sent by kill would let the process continue to _exit.
    for (bool realFault : {true, false})
    {
        fs::remove_all(_dir);
        const pid_t child = fork();
        if (child == 0)
        {
            // A handler that hangs is ended by SIGALRM after ten seconds, so the parent's waitpid
            // returns and the signal check fails instead of blocking the suite.
            alarm(10);
            MagicSingleton<Log>::GetInstance()->LogInit(_dir, false, "debug");
            ERRORLOG("before the fault");
            if (realFault)
            {
                // An address the compiler cannot see through, in the unmapped first page.
                auto* nowhere = reinterpret_cast<volatile int*>(std::strtoul("16", nullptr, 10));
                *nowhere = 1;
            }
            else
            {
                kill(getpid(), SIGSEGV);
            }
            _exit(0);  // reached only when the handler let the process go on
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << realFault << " status " << status;
        // The handler must leave SIGSEGV as the cause of death, so that whoever waits for the
        // process still sees the crash.
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);

        const auto lines = FileLines();
        // One record from before the fault, the heading and at least two stack frames.
        ASSERT_GE(lines.size(), 4u) << realFault;
        EXPECT_NE(lines[0].find("[error]:before the fault"), std::string::npos);
        EXPECT_NE(lines[1].find("[include/logging:"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(":SystemErrorHandler][error]:System error, Stack trace:"), std::string::npos)
            << lines[1];
        for (size_t i = 2; i < lines.size(); ++i)
        {
            // Frames are numbered from 0 and start at the third line, so lines[2] holds
            // "[error]:0: " and lines[3] "[error]:1: ".
            const std::string index = "[error]:" + std::to_string(i - 2) + ": ";
            EXPECT_NE(lines[i].find(index), std::string::npos) << lines[i];
            EXPECT_GT(lines[i].size(), lines[i].find(index) + index.size()) << "symbol text missing: " << lines[i];
        }
    }
}
