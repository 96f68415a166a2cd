#ifndef ZOR_INCLUDE_LOGGING_H
#define ZOR_INCLUDE_LOGGING_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/magic_singleton.h"

enum LOGSINK
{
    LOGMAIN = 0,
    LOGEND
};

// The node's one logger "zor": a daily file "<path>/zor_YYYY-MM-DD.log" (7 kept)
// and, when asked, the colour console. Every record names file, line and function.
// Log statements may come from any thread; before LogInit, or with level off,
// they do nothing.
class Log
{
public:
    Log();
    // Flushes and releases the logger; leaves the library itself alone, which may
    // already be gone at process exit.
    ~Log();

    // Level by name; anything but the seven exact lower-case names gives warn.
    spdlog::level::level_enum GetLogLevel(const std::string& level);

    // Sets the logger up once, at start-up, on one thread. true when the logger is
    // set up (SystemErrorHandler then handles SIGSEGV) or the level is off (nothing
    // made); false when set-up failed (the reason is printed on standard output).
    bool LogInit(const std::string& path, bool console, const std::string& level);
    bool LogInit(const std::string& path, bool console, spdlog::level::level_enum level);

    // A copy of the slot's logger, null when there is none.
    std::shared_ptr<spdlog::logger> GetSink(LOGSINK sink);

    // Whether a record of `level` would be written: one relaxed load, no lock and no
    // reference count, so that statements below the level cost next to nothing on
    // the hot paths that carry many of them.
    static bool Enabled(spdlog::level::level_enum level)
    {
        return static_cast<int>(level) >= _enabledFrom.load(std::memory_order_relaxed);
    }

    // Empties the slot and shuts the library down; later statements do nothing.
    void LogDeinit();

private:
    void _Deinit();

    std::mutex _mutex;
    std::shared_ptr<spdlog::logger> _loggers[LOGEND];
    // The level of the process's logger while one is set, off otherwise.
    static inline std::atomic<int> _enabledFrom{static_cast<int>(spdlog::level::off)};
    const std::string _loggerName = "zor";
    const std::vector<std::string> _levelNames = {"trace", "debug", "info", "warn", "error", "critical", "off"};
    std::vector<spdlog::sink_ptr> _sinks;
    std::map<std::string, spdlog::level::level_enum> _levelMap;
};

// The SIGSEGV handler installed by LogInit: writes "System error, Stack trace:" and
// one error record per frame ("<index>: <symbol>") into the day's log file, then
// ends the process by the signal's default action. Async-signal-safe.
void SystemErrorHandler(int sig);

// Async-signal-safe: appends one error record in the log's line format, its message
// `text` followed by `number` in decimal (left out when negative), to the day's log
// file (and to standard output when the console sink is on). false when no logger
// is set up. For signal handlers, which may not use the logger itself.
bool SignalSafeErrorRecord(const char* file, int line, const char* func, const char* text, long number = -1);

// "/x/y/src/utils/compress.cpp" -> "utils/compress": the source path the log shows.
std::string LogSourcePath(const char* file);

#define ZOR_LOG(level, ...)                                                                           \
    do                                                                                                \
    {                                                                                                 \
        auto _zorLogger = Log::Enabled(level) ? MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN)  \
                                              : std::shared_ptr<spdlog::logger>();                    \
        if (_zorLogger && _zorLogger->should_log(level))                                              \
        {                                                                                             \
            static const std::string _zorLogFile = LogSourcePath(__FILE__);                           \
            _zorLogger->log(spdlog::source_loc{_zorLogFile.c_str(), __LINE__, __func__}, level, __VA_ARGS__); \
        }                                                                                             \
    } while (0)

// "a, b, c": the items of a list in one record rather than a record each (every
// record is flushed on its own). Used inside a log statement, so it runs only when
// the record is written.
template <typename Range, typename Project>
std::string LogList(const Range& range, Project project)
{
    std::string out;
    for (const auto& item : range)
    {
        if (!out.empty())
        {
            out += ", ";
        }
        out += project(item);
    }
    return out;
}
template <typename Range>
std::string LogList(const Range& range)
{
    return LogList(range, [](const auto& item) -> const std::string& { return item; });
}

#define TRACELOG(...) ZOR_LOG(spdlog::level::trace, __VA_ARGS__)
#define DEBUGLOG(...) ZOR_LOG(spdlog::level::debug, __VA_ARGS__)
#define INFOLOG(...) ZOR_LOG(spdlog::level::info, __VA_ARGS__)
#define WARNLOG(...) ZOR_LOG(spdlog::level::warn, __VA_ARGS__)
#define ERRORLOG(...) ZOR_LOG(spdlog::level::err, __VA_ARGS__)

#endif
