/*
 * Pins the node version text and three timer names, and expects the database timer to report
 * itself expired without this test starting it.
 */
#include <gtest/gtest.h>

#include "common/global.h"
#include "utils/ctimer.h"

TEST(Global, NodeVersionAndTimerNames)
{
    EXPECT_EQ(kNodeVersion, "1_3.4.1_p");
    EXPECT_EQ(global::ca::kBlockPoolTimer.Name(), "blockpool");
    EXPECT_EQ(global::ca::kSeekBlockTimer.Name(), "SeekBlock");
    EXPECT_EQ(global::ca::kDataBaseTimer.Name(), "database");
    EXPECT_TRUE(global::ca::kDataBaseTimer.IsExpired());
}
