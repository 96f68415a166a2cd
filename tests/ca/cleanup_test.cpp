// The ordered shutdown: services stop in turn, the database closes last, after the
// pause that lets running work finish.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/ca.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "include/logging.h"

#include "../utils/temp_cwd.h"

TEST(CaCleanup, StopsTheServicesInOrderAndClosesTheDatabaseAfterThePause)
{
    TempCwd cwd;
    ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit("./logs", false, "debug"));
    ASSERT_TRUE(DBInit("./data.db"));

    const auto start = std::chrono::steady_clock::now();
    CaCleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(kCleanupPauseSeconds));

    // Closed: the store in service now is a new one that was never opened.
    EXPECT_FALSE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator("./logs"))
    {
        log += ReadFile(entry.path().string());
    }
    const std::vector<std::string> steps = {"start clean\n",          "start clean TransactionProcessor",
                                            "start clean ContractDispatcher", "start clean EpollMode",
                                            "start clean PeerNode",       "sleep",
                                            "start clean DB",             "clean finish"};
    size_t at = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step);
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos);
        at = found + step.size();
    }
    MagicSingleton<Log>::GetInstance()->LogDeinit();
}
