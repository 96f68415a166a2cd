/*
 * Builds a plain-text report about the host from /proc, /sys and a few system calls, and serves it
 * over HTTP. GetAllSystemInfo passes BuildAllSystemInfo to the diagnostics handler, and that
 * function joins the sections in a fixed order: memory and disk, CPU, network, system, time,
 * processes. The /proc files are read through ReadText, which limits their size. A source that
 * cannot be read leaves a zero, an empty value or an error text in its section, and the report
 * goes on. CPU and network figures compare two samples taken a second apart, so a full report
 * takes at least two seconds.
 */
#include "api/host_report.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "api/http_diagnostics.h"
#include "api/refusal_log.h"
#include "ca/query_diagnostics.h"

namespace
{
// The one interface that is measured. On a host without it the rates come out as 0.00 Mbps and the
// MAC address and model stay empty.
const char* const kInterface = "eth0";

// The counters of one "cpu" line in /proc/stat, in the order of its columns. They grow from boot
// on, so a usage figure needs the difference of two readings. Columns after softirq are not read.
struct CPUStat
{
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq; }
};

// At most kHostReportMaxFileBytes of a file; false when it cannot be opened.
bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
    {
        return false;
    }
    // Files in /proc usually report a size of 0, so the buffer is made as large as the limit and
    // then cut to what was read. Reaching the end early is the normal case, not an error.
    text.assign(kHostReportMaxFileBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return true;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* head)
{
    return text.compare(0, std::strlen(head), head) == 0;
}

std::string Header(const char* title)
{
    return kHostReportRule + title + "\n";
}

std::string FormatFixedPrecision(double value, int decimals)
{
    std::ostringstream oss;
    oss << std::fixed << std::setprecision(decimals) << value;
    return oss.str();
}

std::vector<CPUStat> ReadCpuStats()
{
    std::vector<CPUStat> stats;
    std::string text;
    if (!ReadText("/proc/stat", text))
    {
        return stats;
    }
    for (const auto& line : Lines(text))
    {
        // Matches the summary line "cpu" as well as "cpu0", "cpu1" and so on. The summary comes
        // first in the file, so entry 0 is the whole machine and the cores start at 1;
        // ApiGetCpuInfo relies on that.
        if (!StartsWith(line, "cpu"))
        {
            continue;
        }
        std::istringstream in(line);
        std::string name;
        CPUStat s;
        in >> name >> s.user >> s.nice >> s.system >> s.idle >> s.iowait >> s.irq >> s.softirq;
        stats.push_back(s);
    }
    return stats;
}

double CalcCpuUsage(const CPUStat& a, const CPUStat& b)
{
    // The counters are unsigned, so one that went backwards is taken as no change instead of
    // wrapping to a huge number. If the total grew by 100 and idle by 80, the usage is 20.0. Time
    // in iowait counts as busy here.
    const uint64_t total = b.Total() >= a.Total() ? b.Total() - a.Total() : 0;
    const uint64_t idle = b.idle >= a.idle ? b.idle - a.idle : 0;
    if (total == 0 || idle > total)
    {
        return 0.0;
    }
    return 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
}

void ReadNetDevCounters(const char* name, uint64_t& received, uint64_t& sent)
{
    // Zeroed first, so that an unreadable file or an interface that is not listed gives 0 for both
    // counters.
    received = 0;
    sent = 0;
    std::string text;
    if (!ReadText("/proc/net/dev", text))
    {
        return;
    }
    for (const auto& line : Lines(text))
    {
        const size_t at = line.find(name);
        if (at == std::string::npos)
        {
            continue;
        }
        const size_t colon = line.find(':', at);
        // Reading starts after the colon because the first number may follow it without a space.
        std::istringstream in(line.substr(colon == std::string::npos ? at + std::strlen(name) : colon + 1));
        // A line has eight receive columns and then the transmit columns; both groups begin with
        // bytes. Index 0 is therefore bytes received and index 8 bytes sent.
        uint64_t values[9] = {};
        for (auto& v : values)
        {
            in >> v;
        }
        received = values[0];
        sent = values[8];
        return;
    }
}

std::string FormatMbps(uint64_t before, uint64_t after)
{
    // Takes the difference as bytes per second, which holds because GetNetRate waits one second
    // between its readings. 1250000 bytes give 10.00 Mbps; a counter that was reset gives 0.00.
    const double rate = after >= before ? static_cast<double>(after - before) * 8 / 1000 / 1000 : 0.0;
    return FormatFixedPrecision(rate, 2) + " Mbps";
}

std::string GetMacAddress(const char* name)
{
    // The socket serves as a handle for the ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return std::string();
    }
    struct ifreq request{};
    // Copies at most IFNAMSIZ - 1 bytes into a zeroed structure, so the name stays terminated even
    // when it is cut.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    std::string mac;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        mac = text;
    }
    ::close(fd);
    return mac;
}

std::string GetNicModalias(const char* name)
{
    std::string text;
    if (!ReadText(std::string("/sys/class/net/") + name + "/device/modalias", text))
    {
        return std::string();
    }
    // Without a newline find returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\n'));
}

int64_t NowMicros()
{
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// "PID PPID CMD" of one process, from its /proc entry; false when it is gone.
bool ProcessLine(const std::string& pid, std::string& line)
{
    std::string stat;
    if (!ReadText("/proc/" + pid + "/stat", stat))
    {
        return false;
    }
    // The command name stands in parentheses and may hold any byte: the fields go on
    // after the last ")".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
    {
        return false;
    }
    // The first two fields after the name are the state and the parent's process id. The state is
    // read just to get past it.
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    std::string cmdline;
    // The result is not tested: on failure the text stays empty, as it does for kernel threads,
    // and the name in brackets is used below.
    ReadText("/proc/" + pid + "/cmdline", cmdline);
    cmdline.resize(std::min(cmdline.size(), kHostReportCmdlineBytes));
    // The arguments are separated and ended by zero bytes. "ls", 0, "-l", 0 becomes "ls -l " here,
    // and the loop below removes the space at the end.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    while (!cmdline.empty() && cmdline.back() == ' ')
    {
        cmdline.pop_back();
    }
    if (cmdline.empty())
    {
        cmdline = "[" + stat.substr(open + 1, close - open - 1) + "]";
    }
    // Done after the fallback so that it covers the bracketed name too; a newline in either would
    // split the process over two report lines.
    std::replace(cmdline.begin(), cmdline.end(), '\n', ' ');
    line = pid + " " + ppid + " " + cmdline;
    return true;
}
}  // namespace

int GetFileLine()
{
    std::string text;
    if (!ReadText("/proc/meminfo", text))
    {
        return -1;
    }
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string MemOccupyText(const std::string& meminfo)
{
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {"MemTotal:", "MemTotal:"},     {"MemFree:", "MemFree:"},     {"MemAvailable:", "MemAvailable:"},
        {"Buffers:", "MemBuffers:"},    {"Cached:", "MemCached:"},    {"SwapCached:", "SwapCached:"},
        {"SwapTotal:", "SwapTotal:"},   {"SwapFree:", "SwapFree:"}};
    std::string out;
    uint64_t total = 0;
    uint64_t available = 0;
    for (const auto& line : Lines(meminfo))
    {
        std::istringstream in(line);
        std::string name;
        uint64_t value = 0;
        // Skips lines that lack a name followed by a number. The unit after the number is not
        // read, so "Buffers: 120 kB" comes out as "MemBuffers:", a tab and 120.
        if (!(in >> name >> value))
        {
            continue;
        }
        for (const auto& [key, label] : labels)
        {
            // Compares the whole name, so "SwapCached:" is not taken for "Cached:". The output
            // follows the order of the input lines, not that of the table.
            if (name == key)
            {
                out += label + "\t" + std::to_string(value) + "\n";
            }
        }
        if (name == "MemTotal:")
        {
            total = value;
        }
        else if (name == "MemAvailable:")
        {
            available = value;
        }
    }
    // Based on MemAvailable, not MemFree: a total of 8000 with 6000 available gives 25.000000. A
    // missing total gives 0 instead of a division by zero.
    const double usage = total == 0 || available > total
                             ? 0.0
                             : 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
    return out + "Memory usage:\t" + FormatFixedPrecision(usage, 6) + "%\n";
}

void GetMemOccupy(int lines, std::string& out)
{
    std::string text;
    // The line count works purely as a failure signal: GetFileLine returns -1 when the file cannot
    // be read, and other values make no difference.
    if (lines < 0 || !ReadText("/proc/meminfo", text))
    {
        out = "-1 meminfo fopen error";
        return;
    }
    out = MemOccupyText(text);
}

// Appends to the text, whereas GetMemOccupy overwrites it, so BuildAllSystemInfo must call this
// one second.
void GetDiskType(std::string& out)
{
    std::ifstream in("/sys/block/sda/queue/rotational");
    if (!in.is_open())
    {
        out += "-1 Disk rotational open error";
        return;
    }
    int rotational = 0;
    in >> rotational;
    out += std::string("Disk type:\t") + (rotational != 0 ? "HDD" : "SSD");
}

std::string ApiGetCpuInfo()
{
    std::string text;
    int cores = 0;
    std::string model;
    double ghz = 0;
    if (ReadText("/proc/cpuinfo", text))
    {
        for (const auto& line : Lines(text))
        {
            if (StartsWith(line, "processor"))
            {
                ++cores;
            }
            else if (StartsWith(line, "model name"))
            {
                const size_t at = line.find(": ");
                // Overwritten for each processor, so the last one listed supplies the model; the
                // frequency below works the same way.
                model = at == std::string::npos ? std::string() : line.substr(at + 2);
            }
            else if (StartsWith(line, "cpu MHz"))
            {
                const size_t at = line.find(':');
                // From MHz to GHz: 2400.000 becomes 2.4 and is printed as 2.400.
                ghz = at == std::string::npos ? 0 : std::atof(line.c_str() + at + 1) / 1000;
            }
        }
    }
    const auto first = ReadCpuStats();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto second = ReadCpuStats();
    double sum = 0;
    size_t count = 0;
    // Starts at 1 to leave out the summary line, and stops at the shorter sample in case a core
    // appeared or vanished during the wait. The result is the plain average over the cores, or 0.0
    // when /proc/stat could not be read.
    for (size_t i = 1; i < first.size() && i < second.size(); ++i)
    {
        sum += CalcCpuUsage(first[i], second[i]);
        ++count;
    }
    const double usage = count == 0 ? 0.0 : sum / static_cast<double>(count);
    return Header("get_cpu_info") + "CPU Usage: " + FormatFixedPrecision(usage, 1) + "%\n" +
           "CPU Frequency: " + FormatFixedPrecision(ghz, 3) + " GHZ\n" + "CPU Model: " + model + "\n" +
           "CPU Cores: " + std::to_string(cores);
}

std::string GetNetRate()
{
    uint64_t rx1 = 0, tx1 = 0, rx2 = 0, tx2 = 0;
    ReadNetDevCounters(kInterface, rx1, tx1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ReadNetDevCounters(kInterface, rx2, tx2);
    return Header("GetNetRate") + "Download speed: " + FormatMbps(rx1, rx2) + "\n" + "Upload speed: " +
           FormatMbps(tx1, tx2) + "\n" + "Interface: " + kInterface + "\n" + "MAC Address: " +
           GetMacAddress(kInterface) + "\n" + "Model Info: " + GetNicModalias(kInterface);
}

std::string OsVersionText(const std::string& sysname, const std::string& release, const std::string& version,
                          const std::string& osRelease)
{
    return sysname + " " + release + " " + version + osRelease;
}

std::string ApiGetSystemInfo()
{
    struct utsname names{};
    std::string text = "Error getting OS version";
    if (::uname(&names) == 0)
    {
        std::string osRelease;
        // An unreadable file leaves osRelease empty, and the line then holds just the kernel's own
        // names.
        ReadText("/etc/os-release", osRelease);
        text = OsVersionText(names.sysname, names.release, names.version, osRelease);
    }
    return Header("ApiGetSystemInfo") + "OS Version: " + text + "\n";
}

std::string ClockCheckLine(int64_t t1, int64_t t2)
{
    // Exactly 1000 either way still counts as normal. 1500 gives "1500microsecondslow" and -1500
    // gives "-1500microsecondfast", with the sign kept. A negative value is possible because
    // NowMicros reads the wall clock, which can be set back.
    const int64_t diff = t2 - t1;
    if (diff > 1000)
    {
        return std::to_string(diff) + "microsecond" + "slow" + "\n";
    }
    if (diff < -1000)
    {
        return std::to_string(diff) + "microsecond" + "fast" + "\n";
    }
    return "normal\n";
}

std::string ApiTime()
{
    const time_t now = ::time(nullptr);
    char buf[32] = {};
    // ctime_r ends its text with a newline, so the fallback is a bare newline and the following
    // lines keep their places.
    std::string text = ::ctime_r(&now, buf) != nullptr ? std::string(buf) : std::string("\n");
    const int64_t t1 = NowMicros();
    text += std::to_string(t1) + "\n";
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* found = nullptr;
    // The addresses found are freed unread. The call stands between the two clock readings, so
    // their difference covers the time it took.
    if (::getaddrinfo(nullptr, "0", &hints, &found) == 0)
    {
        ::freeaddrinfo(found);
    }
    const int64_t t2 = NowMicros();
    text += std::to_string(t2) + "\n";
    return text + ClockCheckLine(t1, t2) + "time check======================\n";
}

std::string ProcessSectionText(const std::vector<std::string>& lines)
{
    std::string text = Header("GetProcessInfo");
    for (const auto& line : lines)
    {
        text += line + "\n\n";
    }
    return text;
}

std::string GetProcessInfo()
{
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
    {
        return "-1";
    }
    std::vector<long> pids;
    while (const dirent* entry = ::readdir(dir))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Accepts names that are a number to the last character, so entries such as "self" or
        // "meminfo" are passed over. The limit applies in directory order, before sorting, so it
        // does not select the lowest ids.
        if (end != entry->d_name && *end == '\0' && pid > 0 && pids.size() < kHostReportMaxProcesses)
        {
            pids.push_back(pid);
        }
    }
    ::closedir(dir);
    // Sorted as numbers, which puts 9 before 10; text order would not.
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> lines = {"PID PPID CMD"};
    for (const long pid : pids)
    {
        std::string line;
        // A process may end between the listing and this read; it is then left out.
        if (ProcessLine(std::to_string(pid), line))
        {
            lines.push_back(line);
        }
    }
    return ProcessSectionText(lines);
}

std::string BuildAllSystemInfo()
{
    std::string memory;
    GetMemOccupy(GetFileLine(), memory);
    GetDiskType(memory);
    std::string text = Header("GetMemOccupy") + memory + "\n";
    text += ApiGetCpuInfo() + "\n";
    text += GetNetRate() + "\n";
    text += ApiGetSystemInfo() + "\n";
    text += ApiTime() + "\n";
    text += GetProcessInfo() + "\n";
    return text;
}

void GetAllSystemInfo(const httplib::Request& request, httplib::Response& response)
{
    // Passes the function itself, so no section has been gathered when ServeDiagnosticsReport
    // takes over.
    ServeDiagnosticsReport(request, response, BuildAllSystemInfo);
}
