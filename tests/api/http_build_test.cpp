// Transfer building, the output lookups and submission, called as the HTTP workers
// call them, on a development chain (the built-in genesis funds the dev accounts).
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/rpc_create_transaction.h"
#include "api/rpc_tx.h"
#include "ca/transaction.h"
#include "ca/tx_intake.h"

#include "../ca/builder_fixture.h"
#include "built_tx_check.h"
#include "handler_call.h"

namespace
{
using apitest::Call;
using apitest::Handler;
using apitest::ExpectPaidChangeAndGas;
using apitest::Json;
using buildtest::kCoin;


// Builds the request body for _GetTransaction. Recipients are a list of pairs, not a map, so their
// order is kept and a test could repeat an address; amounts stay text, because parsing them is
// part of what is tested.
Json Transfer(const std::vector<std::string>& from, const std::vector<std::pair<std::string, std::string>>& to,
              const std::string& info = "")
{
    // Starting from an explicit array makes an empty recipient list go out as [] and not as null.
    Json toAddr = Json::array();
    for (const auto& [addr, value] : to)
    {
        toAddr.push_back({{"addr", addr}, {"value", value}});
    }
    return {{"id", "7"}, {"jsonrpc", "2.0"},
            {"params", {{"fromAddr", from}, {"toAddr", toAddr}, {"isFindUtxo", false}, {"txInfo", info}}}};
}

std::string ToJson(const google::protobuf::Message& message)
{
    std::string out;
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out).ok());
    return out;
}

// Adds nothing to the builder fixture; it gives these tests a suite name of their own.
class HttpBuildTest : public buildtest::BuilderTest
{
};

// Acceptance and amount are separate answers: a well-formed text can be accepted and still give 0
// units. Callers have to refuse 0 themselves, as the transfer route does with code -6.
TEST(AmountText, PatternAndRangeBeforeAnyCast)
{
    struct Case
    {
        std::string text;
        bool accepted;
        int64_t units;
    };
    // One coin is 100000000 units, so 1.5 gives 150000000. Nine decimals fall below one unit and
    // give 0. 92233720368.54775808 would be 9223372036854775808 units, one more than int64_t
    // holds, and gives 0 as well, not a wrapped value.
    const Case cases[] = {
        {"1.5", true, 150000000},   {"0", true, 0},          {"0.00000001", true, 1},
        {"0.000000001", true, 0},   {"01", false, 0},        {"1.", false, 0},
        {"-1", false, 0},           {"1e3", false, 0},       {" 1", false, 0},
        {".5", false, 0},           {"", false, 0},          {"92233720368.54775808", true, 0},
        {"99999999999999999999", true, 0},
        // Past the amount text's maximum length: refused before it is read.
        {"1" + std::string(400, '0'), false, 0},
    };
    for (const auto& c : cases)
    {
        // The marker -7 shows that a refused text leaves the output argument untouched.
        int64_t units = -7;
        EXPECT_EQ(AmountTextToUnits(c.text, units), c.accepted) << c.text;
        EXPECT_EQ(units, c.accepted ? c.units : -7) << c.text;
    }
}

TEST(TxReqRecord, ToAddrHasItsOwnReaderAndWriter)
{
    tx_req req;
    ASSERT_EQ(req._paseFromJson(R"({"id":"1","jsonrpc":"2.0","params":{"fromAddr":["a"],)"
                                R"("toAddr":[{"addr":"b","value":"1"},{"addr":"b","value":"2"},{"addr":"a0","value":"3"}]}})"),
              "OK");
    // The repeated address b keeps its last value, 2, and the map sorts by address, so a0 comes
    // first when the record is written back.
    EXPECT_EQ(req.toAddr.entries, (std::map<std::string, std::string>{{"a0", "3"}, {"b", "2"}}));
    const Json written = Json::parse(req._paseToString());
    EXPECT_EQ(written["params"]["toAddr"], Json::parse(R"([{"addr":"a0","value":"3"},{"addr":"b","value":"2"}])"));

    tx_req plain;
    ASSERT_EQ(plain._paseFromJson(R"({"id":"1","jsonrpc":"2.0","params":{"fromAddr":[],"toAddr":["x","y"]}})"), "OK");
    // Plain strings in place of objects are not an error: both end up under the same empty key,
    // which leaves one entry.
    EXPECT_EQ(plain.toAddr.entries, (std::map<std::string, std::string>{{"", ""}}));

    tx_req none;
    ASSERT_EQ(none._paseFromJson(R"({"id":"1","jsonrpc":"2.0","params":{"fromAddr":[]}})"), "OK");
    EXPECT_TRUE(none.toAddr.entries.empty());
    // A missing toAddr also reads as OK; the empty map is then written as null, not as an empty
    // array.
    EXPECT_TRUE(Json::parse(none._paseToString())["params"]["toAddr"].is_null());

    tx_req wrong;
    EXPECT_NE(wrong._paseFromJson(R"({"id":"1","jsonrpc":"2.0","params":{"fromAddr":[],"toAddr":[{"addr":5}]}})"),
              "OK");
    getBonusReq bonus;
    ASSERT_EQ(bonus._paseFromJson(R"({"id":"1","jsonrpc":"2.0","params":{"addr":"x"}})"), "OK");
    // The key "addr" does not fill Addr, yet reading answers OK, so OK alone does not tell that
    // the field was given.
    EXPECT_TRUE(bonus.Addr.empty());
}

TEST_F(HttpBuildTest, TransferIsUnsignedWithOutputsAndGasThatAddUpAndItsSpendIsPending)
{
    const std::string from = Node(0);
    const std::string to = Node(1);
    // Taken before the build, as the total that the payment, the change and the gas must add up
    // to.
    const uint64_t funds = Funds(from);
    const Json reply = Call(_GetTransaction, Transfer({"0x" + from}, {{"0x" + to, "1.5"}}, "memo"));
    const Json& result = reply["result"];
    ASSERT_EQ(result["code"], 0) << reply.dump();
    EXPECT_EQ(reply["method"], "GetTransaction");
    EXPECT_EQ(reply["id"], "7");
    EXPECT_EQ(result["height"], std::to_string(Top()));
    EXPECT_EQ(result["txType"], "0");
    EXPECT_EQ(result["vrfJson"], "{}");

    CTransaction tx;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(result["txJson"].get<std::string>(), &tx).ok());
    // No hash, no multisign and no input signature: signing is left to the caller. The owner below
    // is the bare address although the request carried "0x".
    EXPECT_TRUE(tx.hash().empty());
    EXPECT_EQ(tx.utxo().multisign_size(), 0);
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), from);
    ASSERT_EQ(tx.utxo().vin_size(), 1);
    EXPECT_FALSE(tx.utxo().vin(0).has_vinsign());
    EXPECT_EQ(tx.identity(), Own());
    // The transaction's own type is 1 while the reply's txType is "0"; the two are different
    // values and must not be mixed up.
    EXPECT_EQ(tx.txtype(), 1u);
    // The memo is stored Base64-encoded: "memo" becomes bWVtbw==.
    EXPECT_EQ(tx.info(), "bWVtbw==");
    EXPECT_EQ(std::to_string(tx.time()), result["time"]);

    // A fatal check inside the helper returns from the helper alone; this wrapper stops the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(ExpectPaidChangeAndGas(tx, result, to, 150000000, from, funds));

    // A second build over the same output within the pending period is refused.
    const Json again = Call(_GetTransaction, Transfer({from}, {{to, "1"}}));
    EXPECT_EQ(again["result"]["code"], -14);
    EXPECT_EQ(again["result"]["message"], "utxo is using!");
    // Passing a time just beyond the lifetime drops the pending entry without waiting, and the
    // same output can be spent by a new build.
    MagicSingleton<DoubleSpendCache>::GetInstance()->RemoveExpired(tx.time() + DoubleSpendCache::kLifetimeUs + 1);
    EXPECT_EQ(Call(_GetTransaction, Transfer({from}, {{to, "1"}}))["result"]["code"], 0);
}

TEST_F(HttpBuildTest, TransferRefusals)
{
    const std::string a = Node(0);
    const std::string b = Node(1);
    struct Case
    {
        Json body;
        int code;
    };
    // Codes -6 and -3004 split bad amounts: -3004 means the text breaks the pattern, -6 that it
    // converts to 0 units. In the last case both amounts fit int64_t (9223372036800000000 units),
    // but their sum does not; it must still be reported as a shortfall, -12.
    const std::vector<Case> cases = {
        {Transfer({}, {{b, "1"}}), -2},
        {Transfer({a, a}, {{b, "1"}}), -2},
        {Transfer({"0X" + a}, {{b, "1"}}), -2},
        {Transfer({a}, {}), -3},
        {Transfer({a}, {{"nope", "1"}}), -4},
        {Transfer({a}, {{"0x" + a, "1"}}), -5},
        {Transfer({a}, {{b, "0"}}), -6},
        {Transfer({a}, {{b, "0.000000001"}}), -6},
        {Transfer({a}, {{b, "92233720368.54775808"}}), -6},
        {Transfer({a}, {{b, "01"}}), -3004},
        {Transfer({a}, {{b, "1."}}), -3004},
        {Transfer({a}, {{b, "-1"}}), -3004},
        {Transfer({a}, {{b, "1e3"}}), -3004},
        {Transfer({a}, {{b, "1"}}, std::string(769, 'x')), -7},
        {Transfer({a}, {{b, "92233720368"}}), -12},
        {Transfer({a}, {{b, "92233720368"}, {Node(2), "92233720368"}}), -12},
    };
    // The cases share one chain and one sender. A refused build must not leave its spend pending,
    // or the accepted transfer at the end would be refused too.
    for (const auto& c : cases)
    {
        const Json reply = Call(_GetTransaction, c.body);
        EXPECT_EQ(reply["result"]["code"], c.code) << c.body.dump() << " -> " << reply.dump();
    }
    const Json input = Call(_GetTransaction, Transfer({a}, {{b, "01"}}));
    EXPECT_EQ(input["result"]["message"], "input value error:01");
    // A shortfall is found after the gas is worked out, so this refusal still carries gas and
    // time.
    const Json shortfall = Call(_GetTransaction, Transfer({a}, {{b, "92233720368"}}));
    EXPECT_FALSE(shortfall["result"]["gas"].get<std::string>().empty());
    EXPECT_FALSE(shortfall["result"]["time"].get<std::string>().empty());
    // 768 bytes are 1024 Base64 characters: accepted.
    EXPECT_EQ(Call(_GetTransaction, Transfer({a}, {{b, "1"}}, std::string(768, 'x')))["result"]["code"], 0);
}

TEST_F(HttpBuildTest, SubmissionHandsOverToTheIssuingNodeAndAnswersItsCode)
{
    const Json bad = Call(_ApiSendMessage, {{"id", "1"}, {"method", "x"}, {"jsonrpc", "2.0"},
                                            {"result", {{"txJson", "{not json"}, {"vrfJson", "{}"},
                                                        {"height", "0"}, {"txType", "0"}}}});
    // Unreadable txJson has a code of its own, and the reply's method is the route's name, not the
    // "x" that was sent.
    EXPECT_EQ(bad["result"]["code"], kSendUnreadableDocument);
    EXPECT_EQ(bad["method"], "SendMessage");

    // The unsigned transaction is handed to this node's own intake, which refuses it by
    // its rules: the answer is intake's code, never success and never the relay's -1.
    const Json built = Call(_GetTransaction, Transfer({Node(0)}, {{Node(1), "1"}}));
    ASSERT_EQ(built["result"]["code"], 0);
    CTransaction tx;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(built["result"]["txJson"].get<std::string>(), &tx).ok());
    const Json sent = Call(_ApiSendMessage, built);
    // The hash covers the serialized transaction as submitted, and it is answered even when intake
    // refuses.
    EXPECT_EQ(sent["result"]["txHash"], "0x" + Getsha256hash(tx.SerializeAsString()));
    // Intake's verification codes lie at or below this shift, which sets them apart from the
    // relay's -1.
    EXPECT_LE(sent["result"]["code"].get<int>(), kIntakeVerifyShift) << sent.dump();
    EXPECT_EQ(sent["result"]["message"], "TxHelper::SendMessage error");

    // A stake, signed, passes every rule of the young chain's intake and is pooled.
    Json signedDoc = Call(_GetStake, {{"id", "7"}, {"jsonrpc", "2.0"},
                                      {"params", {{"fromAddr", Node(2)}, {"stakeAmount", "20000"},
                                                  {"PledgeType", "0"}, {"commissionRate", "10"},
                                                  {"isFindUtxo", false}, {"txInfo", ""}}}});
    ASSERT_EQ(signedDoc["result"]["code"], 0) << signedDoc.dump();
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(signedDoc["result"]["txJson"].get<std::string>(), &tx).ok());
    // Signing must come before the transaction is written back into the document, and the expected
    // hash below is taken from the signed form. Node(2) has no spend pending from the transfer
    // above.
    ASSERT_EQ(SigTx(tx, Node(2)), 0);
    // Just txJson is replaced; height, txType and the other fields stay as the building route
    // answered them.
    signedDoc["result"]["txJson"] = ToJson(tx);
    const Json accepted = Call(_ApiSendMessage, signedDoc);
    EXPECT_EQ(accepted["result"]["txHash"], "0x" + Getsha256hash(tx.SerializeAsString()));
    EXPECT_EQ(accepted["result"]["code"], 0) << accepted.dump();

    // A transaction naming a peer as issuing node goes to the relay, which cannot
    // reach it here.
    tx.set_identity(Node(1));
    signedDoc["result"]["txJson"] = ToJson(tx);
    // The changed identity decides the path: the document goes to the relay, so the result is a
    // hand-over failure and not a verdict of this node's intake.
    EXPECT_EQ(Call(_ApiSendMessage, signedDoc)["result"]["code"], kSendHandOverFailed);

    const Json contract = Call(_ApiSendContractMessage, {{"id", "1"}, {"method", "x"}, {"jsonrpc", "2.0"},
                                                         {"result", {{"contractJs", "{}"}, {"txJson", "{}"}}}});
    EXPECT_NE(contract["result"]["code"], 0);
    EXPECT_NE(contract["result"]["message"], "success");
}

TEST_F(HttpBuildTest, StakeAndInvestmentLookupsOfAnAddressWithoutThem)
{
    const Json stake = Call(_GetStakeUtxo, {{"id", "1"}, {"jsonrpc", "2.0"}, {"params", {{"fromAddr", Node(0)}}}});
    EXPECT_EQ(stake["result"]["code"], -1);
    EXPECT_EQ(stake["result"]["message"], "fromaddr not stake!");
    // With nothing staked the list is null, not an empty array, so a client must check the code
    // before reading it.
    EXPECT_TRUE(stake["result"]["utxos"].is_null());
    const Json invest = Call(_GetDisinvestUtxo, {{"id", "1"}, {"jsonrpc", "2.0"},
                                                 {"params", {{"fromAddr", Investor(0)}, {"toAddr", Node(0)}}}});
    EXPECT_EQ(invest["result"]["code"], -1);
    EXPECT_EQ(invest["result"]["message"], "The address has no investment in anyone");
}
}  // namespace
