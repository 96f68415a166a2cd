/*
 * Runs the pid file functions against real files in a fresh temporary directory and against real
 * child processes. Each test puts a state at the pid path, makes the call and checks the return
 * code; where text remains readable there, its bytes are compared too. A result of 0 goes with a
 * file holding the new id, and -1 with a refusal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/single_instance.h"

namespace fs = std::filesystem;

namespace
{
class PidFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/zor_pid_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
        _path = _dir + "/my_pid_file";
    }
    void TearDown() override { fs::remove_all(_dir); }

    void Write(const std::string& content)
    {
        std::ofstream(_path, std::ios::trunc) << content;
    }
    std::string Read()
    {
        std::ifstream in(_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The id of a process that has ended and been reaped.
    static int DeadPid()
    {
        const pid_t child = fork();
        if (child == 0)
        {
            _exit(0);
        }
        // Until it is reaped, an ended child stays a zombie whose id still counts as an existing
        // process.
        waitpid(child, nullptr, 0);
        return child;
    }

    std::string _dir;
    std::string _path;
};
}  // namespace

TEST_F(PidFileTest, TakesMissingEmptyStaleAndGarbageFiles)
{
    const std::string self = std::to_string(getpid());
    struct Case
    {
        const char* name;
        bool exists;
        std::string content;
    };
    const Case cases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"dead id, longer than ours", true, "99999999"},
        {"dead id", true, std::to_string(DeadPid())},
        {"no number", true, "abc"},
        {"zero would probe our process group", true, "0"},
        {"negative would probe every process", true, "-1"},
        {"our own id is a leftover", true, self},
    };
    for (const auto& c : cases)
    {
        // Removed first, so that the "missing" case finds no file and no case inherits the id
        // written by the one before.
        fs::remove(_path);
        if (c.exists)
        {
            Write(c.content);
        }
        EXPECT_EQ(CheckSingleInstance(_path.c_str()), 0) << c.name;
        EXPECT_EQ(Read(), self) << c.name;
    }
}

TEST_F(PidFileTest, StaleFileHoldsExactlyTheNewDigits)
{
    // Nine old bytes against three new ones: without a truncation the file would read "999"
    // followed by the old tail.
    Write("12345678\n");
    const int fd = open(_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CheckPidFile(fd, 999), 0);
    close(fd);
    EXPECT_EQ(Read(), "999");
}

TEST_F(PidFileTest, LiveIdRefusesAndLeavesTheFile)
{
    const pid_t child = fork();
    if (child == 0)
    {
        // Sleeps until the SIGKILL below, which keeps the id alive during the check.
        pause();
        _exit(0);
    }
    Write(std::to_string(child));
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckSingleInstance(_path.c_str()), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(out, "Program already exists, pid=" + std::to_string(child) + "\n");
    EXPECT_EQ(Read(), std::to_string(child));
}

TEST_F(PidFileTest, RefusesLinksAndNonRegularFiles)
{
    const std::string target = _dir + "/target";
    std::ofstream(target) << "keep";
    // The link leads to an ordinary file, so the refusal is about the link itself. Read follows it
    // and shows the target unchanged.
    fs::create_symlink(target, _path);
    EXPECT_EQ(CheckSingleInstance(_path.c_str()), -1);
    EXPECT_EQ(Read(), "keep");

    fs::remove(_path);
    fs::create_directory(_path);
    EXPECT_EQ(CheckSingleInstance(_path.c_str()), -1);

    fs::remove(_path);
    ASSERT_EQ(mkfifo(_path.c_str(), 0600), 0);
    EXPECT_EQ(CheckSingleInstance(_path.c_str()), -1);
}

TEST_F(PidFileTest, CreateIsExclusiveAndRemoveDeletesTheTakenFile)
{
    EXPECT_EQ(CreatePidFile(4321, _path.c_str()), 0);
    EXPECT_EQ(Read(), "4321");
    // The same id is refused too: an existing file is enough to fail.
    EXPECT_EQ(CreatePidFile(4321, _path.c_str()), -1);

    fs::remove(_path);
    ASSERT_EQ(CheckSingleInstance(_path.c_str()), 0);
    ASSERT_TRUE(fs::exists(_path));
    // Takes no path; it deletes the file taken by the successful CheckSingleInstance above.
    RemovePidFile();
    EXPECT_FALSE(fs::exists(_path));
}
