/*
 * Offers small measuring aids: a text writer, a stack printer and a stopwatch. TimeReport takes
 * its stamps from the TimeUtil singleton and sends its result through write_tmplog, so reports add
 * up in one file.
 */
#include "utils/diagnostics.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr int kMaxTraceFrames = 102400;
constexpr double kMicrosecondsPerSecond = 1000000.0;
}  // namespace

void write_tmplog(const std::string& text, OUTTYPE type, const std::string& fileName)
{
    if (type == kOutFile)
    {
        std::ofstream out(fileName, std::ios::app);
        if (!out.is_open())
        {
            ERRORLOG("Open file failed!");
            return;
        }
        out << text << std::endl;
    }
    else if (type == kOutConsole)
    {
        std::cout << text << std::endl;
    }
}

std::string print_trace()
{
    // Kept on the heap, as 102400 pointers take about 800 KB on a 64-bit system.
    std::vector<void*> frames(kMaxTraceFrames);
    const int count = backtrace(frames.data(), kMaxTraceFrames);
    char** symbols = backtrace_symbols(frames.data(), count);
    for (long i = 0; i < count; ++i)
    {
        std::printf("%ld# %s\n", i, symbols ? symbols[i] : "?");
    }
    // backtrace_symbols returns one block holding the strings too, so a single free is enough;
    // null is accepted.
    std::free(symbols);
    return "";
}

TimeReport::TimeReport() : _title("Elapsed time:")
{
    Init();
}

void TimeReport::Init()
{
    _start = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

void TimeReport::End()
{
    _end = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

void TimeReport::Report()
{
    Report(_title);
}

void TimeReport::Report(const std::string& title)
{
    End();
    // Converted before subtracting, since unsigned values would wrap if the clock stepped back. A
    // difference of 1500000 prints as 1.500000.
    const double seconds = (static_cast<double>(_end) - static_cast<double>(_start)) / kMicrosecondsPerSecond;
    char text[64];
    std::snprintf(text, sizeof(text), "%f", seconds);
    write_tmplog(title + " " + text + " second", kOutFile, kTimeReportFile);
}
