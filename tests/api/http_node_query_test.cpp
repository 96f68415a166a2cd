// The balance, stake node list, bonus, delegate and role endpoints over a fed chain,
// called as the HTTP workers call them, their answers set against the peer queries
// and the store.
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "../ca/query_fixture.h"
#include "api/http_api.h"
#include "api/http_node_query.h"
#include "ca/query_nodes.h"
#include "handler_call.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

using namespace querytest;
using apitest::Call;
using apitest::Json;

namespace
{
// Builds the full request body around one address, which goes in unchanged. Each caller therefore
// decides whether the "0x" prefix is sent, and both forms are used below.
Json Params(const std::string& addr) { return {{"id", "7"}, {"jsonrpc", "2.0"}, {"params", {{"addr", addr}}}}; }
}  // namespace

using HttpNodeQuery = QueryChain;

TEST_F(HttpNodeQuery, BalanceRows)
{
    const std::string unfunded = GenerateAddr("never funded");
    std::string wrongCase = Node(3);
    // Flips the case of the first letter found and then stops, so the length, the digits and the
    // other letters stay as in Node(3). The refusal in the last row thus comes from letter case
    // alone. The casts to unsigned char are needed because the ctype functions are undefined for
    // negative char values.
    for (char& c : wrongCase)
    {
        if (std::isalpha(static_cast<unsigned char>(c)))
        {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
            break;
        }
    }
    // The first two rows differ only in the prefix and expect the same reply, whose address
    // carries "0x" either way. The refused row still gets its address back, but its balance is an
    // empty text and not "0", which is the answer for a valid address without funds.
    struct Row
    {
        std::string given;
        int code;
        std::string message;
        std::string balance;
        std::string addr;
    } rows[] = {
        {"0x" + Node(3), 0, "success", std::to_string(2 * kCoin), "0x" + Node(3)},
        {Node(3), 0, "success", std::to_string(2 * kCoin), "0x" + Node(3)},
        {"0x" + unfunded, 0, "success", "0", "0x" + unfunded},  // never received anything
        {"0x" + wrongCase, -1, "address is invalid", "", "0x" + wrongCase},
    };
    for (const auto& row : rows)
    {
        const Json r = Call(_GetBalance, Params(row.given))["result"];
        EXPECT_EQ(r["code"], row.code) << row.given;
        EXPECT_EQ(r["message"], row.message) << row.given;
        EXPECT_EQ(r["balance"], row.balance) << row.given;
        EXPECT_EQ(r["addr"], row.addr) << row.given;
    }
}

TEST_F(HttpNodeQuery, StakeNodeListIsTheKnownNodesAnswerAsJson)
{
    // Two peers are added and the node itself is Node(0), which the query lists too: 2 + 1 gives
    // the three entries expected below.
    AddPeer(Node(1), 4, "staked");
    AddPeer(Node(5), 3, "never staked");
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(Node(0));
    GetAllStakeNodeListAck answer;
    // The peer query is called directly and its answer printed with protobuf's own JSON printer.
    // This gives the expected value without going through the route.
    ASSERT_EQ(GetAllStakeNodeListReqImpl(nullptr, answer), 0);
    std::string text;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(answer, &text).ok());

    const Json reply = Call(_GetAllStakeNodeListnowledge, Json::object());
    EXPECT_EQ(reply["method"], "GetAllStakeNodeList");
    EXPECT_EQ(reply["result"]["code"], 0);
    EXPECT_EQ(reply["result"]["message"], "");
    EXPECT_EQ(reply["result"]["list"], Json::parse(text));
    // The outer "list" is the field of the HTTP record, the inner one the repeated field of the
    // printed message.
    const Json& listed = reply["result"]["list"]["list"];
    ASSERT_EQ(listed.size(), 3u);
    // Counting the matches, rather than taking a fixed index, leaves the order of the nodes open.
    // The final check for 1 fails both when the node is absent and when it is listed twice.
    int neverStaked = 0;
    for (const auto& node : listed)
    {
        if (node["addr"] == "0x" + Node(5))
        {
            ++neverStaked;
            EXPECT_EQ(node["height"], "3");  // 64-bit integers as decimal text
            EXPECT_EQ(node["name"], "never staked");
        }
    }
    EXPECT_EQ(neverStaked, 1);
}

TEST_F(HttpNodeQuery, StakeNodeListWithoutPeers)
{
    // Only the own id is set and no peer is added. The route reports -1, yet its list still
    // carries one entry, so a caller can't take an error code to mean an empty list.
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(Node(0));
    const Json alone = Call(_GetAllStakeNodeListnowledge, Json::object())["result"];
    EXPECT_EQ(alone["code"], -1);
    EXPECT_EQ(alone["message"], "peerlist is empty");
    EXPECT_EQ(alone["list"]["list"].size(), 1u);
}

// An answer that cannot become JSON is refused with its own code, and the half-made
// text is never parsed as JSON (which would throw inside the HTTP worker).
TEST_F(HttpNodeQuery, StakeNodeListThatCannotBecomeJsonIsRefused)
{
    AddPeer(Node(1), 4, "staked");
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(Node(0));
    GetAllStakeNodeListAck answer;
    ASSERT_EQ(GetAllStakeNodeListReqImpl(nullptr, answer), 0);

    get_all_stake_node_list_ack refused;
    // Stands in for a printer that fails halfway: it leaves an unclosed array in the text and
    // returns false. Code that ignored the result and parsed the text would throw, which the next
    // check catches.
    const ProtoToJson failing = [](const google::protobuf::Message&, std::string& text) {
        text = "{\"list\": [";
        return false;
    };
    ASSERT_NO_THROW(StakeNodeListReply(answer, failing, refused));
    EXPECT_EQ(refused.code, kStakeNodeListJsonFailCode);
    EXPECT_EQ(refused.message, "protobuff to json fail");
    // The refused list is JSON null, neither an empty object nor the partial text.
    EXPECT_TRUE(refused.list.is_null());

    // The printer the route uses gives the list with the answer's code and message.
    get_all_stake_node_list_ack listed;
    StakeNodeListReply(answer, ProtobufJson, listed);
    EXPECT_EQ(listed.code, 0);
    ASSERT_TRUE(listed.list.contains("list"));
    EXPECT_EQ(listed.list["list"].size(), 2u);
}

TEST_F(HttpNodeQuery, BonusInfoListsTheSignersOfTheDayBefore)
{
    // BonusInfoAt reports on the day before the time it is given, so one day is added to the block
    // time to make it look at the day on which the fed blocks were signed.
    const uint64_t nextDay = savetest::kBlockTime + savetest::kDayUs;
    getAllbonusInfoAck ack;
    BonusInfoAt(nextDay, ack);
    EXPECT_EQ(ack.code, 0);
    EXPECT_EQ(ack.message, "message");
    // GetMorningTime is scaled by 1000000 to match the microseconds of the block times. The
    // reply's "time" is the start of the day asked about, not of the earlier day whose signers are
    // counted.
    const uint64_t dayStart =
        static_cast<uint64_t>(MagicSingleton<TimeUtil>::GetInstance()->GetMorningTime(nextDay)) * 1000000ULL;
    EXPECT_EQ(ack.info["time"], std::to_string(dayStart));
    // Both sides are gathered in maps keyed by address, so the comparison does not depend on the
    // order in which the signers are listed.
    std::map<std::string, uint64_t> counts;
    for (const auto& entry : ack.info["addr_count"])
    {
        counts[entry["address"]] = entry["count"];
    }
    std::map<std::string, uint64_t> expected;
    for (size_t i = 0; i < savetest::kSigners; ++i)
    {
        expected["0x" + Node(i)] = 5;  // five blocks that day, each signed by all seven
    }
    EXPECT_EQ(counts, expected);

    // Today (long after the fed chain's day) no signer list of yesterday is stored.
    const Json today = Call(_ApiGetAllBonusInfo, Json::object())["result"];
    EXPECT_EQ(today, (Json{{"code", -1}, {"message", "DB get sign addr failed!"}, {"info", nullptr}}));
    // Nor for the fed chain's own day, whose day before nobody signed.
    getAllbonusInfoAck first;
    // Asked with the block time itself, the query looks one day further back, where the fed chain
    // has no signers. The refusal leaves "info" null.
    BonusInfoAt(savetest::kBlockTime, first);
    EXPECT_EQ(first.code, -1);
    EXPECT_EQ(first.message, "DB get sign addr failed!");
    EXPECT_TRUE(first.info.is_null());
}

TEST_F(HttpNodeQuery, DelegateInfoAgreesWithTheInvestorsQuery)
{
    // A second, larger investment of investor 0 at node 1: the first one counts.
    txtest::TxDraft d = txtest::InvestDraft(Inv(0), Node(1));
    // The amount of 7777 coins differs from the 5000 of the first investment, so the reply shows
    // which one was read: 7777 would mean the later one, 12777 a sum.
    d.vouts = {{gca::kVirtualInvestAddr, 7777 * kCoin}, {Inv(0), 1}};
    const CTransaction later = txtest::Finish(d);
    // Only the transaction and its entry under node 1 and investor 0 are written. The investor
    // list of the node is left as it was, so investor 0 still appears once in the reply.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetTransactionByHash(later.hash(), later.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(Node(1), Inv(0), later.hash()), DB_SUCCESS);
    });
    const Json r = Call(_ApiGetDelegateInfoReq, Params("0x" + Node(1)))["result"];
    EXPECT_EQ(r["code"], 0);
    EXPECT_EQ(r["message"], "success");
    EXPECT_EQ(r["info"], (Json{{"0x" + Inv(0), std::to_string(5000 * kCoin)},
                               {"0x" + Inv(2), std::to_string(5000 * kCoin)}}));
    // Node 0 after investor 1 withdrew.
    EXPECT_EQ(Call(_ApiGetDelegateInfoReq, Params(Node(0)))["result"]["info"],
              (Json{{"0x" + Inv(0), std::to_string(5000 * kCoin)}}));
    // A node without investors is a success with an empty object, not an error and not null.
    const Json nobody = Call(_ApiGetDelegateInfoReq, Params(Node(5)))["result"];
    EXPECT_EQ(nobody["code"], 0);
    EXPECT_EQ(nobody["info"], Json::object());
}

TEST_F(HttpNodeQuery, DelegateInfoAtTheInvestorBound)
{
    // A new address starts with no investors, so the loop alone sets the count.
    const std::string node = GenerateAddr("crowded node");
    Write([&](DBReadWriter& w) {
        for (int i = 0; i < 998; ++i)
        {
            const std::string investor = GenerateAddr("investor " + std::to_string(i));
            ASSERT_EQ(w.SetInvestAddrByBonusAddr(node, investor), DB_SUCCESS);
            // All 998 investors point at the same stored investment transaction. That is enough
            // here, since the test checks the number of entries and not their amounts.
            ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, _inv0at0.hash()), DB_SUCCESS);
        }
    });
    const Json at998 = Call(_ApiGetDelegateInfoReq, Params(node))["result"];
    EXPECT_EQ(at998["code"], 0);
    EXPECT_EQ(at998["info"].size(), 998u);
    // Adds the 999th investor to the list without an investment entry. 998 is thus the largest
    // number answered, and at 999 the request is refused with an empty object instead of a
    // shortened list.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetInvestAddrByBonusAddr(node, Inv(6)), DB_SUCCESS); });
    const Json at999 = Call(_ApiGetDelegateInfoReq, Params(node))["result"];
    EXPECT_EQ(at999["code"], -2);
    EXPECT_EQ(at999["message"], "The account number to be invested have been invested by 999 people!");
    EXPECT_EQ(at999["info"], Json::object());
}

TEST_F(HttpNodeQuery, AddrTypeRoles)
{
    // The rows cover neither role, staked only and invested only. Addresses are given with and
    // without the prefix, so the roles must be found in either form.
    struct Row
    {
        std::string addr;
        bool staked;
        bool invested;
    } rows[] = {
        {"0x" + GenerateAddr("unknown"), false, false},
        {"0x" + Node(0), true, false},
        {Inv(0), false, true},
    };
    for (const auto& row : rows)
    {
        const Json r = Call(_ApiGetAddrType, Params(row.addr))["result"];
        EXPECT_EQ(r["code"], 0) << row.addr;
        EXPECT_EQ(r["message"], "success");
        EXPECT_EQ(r["isStaked"], row.staked) << row.addr;
        EXPECT_EQ(r["isInvested"], row.invested) << row.addr;
        // Nobody signed the day before now: no bonus, so neither qualified.
        EXPECT_EQ(r["isQualified"], false) << row.addr;
        EXPECT_EQ(r["isBonus"], false) << row.addr;
    }
}
