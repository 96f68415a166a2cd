/*
 * Builds one spdlog logger over a daily file and, on request, the console, and gives signal
 * handlers a second way into the same file that bypasses the logger. LogInit fills the sink list,
 * publishes the logger by an atomic store and then opens the level gate; teardown closes the gate
 * first and swaps the logger out, so log statements do not take the mutex. The file sink's open
 * and close events keep a global descriptor current, and the signal-time functions format into a
 * stack buffer and write straight to it.
 */
#include "include/logging.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    // The sink also calls this with earlier dates to find files it has to delete, so the result
    // must depend on the arguments alone. The extension comes back with its dot, and tm counts
    // years from 1900 and months from 0: 124 and 6 give "2024-07".
    static spdlog::filename_t calc_filename(const spdlog::filename_t& filename, const tm& now_tm)
    {
        spdlog::filename_t basename, ext;
        std::tie(basename, ext) = spdlog::details::file_helper::split_by_extension(filename);
        return fmt::format("{}_{:04d}-{:02d}-{:02d}{}", basename, now_tm.tm_year + 1900, now_tm.tm_mon + 1,
                           now_tm.tm_mday, ext);
    }
};

// AddRecordPrefix writes this same layout by hand, so the two must change together.
constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e][-%o][%t][%@:%!]%^[%l]:%v%$";
constexpr uint16_t kMaxLogFiles = 7;
constexpr int kMaxStackFrames = 1024;

// The descriptor of the day's open log file, for the signal handlers, which may not
// use the logger; -1 while no file is open. Follows the sink's daily reopening.
std::atomic<int> g_logFileFd{-1};
std::atomic<bool> g_logConsole{false};

// Fixed-size text builder usable inside a signal handler.
struct SafeText
{
    // Not zero-terminated: only the first len bytes are valid. Text beyond 1023 bytes is cut
    // silently.
    char buf[1024];
    size_t len = 0;

    void Add(const char* text)
    {
        while (text && *text && len < sizeof(buf) - 1)
        {
            buf[len++] = *text++;
        }
    }
    // Digits come out lowest first and are copied in reverse. The do loop makes 0 print as "0",
    // and padding is added as high zeros: 7 with width 3 is stored as 7, 0, 0 and written "007".
    void AddNumber(unsigned long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        do
        {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 24);
        while (n < width && n < 24)
        {
            digits[n++] = '0';
        }
        while (n > 0 && len < sizeof(buf) - 1)
        {
            buf[len++] = digits[--n];
        }
    }
};

// A single write may take only part of the data, so the loop advances by what was accepted. An
// interrupted call is repeated; another failure drops the rest silently.
void WriteAll(int fd, const char* data, size_t len)
{
    while (len > 0)
    {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// "[2024-07-16 08:30:00.123][-0][4711][file:line:func][error]:" in UTC, which is the
// node's local time. The gap to the previous record is not known here.
void AddRecordPrefix(SafeText& out, const char* file, int line, const char* func)
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long secs = now.tv_sec;
    // The date is computed by hand because localtime is not async-signal-safe. Division truncates
    // towards zero, so one second before 1970 first gives day 0 and rest -1, corrected below to
    // day -1 and rest 86399.
    long long days = secs / 86400;
    long long rest = secs % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const long long z = days + 719468;
    // Works in 400-year eras of 146097 days, with years starting on 1 March so that the leap day
    // comes last. For 2024-07-16, z is 739388, giving era 5, doe 8903, yoe 24, doy 137 and mp 4,
    // hence day 16 and month 7.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, so they need one added.
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    out.Add("[");
    out.AddNumber(static_cast<unsigned long>(year), 4);
    out.Add("-");
    out.AddNumber(static_cast<unsigned long>(month), 2);
    out.Add("-");
    out.AddNumber(static_cast<unsigned long>(day), 2);
    out.Add(" ");
    out.AddNumber(static_cast<unsigned long>(rest / 3600), 2);
    out.Add(":");
    out.AddNumber(static_cast<unsigned long>(rest / 60 % 60), 2);
    out.Add(":");
    out.AddNumber(static_cast<unsigned long>(rest % 60), 2);
    out.Add(".");
    out.AddNumber(static_cast<unsigned long>(now.tv_nsec / 1000000), 3);
    out.Add("][-0][");
    out.AddNumber(static_cast<unsigned long>(syscall(SYS_gettid)));
    out.Add("][");
    out.Add(file);
    out.Add(":");
    out.AddNumber(static_cast<unsigned long>(line > 0 ? line : 0));
    out.Add(":");
    out.Add(func);
    out.Add("][error]:");
}
}  // namespace

Log::Log()
{
    // The index becomes the spdlog level, so _levelNames must keep the order of spdlog's enum,
    // from trace at 0 to off at 6.
    for (size_t i = 0; i < _levelNames.size(); ++i)
    {
        _levelMap[_levelNames[i]] = static_cast<spdlog::level::level_enum>(i);
    }
}

Log::~Log()
{
    // At process exit the library's own registry may already be destroyed (it is a
    // function-local static built after the singleton's holder), so the destructor
    // only flushes and releases what this instance holds.
    std::lock_guard<std::mutex> lock(_mutex);
    _enabledFrom.store(static_cast<int>(spdlog::level::off), std::memory_order_relaxed);
    auto old = std::atomic_exchange(&_loggers[LOGMAIN], std::shared_ptr<spdlog::logger>());
    if (old)
    {
        old->flush();
    }
    old.reset();
    _sinks.clear();
    g_logConsole.store(false);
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
    // GetLogLevel has released the mutex by the time the other overload locks it; one thread
    // cannot lock a std::mutex twice.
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
        // The events must be set before the sink is built: its constructor already opens the day's
        // file, and the descriptor would otherwise stay -1 until the next reopening.
        spdlog::file_event_handlers fileEvents;
        fileEvents.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            g_logFileFd.store(file ? fileno(file) : -1);
        };
        fileEvents.before_close = [](const spdlog::filename_t&, std::FILE*) { g_logFileFd.store(-1); };
        const std::string base = path + "/" + _loggerName + ".log";
        // Rotates at 00:00 and appends, so a restart on the same day continues the existing file.
        _sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink<std::mutex, ZorDailyFilename>>(
            base, 0, 0, false, kMaxLogFiles, fileEvents));
        auto logger = std::make_shared<spdlog::logger>(_loggerName, _sinks.begin(), _sinks.end());
        logger->set_level(level);
        // Flushing each record keeps the file in order when a signal handler writes past the
        // logger's buffer.
        logger->flush_on(spdlog::level::trace);
        logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
        const std::string name = _loggerName;
        // The name is captured by value because a log statement's own reference can keep the
        // logger alive after this object is gone.
        logger->set_error_handler([name](const std::string& msg) {
            std::cout << " An error occurred in the " << name << " log system: " << msg << std::endl;
        });
        g_logConsole.store(console);
        // A thread that sees the gate open before it sees the logger finds a null slot and skips
        // its record.
        std::atomic_store(&_loggers[LOGMAIN], logger);
        _enabledFrom.store(static_cast<int>(level), std::memory_order_relaxed);

        // The first backtrace loads its unwinder, which allocates: do that now, not
        // inside the crash handler.
        void* warmUp[1];
        backtrace(warmUp, 1);
        struct sigaction action = {};
        action.sa_handler = SystemErrorHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }
    catch (const spdlog::spdlog_ex& e)
    {
        std::cout << "Log initialization failed: " << e.what() << std::endl;
        // The lock taken before the try block is still held here, so LogDeinit, which locks again,
        // cannot be used.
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
    // LOGEND is the array's size, not a slot, so it is refused as well.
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

// The caller must hold _mutex.
void Log::_Deinit()
{
    _enabledFrom.store(static_cast<int>(spdlog::level::off), std::memory_order_relaxed);
    // A statement already past the gate either finds the slot empty or holds its own reference,
    // which keeps the logger alive until it has finished.
    auto old = std::atomic_exchange(&_loggers[LOGMAIN], std::shared_ptr<spdlog::logger>());
    if (old)
    {
        old->flush();
    }
    old.reset();
    // The file closes when the last reference to its sink goes, and before_close then sets the
    // descriptor to -1.
    _sinks.clear();
    g_logConsole.store(false);
    spdlog::shutdown();
}

std::string LogSourcePath(const char* file)
{
    std::string path = file ? file : "";
    // Relative to the source root, without the extension.
    auto pos = path.rfind("/src/");
    // The last "/src/" counts: "/src/app/src/ca/ca.cpp" becomes "ca/ca.cpp" here and "ca/ca"
    // below.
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
    // Only a dot after the last slash starts an extension, so "a.b/file" stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    {
        path.erase(dot);
    }
    return path;
}

bool SignalSafeErrorRecord(const char* file, int line, const char* func, const char* text, long number)
{
    // Loaded once so that the check and the write use the same descriptor.
    const int fd = g_logFileFd.load();
    if (fd < 0)
    {
        return false;
    }
    SafeText record;
    AddRecordPrefix(record, file, line, func);
    record.Add(text);
    if (number >= 0)
    {
        record.AddNumber(static_cast<unsigned long>(number));
    }
    record.Add("\n");
    WriteAll(fd, record.buf, record.len);
    if (g_logConsole.load())
    {
        WriteAll(STDOUT_FILENO, record.buf, record.len);
    }
    return true;
}

void SystemErrorHandler(int sig)
{
    const int savedErrno = errno;
    // The default action is restored first, so that the repeated or raised signal ends the process
    // instead of entering this handler again.
    signal(sig, SIG_DFL);
    void* frames[kMaxStackFrames];
    const int count = backtrace(frames, kMaxStackFrames);
    const int fd = g_logFileFd.load();
    if (fd >= 0)
    {
        SignalSafeErrorRecord("include/logging", __LINE__, "SystemErrorHandler", "System error, Stack trace:");
        for (int i = 0; i < count; ++i)
        {
            // One record per frame: the prefix and index, then the symbol text and
            // its line break from backtrace_symbols_fd, which does not allocate.
            SafeText record;
            AddRecordPrefix(record, "include/logging", __LINE__, "SystemErrorHandler");
            record.AddNumber(static_cast<unsigned long>(i));
            record.Add(": ");
            WriteAll(fd, record.buf, record.len);
            // One frame per call puts each symbol right after its own prefix. The frames go to the
            // file only, while the heading above also reaches the console when that is on.
            backtrace_symbols_fd(&frames[i], 1, fd);
        }
    }
    errno = savedErrno;
    // A real fault repeats when the handler returns and now ends the process; a
    // signal sent by kill or raise would not, so deliver it again (it stays pending
    // until the handler returns).
    raise(sig);
}
