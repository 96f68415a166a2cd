/*
 * Checks IPv4 texts in two stages: SplitDottedQuad settles the form and IsDottedQuadAddress then
 * the range of the pieces.
 */
#include "utils/dotted_quad.h"

#include <cstddef>

namespace
{
constexpr size_t kMaxPieceDigits = 3;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
}  // namespace

bool SplitDottedQuad(std::string_view text, std::array<std::string_view, 4>& pieces)
{
    size_t start = 0;
    for (size_t index = 0; index < pieces.size(); ++index)
    {
        size_t end = start;
        // Stops after three digits, so in "1234.1.1.1" the '4' stands where a dot is required and
        // the text is refused.
        while (end < text.size() && IsDigit(text[end]) && end - start < kMaxPieceDigits)
        {
            ++end;
        }
        if (end == start)
        {
            return false;
        }
        pieces[index] = text.substr(start, end - start);
        const bool last = index + 1 == pieces.size();
        if (last)
        {
            // Anything left after the fourth piece, such as a final dot, makes the text invalid.
            return end == text.size();
        }
        if (end >= text.size() || text[end] != '.')
        {
            return false;
        }
        start = end + 1;
    }
    return false;
}

int DottedQuadPieceValue(std::string_view piece)
{
    int value = 0;
    for (char c : piece)
    {
        // Expects digits only: "192" goes 1, 19, 192. Leading zeros stay decimal, so "010" is 10.
        value = value * 10 + (c - '0');
    }
    return value;
}

bool IsDottedQuadAddress(std::string_view text)
{
    std::array<std::string_view, 4> pieces;
    if (!SplitDottedQuad(text, pieces))
    {
        return false;
    }
    for (const auto& piece : pieces)
    {
        if (DottedQuadPieceValue(piece) > 255)
        {
            return false;
        }
    }
    return true;
}
