// The number texts of the HTTP requests: the scanners against the grammar they replace
// (the old patterns serve as the oracle here, on short texts), their bounds, and the
// long texts at every amount field of the building routes.
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/number_text.h"
#include "api/rpc_create_transaction.h"

#include "../ca/builder_fixture.h"
#include "handler_call.h"

namespace
{
using apitest::Call;
using apitest::Json;

// Short random texts over the bytes that matter to a number, and a few others.
std::vector<std::string> RandomTexts(size_t count, size_t maxLength)
{
    // Signs, blanks, the point, an exponent letter and a hex letter sit beside the digits, so many
    // texts come close to being a number without being one.
    static const std::string kAlphabet = "0123456789.-+ e\tx";
    // The fixed seed gives the same texts on every run, so a text printed by a failure comes up
    // again in the next one.
    std::mt19937 random(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
    {
        // The length runs from 0 to maxLength inclusive, so the empty text can be drawn too.
        std::string text(random() % (maxLength + 1), ' ');
        for (char& c : text)
        {
            c = kAlphabet[random() % kAlphabet.size()];
        }
        out.push_back(text);
    }
    return out;
}

TEST(NumberText, ScannersAcceptWhatTheFormerPatternsAccepted)
{
    // Digits are needed on both sides of the point and a leading zero is allowed only as "0" or
    // "0.": "1.05" matches, while "01", "1." and ".5" do not.
    const std::regex amount(R"((^[1-9]\d*\.\d+$|^0\.\d+$|^[1-9]\d*$|^0$))");
    // Whole numbers from 5 to 20 without a leading zero.
    const std::regex commission("^(5|6|7|8|9|1[0-9]|20)$");
    std::vector<std::string> texts = RandomTexts(20000, 8);
    // Edges that random drawing may miss: 4 and 21 lie just outside the commission range, 5 and 20
    // on it, and "015" has a value in range but the wrong form.
    for (const char* fixed : {"0", "0.5", "00", "01", "1.", ".5", "10", "1.05", "5", "20", "21", "4", "015"})
    {
        texts.push_back(fixed);
    }
    for (const auto& text : texts)
    {
        EXPECT_EQ(IsAmountText(text), std::regex_match(text, amount)) << "[" << text << "]";
        EXPECT_EQ(IsCommissionText(text), std::regex_match(text, commission)) << "[" << text << "]";
    }
}

// std::stoll and std::stoull are the oracle: where they throw, the readers must return false, and
// elsewhere they must give the same value.
TEST(NumberText, LeadingIntegersReadAsTheCLibraryDoesButNeverThrow)
{
    for (const auto& text : RandomTexts(20000, 6))
    {
        int64_t value = 0;
        bool thrown = false;
        long long expected = 0;
        try
        {
            expected = std::stoll(text, nullptr, 10);
        }
        catch (const std::exception&)
        {
            thrown = true;
        }
        // The value is compared only after a successful read; this loop does not say what the
        // output holds after a refusal.
        EXPECT_EQ(ReadLeadingInteger(text, value), !thrown) << "[" << text << "]";
        if (!thrown)
        {
            EXPECT_EQ(value, expected) << "[" << text << "]";
        }
        uint64_t unsignedValue = 0;
        bool unsignedThrown = false;
        unsigned long long unsignedExpected = 0;
        try
        {
            // stoull accepts a minus sign and wraps the result, so "-1" reads as
            // 18446744073709551615 and ReadLeadingUnsigned has to agree.
            unsignedExpected = std::stoull(text, nullptr, 10);
        }
        catch (const std::exception&)
        {
            unsignedThrown = true;
        }
        EXPECT_EQ(ReadLeadingUnsigned(text, unsignedValue), !unsignedThrown) << "[" << text << "]";
        if (!unsignedThrown)
        {
            EXPECT_EQ(unsignedValue, unsignedExpected) << "[" << text << "]";
        }
    }
    struct Case
    {
        std::string text;
        bool read;
        int64_t value;
    };
    // Random texts of at most 6 characters never reach the 64-bit limits, so both limits, their
    // neighbours one step beyond, and a very long number are listed by hand.
    const std::vector<Case> cases = {
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {" \t+12abc", true, 12},
        {"1" + std::string(100000, '0'), false, 0},
        {"", false, 0},
        {"-", false, 0},
    };
    for (const auto& c : cases)
    {
        int64_t value = 0;
        // The cut keeps a failure on the very long number from flooding the log.
        EXPECT_EQ(ReadLeadingInteger(c.text, value), c.read) << c.text.substr(0, 30);
        if (c.read)
        {
            EXPECT_EQ(value, c.value);
        }
    }
    uint64_t big = 0;
    EXPECT_TRUE(ReadLeadingUnsigned("18446744073709551615", big));
    EXPECT_EQ(big, UINT64_MAX);
    // One more than UINT64_MAX must be refused, not wrapped to 0.
    EXPECT_FALSE(ReadLeadingUnsigned("18446744073709551616", big));
}

TEST(NumberText, AmountTextsHaveANamedMaximumLength)
{
    // "1." takes two characters, so kMaxAmountTextLength - 2 fives give a text of exactly the
    // maximum length; the one extra digit below must tip it over.
    const std::string longest = "1." + std::string(kMaxAmountTextLength - 2, '5');
    EXPECT_TRUE(IsAmountText(longest));
    EXPECT_FALSE(IsAmountText(longest + "5"));
    // No amount gives -1 here, so finding it again after the refusal shows that the output was
    // left untouched.
    int64_t units = -1;
    EXPECT_FALSE(AmountTextToUnits("1" + std::string(100000, '0'), units));
    EXPECT_EQ(units, -1);
    EXPECT_TRUE(AmountTextToUnits("1.5", units));
    // 1.5 becomes 150000000, so one whole coin is 100000000 units.
    EXPECT_EQ(units, 150000000);
    // What a reply repeats of a refused text is bounded too.
    const std::string shown = ShownText(std::string(100000, '9'));
    EXPECT_EQ(shown, std::string(kMaxShownTextLength, '9') + "...(100000 bytes)");
    // A short text is repeated unchanged, without the byte count.
    EXPECT_EQ(ShownText("01"), "01");
}

class LongAmountTest : public buildtest::BuilderTest
{
};

// The 100,000-digit amount at every amount field of the building routes: refused with
// the amount's code, the message bounded, nothing built or left pending.
TEST_F(LongAmountTest, HundredThousandDigitAmountIsRefusedAtEveryAmountField)
{
    const std::string a = Node(0);
    const std::string b = Node(1);
    // This text fits the amount grammar, so its length is the only reason to refuse it.
    const std::string huge = "1" + std::string(100000, '0');
    const auto envelope = [](const Json& params) { return Json{{"id", "9"}, {"jsonrpc", "2.0"}, {"params", params}}; };
    struct Case
    {
        const char* route;
        apitest::Handler handler;
        Json body;
    };
    // In these JSON initialisers {a} becomes an array with one string, and the extra braces around
    // the addr/value pairs make "toAddr" an array with one object. The other two routes take plain
    // strings for their addresses.
    const std::vector<Case> cases = {
        {"/GetTransaction", _GetTransaction,
         envelope({{"fromAddr", {a}}, {"toAddr", {{{"addr", b}, {"value", huge}}}}, {"isFindUtxo", false},
                   {"txInfo", ""}})},
        {"/GetStakeTransaction", _GetStake,
         envelope({{"fromAddr", a}, {"stakeAmount", huge}, {"PledgeType", "0"}, {"commissionRate", "10"},
                   {"isFindUtxo", false}, {"txInfo", ""}})},
        {"/GetInvestTransaction", _GetInvest,
         envelope({{"fromAddr", a}, {"toAddr", b}, {"investAmount", huge}, {"investType", "0"},
                   {"isFindUtxo", false}, {"txInfo", ""}})},
    };
    for (const auto& c : cases)
    {
        // Names the route in a failure, since the checks are shared by the three cases.
        SCOPED_TRACE(c.route);
        const Json reply = Call(c.handler, c.body);
        EXPECT_EQ(reply["result"]["code"], kAmountTextRefused);
        // Comparing with ShownText(huge) fixes both the wording and the bound: the reply must not
        // echo the whole amount.
        EXPECT_EQ(reply["result"]["message"], "input value error:" + ShownText(huge));
        EXPECT_EQ(reply["result"]["txJson"], "");
    }
    // Nothing was left pending: the same senders build at once.
    const Json transfer = Call(_GetTransaction, envelope({{"fromAddr", {a}},
                                                          {"toAddr", {{{"addr", b}, {"value", "1"}}}},
                                                          {"isFindUtxo", false},
                                                          {"txInfo", ""}}));
    // Sender a was used in each refused request, so code 0 here shows that none of them left it
    // blocked.
    EXPECT_EQ(transfer["result"]["code"], 0) << transfer.dump();
}
}  // namespace
