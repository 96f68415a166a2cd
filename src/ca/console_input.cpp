/*
 * Turns typed text into checked values in two separate stages. The readers work directly on the
 * stream buffer and bound what they keep; the parsers look only at the resulting string and return
 * an empty optional, -1 or false for text they refuse. The word reader leaves the delimiter after
 * a word unread, and the line reader depends on that: it first discards the rest of the line the
 * last word came from.
 */
#include "ca/console_input.h"

#include <cstdlib>
#include <limits>

#include "utils/hex_code.h"

namespace
{
// Eighteen digits reach at most 10^18 - 1, below the int64_t limit of about 9.22 x 10^18, so
// strtoll cannot overflow on a word that passed.
constexpr size_t kMaxIntegerDigits = 18;
constexpr size_t kSeedTextLength = 32;
constexpr int kMaxCommissionPercent = 50;

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Judges the half-open range [from, to). An empty range is false, and that is what refuses "",
// "-", ".5" and "5." in the parsers below.
bool AllDigits(const std::string& text, size_t from, size_t to)
{
    if (from >= to)
    {
        return false;
    }
    for (size_t i = from; i < to; ++i)
    {
        if (!IsDigit(text[i]))
        {
            return false;
        }
    }
    return true;
}
}  // namespace

std::optional<std::string> ReadConsoleWord(std::istream& in)
{
    return ReadConsoleWord(in, kMaxConsoleWordLength);
}

std::optional<std::string> ReadConsoleWord(std::istream& in, size_t maxLength)
{
    // The `true` keeps the sentry from skipping whitespace, which is done by hand below. It still
    // flushes a tied output stream, and it fails on a stream that has already ended.
    std::istream::sentry guard(in, true);
    if (!guard)
    {
        return std::nullopt;
    }
    std::streambuf* buf = in.rdbuf();
    int c = buf->sgetc();
    while (c != std::char_traits<char>::eof() && IsSpace(c))
    {
        c = buf->snextc();
    }
    if (c == std::char_traits<char>::eof())
    {
        in.setstate(std::ios::eofbit | std::ios::failbit);
        return std::nullopt;
    }
    std::string word;
    while (c != std::char_traits<char>::eof() && !IsSpace(c))
    {
        // The <= keeps one character beyond the cap as a mark: with a cap of 128, a 200-character
        // word is returned with 129 characters and is still recognisable as too long. The rest is
        // consumed, so it does not turn up as the next word.
        if (word.size() <= maxLength)
        {
            word.push_back(static_cast<char>(c));
        }
        c = buf->snextc();
    }
    if (c == std::char_traits<char>::eof())
    {
        // The word is complete; the end is seen again at the next read.
        in.setstate(std::ios::eofbit);
    }
    return word;
}

std::optional<std::string> AskConsoleWord(std::istream& in, std::ostream& out, const std::string& prompt, bool lineEnd)
{
    out << prompt;
    if (lineEnd)
    {
        out << std::endl;
    }
    else
    {
        out << std::flush;
    }
    return ReadConsoleWord(in);
}

void DropConsoleLine(std::istream& in)
{
    if (!in.good())
    {
        return;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

std::optional<std::string> ReadConsoleLine(std::istream& in, bool& tooLong)
{
    tooLong = false;
    // Meant to follow a word read. After "5" is read from "5\nhello\n", this consumes the line end
    // and "hello" is returned; called at the start of a fresh line, it would discard that line.
    DropConsoleLine(in);
    if (!in.good())
    {
        return std::nullopt;
    }
    std::streambuf* buf = in.rdbuf();
    std::string line;
    // Tells an empty line, which returns "", from the end of input, which returns nothing. A last
    // line without a line end is still returned.
    bool any = false;
    for (int c = buf->sgetc();; c = buf->snextc())
    {
        if (c == std::char_traits<char>::eof())
        {
            in.setstate(std::ios::eofbit);
            if (!any)
            {
                in.setstate(std::ios::failbit);
                return std::nullopt;
            }
            break;
        }
        any = true;
        if (c == '\n')
        {
            buf->sbumpc();
            break;
        }
        // A line of exactly 4096 characters passes; the 4097th sets the flag, and reading goes on
        // to the line end.
        if (line.size() < kMaxConsoleLineLength)
        {
            line.push_back(static_cast<char>(c));
        }
        else
        {
            tooLong = true;
        }
    }
    return line;
}

int ParseMenuChoice(const std::string& word, int last)
{
    if (word.empty() || word.size() > 2 || !AllDigits(word, 0, word.size()))
    {
        return -1;
    }
    // "0" is a choice but "07" is not. With `last` = 11, "11" gives 11 and "12" gives -1.
    if (word.size() == 2 && word[0] == '0')
    {
        return -1;
    }
    const int value = std::atoi(word.c_str());
    return value <= last ? value : -1;
}

std::optional<int64_t> ParseConsoleAmount(const std::string& word)
{
    if (word.size() > kMaxConsoleWordLength)
    {
        return std::nullopt;
    }
    const size_t point = word.find('.');
    if (point == std::string::npos)
    {
        if (!AllDigits(word, 0, word.size()))
        {
            return std::nullopt;
        }
    }
    else if (!AllDigits(word, 0, point) || !AllDigits(word, point + 1, word.size()))
    {
        return std::nullopt;
    }
    // For "0.29" this is (0.29 + 0.000000005) x 10^8, about 29000000.5, which the cast cuts to
    // 29000000. Without the bias the product falls just below 29000000 and would be cut to
    // 28999999.
    const double units = (std::strtod(word.c_str(), nullptr) + kAmountRoundingBias) * kUnitsPerCoin;
    // Checked before the cast: a double outside the integer's range converts to
    // nothing defined.
    if (!(units < kMaxAmountUnits))
    {
        return std::nullopt;
    }
    // As a double the limit is rounded to 2^63, so the strict comparison above lets through only
    // values that fit int64_t.
    return static_cast<int64_t>(units);
}

std::optional<int> ParseCommissionPercent(const std::string& word)
{
    // The leading-zero test also refuses "0" itself, which sets the lower bound of 1.
    if (word.empty() || word.size() > 2 || !AllDigits(word, 0, word.size()) || word[0] == '0')
    {
        return std::nullopt;
    }
    const int value = std::atoi(word.c_str());
    if (value > kMaxCommissionPercent)
    {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ParseConsoleFlag(const std::string& word)
{
    if (word == "0")
    {
        return false;
    }
    if (word == "1")
    {
        return true;
    }
    return std::nullopt;
}

std::optional<int64_t> ParseConsoleInteger(const std::string& word)
{
    const size_t from = (!word.empty() && word[0] == '-') ? 1 : 0;
    // "-" alone fails on the empty digit range; "-0" and "007" pass as 0 and 7.
    if (word.size() - from > kMaxIntegerDigits || !AllDigits(word, from, word.size()))
    {
        return std::nullopt;
    }
    return std::strtoll(word.c_str(), nullptr, 10);
}

std::string StripConsoleHexPrefix(const std::string& word)
{
    // Only a lower-case x counts: "0X12" comes back unchanged, and "0x" alone becomes "".
    if (word.size() >= 2 && word[0] == '0' && word[1] == 'x')
    {
        return word.substr(2);
    }
    return word;
}

bool IsConsoleSeedText(const std::string& word)
{
    if (word.size() != kSeedTextLength)
    {
        return false;
    }
    for (const char c : word)
    {
        if (HexDigitValue(c) < 0)
        {
            return false;
        }
    }
    return true;
}
