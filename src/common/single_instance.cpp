#include "common/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// The most of the file that is read: a process id is far shorter.
constexpr size_t kPidReadMax = 63;

// Where RemovePidFile unlinks; a fixed buffer so that a signal handler may read it.
char g_pidFilePath[4096] = "/tmp/my_pid_file";

void RememberPath(const char* path)
{
    std::strncpy(g_pidFilePath, path, sizeof(g_pidFilePath) - 1);
    g_pidFilePath[sizeof(g_pidFilePath) - 1] = '\0';
}

// The leading decimal number of the text, 0 when there is none.
long LeadingPid(const char* text)
{
    return std::strtol(text, nullptr, 10);
}
}  // namespace

int WritePid(int fd, int pid)
{
    char text[32];
    const int len = std::snprintf(text, sizeof(text), "%d", pid);
    if (ftruncate(fd, 0) != 0)
    {
        perror("Write /tmp/my_pid_file fail\n");
        return -1;
    }
    const ssize_t written = pwrite(fd, text, static_cast<size_t>(len), 0);
    if (written < 0)
    {
        perror("Write /tmp/my_pid_file fail\n");
        return -1;
    }
    return written > 0 ? 0 : -1;
}

int CheckPidFile(int fd, int pid)
{
    if (flock(fd, LOCK_EX) != 0)
    {
        perror("flock /tmp/my_pid_file fail\n");
        return -1;
    }
    int result = 0;
    char text[kPidReadMax + 1] = {};
    const ssize_t got = pread(fd, text, kPidReadMax, 0);
    if (got < 0)
    {
        perror("read from /tmp/my_pid_file fail\n");
        result = -1;
    }
    else if (got == 0)
    {
        result = WritePid(fd, pid);
    }
    else
    {
        const long stored = LeadingPid(text);
        // Ids of 0 or below would probe a process group or every process, and our
        // own id can only be a leftover of an earlier process that had it: both are
        // stale content, not a running node.
        if (stored <= 0 || stored > INT_MAX || stored == pid)
        {
            result = WritePid(fd, pid);
        }
        else if (kill(static_cast<pid_t>(stored), 0) == 0)
        {
            printf("Program already exists, pid=%d\n", static_cast<int>(stored));
            fflush(stdout);
            result = -1;
        }
        else if (errno == ESRCH)
        {
            result = WritePid(fd, pid);
        }
        else
        {
            perror("send signal fail\n");
            result = -1;
        }
    }
    flock(fd, LOCK_UN);
    return result;
}

int CreatePidFile(int pid, const char* path)
{
    const int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        perror("Create /tmp/my_pid_file fail\n");
        return -1;
    }
    if (flock(fd, LOCK_EX) != 0)
    {
        perror("flock /tmp/my_pid_file fail\n");
        close(fd);
        return -1;
    }
    const int result = WritePid(fd, pid);
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

int CheckSingleInstance(const char* path)
{
    const int pid = static_cast<int>(getpid());
    int result = 0;
    // No link is followed and only a regular file is accepted: /tmp is shared, and
    // the file is truncated and written.
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
        {
            perror("open /tmp/my_pid_file fail\n");
            return -1;
        }
        result = CreatePidFile(pid, path);
    }
    else
    {
        struct stat st = {};
        const int statResult = fstat(fd, &st);
        if (statResult != 0 || !S_ISREG(st.st_mode))
        {
            if (statResult == 0)
            {
                errno = EINVAL;
            }
            perror("open /tmp/my_pid_file fail\n");
            close(fd);
            return -1;
        }
        result = CheckPidFile(fd, pid);
        close(fd);
    }
    if (result == 0)
    {
        RememberPath(path);
    }
    return result;
}

void RemovePidFile()
{
    unlink(g_pidFilePath);
}
