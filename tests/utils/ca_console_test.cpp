/*
 * Pins the terminal escape text built from a foreground colour, a background colour and a bold
 * flag.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "utils/ca_console.h"

TEST(CaConsole, ColourEscapes)
{
    EXPECT_EQ(CaConsole(kConsoleColor_Green, kConsoleColor_Black, false).Color(), "\033[40;32m");
    EXPECT_EQ(CaConsole(kConsoleColor_Red, kConsoleColor_Black, true).Color(), "\033[1m\033[40;31m");
    EXPECT_EQ(CaConsole(kConsoleColor_White, kConsoleColor_Blue, false).Color(), "\033[44;37m");
    EXPECT_EQ(CaConsole::Reset(), "\033[0m");

    CaConsole console(kConsoleColor_Yellow, kConsoleColor_Black, true);
    EXPECT_STREQ(static_cast<const char*>(console), "\033[1m\033[40;33m");
    // New colours replace the whole text, so the bold prefix must not linger.
    console.SetColor(kConsoleColor_Cyan, kConsoleColor_Magenta, false);
    EXPECT_STREQ(static_cast<char*>(console), "\033[45;36m");

    testing::internal::CaptureStdout();
    CaConsole::Clear();
    { CaConsole destroyed(kConsoleColor_Red, kConsoleColor_Black, true); }
    // The output comes from Clear alone; destroying a console object prints no reset.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[2J");
}
