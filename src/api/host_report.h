#ifndef ZOR_API_HOST_REPORT_H
#define ZOR_API_HOST_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>

// The host system report: memory, disk type, processor load and model, network rates
// of "eth0", operating-system version, a clock check and the process list, read from
// /proc, /sys, /etc/os-release and two system calls. No shell and no other program
// is started. A report takes at least two seconds (one second of processor samples,
// one of network samples) and blocks its thread meanwhile; nothing is cached or
// shared, so any number of threads may build one at once. Nothing fails: a missing
// file gives its fixed text and the report goes on.

// The section header: 79 "=" and a line break.
inline const std::string kHostReportRule = std::string(79, '=') + "\n";
// Processes the list shows at most, and the bytes of one command line.
inline constexpr size_t kHostReportMaxProcesses = 4096;
inline constexpr size_t kHostReportCmdlineBytes = 255;
// The most bytes read of a /proc or /etc text.
inline constexpr size_t kHostReportMaxFileBytes = 1 << 20;

// The whole report: the six sections, each followed by a line break.
std::string BuildAllSystemInfo();

// "/SystemInfo": the report as "text/plain".
void GetAllSystemInfo(const httplib::Request& request, httplib::Response& response);

// The number of line breaks in /proc/meminfo; -1 when it cannot be read.
int GetFileLine();
// Replaces `out` with the memory lines of /proc/meminfo ("-1 meminfo fopen error" when
// it cannot be read).
void GetMemOccupy(int lines, std::string& out);
// The memory lines of a meminfo text: the eight labelled values and the usage line;
// a MemTotal of 0 (or none) shows the usage as 0.000000.
std::string MemOccupyText(const std::string& meminfo);
// Appends "Disk type:\tHDD" / "SSD", or "-1 Disk rotational open error".
void GetDiskType(std::string& out);
std::string ApiGetCpuInfo();
std::string GetNetRate();
std::string ApiGetSystemInfo();
std::string ApiTime();
// The clock verdict line of two readings in microseconds.
std::string ClockCheckLine(int64_t t1, int64_t t2);
std::string GetProcessInfo();
// The process section from its listing lines: header, title, each line followed by
// an empty line.
std::string ProcessSectionText(const std::vector<std::string>& lines);
// The operating-system line's text from uname's fields and the os-release text.
std::string OsVersionText(const std::string& sysname, const std::string& release, const std::string& version,
                          const std::string& osRelease);

#endif
