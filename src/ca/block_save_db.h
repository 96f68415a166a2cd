#ifndef ZOR_CA_BLOCK_SAVE_DB_H
#define ZOR_CA_BLOCK_SAVE_DB_H

#include <tuple>

#include <spdlog/fmt/ranges.h>

#include "db/db_api.h"
#include "include/logging.h"

// Small helpers of the store calls of block saving and the daily totals.

// The store calls of block saving are traced at debug level as
// "CCCCCCCCC <accessor> <arguments> status:<status>"; the text is formatted only when
// debug logging is on. Answers the status. For the save steps only.
template <typename... Args>
DBStatus SaveTrace(DBStatus status, const char* accessor, const Args&... args)
{
    DEBUGLOG("CCCCCCCCC {} {} status:{}", accessor, fmt::join(std::tie(args...), " "), static_cast<int>(status));
    return status;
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
