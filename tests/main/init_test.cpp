// Start-up's first step: a configuration that cannot be read stops start-up with the
// message of the configuration and log steps, before any other service is made.
#include <string>

#include <gtest/gtest.h>

#include "main/main.h"

#include "../utils/temp_cwd.h"

TEST(Init, AConfigurationHoldingNullStopsStartUp)
{
    TempCwd cwd;
    WriteFile("config.json", "null");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Init());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to initialize log!"), std::string::npos) << out;
    // Neither the accounts nor the database were reached.
    EXPECT_FALSE(std::filesystem::exists("cert"));
    EXPECT_FALSE(std::filesystem::exists("data.db"));
}
