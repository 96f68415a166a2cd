/*
 * Splits, sums, joins and trims text byte by byte, with no regard to locale or encoding.
 */
#include "utils/string_util.h"

namespace
{
constexpr const char* kTrimmed = " \t\r\n";
}  // namespace

void StringUtil::SplitString(const std::string& text, const std::string& separator, std::vector<std::string>& out)
{
    if (separator.empty())
    {
        if (!text.empty())
        {
            out.push_back(text);
        }
        return;
    }
    size_t start = 0;
    for (;;)
    {
        const size_t found = text.find(separator, start);
        const size_t end = (found == std::string::npos) ? text.size() : found;
        // Adjacent, leading or trailing separators give empty pieces, which are dropped: "a,,b"
        // yields "a" and "b".
        if (end > start)
        {
            out.push_back(text.substr(start, end - start));
        }
        if (found == std::string::npos)
        {
            return;
        }
        start = found + separator.size();
    }
}

int64_t StringUtil::StringToNumber(const std::string& text)
{
    int64_t sum = 0;
    for (char c : text)
    {
        // The cast fixes the sign on platforms where char is unsigned: byte 0xFF counts as -1.
        sum += static_cast<int8_t>(c);
    }
    return sum;
}

std::string StringUtil::concat(const std::vector<std::string>& items, std::string separator)
{
    std::string result;
    for (const auto& item : items)
    {
        result += item;
        result += separator;
    }
    // With "," the items "a" and "b" form "a,b," and become "a,b".
    if (!result.empty())
    {
        result.pop_back();
    }
    return result;
}

void StringUtil::Trim(std::string& text, bool left, bool right)
{
    if (right)
    {
        const size_t last = text.find_last_not_of(kTrimmed);
        // When every character is trimmed, last is npos and erasing from 0 empties the text.
        text.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (left)
    {
        text.erase(0, text.find_first_not_of(kTrimmed));
    }
}
