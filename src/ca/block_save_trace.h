#ifndef ZOR_CA_BLOCK_SAVE_TRACE_H
#define ZOR_CA_BLOCK_SAVE_TRACE_H

#include <tuple>

#include <spdlog/fmt/ranges.h>

#include "db/db_api.h"
#include "include/logging.h"

// The store calls of block saving are traced at debug level as
// "CCCCCCCCC <accessor> <arguments> status:<status>"; the text is formatted only when
// debug logging is on. Answers the status. For the save steps only.
template <typename... Args>
DBStatus SaveTrace(DBStatus status, const char* accessor, const Args&... args)
{
    DEBUGLOG("CCCCCCCCC {} {} status:{}", accessor, fmt::join(std::tie(args...), " "), static_cast<int>(status));
    return status;
}

#endif
