// What the console takes from a typed word or line: choices, amounts, percentages,
// flags, counts and seeds, judged by hand with a length cap.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ca/console_input.h"

namespace
{
// Feeds literal words to the console parsers and in-memory streams to the word and line readers,
// comparing each result with a hand-written expectation. A refused menu choice is -1, while
// refused amounts, percentages, flags and integers are empty optionals, so a typed 0 stays
// distinct from a refusal. Both readers advance the same stream, so the order of calls in the last
// two tests is part of what is checked.
TEST(ConsoleInput, MenuChoices)
{
    struct Case
    {
        const char* word;
        int last;
        int choice;
    };
    // The bound is inclusive and comes from the caller: with last 5, "5" is taken and "6" gives
    // -1. A leading zero is refused even when the value would be in range, as in "05".
    const Case cases[] = {
        {"0", 10, 0},   {"7", 10, 7},    {"10", 10, 10}, {"11", 10, -1}, {"99", 10, -1}, {"100", 10, -1},
        {"05", 10, -1}, {"+5", 10, -1},  {"-1", 10, -1}, {"abc", 10, -1}, {"", 10, -1},  {"5", 5, 5},
        {"6", 5, -1},   {"00", 10, -1},  {"1a", 10, -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ParseMenuChoice(c.word, c.last), c.choice) << c.word;
    }
}

TEST(ConsoleInput, AmountsInUnits)
{
    struct Case
    {
        std::string word;
        std::optional<int64_t> units;
    };
    // One whole is 100000000 units, so "12.5" gives 1250000000. Whole amounts stop at 92233720368,
    // because one more would pass the signed 64-bit limit of 9223372036854775807.
    const Case cases[] = {
        {"0.29", 29000000},
        {"1", 100000000},
        {"0.00000001", 1},
        {"12.5", 1250000000},
        {"0", 0},
        {"92233720368", 9223372036800000000},
        {"1e5", std::nullopt},
        {"-1", std::nullopt},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"+5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        // Units beyond 64 bits: refused before any conversion.
        {"92233720369", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {std::string(400, '9'), std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ParseConsoleAmount(c.word), c.units) << c.word;
    }
}

TEST(ConsoleInput, PercentFlagIntegerSeed)
{
    for (const char* word : {"1", "9", "10", "49", "50"})
    {
        EXPECT_EQ(ParseCommissionPercent(word), std::stoi(word)) << word;
    }
    for (const char* word : {"0", "05", "51", "100", "-1", "+5", "", "5a"})
    {
        EXPECT_EQ(ParseCommissionPercent(word), std::nullopt) << word;
    }
    EXPECT_EQ(ParseConsoleFlag("0"), false);
    EXPECT_EQ(ParseConsoleFlag("1"), true);
    for (const char* word : {"2", "yes", "01", ""})
    {
        EXPECT_EQ(ParseConsoleFlag(word), std::nullopt) << word;
    }
    EXPECT_EQ(ParseConsoleInteger("2"), 2);
    EXPECT_EQ(ParseConsoleInteger("-3"), -3);
    // The last word would fit in 64 signed bits and is still refused, so the accepted range is
    // narrower than that.
    for (const char* word : {"abc", "-", "", "1x", "1234567890123456789"})
    {
        EXPECT_EQ(ParseConsoleInteger(word), std::nullopt) << word;
    }
    EXPECT_TRUE(IsConsoleSeedText("0123456789abcdefABCDEF0123456789"));
    // The third word has the right length of 32, so only its "g" can cause the refusal.
    for (const std::string& word : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"})
    {
        EXPECT_FALSE(IsConsoleSeedText(word)) << word;
    }
    EXPECT_EQ(StripConsoleHexPrefix("0xab"), "ab");
    EXPECT_EQ(StripConsoleHexPrefix("ab"), "ab");
}

TEST(ConsoleInput, WordsAreCappedAndTheEndIsSeen)
{
    std::istringstream in("  first\t second\n" + std::string(100000, 'x') + " last");
    EXPECT_EQ(ReadConsoleWord(in), "first");
    EXPECT_EQ(ReadConsoleWord(in), "second");
    const auto huge = ReadConsoleWord(in);
    ASSERT_TRUE(huge.has_value());
    // The size is one above the cap, which lets a caller tell a cut word from one that exactly
    // fills the cap.
    EXPECT_EQ(huge->size(), kMaxConsoleWordLength + 1);
    // The long word is read to its end: the next word is the one after it.
    EXPECT_EQ(ReadConsoleWord(in), "last");
    EXPECT_EQ(ReadConsoleWord(in), std::nullopt);
    EXPECT_EQ(ReadConsoleWord(in), std::nullopt);
}

TEST(ConsoleInput, LinesAfterTheCurrentOne)
{
    const std::string longLine(kMaxConsoleLineLength + 5, 'y');
    // A line read after a word first drops the remainder of that word's line: after "1" the text "
    // rest of it" is skipped. After "0" only the line end is dropped, so the blank line that
    // follows comes back as "" and not as the end of input.
    std::istringstream in("1 rest of it\n  a line with blanks \n0\n\n2\n" + longLine + "\n3\nlast");
    bool tooLong = true;
    EXPECT_EQ(ReadConsoleWord(in), "1");
    EXPECT_EQ(ReadConsoleLine(in, tooLong), "  a line with blanks ");
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(ReadConsoleWord(in), "0");
    EXPECT_EQ(ReadConsoleLine(in, tooLong), "");
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(ReadConsoleWord(in), "2");
    // A cut line keeps exactly the cap and reports the excess through the flag. Its tail is
    // consumed too, otherwise the next word would be the leftover y's and not "3".
    const auto cut = ReadConsoleLine(in, tooLong);
    EXPECT_TRUE(tooLong);
    EXPECT_EQ(cut->size(), kMaxConsoleLineLength);
    EXPECT_EQ(ReadConsoleWord(in), "3");
    EXPECT_EQ(ReadConsoleLine(in, tooLong), "last");
    EXPECT_EQ(ReadConsoleLine(in, tooLong), std::nullopt);
}
}  // namespace
