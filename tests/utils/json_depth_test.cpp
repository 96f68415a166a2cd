// The nesting check that runs before outside JSON is parsed.
#include <string>

#include <gtest/gtest.h>

#include "utils/json_depth.h"

namespace
{
std::string Nested(size_t depth, char open, char close)
{
    return std::string(depth, open) + std::string(depth, close);
}
}  // namespace

TEST(JsonDepthTest, CountsOnlyOpenBracketsOutsideStrings)
{
    struct Case
    {
        std::string text;
        size_t max;
        bool within;
    };
    const Case cases[] = {
        {"", 0, true},
        {"7", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {Nested(128, '[', ']'), kMaxJsonDepth, true},
        {Nested(129, '[', ']'), kMaxJsonDepth, false},
        {Nested(100000, '[', ']'), kMaxJsonDepth, false},
        // Siblings do not add up; closing brackets bring the depth back.
        {"[[],[],{\"a\":[]}]", 3, true},
        {"[[],[],{\"a\":[]}]", 2, false},
        // Brackets in strings, escaped quotes included, are text.
        {R"({"a":"[[[[\"[[[["})", 1, true},
        {R"(["\\",[[]]])", 3, true},
        {R"(["\\",[[]]])", 2, false},
        // Stray closing brackets never make room for deeper nesting.
        {"]]]][[", 2, true},
        {"]]]][[[", 2, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(JsonDepthWithin(c.text, c.max), c.within);
    }
}
