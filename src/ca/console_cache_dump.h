#ifndef ZOR_CA_CONSOLE_CACHE_DUMP_H
#define ZOR_CA_CONSOLE_CACHE_DUMP_H

#include <array>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The cache dump of the test menu: the database's memory report, then one line with
// the sizes of the services' in-memory containers, each read under its owner's own
// lock, one at a time (so the line is no consistent snapshot).
//
// Modes: 0 writes the line to the output and answers "hh"; 1 empties the first
// kClearedCacheCount containers (seek tasks, fail-report records, the three VRF
// caches, the open waits, whose askers are woken) and answers "ddd"; 2 appends the
// line to kCacheDumpFile in the working directory (created when missing; a file that
// cannot be opened loses the line silently) and answers "k". 3 is the teardown: the
// line "start DesInstance", then the sources' teardown (the default drops the
// process-wide services one by one in TeardownOrder, then closes and drops the
// database and empties the open waits), then "end DesInstance"; it answers "ddd". It
// is for a node whose other threads no longer use its services (the caller's duty):
// no menu item reaches it. Every other mode does nothing more and answers "ddd".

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
    // What mode 3 runs.
    std::function<void()> teardown;
    // The file mode 2 appends to.
    std::string filePath = kCacheDumpFile;

    static CacheDumpSources Default();
};

// The services mode 3 drops, by name in the order they are dropped, each with its
// drop; the database and the open waits follow them.
struct TeardownStep
{
    const char* name;
    void (*drop)();
};
std::vector<TeardownStep> TeardownOrder();
// The default teardown: every step of TeardownOrder, then RocksDB::DestoryDB and the
// drop of the RocksDB instance, then the wait registry emptied (its askers woken).
void TearDownServices();

// Each size in decimal followed by ",", then "\n".
std::string CacheLine(const std::array<size_t, kCacheSizeCount>& sizes);

std::string PrintCache(int mode, std::ostream& out, const CacheDumpSources& sources);
// Over std::cout and the process-wide services.
std::string PrintCache(int mode);

#endif
