/*
 * Keeps one heap-allocated mutex per socket number, so its address stays valid as the map grows;
 * mu guards the map.
 */
#include "net/fd_mutex.h"

#include <memory>
#include <unordered_map>

std::unordered_map<int, std::unique_ptr<std::mutex>> fdsMutex;
std::mutex mu;

std::mutex& GetFdMutex(int fd)
{
    std::lock_guard<std::mutex> lock(mu);
    auto& entry = fdsMutex[fd];
    if (!entry)
    {
        entry = std::make_unique<std::mutex>();
    }
    return *entry;
}

size_t GetMutexSize()
{
    std::lock_guard<std::mutex> lock(mu);
    return fdsMutex.size();
}
