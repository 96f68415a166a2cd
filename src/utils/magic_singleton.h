#ifndef ZOR_UTILS_MAGIC_SINGLETON_H
#define ZOR_UTILS_MAGIC_SINGLETON_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// The process-wide instance of a service type, created on first use.
//
// GetInstance answers a shared pointer to the one T, building it with the given
// arguments only on the call that creates it (later arguments are ignored and
// left untouched). After creation it takes no lock: one atomic load and one
// reference-count increment. DesInstance drops the process-wide ownership; holders
// of earlier copies keep their object, and the next GetInstance builds a new one.
// Both may be called from any thread. T's constructor runs under T's own mutex, so
// it may reach other singletons but never its own.
template <typename T>
class MagicSingleton
{
public:
    template <typename... Args>
    static std::shared_ptr<T> GetInstance(Args&&... args)
    {
        std::shared_ptr<T> current = std::atomic_load_explicit(&_pSington, std::memory_order_acquire);
        if (current)
        {
            return current;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        current = std::atomic_load_explicit(&_pSington, std::memory_order_acquire);
        if (!current)
        {
            current = std::make_shared<T>(std::forward<Args>(args)...);
            std::atomic_store_explicit(&_pSington, current, std::memory_order_release);
        }
        return current;
    }

    static void DesInstance()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::atomic_store_explicit(&_pSington, std::shared_ptr<T>(), std::memory_order_release);
    }

    MagicSingleton() = delete;

private:
    static inline std::shared_ptr<T> _pSington;
    static inline std::mutex _mutex;
};

// "0x12ab" -> "12ab"; texts shorter than 3 characters or without a lower-case "0x"
// prefix come back unchanged.
inline std::string remove0xPrefix(std::string text)
{
    if (text.size() >= 3 && text[0] == '0' && text[1] == 'x')
    {
        return text.substr(2);
    }
    return text;
}

// "12ab" -> "0x12ab"; the empty text stays empty; no check for an existing prefix.
inline std::string addHexPrefix(std::string text)
{
    if (text.empty())
    {
        return text;
    }
    return "0x" + text;
}

#endif
