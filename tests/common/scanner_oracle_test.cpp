// The hand-written scanners of logo URLs and IPv4 texts against the regular expressions
// they replace (the oracle lives only here): the same verdict on generated texts that
// reach every branch of the grammar.
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logo_url.h"
#include "net/ip_port.h"
#include "utils/dotted_quad.h"

namespace
{
// The host is either four octets or a name ending in 2 to 4 letters, so "1.2.3.4.com" passes as a
// name although it begins like an address. A path slash must be followed by a character other than
// a slash.
const char* const kLogoPattern =
    "^(http|https|ftp)\\://([a-zA-Z0-9\\.\\-]+(\\:[a-zA-Z0-9\\.&%\\$\\-]+)*@)?((25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|"
    "[1-9]{1}[0-9]{1}|[1-9])\\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\.(25[0-5]|2[0-4][0-9]|"
    "[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])|"
    "([a-zA-Z0-9\\-]+\\.)*[a-zA-Z0-9\\-]+\\.[a-zA-Z]{2,4})(\\:[0-9]+)?(/[^/][a-zA-Z0-9\\.\\,?'\\/\\+&%\\$#\\=~_\\-@]*)*$";
const char* const kValidIpPattern =
    "^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[1-9])"
    "(\\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])){3}$";
const char* const kLocalIpPattern =
    "^(127\\.0\\.0\\.1|10(\\.[0-9]{1,3}){3}|172\\.(1[6-9]|2[0-9]|3[01])(\\.[0-9]{1,3}){2}"
    "|192\\.168(\\.[0-9]{1,3}){2})$";
// More lenient than the valid pattern: a first octet of 0 and padded pieces such as "001" are
// accepted.
const char* const kConfigIpPattern =
    "(\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b)";

// Builds random texts that are close to valid, since purely random characters would hardly ever
// get past the first rule of a pattern.
class Texts
{
public:
    std::string Pick(const std::vector<std::string>& choices) { return choices[_random() % choices.size()]; }
    // The length is drawn from 0 to maxLength, so empty pieces occur as well.
    std::string Run(const std::string& alphabet, size_t maxLength)
    {
        std::string out(_random() % (maxLength + 1), ' ');
        for (char& c : out)
        {
            c = alphabet[_random() % alphabet.size()];
        }
        return out;
    }
    bool Coin() { return _random() % 2 == 0; }

    // The values sit on both sides of the limits, such as 249 and 250 or 255 and 256, along with
    // padded, empty and non-numeric pieces.
    std::string Octet()
    {
        return Pick({"0", "1", "9", "10", "99", "100", "199", "200", "249", "250", "255", "256", "299", "300", "00",
                     "01", "001", "099", "0000", "127", "172", "16", "31", "32", "192", "168", "", "x"});
    }
    std::string Quad()
    {
        std::string out = Octet();
        // The draw gives 3 + (0 to 2) - 1, so a text has three, four or five octets, of which only
        // four can be right.
        const int pieces = 3 + static_cast<int>(_random() % 3) - 1;  // 2 ... 4 more
        for (int i = 0; i < pieces; ++i)
        {
            // The plain dot is listed three times among five choices, so that enough texts keep
            // correct separators and reach the octet checks.
            out += Pick({".", ".", ".", "..", ":"}) + Octet();
        }
        return out;
    }
    std::string Url()
    {
        std::string url = Pick({"http://", "https://", "ftp://", "htp://", "http:/", "HTTP://", ""});
        if (Coin())
        {
            url += Run("ab1.-", 4);
            for (int i = static_cast<int>(_random() % 3); i > 0; --i)
            {
                url += ":" + Run("a1.&%$-@", 3);
            }
            url += Pick({"@", "@", "", "@@"});
        }
        // The plus signs bind tighter than the conditional, so the host is either a quad or the
        // whole three-part name.
        url += Coin() ? Quad() : Run("ab1-.", 4) + Pick({".", ".", ""}) + Run("abZ1", 5);
        if (Coin())
        {
            url += ":" + Run("0123456789a", 4);
        }
        for (int i = static_cast<int>(_random() % 4); i > 0; --i)
        {
            url += Pick({"/", "//", "/x", "/ ", "/\xe4"}) + Run("a.,?'/+&%$#=~_-@ :!\xe4", 5);
        }
        return url;
    }

private:
    // The fixed seed repeats the same sequence in each run, so a text that fails once fails again.
    std::mt19937 _random{11};
};

TEST(ScannerOracle, LogoUrlsAreReadAsTheFormerPatternRead)
{
    const std::regex pattern(kLogoPattern);
    Texts texts;
    size_t accepted = 0;
    for (int i = 0; i < 100000; ++i)
    {
        const std::string url = texts.Url();
        const bool expected = std::regex_match(url, pattern);
        // Counting the accepted texts guards the comparison: if the generator made only bad URLs,
        // a scanner that refuses everything would agree with the pattern.
        accepted += expected ? 1 : 0;
        ASSERT_EQ(IsLogoUrl(url), expected) << "[" << url << "]";
    }
    // The generator reaches both verdicts, the accepted ones through every branch.
    EXPECT_GT(accepted, 300u);
    // These fixed texts pin the edges: a last label of one or seven letters fails, a lone slash at
    // the end fails, and "/a//b" passes because later slashes belong to the segment.
    for (const char* fixed : {"https://example.com/logo.png", "http://a.b.cc:80/x/y?z=1", "ftp://u:p@1.2.3.4/",
                              "http://1.2.3.4.com", "http://0.1.1.1", "http://example.c", "http://example.toolong",
                              "http://ex_ample.com", "http://a.com/\xe4", "http://a.com//", "http://a.com/a//b"})
    {
        EXPECT_EQ(IsLogoUrl(fixed), std::regex_match(std::string(fixed), pattern)) << fixed;
    }
    // Linear on a long text (the limit of a logo is checked before, this is the scanner alone).
    EXPECT_TRUE(IsLogoUrl("http://example.com/" + std::string(1000000, 'a')));
}

TEST(ScannerOracle, Ipv4TextsAreReadAsTheFormerPatternsRead)
{
    const std::regex valid(kValidIpPattern);
    const std::regex local(kLocalIpPattern);
    const std::regex config(kConfigIpPattern);
    Texts texts;
    for (int i = 0; i < 30000; ++i)
    {
        const std::string ip = texts.Quad();
        EXPECT_EQ(IpPort::IsValidIp(ip), std::regex_match(ip, valid)) << "[" << ip << "]";
        EXPECT_EQ(IpPort::IsLocalIp(ip), std::regex_match(ip, valid) && std::regex_match(ip, local)) << "[" << ip << "]";
        std::array<std::string_view, 4> pieces;
        bool dotted = SplitDottedQuad(ip, pieces);
        // After a successful split each piece must be at most 255; the first larger one turns the
        // verdict false and ends the loop. If the split failed, the pieces are not read.
        for (size_t p = 0; dotted && p < pieces.size(); ++p)
        {
            dotted = DottedQuadPieceValue(pieces[p]) <= 255;
        }
        EXPECT_EQ(dotted, std::regex_match(ip, config)) << "[" << ip << "]";
    }
}
}  // namespace
