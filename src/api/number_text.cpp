/*
 * Checks and reads number texts in single forward passes over the bytes. The two public readers
 * share SkipBlanksAndSign and ReadMagnitude, which work on an unsigned magnitude, and apply the
 * sign last; they write their output only on success. The amount and commission checks judge the
 * form of the whole text, whereas the readers stop at the first non-digit.
 */
#include "api/number_text.h"

#include <limits>

namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks and one sign from `at` on; true for a "-".
bool SkipBlanksAndSign(std::string_view text, size_t& at)
{
    while (at < text.size() && IsBlank(text[at]))
    {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
    {
        negative = text[at] == '-';
        ++at;
    }
    return negative;
}

// The digits from `at` on as a magnitude; false when there is none or it passes `limit`.
bool ReadMagnitude(std::string_view text, size_t at, uint64_t limit, uint64_t& magnitude)
{
    if (at >= text.size() || !IsDigit(text[at]))
    {
        return false;
    }
    magnitude = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at)
    {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Tested before multiplying, so the product cannot wrap. With limit 9223372036854775807
        // and magnitude 922337203685477580, a next digit 7 passes, but 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10)
        {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    return true;
}
}  // namespace

bool IsAmountText(std::string_view text)
{
    if (text.empty() || text.size() > kMaxAmountTextLength)
    {
        return false;
    }
    size_t at = 0;
    // A leading zero must be the whole integer part: "0.5" goes on at the point, while "05" fails
    // there because "5" is not a point.
    if (text[0] == '0')
    {
        at = 1;
    }
    else
    {
        while (at < text.size() && IsDigit(text[at]))
        {
            ++at;
        }
        if (at == 0)
        {
            return false;
        }
    }
    if (at == text.size())
    {
        return true;
    }
    if (text[at] != '.' || at + 1 == text.size())
    {
        return false;
    }
    for (++at; at < text.size(); ++at)
    {
        if (!IsDigit(text[at]))
        {
            return false;
        }
    }
    return true;
}

bool IsCommissionText(std::string_view text)
{
    // Two characters at most also keeps the sum below 100, so it cannot overflow.
    if (text.empty() || text.size() > 2 || text[0] == '0')
    {
        return false;
    }
    int value = 0;
    for (char c : text)
    {
        if (!IsDigit(c))
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value >= 5 && value <= 20;
}

bool ReadLeadingInteger(std::string_view text, int64_t& value)
{
    size_t at = 0;
    const bool negative = SkipBlanksAndSign(text, at);
    // The negative side reaches one further: "-9223372036854775808" is read, the same digits
    // without the sign are refused.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    if (!ReadMagnitude(text, at, limit, magnitude))
    {
        return false;
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool ReadLeadingUnsigned(std::string_view text, uint64_t& value)
{
    size_t at = 0;
    const bool negative = SkipBlanksAndSign(text, at);
    uint64_t magnitude = 0;
    if (!ReadMagnitude(text, at, std::numeric_limits<uint64_t>::max(), magnitude))
    {
        return false;
    }
    value = negative ? 0 - magnitude : magnitude;
    return true;
}

std::string ShownText(const std::string& text)
{
    if (text.size() <= kMaxShownTextLength)
    {
        return text;
    }
    // Counts bytes, not characters: a 70-byte text gives its first 64 bytes and "...(70 bytes)".
    return text.substr(0, kMaxShownTextLength) + "...(" + std::to_string(text.size()) + " bytes)";
}
