#ifndef ZOR_CA_QUERY_LOG_SEARCH_H
#define ZOR_CA_QUERY_LOG_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ca/query_bounds.h"

// The file side of a peer's log request: the last lines of a daily log file, or the
// lines from a start time up to the first line holding an end text, cleaned to valid
// UTF-8. A log line begins "[YYYY-MM-DD HH:MM:SS.mmm]"; a record's further lines do not
// and are never used as probes. Every file is hostile: each call reads a bounded number
// of lines and bytes and never holds more than kLogAnswerMaxBytes of answer. Failures
// are answered as texts, never thrown. No state; any number of threads at once.

// The most an answer holds: 60 MiB, and never more than one transport frame carries.
inline constexpr size_t kLogAnswerMaxBytes = std::min<size_t>(62914560, kQueryAnswerMaxBytes);
// The time range is collected in chunks of at most this many bytes, each ending at a
// newline or at this length; the end text is looked for in each chunk.
inline constexpr size_t kLogChunkBytes = 255;
// The longest end text a request may give; it is a plain substring.
inline constexpr size_t kLogEndTextMaxBytes = 64;
// What one probe of the search may step over (bytes, lines) looking for a log line;
// past it the probe counts as landing after the start.
inline constexpr uint64_t kLogProbeScanBytes = 64 * 1024;
inline constexpr uint64_t kLogProbeMaxLines = 1024;
// Steps of the search: more than the bits of any file size.
inline constexpr int kLogSearchMaxSteps = 72;

// The answer texts of the failures.
inline constexpr const char* kLogReadFailure = "Read failure";
inline constexpr const char* kLogNoTimestamp = "Description Failed to resolve the timestamp of the log file";
inline constexpr const char* kLogBadStartTime = "Failed to parse date/time";
inline constexpr const char* kLogEndTextTooLong = "End text too long";
inline constexpr const char* kLogReadFailed = "Read failed: Failed to read the pipeline data";

// What one call read; tests hold calls to their bounds.
struct LogSearchStats
{
    uint64_t lineReads = 0;  // lines examined by the probes
    uint64_t bytesRead = 0;  // bytes read from the file
    int steps = 0;           // steps of the search
};

// The key of a time text "YYYY-MM-DD HH:MM:SS" (UTC), optionally followed by "." and
// digits, which are ignored: milliseconds since the epoch, a whole second. 0; -1 not
// that form; -2 a field out of range.
int TimePointToTimeStamp(const std::string& text, int64_t& key);

// The 23 characters after the first of a line (its time text); shorter lines give
// what there is.
std::string LogToDateTime(const std::string& line);

// The last n lines of the file as they stand (a final line without a newline counts),
// read from the end: at most the last kLogAnswerMaxBytes bytes, starting at a line
// start within them when there is one. Empty when the file cannot be opened or n is 0;
// kLogReadFailed on a read error.
std::string ReadLastNLines(const std::string& path, uint64_t n, LogSearchStats* stats = nullptr);

// The lines after the first log line whose key is at least startText's, up to and
// including the first chunk that contains endText, at most kLogAnswerMaxBytes. The text
// begins with the newline that ends that found line; when the found line is the file's
// first line the text begins with it. A start before the first line starts at the
// first line; a start after the last log line gives the empty text. Failure texts:
// kLogBadStartTime, kLogEndTextTooLong, kLogReadFailure (cannot be opened),
// kLogNoTimestamp (empty, or the first line is no log line).
std::string FileSeekFilterLogs(const char* path, std::string startText, std::string endText,
                               LogSearchStats* stats = nullptr);

// A copy without the bytes that do not begin a complete UTF-8 sequence by their bit
// patterns (each such byte is dropped alone; overlong forms pass).
std::string CleanInvalidUtf8(const std::string& text);
// True when CleanInvalidUtf8 would drop nothing.
bool IsValidUtf8(const std::string& text);

#endif
