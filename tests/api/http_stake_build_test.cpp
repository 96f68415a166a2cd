// Stake, investment and bonus building called as the HTTP workers call them, on a
// development chain (the built-in genesis funds the dev accounts, nobody has staked).
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_create_stake_transaction.h"
#include "ca/transaction.h"

#include "../ca/builder_fixture.h"
#include "built_tx_check.h"
#include "handler_call.h"

namespace
{
using apitest::Call;
using apitest::Handler;
using apitest::ExpectPaidChangeAndGas;
using apitest::Json;

// Builds JSON request bodies, hands them to the route handlers and checks the replies. Stake and
// Invest fill in parameters that Envelope wraps, TxOf turns the transaction text of a successful
// reply back into a message, and the refusal tests walk tables of bodies with expected codes and
// texts. A successful build marks its outputs as pending in the process-wide DoubleSpendCache, so
// order matters: a second stake from the same account is refused until that entry expires.
Json Envelope(const Json& params)
{
    // nlohmann reads a braced list of pairs that start with a string as an object, so this is one
    // object and not nested arrays.
    return {{"id", "3"}, {"jsonrpc", "2.0"}, {"params", params}};
}

// The defaults form an accepted stake: 20000 is the smallest amount, since 19999.99999999 is
// refused with -6. Numbers travel as text, which lets the tables send malformed ones such as 1e3.
Json Stake(const std::string& from, const std::string& amount = "20000", const std::string& type = "0",
           const std::string& rate = "10", const std::string& info = "")
{
    return Envelope({{"fromAddr", from}, {"stakeAmount", amount}, {"PledgeType", type},
                     {"commissionRate", rate}, {"isFindUtxo", false}, {"txInfo", info}});
}

// 1500 is the smallest amount that passes: with eight decimals it is 150000000000 units, the limit
// named in the refusal text.
Json Invest(const std::string& from, const std::string& to, const std::string& amount = "1500",
            const std::string& type = "0", const std::string& info = "")
{
    return Envelope({{"fromAddr", from}, {"toAddr", to}, {"investAmount", amount}, {"investType", type},
                     {"isFindUtxo", false}, {"txInfo", info}});
}

// txJson is a string holding JSON, so it is parsed a second time here. Call this after the result
// code was seen to be 0: indexing a const Json by a missing key is undefined. A failed parse is
// recorded but still returns a message, possibly empty.
CTransaction TxOf(const Json& reply)
{
    CTransaction tx;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(reply["result"]["txJson"].get<std::string>(), &tx).ok());
    return tx;
}

class HttpStakeBuildTest : public buildtest::BuilderTest
{
};

TEST_F(HttpStakeBuildTest, StakeIsUnsignedWithTheLockedAmountChangeAndGasAndItsSpendIsPending)
{
    const std::string from = Node(0);
    const uint64_t funds = Funds(from);
    // Sent with the 0x prefix, while the owner checked below is the bare address: the prefix is
    // accepted and stripped. StakeRefusals shows that 0X is not.
    const Json reply = Call(_GetStake, Stake("0x" + from, "20000", "0", "5", "memo"));
    const Json& result = reply["result"];
    ASSERT_EQ(result["code"], 0) << reply.dump();
    EXPECT_EQ(reply["method"], "GetStakeTransaction");
    EXPECT_EQ(reply["id"], "3");
    EXPECT_EQ(result["height"], std::to_string(Top()));
    EXPECT_EQ(result["txType"], "0");
    EXPECT_EQ(result["vrfJson"], "{}");

    const CTransaction tx = TxOf(reply);
    EXPECT_TRUE(tx.hash().empty());
    EXPECT_EQ(tx.verifysign_size(), 0);
    EXPECT_EQ(tx.utxo().multisign_size(), 0);
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), from);
    ASSERT_EQ(tx.utxo().vin_size(), 1);
    EXPECT_FALSE(tx.utxo().vin(0).has_vinsign());
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    EXPECT_EQ(tx.identity(), Own());
    EXPECT_EQ(tx.txtype(), 2u);
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_EQ(tx.consensus(), 7u);
    EXPECT_EQ(tx.info(), "bWVtbw==");
    // Compared as exact text, so key order and number format count too. Rate 5 becomes 0.05, and
    // 20000 becomes 20000 * 10^8 = 2000000000000.
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"CommissionRate":0.05,"StakeAmount":2000000000000,"StakeType":"Net"}})");
    EXPECT_EQ(std::to_string(tx.time()), result["time"]);

    ASSERT_NO_FATAL_FAILURE(ExpectPaidChangeAndGas(tx, result, "VirtualStake", 2000000000000, from, funds));

    // The same outputs within the pending period: refused with the stake's own code.
    const Json again = Call(_GetStake, Stake(from));
    EXPECT_EQ(again["result"]["code"], kStakeUtxoInUse);
    EXPECT_EQ(again["result"]["message"], "utxo is using!");
    // Passes a time one past the lifetime counted from the transaction's own time, so the entry
    // expires without waiting and the same account can stake again.
    MagicSingleton<DoubleSpendCache>::GetInstance()->RemoveExpired(tx.time() + DoubleSpendCache::kLifetimeUs + 1);
    EXPECT_EQ(Call(_GetStake, Stake(from))["result"]["code"], 0);
}

TEST_F(HttpStakeBuildTest, StakeRefusals)
{
    const std::string a = Node(1);
    struct Case
    {
        Json body;
        int code;
        std::string message;  // empty: not compared
    };
    // Several amounts sit right at a limit: 19999.99999999 is 1999999999999 units, one short of
    // the minimum, and 92233720368.54775808 is 2^63 units, one more than a signed 64-bit integer
    // holds. 92233720368 still fits, as 9223372036800000000, and so gets as far as the balance
    // shortfall, -15.
    const std::vector<Case> cases = {
        {Stake(a, "01"), -3004, "input value error:01"},
        {Stake(a, "1."), -3004, ""},
        {Stake(a, ".5"), -3004, ""},
        {Stake(a, "-1"), -3004, ""},
        {Stake(a, "1e3"), -3004, ""},
        {Stake(a, ""), -3004, ""},
        {Stake(a, "20000", "0", "4"), -1, "input pumping percentage error:4"},
        {Stake(a, "20000", "0", "21"), -1, ""},
        {Stake(a, "20000", "0", "05"), -1, ""},
        {Stake("", "20000"), -3, ""},
        {Stake("0X" + a), -3, ""},
        {Stake(a, "0"), -5, "Stake amount is zero !"},
        {Stake(a, "92233720368.54775808"), -5, ""},
        {Stake(a, "19999.99999999"), -6, "The pledge amount must be greater than 2000000000000"},
        {Stake(a, "20000", "1"), -7, "Unknown stake type!"},
        {Stake(a, "20000", "0", "10", std::string(769, 'x')), -9,
         "The information entered exceeds the specified length"},
        {Stake(a, "92233720368"), -15, ""},
    };
    for (const auto& c : cases)
    {
        const Json reply = Call(_GetStake, c.body);
        EXPECT_EQ(reply["result"]["code"], c.code) << c.body.dump() << " -> " << reply.dump();
        if (!c.message.empty())
        {
            EXPECT_EQ(reply["result"]["message"], c.message) << c.body.dump();
        }
    }
    // The shortfall comes after the gas step: gas and time are answered.
    const Json shortfall = Call(_GetStake, Stake(a, "92233720368"));
    EXPECT_FALSE(shortfall["result"]["gas"].get<std::string>().empty());
    // A type text without a leading number leaves the builder uncalled: the route's
    // read failure.
    const Json noType = Call(_GetStake, Stake(a, "20000", "abc"));
    EXPECT_EQ(noType["result"]["code"], kParseFailCode);
    EXPECT_EQ(noType["result"]["message"], "pase fail:PledgeType is not a number: abc");
    // 768 bytes are 1024 Base64 characters: accepted; "12abc" reads as 12 -> unknown.
    EXPECT_EQ(Call(_GetStake, Stake(a, "20000", "12abc"))["result"]["code"], -7);
    // 20 is the highest rate, as 21 is refused above. Success on account a also shows that the
    // refusals left its outputs free, since a pending one would answer kStakeUtxoInUse.
    EXPECT_EQ(Call(_GetStake, Stake(a, "20000", "0", "20", std::string(768, 'x')))["result"]["code"], 0);
}

// Nobody has staked, so well-formed requests end at the chain-state codes: -103 for investing,
// -101 for unstaking and disinvesting. The other rows fail on their own parameters.
TEST_F(HttpStakeBuildTest, InvestUnstakeDisinvestAndBonusRefusalsOnAChainWithoutStakes)
{
    const std::string investor = Investor(0);
    const std::string node = Node(0);
    const std::string hash(64, 'a');
    // The hash carries 0x here and is bare in disinvest; both spellings get as far as -101.
    auto unstake = [&](const std::string& from) {
        return Envelope({{"fromAddr", from}, {"utxoHash", "0x" + hash}, {"isFindUtxo", false}, {"txInfo", ""}});
    };
    auto disinvest = [&](const std::string& from, const std::string& to) {
        return Envelope({{"fromAddr", from}, {"toAddr", to}, {"utxoHash", hash}, {"isFindUtxo", false},
                         {"txInfo", ""}});
    };
    struct Case
    {
        Handler handler;
        Json body;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {_GetInvest, Invest(investor, node, "1e3"), -3004, "input value error:1e3"},
        {_GetInvest, Invest(investor, "nope"), -4, "The receiver address is incorrect"},
        {_GetInvest, Invest(investor, node, "1499.99999999"), -5, "investment amount less 150000000000"},
        {_GetInvest, Invest(investor, node, "0"), -5, "investment amount less 150000000000"},
        {_GetInvest, Invest(investor, node), -103, "The invested account is not pledged"},
        {_GetInvest, Invest("", node), -2, "Check parameters failed"},
        {_GetUnstake, unstake(node), -101, "Get all stake address failed"},
        {_GetUnstake, unstake(""), -2, ""},
        {_GetDisinvest, disinvest(investor, node), -101, "GetBonusAddrByInvestAddr failed"},
        {_GetDisinvest, disinvest(investor, "0x"), -4, "To address is not normal addr."},
    };
    for (const auto& c : cases)
    {
        const Json reply = Call(c.handler, c.body);
        EXPECT_EQ(reply["result"]["code"], c.code) << c.body.dump() << " -> " << reply.dump();
        if (!c.message.empty())
        {
            EXPECT_EQ(reply["result"]["message"], c.message) << c.body.dump();
        }
    }
    const Json noType = Call(_GetInvest, Invest(investor, node, "1500", ""));
    EXPECT_EQ(noType["result"]["code"], kParseFailCode);
    EXPECT_EQ(noType["result"]["message"], "pase fail:investType is not a number: ");
}

TEST(BuilderErrorTables, EveryQualificationCodeHasItsOwnText)
{
    // CheckBonusQualification answers -1 ... -7; -6 (claimed already) and -7 (not a
    // verify node) are not the texts of other failures.
    for (int code = -1; code >= -7; --code)
    {
        // Asserted before the comparisons, since at() below throws for a missing code.
        ASSERT_TRUE(bounsErrorList.count(code)) << code;
    }
    EXPECT_NE(bounsErrorList.at(-6), bounsErrorList.at(-3));
    EXPECT_NE(bounsErrorList.at(-7), "VerifyBonusAddr fail");
    // The sizes are pinned: adding or dropping a code in one of these tables has to be matched
    // here.
    EXPECT_EQ(unstakeErrorList.size(), 8u);
    EXPECT_EQ(investmentErrorList.size(), 9u);
    EXPECT_EQ(disinvestmentErrorList.size(), 9u);
}
}  // namespace
