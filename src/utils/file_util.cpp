#include "utils/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace
{
// Closes on every path; keeps the errno of the failure that is being reported.
void Discard(int fd, const std::string& tmp)
{
    const int saved = errno;
    if (fd >= 0)
    {
        close(fd);
    }
    unlink(tmp.c_str());
    errno = saved;
}

bool WriteAll(int fd, const unsigned char* data, size_t len)
{
    size_t done = 0;
    while (done < len)
    {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        if (n == 0)
        {
            errno = EIO;  // a write that moves nothing would loop for ever
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncRetrying(int fd)
{
    int rc = 0;
    do
    {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}
}  // namespace

int WriteFileAtomically(const std::string& path, const void* data, size_t len, mode_t mode)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string tmp = prefix + "." + name + ".XXXXXX";
    std::vector<char> pattern(tmp.begin(), tmp.end());
    pattern.push_back('\0');

    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
    {
        return -1;
    }
    tmp.assign(pattern.data());
    if (fchmod(fd, mode) != 0)
    {
        Discard(fd, tmp);
        return -1;
    }
    if (!WriteAll(fd, static_cast<const unsigned char*>(data), len))
    {
        Discard(fd, tmp);
        return -2;
    }
    if (!SyncRetrying(fd))
    {
        Discard(fd, tmp);
        return -3;
    }
    // A failed close may report a lost write-back (NFS): the bytes are not safe.
    const int closed = close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR)
    {
        Discard(fd, tmp);
        return -3;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0)
    {
        Discard(fd, tmp);
        return -4;
    }
    // The rename itself reaches the disk with the folder's own sync; a failure there
    // leaves a complete file under one of the two names, so it is not reported.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        SyncRetrying(dir);
        close(dir);
    }
    return 0;
}

const char* WriteFileAtomicallyError(int code)
{
    switch (code)
    {
        case 0:
            return "written";
        case -1:
            return "temporary file not created";
        case -2:
            return "write failed";
        case -3:
            return "file not synced";
        case -4:
            return "rename failed";
        default:
            return "unknown failure";
    }
}
