/*
 * Checks the form of a logo URL by scanning views into the caller's text, without copying it.
 * IsLogoUrl strips the scheme, lets UserInfoLength measure an optional user part and passes what
 * follows to IsHostAndRest, which cuts off host and port and leaves the remainder to IsPath. The
 * small byte predicates define which characters each part may hold.
 */
#include "common/logo_url.h"

#include <cstddef>
#include <string>

namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsLabelByte(char c)
{
    return IsLetter(c) || IsDigit(c) || c == '-';
}

bool IsHostByte(char c)
{
    return IsLabelByte(c) || c == '.';
}

bool IsPasswordByte(char c)
{
    return IsHostByte(c) || c == '&' || c == '%' || c == '$';
}

bool IsPathByte(char c)
{
    // The slash is in this set, which is why IsPath must follow two readings of it. The colon is
    // not, so in a path it can stand only as the first byte of a piece.
    static const std::string kOthers = ".,?'/+&%$#=~_-@";
    return IsLetter(c) || IsDigit(c) || kOthers.find(c) != std::string::npos;
}

// One dotted-quad piece: 1 ... 3 digits, a three-digit one leading with 0, 1, 2[0-4]
// or 25[0-5], a two-digit one with 1 ... 9; `zero` allows the single digit 0.
bool IsQuadPiece(std::string_view piece, bool zero)
{
    switch (piece.size())
    {
    case 1:
        return IsDigit(piece[0]) && (zero || piece[0] != '0');
    case 2:
        return piece[0] >= '1' && piece[0] <= '9' && IsDigit(piece[1]);
    case 3:
        if (!IsDigit(piece[0]) || !IsDigit(piece[1]) || !IsDigit(piece[2]))
        {
            return false;
        }
        // Digits compare in character order: "249" passes on its second digit, "256" fails on its
        // last.
        return piece[0] <= '1' || (piece[0] == '2' && (piece[1] <= '4' || (piece[1] == '5' && piece[2] <= '5')));
    default:
        return false;
    }
}

bool IsQuadHost(std::string_view host)
{
    size_t start = 0;
    for (int index = 0; index < 4; ++index)
    {
        // The fourth piece takes everything up to the end, so "1.2.3.4.5" leaves "4.5" for it,
        // which fails the digit check.
        const size_t dot = index == 3 ? host.size() : host.find('.', start);
        if (dot == std::string_view::npos || !IsQuadPiece(host.substr(start, dot - start), index != 0))
        {
            return false;
        }
        start = dot + 1;
    }
    return start == host.size() + 1;
}

bool IsDomainHost(std::string_view host)
{
    size_t labels = 0;
    size_t start = 0;
    for (;;)
    {
        const size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // An empty label means an empty host or a leading, trailing or doubled dot.
        if (label.empty())
        {
            return false;
        }
        ++labels;
        if (dot == std::string_view::npos)
        {
            if (labels < 2 || label.size() < 2 || label.size() > 4)
            {
                return false;
            }
            for (char c : label)
            {
                if (!IsLetter(c))
                {
                    return false;
                }
            }
            return true;
        }
        for (char c : label)
        {
            if (!IsLabelByte(c))
            {
                return false;
            }
        }
        start = dot + 1;
    }
}

// Path pieces "/" + one byte other than "/" + path bytes, any number of them. A "/"
// inside a piece may also begin the next piece, so both readings are followed.
bool IsPath(std::string_view path)
{
    bool needByte = false;  // after a piece's "/"
    bool inPiece = false;   // after its byte, reading path bytes
    bool between = true;    // before the first piece
    for (char c : path)
    {
        // The flags are the states that are possible at once. In "/a/:b" the second slash sets
        // both needByte and inPiece; the colon is no path byte, so only the reading in which that
        // slash begins a new piece survives.
        const bool fromStart = (between || inPiece) && c == '/';
        const bool nextInPiece = needByte ? c != '/' : false;
        const bool stayInPiece = inPiece && IsPathByte(c);
        needByte = fromStart;
        inPiece = nextInPiece || stayInPiece;
        between = false;
        if (!needByte && !inPiece)
        {
            return false;
        }
    }
    // An empty path passes through `between`. A lone "/" still waits for its byte and is refused,
    // while "/a/" passes because its last slash also counts as a path byte.
    return between || inPiece;
}

// The host, optional port and path from `at` on.
bool IsHostAndRest(std::string_view text)
{
    size_t end = 0;
    while (end < text.size() && IsHostByte(text[end]))
    {
        ++end;
    }
    const std::string_view host = text.substr(0, end);
    if (!IsQuadHost(host) && !IsDomainHost(host))
    {
        return false;
    }
    if (end < text.size() && text[end] == ':')
    {
        const size_t digits = ++end;
        while (end < text.size() && IsDigit(text[end]))
        {
            ++end;
        }
        // A colon with no digit after it is refused rather than read as an absent port.
        if (end == digits)
        {
            return false;
        }
    }
    return IsPath(text.substr(end));
}

// The length of a leading "user(:password)*@", 0 when there is none.
size_t UserInfoLength(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && IsHostByte(text[at]))
    {
        ++at;
    }
    if (at == 0)
    {
        return 0;
    }
    while (at < text.size() && text[at] == ':')
    {
        const size_t start = ++at;
        while (at < text.size() && IsPasswordByte(text[at]))
        {
            ++at;
        }
        if (at == start)
        {
            return 0;
        }
    }
    return at < text.size() && text[at] == '@' ? at + 1 : 0;
}
}  // namespace

bool IsLogoUrl(std::string_view text)
{
    size_t start = 0;
    for (std::string_view scheme : {"http://", "https://", "ftp://"})
    {
        if (text.substr(0, scheme.size()) == scheme)
        {
            start = scheme.size();
        }
    }
    if (start == 0)
    {
        return false;
    }
    const std::string_view rest = text.substr(start);
    const size_t user = UserInfoLength(rest);
    return (user != 0 && IsHostAndRest(rest.substr(user))) || IsHostAndRest(rest);
}
