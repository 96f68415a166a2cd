/*
 * Fixes the exact behaviour of the string helpers and of Sutil::Format, including results a caller
 * might not expect. The table tests run one call per row; SplitString and Trim change their
 * argument, so those loops build a new vector or string for each row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/string_util.h"
#include "utils/sutil.h"

TEST(SplitString, DropsEmptyPiecesAndAppends)
{
    struct Case
    {
        std::string text;
        std::string separator;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a__b_", "_", {"a", "b"}},
        {"", "_", {}},
        {"___", "_", {}},
        {"1_3.4.1_p", "_", {"1", "3.4.1", "p"}},
        {"a--b--", "--", {"a", "b"}},
        {"a---b", "--", {"a", "-b"}},  // non-overlapping, from the left
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
    {
        // The preset entry must still be in front afterwards, since SplitString adds to the
        // caller's vector and does not clear it.
        std::vector<std::string> out = {"kept"};
        StringUtil::SplitString(c.text, c.separator, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << c.text << " / " << c.separator;
    }
}

TEST(StringToNumber, SignedCharacterSum)
{
    EXPECT_EQ(StringUtil::StringToNumber("AB"), 131);
    // Bytes count as signed values: 0xff is -1, and 0x80 with 0x7f gives -128 + 127 = -1.
    EXPECT_EQ(StringUtil::StringToNumber("\xff"), -1);
    EXPECT_EQ(StringUtil::StringToNumber(std::string("\x80\x7f", 2)), -1);
    EXPECT_EQ(StringUtil::StringToNumber(""), 0);
}

TEST(Concat, DropsOneLastCharacter)
{
    // The last character is dropped even with an empty separator, so "abcd" becomes "abc". With ",
    // " the joined text is "a, b, " and loses just its final space.
    EXPECT_EQ(StringUtil::concat({"ab", "cd"}, ""), "abc");
    EXPECT_EQ(StringUtil::concat({}, ""), "");
    EXPECT_EQ(StringUtil::concat({"a", "b"}, ", "), "a, b,");
    // The joined text is empty here, so there is no character to drop.
    EXPECT_EQ(StringUtil::concat({"", ""}, ""), "");
}

TEST(Trim, ChosenEndsOnly)
{
    struct Case
    {
        std::string text;
        bool left;
        bool right;
        std::string result;
    };
    const Case cases[] = {
        {" \t\r\nab c\n\r\t ", true, true, "ab c"},
        {" \tab \n", true, false, "ab \n"},
        {" \tab \n", false, true, " \tab"},
        {" \tab \n", false, false, " \tab \n"},
        {" \r\n\t", true, true, ""},
        {"\vab\f", true, true, "\vab\f"},  // only the four characters
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        StringUtil::Trim(text, c.left, c.right);
        EXPECT_EQ(text, c.result);
    }
}

TEST(SutilFormat, PercentSOnly)
{
    // A placeholder without an argument stays in the text, while a spare argument, as in "unused"
    // below, is ignored.
    EXPECT_EQ(Sutil::Format("%s-%s", "x"), "x-%s");
    // A double percent sign is no escape: both signs stay.
    EXPECT_EQ(Sutil::Format("100%s%%", "7"), "1007%%");
    EXPECT_EQ(Sutil::Format("%s:%s:%s", std::string("a"), 42, -7LL), "a:42:-7");
    EXPECT_EQ(Sutil::Format("%s", "a", "unused"), "a");
    EXPECT_EQ(Sutil::Format(std::string("%d %s"), 5u), "%d 5");
    EXPECT_EQ(Sutil::Format("end%"), "end%");
    const char* format = "[%s]";
    EXPECT_EQ(Sutil::Format(format, format), "[[%s]]");  // arguments are not formatted again
}
