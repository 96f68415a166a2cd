#ifndef ZOR_NET_FD_MUTEX_H
#define ZOR_NET_FD_MUTEX_H

#include <cstddef>
#include <mutex>

// The send mutex of a socket number, made on first use and never freed (a
// reused socket number gets the same mutex again). The write path holds it
// around take-write-remove of a send cache. Callable from any thread.
std::mutex& GetFdMutex(int fd);

// Number of socket numbers that have a send mutex (a console diagnostic).
size_t GetMutexSize();

#endif
