#ifndef ZOR_UTILS_DIAGNOSTICS_H
#define ZOR_UTILS_DIAGNOSTICS_H

#include <cstdint>
#include <string>

// Developer tools for ad-hoc measurements; nothing in the node calls them.

enum OUTTYPE
{
    kOutFile = 0,
    kOutConsole = 1,
};

// Where TimeReport writes.
inline constexpr const char* kTimeReportFile = "time_test";

// type 0 (kOutFile): appends text and a line break to `fileName` (error record "Open
// file failed!" when it cannot be opened); type 1 (kOutConsole): prints them on
// standard output; other types do nothing.
void write_tmplog(const std::string& text, OUTTYPE type = kOutFile, const std::string& fileName = "tmp.log");

// Prints the call stack (at most 102400 frames) on standard output, one line
// "<index># <symbol>" per frame; answers "".
std::string print_trace();

// Elapsed time between construction (or Init) and Report, appended to "time_test"
// as "<title> <seconds with six decimals> second". One thread per object.
class TimeReport
{
public:
    TimeReport();
    void Init();
    void End();
    void Report();
    void Report(const std::string& title);

private:
    std::string _title;
    uint64_t _start = 0;
    uint64_t _end = 0;
};

#endif
