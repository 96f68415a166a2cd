#ifndef ZOR_API_REFUSAL_LOG_H
#define ZOR_API_REFUSAL_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// The log of the HTTP API's refusals, bounded by client: one warning line per client
// address and kind of refusal per minute, however many requests were refused; the
// next line of that kind says how many went unlogged meanwhile. Any thread.
class RefusalLog
{
public:
    // The window in which a client's refusal of one kind is logged once.
    static constexpr std::chrono::seconds kWindow{60};
    // Clients × kinds remembered at once; past it, the entries whose window is over
    // are forgotten, and while it is still full a refusal of a new pair is counted
    // under one shared entry ("other clients").
    static constexpr size_t kMaxEntries = 4096;

    using Clock = std::chrono::steady_clock;

    // The process-wide log of the HTTP server.
    static RefusalLog& Instance();

    // Notes one refusal of `client`; true when it was logged (the first of its
    // window), false when only counted. `detail` is logged as given (callers shorten
    // client text).
    bool Note(const std::string& client, const std::string& kind, const std::string& detail,
              Clock::time_point now = Clock::now());

    // Entries held (tests).
    size_t Size() const;

private:
    struct Entry
    {
        Clock::time_point windowStart;
        uint64_t unlogged = 0;
    };

    void ForgetExpired(Clock::time_point now);

    mutable std::mutex _mutex;
    std::map<std::pair<std::string, std::string>, Entry> _entries;
};

// Notes a refusal of the HTTP request being served on this thread (its client address
// as set by RefusalClientScope; "" outside one).
void LogRefusal(const std::string& kind, const std::string& detail);

// The client address of the request this thread serves, for LogRefusal, while alive.
class RefusalClientScope
{
public:
    explicit RefusalClientScope(const std::string& client);
    ~RefusalClientScope();
    RefusalClientScope(const RefusalClientScope&) = delete;
    RefusalClientScope& operator=(const RefusalClientScope&) = delete;

private:
    std::string _previous;
};

#endif
