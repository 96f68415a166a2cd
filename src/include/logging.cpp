#include "include/logging.h"

#include <execinfo.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace
{
// The daily file name: "zor.log" -> "zor_2024-07-16.log".
struct ZorDailyFilename
{
    static spdlog::filename_t calc_filename(const spdlog::filename_t& filename, const tm& now_tm)
    {
        spdlog::filename_t basename, ext;
        std::tie(basename, ext) = spdlog::details::file_helper::split_by_extension(filename);
        return fmt::format("{}_{:04d}-{:02d}-{:02d}{}", basename, now_tm.tm_year + 1900, now_tm.tm_mon + 1,
                           now_tm.tm_mday, ext);
    }
};

constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e][-%o][%t][%@:%!]%^[%l]:%v%$";
constexpr uint16_t kMaxLogFiles = 7;
constexpr int kMaxStackFrames = 1024;
}  // namespace

Log::Log()
{
    for (size_t i = 0; i < _levelNames.size(); ++i)
    {
        _levelMap[_levelNames[i]] = static_cast<spdlog::level::level_enum>(i);
    }
}

Log::~Log()
{
    LogDeinit();
}

spdlog::level::level_enum Log::GetLogLevel(const std::string& level)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _levelMap.find(level);
    if (it == _levelMap.end())
    {
        return spdlog::level::warn;
    }
    return it->second;
}

bool Log::LogInit(const std::string& path, bool console, const std::string& level)
{
    return LogInit(path, console, GetLogLevel(level));
}

bool Log::LogInit(const std::string& path, bool console, spdlog::level::level_enum level)
{
    if (level >= spdlog::level::off)
    {
        return true;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    try
    {
        _sinks.clear();
        if (console)
        {
            _sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
        }
        const std::string base = path + "/" + _loggerName + ".log";
        _sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink<std::mutex, ZorDailyFilename>>(
            base, 0, 0, false, kMaxLogFiles));
        auto logger = std::make_shared<spdlog::logger>(_loggerName, _sinks.begin(), _sinks.end());
        logger->set_level(level);
        logger->flush_on(spdlog::level::trace);
        logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
        const std::string name = _loggerName;
        logger->set_error_handler([name](const std::string& msg) {
            std::cout << " An error occurred in the " << name << " log system: " << msg << std::endl;
        });
        std::atomic_store(&_loggers[LOGMAIN], logger);
        struct sigaction action = {};
        action.sa_handler = SystemErrorHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }
    catch (const spdlog::spdlog_ex& e)
    {
        std::cout << "Log initialization failed: " << e.what() << std::endl;
        _Deinit();
        return false;
    }
    catch (...)
    {
        std::cout << "Log initialization failed" << std::endl;
        _Deinit();
        return false;
    }
    return true;
}

std::shared_ptr<spdlog::logger> Log::GetSink(LOGSINK sink)
{
    if (sink < LOGMAIN || sink >= LOGEND)
    {
        return nullptr;
    }
    return std::atomic_load(&_loggers[sink]);
}

void Log::LogDeinit()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _Deinit();
}

void Log::_Deinit()
{
    auto old = std::atomic_exchange(&_loggers[LOGMAIN], std::shared_ptr<spdlog::logger>());
    if (old)
    {
        old->flush();
    }
    _sinks.clear();
    spdlog::shutdown();
}

std::string LogSourcePath(const char* file)
{
    std::string path = file ? file : "";
    // Relative to the source root, without the extension.
    auto pos = path.rfind("/src/");
    if (pos != std::string::npos)
    {
        path = path.substr(pos + 5);
    }
    else if (path.rfind("src/", 0) == 0)
    {
        path = path.substr(4);
    }
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    {
        path.erase(dot);
    }
    return path;
}

void SystemErrorHandler(int sig)
{
    signal(sig, SIG_DFL);
    void* frames[kMaxStackFrames];
    int count = backtrace(frames, kMaxStackFrames);
    auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN);
    if (logger)
    {
        // backtrace_symbols allocates; backtrace_symbols_fd into the day's file would
        // be fully signal-safe, but the records must carry the log's line format.
        char** symbols = backtrace_symbols(frames, count);
        const spdlog::source_loc loc{"include/logging", __LINE__, "SystemErrorHandler"};
        logger->log(loc, spdlog::level::err, "System error, Stack trace:");
        for (int i = 0; i < count; ++i)
        {
            logger->log(loc, spdlog::level::err, "{}: {}", i, symbols ? symbols[i] : "?");
        }
        free(symbols);
        logger->flush();
    }
}
