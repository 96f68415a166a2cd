#ifndef ZOR_CA_BLOCK_SAVE_DB_H
#define ZOR_CA_BLOCK_SAVE_DB_H

#include <tuple>

#include <spdlog/fmt/ranges.h>

#include "db/db_api.h"
#include "include/logging.h"

// Small helpers of the store calls of block saving and the daily totals.

// A store call traced at debug level as "<tag> <accessor> <arguments> status:<status>";
// the text is formatted only when debug logging is on. Answers the status.
template <typename... Args>
DBStatus StoreTrace(const char* tag, DBStatus status, const char* accessor, const Args&... args)
{
    DEBUGLOG("{} {} {} status:{}", tag, accessor, fmt::join(std::tie(args...), " "), static_cast<int>(status));
    return status;
}

// The store calls of block saving, traced with the tag "CCCCCCCCC".
template <typename... Args>
DBStatus SaveTrace(DBStatus status, const char* accessor, const Args&... args)
{
    return StoreTrace("CCCCCCCCC", status, accessor, args...);
}

// The store calls of block deletion, traced with the tag "DeleteBlock".
template <typename... Args>
DBStatus DeleteTrace(DBStatus status, const char* accessor, const Args&... args)
{
    return StoreTrace("DeleteBlock", status, accessor, args...);
}

// A read whose absence counts as zero: true when it succeeded, or found nothing and
// the number is set to 0.
template <typename T>
bool ReadOrZero(DBStatus status, T& number)
{
    if (status == DB_NOT_FOUND)
    {
        number = 0;
        return true;
    }
    return status == DB_SUCCESS;
}

// A list read whose absence counts as an empty list.
inline bool FoundOrAbsent(DBStatus status)
{
    return status == DB_SUCCESS || status == DB_NOT_FOUND;
}

#endif
