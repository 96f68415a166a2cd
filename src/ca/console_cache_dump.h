#ifndef ZOR_CA_CONSOLE_CACHE_DUMP_H
#define ZOR_CA_CONSOLE_CACHE_DUMP_H

#include <array>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

// The cache dump of the test menu: the database's memory report, then one line with
// the sizes of the services' in-memory containers, each read under its owner's own
// lock, one at a time (so the line is no consistent snapshot).
//
// Modes: 0 writes the line to the output and answers "hh"; 1 empties the first
// kClearedCacheCount containers (seek tasks, fail-report records, the three VRF
// caches, the open waits, whose askers are woken) and answers "ddd"; 2 appends the
// line to kCacheDumpFile in the working directory (created when missing; a file that
// cannot be opened loses the line silently) and answers "k". Every other mode,
// teardown included, does nothing more and answers "ddd": the services stay in place,
// since other threads of a running node hold on to them.

// Containers on the line, and how many of them (the first ones) mode 1 empties.
inline constexpr size_t kCacheSizeCount = 28;
inline constexpr size_t kClearedCacheCount = 6;
inline constexpr const char* kCacheDumpFile = "cache.txt";

// Where the dump reads and empties. Default() reads the process-wide services.
struct CacheDumpSources
{
    std::function<std::string()> dbMemoryReport;
    std::array<std::function<size_t()>, kCacheSizeCount> sizes;
    std::array<std::function<void()>, kClearedCacheCount> clears;
    // The file mode 2 appends to.
    std::string filePath = kCacheDumpFile;

    static CacheDumpSources Default();
};

// Each size in decimal followed by ",", then "\n".
std::string CacheLine(const std::array<size_t, kCacheSizeCount>& sizes);

std::string PrintCache(int mode, std::ostream& out, const CacheDumpSources& sources);
// Over std::cout and the process-wide services.
std::string PrintCache(int mode);

#endif
