#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/process_signals.h"
#include "common/single_instance.h"

namespace fs = std::filesystem;

namespace
{
// Runs `body` in a child that takes a lock file at `path` and sets up the signal
// handling as main does; answers the child's wait status.
template <typename Body>
int RunChild(const std::string& path, Body body)
{
    const pid_t child = fork();
    if (child == 0)
    {
        alarm(10);  // a child that never ends fails the test instead of hanging it
        if (CheckSingleInstance(path.c_str()) != 0 || BlockTerminationSignals() != 0 ||
            StartTerminationWatcher() != 0 || InstallFaultHandlers() != 0)
        {
            _exit(100);
        }
        body();
        for (;;)
        {
            pause();
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::string TempLockPath()
{
    return "/tmp/zor_signal_test_" + std::to_string(getpid());
}
}  // namespace

TEST(ProcessSignals, TerminationRemovesTheLockAndEndsWithZero)
{
    for (int sig : {SIGTERM, SIGINT})
    {
        const std::string path = TempLockPath();
        const int status = RunChild(path, [sig] { kill(getpid(), sig); });
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
        EXPECT_FALSE(fs::exists(path)) << sig;
    }
}

TEST(ProcessSignals, TerminationIsTakenWhileOtherThreadsRun)
{
    // A thread started after the mask was set inherits it, so a signal sent to the
    // process while that thread runs still goes to the watcher, not to the
    // default action.
    const std::string path = TempLockPath();
    const int status = RunChild(path, [] {
        pthread_t worker;
        pthread_create(&worker, nullptr, [](void*) -> void* {
            kill(getpid(), SIGTERM);
            for (;;)
            {
                pause();
            }
            return nullptr;
        }, nullptr);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST(ProcessSignals, FaultsEndWithTheSignalNumberAndKeepTheLock)
{
    for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGSEGV})
    {
        const std::string path = TempLockPath();
        testing::internal::CaptureStderr();
        const int status = RunChild(path, [sig] { raise(sig); });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), sig);
        EXPECT_TRUE(fs::exists(path)) << sig;
        EXPECT_EQ(err, "*** Program abnormal exit Caught signal " + std::to_string(sig) + "\n");
        fs::remove(path);
    }
}
