/*
 * Limits refusal warnings by keeping, per client and kind, the start of the current window and a
 * count of what was held back. LogRefusal takes the client from a thread-local text that
 * RefusalClientScope sets and later restores, then calls Note on the one shared log. _mutex guards
 * the map, and the warning is written after it is released.
 */
#include "api/refusal_log.h"

#include "include/logging.h"

namespace
{
const std::string kOtherClients = "other clients";

thread_local std::string t_client;
}  // namespace

RefusalLog& RefusalLog::Instance()
{
    static RefusalLog log;
    return log;
}

void RefusalLog::ForgetExpired(Clock::time_point now)
{
    for (auto it = _entries.begin(); it != _entries.end();)
    {
        it = now - it->second.windowStart >= kWindow ? _entries.erase(it) : std::next(it);
    }
}

bool RefusalLog::Note(const std::string& client, const std::string& kind, const std::string& detail,
                      Clock::time_point now)
{
    uint64_t unlogged = 0;
    std::string shownClient = client;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto key = std::make_pair(client, kind);
        auto it = _entries.find(key);
        if (it == _entries.end() && _entries.size() >= kMaxEntries)
        {
            ForgetExpired(now);
            if (_entries.size() >= kMaxEntries)
            {
                // The kind is left empty, so all kinds of the overflow clients share one entry and
                // the map holds at most 4097.
                key = std::make_pair(kOtherClients, std::string());
                shownClient = kOtherClients;
                it = _entries.find(key);
            }
        }
        if (it == _entries.end())
        {
            _entries.emplace(key, Entry{now, 0});
        }
        else if (now - it->second.windowStart < kWindow)
        {
            ++it->second.unlogged;
            return false;
        }
        else
        {
            // Refusals at 0 s, 10 s and 59 s write one line and leave the count at 2; one at 60 s
            // reports those 2 and opens a new window.
            unlogged = it->second.unlogged;
            it->second = Entry{now, 0};
        }
    }
    WARNLOG("HTTP request of {} refused ({}): {}; {} more of this kind unlogged in the minute before", shownClient,
            kind, detail, unlogged);
    return true;
}

size_t RefusalLog::Size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

void LogRefusal(const std::string& kind, const std::string& detail)
{
    RefusalLog::Instance().Note(t_client, kind, detail);
}

RefusalClientScope::RefusalClientScope(const std::string& client) : _previous(t_client)
{
    t_client = client;
}

RefusalClientScope::~RefusalClientScope()
{
    t_client = _previous;
}
