#ifndef ZOR_COMMON_SINGLE_INSTANCE_H
#define ZOR_COMMON_SINGLE_INSTANCE_H

// The single-instance lock: a file holding the decimal process id of the running
// node, nothing else. A start finds the file, probes the stored id and refuses to
// run while that process lives; a dead id, an empty file or a missing file is taken
// over. Called on the main thread before any other thread exists.

inline constexpr const char* kPidFilePath = "/tmp/my_pid_file";

// Takes the lock file at `path` for this process: 0 on success; -1 when another
// live process holds it ("Program already exists, pid=N" on standard output) or a
// file operation failed (a perror text on standard error). The file is opened
// without following links and must be a regular file. Remembers `path` for
// RemovePidFile.
int CheckSingleInstance(const char* path = kPidFilePath);

// Creates `path` exclusively (mode 0666) and writes `pid` into it: 0 or -1.
int CreatePidFile(int pid, const char* path = kPidFilePath);

// On an open lock file: under an exclusive flock, writes `pid` when the file is
// empty or names a process that no longer exists; 0 then, -1 when the named
// process lives or an operation failed. The descriptor stays open.
int CheckPidFile(int fd, int pid);

// Replaces the whole content of the file by `pid` in decimal: 0 when at least one
// byte was written, -1 on a failed write (perror) or a write of nothing.
int WritePid(int fd, int pid);

// Removes the file taken by the last successful CheckSingleInstance (the default
// path when none succeeded). Async-signal-safe.
void RemovePidFile();

#endif
