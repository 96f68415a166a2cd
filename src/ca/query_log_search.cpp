#include "ca/query_log_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "include/logging.h"
#include "utils/magic_singleton.h"

namespace
{
// Reads through a small cache block with pread; counts what it reads.
class LogFile
{
public:
    explicit LogFile(const char* path, LogSearchStats& stats) : _stats(stats)
    {
        _fd = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (_fd >= 0 && ::fstat(_fd, &st) == 0 && S_ISREG(st.st_mode))
        {
            _size = static_cast<uint64_t>(st.st_size);
            _open = true;
        }
    }
    ~LogFile()
    {
        if (_fd >= 0)
        {
            ::close(_fd);
        }
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool Open() const { return _open; }
    uint64_t Size() const { return _size; }
    bool Failed() const { return _failed; }

    // The byte at pos, -1 at or past the end (or on a read error).
    int Byte(uint64_t pos)
    {
        if (pos < _blockStart || pos >= _blockStart + _blockLen)
        {
            if (!Fill(pos))
            {
                return -1;
            }
        }
        return static_cast<unsigned char>(_block[pos - _blockStart]);
    }

    // Up to len bytes from pos appended to out; the count read, 0 at the end.
    size_t Read(uint64_t pos, size_t len, std::string& out)
    {
        const size_t before = out.size();
        out.resize(before + len);
        ssize_t got;
        do
        {
            got = ::pread(_fd, out.data() + before, len, static_cast<off_t>(pos));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
        {
            _failed = true;
            got = 0;
        }
        out.resize(before + static_cast<size_t>(got));
        _stats.bytesRead += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }

private:
    bool Fill(uint64_t pos)
    {
        _blockStart = pos - pos % kBlock;
        _block.clear();
        _blockLen = Read(_blockStart, kBlock, _block);
        return pos < _blockStart + _blockLen;
    }

    static constexpr size_t kBlock = 4096;
    LogSearchStats& _stats;
    int _fd = -1;
    bool _open = false;
    bool _failed = false;
    uint64_t _size = 0;
    std::string _block;
    uint64_t _blockStart = 0;
    uint64_t _blockLen = 0;
};

constexpr size_t kTimeTextLen = 19;   // YYYY-MM-DD HH:MM:SS
constexpr size_t kLogHeadLen = 24;    // "[" and the 23 characters of the time text

bool Digits(const std::string& text, size_t at, size_t count, int& value)
{
    value = 0;
    for (size_t i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The key of a line that begins as a log line; nothing for any other line.
std::optional<int64_t> LogLineKey(const std::string& head)
{
    if (head.size() < 4 || head.compare(0, 4, "[202") != 0)
    {
        return std::nullopt;
    }
    int64_t key = 0;
    if (TimePointToTimeStamp(LogToDateTime(head).substr(0, kTimeTextLen), key) != 0)
    {
        return std::nullopt;
    }
    return key;
}

struct Probe
{
    enum Kind
    {
        kNone,     // no line starts in [from, limit)
        kUnknown,  // the budget ran out before a log line
        kFound
    } kind = kNone;
    uint64_t start = 0;
    int64_t key = 0;
};

// The first log line that starts at or after `from` and before `limit`, stepping over
// other lines within the probe budget.
Probe FirstLogLineFrom(LogFile& file, uint64_t from, uint64_t limit, LogSearchStats& stats)
{
    Probe probe;
    uint64_t scanned = 0;
    uint64_t pos = from;
    if (pos > 0)
    {
        // The next line start is after the first newline at from - 1 or later.
        pos = from - 1;
        while (pos < limit && file.Byte(pos) != '\n')
        {
            if (++scanned > kLogProbeScanBytes || file.Byte(pos) < 0)
            {
                probe.kind = file.Byte(pos) < 0 ? Probe::kNone : Probe::kUnknown;
                return probe;
            }
            ++pos;
        }
        ++pos;
    }
    for (uint64_t lines = 0; pos < limit; ++lines)
    {
        if (lines >= kLogProbeMaxLines)
        {
            probe.kind = Probe::kUnknown;
            return probe;
        }
        ++stats.lineReads;
        std::string head;
        for (uint64_t i = pos; i < pos + kLogHeadLen; ++i)
        {
            const int byte = file.Byte(i);
            if (byte < 0 || byte == '\n')
            {
                break;
            }
            head.push_back(static_cast<char>(byte));
        }
        if (auto key = LogLineKey(head))
        {
            probe.kind = Probe::kFound;
            probe.start = pos;
            probe.key = *key;
            return probe;
        }
        // A continuation line or some other text: on to the next line.
        while (pos < limit && file.Byte(pos) != '\n')
        {
            if (file.Byte(pos) < 0)
            {
                return probe;
            }
            if (++scanned > kLogProbeScanBytes)
            {
                probe.kind = Probe::kUnknown;
                return probe;
            }
            ++pos;
        }
        ++pos;
    }
    return probe;
}

// The position of the newline that ends the line starting at `start`; nothing when
// none lies within the probe budget.
std::optional<uint64_t> LineEnd(LogFile& file, uint64_t start)
{
    for (uint64_t pos = start; pos < start + kLogProbeScanBytes; ++pos)
    {
        const int byte = file.Byte(pos);
        if (byte < 0)
        {
            return std::nullopt;
        }
        if (byte == '\n')
        {
            return pos;
        }
    }
    return std::nullopt;
}

// Chunks from `offset` until one holds endText, the end of the file or the cap.
std::string Collect(LogFile& file, uint64_t offset, const std::string& endText)
{
    std::string text;
    std::string chunk;
    for (uint64_t pos = offset; text.size() < kLogAnswerMaxBytes;)
    {
        chunk.clear();
        int byte = 0;
        while (chunk.size() < kLogChunkBytes && (byte = file.Byte(pos)) >= 0)
        {
            chunk.push_back(static_cast<char>(byte));
            ++pos;
            if (byte == '\n')
            {
                break;
            }
        }
        if (chunk.empty())
        {
            break;
        }
        const bool last = chunk.find(endText) != std::string::npos;
        text.append(chunk, 0, std::min(chunk.size(), kLogAnswerMaxBytes - text.size()));
        if (last)
        {
            break;
        }
    }
    return text;
}
}  // namespace

int TimePointToTimeStamp(const std::string& text, int64_t& key)
{
    if (text.size() < kTimeTextLen || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
    {
        return -1;
    }
    int year, month, day, hour, minute, second;
    if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second))
    {
        return -1;
    }
    if (text.size() > kTimeTextLen)
    {
        // A fraction of a second: "." and digits, not counted.
        if (text[kTimeTextLen] != '.' || text.size() == kTimeTextLen + 1 || text.size() > kTimeTextLen + 10)
        {
            return -1;
        }
        for (size_t i = kTimeTextLen + 1; i < text.size(); ++i)
        {
            if (text[i] < '0' || text[i] > '9')
            {
                return -1;
            }
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
    {
        return -2;
    }
    const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    key = seconds * 1000;
    return 0;
}

std::string LogToDateTime(const std::string& line)
{
    return line.size() <= 1 ? std::string() : line.substr(1, 23);
}

std::string ReadLastNLines(const std::string& path, uint64_t n, LogSearchStats* stats)
{
    LogSearchStats own;
    LogSearchStats& counted = stats != nullptr ? *stats : own;
    LogFile file(path.c_str(), counted);
    if (!file.Open() || n == 0)
    {
        return std::string();
    }
    const uint64_t size = file.Size();
    const uint64_t floor = size > kLogAnswerMaxBytes ? size - kLogAnswerMaxBytes : 0;
    // Walk back from the end: every newline but a final one starts a line after it.
    std::optional<uint64_t> start;
    std::optional<uint64_t> earliest;
    uint64_t lines = 0;
    // A line may start right at the floor: the newline before it is looked at too.
    const uint64_t lowest = floor > 0 ? floor - 1 : 0;
    for (uint64_t i = size; i > lowest && !start;)
    {
        --i;
        const int byte = file.Byte(i);
        if (byte < 0)
        {
            return kLogReadFailed;
        }
        if (byte == '\n' && i + 1 < size)
        {
            earliest = i + 1;
            if (++lines == n)
            {
                start = i + 1;
            }
        }
    }
    if (!start)
    {
        start = floor == 0 ? 0 : earliest.value_or(floor);
    }
    std::string text;
    for (uint64_t pos = *start; pos < size && text.size() < kLogAnswerMaxBytes;)
    {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(1 << 20, size - pos));
        const size_t got = file.Read(pos, std::min(want, kLogAnswerMaxBytes - text.size()), text);
        if (file.Failed())
        {
            return kLogReadFailed;
        }
        if (got == 0)
        {
            break;
        }
        pos += got;
    }
    return text;
}

std::string FileSeekFilterLogs(const char* path, std::string startText, std::string endText, LogSearchStats* stats)
{
    LogSearchStats own;
    LogSearchStats& counted = stats != nullptr ? *stats : own;
    int64_t target = 0;
    if (TimePointToTimeStamp(startText, target) != 0)
    {
        ERRORLOG("log search: start time unreadable ({} bytes)", startText.size());
        return kLogBadStartTime;
    }
    if (endText.size() > kLogEndTextMaxBytes)
    {
        ERRORLOG("log search: end text of {} bytes, at most {}", endText.size(), kLogEndTextMaxBytes);
        return kLogEndTextTooLong;
    }
    LogFile file(path, counted);
    if (!file.Open())
    {
        DEBUGLOG("Could not open the input file");
        return kLogReadFailure;
    }
    const uint64_t size = file.Size();
    const Probe first = FirstLogLineFrom(file, 0, std::min<uint64_t>(size, kLogHeadLen + 1), counted);
    if (first.kind != Probe::kFound || first.start != 0)
    {
        ERRORLOG("log search: the first line of {} carries no time", path);
        return kLogNoTimestamp;
    }

    // Lower bound over byte offsets: the smallest p whose first log line at or after p
    // is not earlier than the start (or does not exist).
    uint64_t lo = 0;
    uint64_t hi = size;
    while (lo < hi && counted.steps < kLogSearchMaxSteps)
    {
        ++counted.steps;
        const uint64_t mid = lo + (hi - lo) / 2;
        const Probe probe = FirstLogLineFrom(file, mid, hi, counted);
        if (probe.kind == Probe::kFound && probe.key < target)
        {
            // Every offset up to that line's start leads to it.
            lo = probe.start + 1;
        }
        else
        {
            hi = mid;
        }
    }
    const Probe found = FirstLogLineFrom(file, lo, size, counted);
    if (found.kind != Probe::kFound || found.key < target)
    {
        return std::string();
    }
    uint64_t offset = found.start;
    if (found.start != 0)
    {
        // The text begins with the newline that ends the found line.
        offset = LineEnd(file, found.start).value_or(found.start);
    }
    return Collect(file, offset, endText);
}

std::string CleanInvalidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t follow = 0;
        if (byte < 0x80)
        {
            follow = 0;
        }
        else if ((byte & 0xE0) == 0xC0)
        {
            follow = 1;
        }
        else if ((byte & 0xF0) == 0xE0)
        {
            follow = 2;
        }
        else if ((byte & 0xF8) == 0xF0)
        {
            follow = 3;
        }
        else
        {
            ++i;
            continue;
        }
        bool complete = i + follow < n;
        for (size_t k = 1; complete && k <= follow; ++k)
        {
            complete = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!complete)
        {
            ++i;
            continue;
        }
        out.append(text, i, follow + 1);
        i += follow + 1;
    }
    return out;
}

bool IsValidUtf8(const std::string& text)
{
    return CleanInvalidUtf8(text).size() == text.size();
}
