/*
 * Turns text descriptions of peers into JSON objects. MatchAt runs a Reader from one offset and
 * collects twelve groups, FindFrom tries it at successive "ip(" positions, and ToObject gives the
 * groups their keys. splitString and parseEntry look for entries anywhere in a text, while
 * PeerObject expects one at the first non-blank character of a node's line. Matching is strict: a
 * field that is missing, out of order or too long means there is no entry at that offset.
 */
#include "api/peer_entry.h"

#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "net/node.h"
#include "utils/base64.h"

namespace
{
// The twelve texts of one entry.
using Groups = std::array<std::string, 12>;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A cursor over the text; each read either advances past what it read or fails.
class Reader
{
public:
    // The offset must not be past the end of the text, since substr throws there. The reads keep
    // this true by stepping over existing characters only.
    Reader(std::string_view text, size_t at) : _text(text), _at(at) {}
    size_t At() const { return _at; }

    bool Literal(std::string_view word)
    {
        // Near the end substr returns a shorter piece, which then compares unequal, so no separate
        // length check is needed.
        if (_text.substr(_at, word.size()) != word)
        {
            return false;
        }
        _at += word.size();
        return true;
    }
    // At least one white-space character (`atLeastOne`) or any number of them.
    bool Spaces(bool atLeastOne)
    {
        const size_t start = _at;
        while (_at < _text.size() && IsSpace(_text[_at]))
        {
            ++_at;
        }
        return !atLeastOne || _at > start;
    }
    // One to `max` characters accepted by `accept`, into `out`.
    template <class Accept>
    bool Run(Accept accept, size_t min, size_t max, std::string& out)
    {
        const size_t start = _at;
        while (_at < _text.size() && accept(_text[_at]))
        {
            // One accepted character beyond the maximum fails the read instead of cutting it: with
            // a maximum of 3, "1234" fails at the "4". A minimum of 0 lets an empty run succeed.
            if (_at - start == max)
            {
                return false;
            }
            ++_at;
        }
        if (_at - start < min)
        {
            return false;
        }
        out.assign(_text.substr(start, _at - start));
        return true;
    }
    bool Digits(std::string& out) { return Run(IsDigit, 1, kPeerEntryMaxDigits, out); }
    // \d+\.\d+\.\d+\.\d+
    bool Ipv4(std::string& out)
    {
        std::string part;
        out.clear();
        for (int i = 0; i < 4; ++i)
        {
            if ((i > 0 && !Literal(".")) || !Digits(part))
            {
                return false;
            }
            out += (i > 0 ? "." : "") + part;
        }
        return true;
    }
    // \d+_\d+\.\d+\.\d+_[ptd]
    bool Version(std::string& out)
    {
        const size_t start = _at;
        std::string part;
        // A failure midway leaves the cursor where it stopped, so a Reader is not used again after
        // a failed read; MatchAt makes a new one for each attempt.
        if (!Digits(part) || !Literal("_") || !Digits(part) || !Literal(".") || !Digits(part) || !Literal(".") ||
            !Digits(part) || !Literal("_"))
        {
            return false;
        }
        if (_at >= _text.size() || (_text[_at] != 'p' && _text[_at] != 't' && _text[_at] != 'd'))
        {
            return false;
        }
        ++_at;
        // Limits the whole text, separators and final letter included: "1_2.0.3_p" counts as 9.
        if (_at - start > kPeerEntryMaxVersion)
        {
            return false;
        }
        out.assign(_text.substr(start, _at - start));
        return true;
    }
    // [^)]* of at most max characters.
    bool Free(size_t max, std::string& out)
    {
        // Ends at the first ")", so a name such as "a)b" yields "a" and the white space required
        // after the bracket is then missing: the entry does not match.
        return Run([](char c) { return c != ')'; }, 0, max, out);
    }

private:
    std::string_view _text;
    size_t _at;
};

// The entry starting exactly at `at`, with its end; nothing when none starts there.
std::optional<std::pair<Groups, size_t>> MatchAt(std::string_view text, size_t at)
{
    Reader r(text, at);
    Groups g;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // The && chain runs left to right and stops at the first failure, so the order of the calls is
    // the grammar. The group numbers must agree with kKeys in ToObject. Blanks inside the brackets
    // are accepted for the height alone, and the address group leaves out its "0x".
    const bool ok = r.Literal("ip(") && r.Ipv4(g[0]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("port(") && r.Digits(g[1]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("ip_l(") && r.Ipv4(g[2]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("port_l(") && r.Digits(g[3]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("kind(") && r.Digits(g[4]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("fd(") && r.Digits(g[5]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("addr(0x") && r.Run(hex, 1, kPeerEntryMaxAddress, g[6]) && r.Literal(")") &&
                    r.Spaces(true) && r.Literal("pulse(") && r.Digits(g[7]) && r.Literal(")") && r.Spaces(true) &&
                    r.Literal("height(") && r.Spaces(false) && r.Digits(g[8]) && r.Spaces(false) &&
                    r.Literal(")") && r.Spaces(true) && r.Literal("name(") && r.Free(kPeerEntryMaxName, g[9]) &&
                    r.Literal(")") && r.Spaces(true) && r.Literal("version(") && r.Version(g[10]) &&
                    r.Literal(")") && r.Spaces(true) && r.Literal("logo(") && r.Free(kPeerEntryMaxLogo, g[11]) &&
                    r.Literal(")");
    if (!ok)
    {
        return std::nullopt;
    }
    return std::make_pair(std::move(g), r.At());
}

// The first entry at or after `from`: every entry begins with "ip(".
std::optional<std::pair<Groups, std::pair<size_t, size_t>>> FindFrom(std::string_view text, size_t from)
{
    // After a failed attempt the search resumes one character on, so a broken entry does not hide
    // a good one behind it.
    for (size_t at = text.find("ip(", from); at != std::string_view::npos; at = text.find("ip(", at + 1))
    {
        if (auto match = MatchAt(text, at))
        {
            return std::make_pair(std::move(match->first), std::make_pair(at, match->second));
        }
    }
    return std::nullopt;
}

nlohmann::json ToObject(const Groups& g)
{
    static constexpr std::array<const char*, 12> kKeys = {"ip",   "port",  "ip_l",   "port_l", "kind",    "fd",
                                                          "addr", "pulse", "height", "name",   "version", "logo"};
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < g.size(); ++i)
    {
        // Values stay strings, numbers included, with the digits as they were written.
        out[kKeys[i]] = g[i];
    }
    // These two replace what the loop stored: the address gets back the prefix that MatchAt
    // consumed, and the logo is encoded because its group may hold arbitrary bytes other than ")".
    out["addr"] = "0x" + g[6];
    out["logo"] = Base64Encode(g[11]);
    return out;
}
}  // namespace

std::vector<std::string> splitString(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (auto found = FindFrom(text, from))
    {
        const auto [begin, end] = found->second;
        out.push_back(text.substr(begin, end - begin));
        // Continues just past the closing bracket, so entries do not overlap and the loop moves
        // forward each time. Text between entries is dropped.
        from = end;
    }
    return out;
}

nlohmann::json parseEntry(const std::string& entry)
{
    auto found = FindFrom(entry, 0);
    // Text before and after the first entry is ignored; with no entry the result is JSON null.
    return found ? ToObject(found->first) : nlohmann::json();
}

nlohmann::json PeerObject(const Node& node)
{
    const std::string line = node.InfoStr();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
    {
        return nullptr;
    }
    // No search here: anything but blanks or tabs before the entry gives null. Text after the
    // entry is ignored, as the end offset is not looked at.
    auto match = MatchAt(line, start);
    return match ? ToObject(match->first) : nlohmann::json();
}
