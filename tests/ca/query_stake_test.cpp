// The stake, investment, node, sign-count and bonus queries on a fed chain, answers
// compared as the frame sends them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/query_bounds.h"
#include "ca/query_nodes.h"
#include "ca/query_stake.h"
#include "query_fixture.h"
#include "utils/address_util.h"

using namespace querytest;

namespace
{
GetStakeListReq StakeReq(const std::string& addr)
{
    GetStakeListReq req;
    req.set_addr(addr);
    return req;
}
GetInvestListReq InvestReq(const std::string& addr)
{
    GetInvestListReq req;
    req.set_addr(addr);
    return req;
}
GetRestInvestAmountReq RestReq(const std::string& addr)
{
    GetRestInvestAmountReq req;
    req.set_addr(addr);
    return req;
}
}  // namespace

// The chain holds two stakes of node 0, one at height 1 and one at height 3. The answer has to
// turn their chain order round, so index 0 is the later stake. Each item joins the transaction
// with the block that holds it, which is why block hash and height are checked beside the
// transaction's own fields.
TEST_F(QueryChain, StakeListNewestFirstWithItsBlockAndType)
{
    const GetStakeListAck ack = Ask(&GetStakeListReqImpl, GetStakeListReqCode(), -10, StakeReq(Node(0)));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get Stake List Success");
    ASSERT_EQ(ack.list_size(), 2);
    const StakeItem& newest = ack.list(0);
    EXPECT_EQ(newest.utxo(), _stake0again.hash());
    EXPECT_EQ(newest.blockhash(), _b3.hash());
    EXPECT_EQ(newest.blockheight(), 3u);
    EXPECT_EQ(newest.amount(), static_cast<uint64_t>(3 * kCoin));
    EXPECT_EQ(newest.time(), _stake0again.time());
    EXPECT_EQ(newest.fromaddr(), Node(0));
    EXPECT_EQ(newest.toaddr(), "VirtualStake");
    EXPECT_EQ(newest.detail(), "Net");
    EXPECT_EQ(ack.list(1).utxo(), _stake0.hash());
    EXPECT_EQ(ack.list(1).blockheight(), 1u);
}

// A stake that cannot be read must not spoil the answer: the handler passes over it and still
// returns code 0 with the readable stakes in their usual order. Contrast the investment list,
// where a node without investments turns the code into a failure.
TEST_F(QueryChain, StakeListSkipsBadStakesAndKeepsTheOthers)
{
    // Stake records the rules would never leave, each tied to block 3: 2 and 4
    // outputs, data that is no JSON, data without TxInfo, TxInfo without StakeType.
    auto bad = [&](const std::string& label, int outputs, const std::string& data) {
        // Starting from a valid stake draft keeps the rest of the transaction well formed, so each
        // row fails for the property it names.
        txtest::TxDraft d = txtest::StakeDraft(Node(0));
        // The labels differ in length, so each transaction gets its own time: "two" gives
        // kBlockTime + 703 and "number stake type" gives kBlockTime + 717.
        d.time = savetest::kBlockTime + 700 + label.size();
        d.data = data;
        // The previous hash is made from the label, so the rows do not spend the same output.
        d.inputs = {{Node(0), {{txtest::PrevHash(label), 0}}, ""}};
        d.vouts.clear();
        // Writes one output fewer than the count asked for. With outputs = 3 it runs for i = 0 and
        // 1: 1000 to the virtual stake address, then 1001 back to node 0. With outputs = 2 just
        // the stake output is written.
        for (int i = 0; i < outputs - 1; ++i)
        {
            d.vouts.push_back({i == 0 ? gca::kVirtualStakeAddr : Node(0), 1000 + i});
        }
        return txtest::Finish(d);
    };
    // Valid data for the two rows with a wrong output count. The other four rows ask for the
    // normal 3 outputs and break the data instead, so no row has two defects at once.
    const std::string good = txtest::StakeDraft(Node(0)).data;
    const std::vector<CTransaction> bads = {
        bad("two", 2, good),
        bad("four!", 4, good),
        bad("no json", 3, "{not json"),
        bad("no txinfo", 3, R"({"Other":{}})"),
        bad("no stake type", 3, R"({"TxInfo":{"StakeAmount":5}})"),
        bad("number stake type", 3, R"({"TxInfo":{"StakeType":5}})"),
    };
    // An ASSERT inside this lambda returns from the lambda alone. The test body carries on after a
    // failed write, and the later expectations then fail as well.
    Write([&](DBReadWriter& w) {
        for (const auto& tx : bads)
        {
            ASSERT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
            // With the block link in place, the block lookup cannot be the reason a row is
            // skipped; the output count or the data has to be.
            ASSERT_EQ(w.SetBlockHashByTransactionHash(tx.hash(), _b3.hash()), DB_SUCCESS);
            ASSERT_EQ(w.SetStakeAddressUtxo(Node(0), tx.hash()), DB_SUCCESS);
        }
        // One listed stake that is not stored at all.
        ASSERT_EQ(w.SetStakeAddressUtxo(Node(0), Getsha256hash("missing stake")), DB_SUCCESS);
    });
    // Node 0 now has nine indexed stakes: two good, six malformed and one whose transaction is not
    // stored. Two must remain.
    const GetStakeListAck ack = Ask(&GetStakeListReqImpl, GetStakeListReqCode(), -10, StakeReq(Node(0)));
    EXPECT_EQ(ack.code(), 0);
    ASSERT_EQ(ack.list_size(), 2);
    EXPECT_EQ(ack.list(0).utxo(), _stake0again.hash());
    EXPECT_EQ(ack.list(1).utxo(), _stake0.hash());
}

TEST_F(QueryChain, StakeListRefusals)
{
    const std::string crowded = GenerateAddr("crowded staker");
    Write([&](DBReadWriter& w) {
        // The bound is inclusive, so this writes kQueryMaxListItems + 1 entries, one more than the
        // limit. No transactions are stored for these hashes, so the -15 below shows that index
        // entries are counted, not readable stakes.
        for (size_t i = 0; i <= kQueryMaxListItems; ++i)
        {
            ASSERT_EQ(w.SetStakeAddressUtxo(crowded, Getsha256hash(std::to_string(i))), DB_SUCCESS);
        }
    });
    struct Case
    {
        std::string addr;
        int code;
        std::string message;
    } cases[] = {
        {"", -11, "addr is empty !"},
        {"0x" + Node(0), -12, " addr invalid"},
        {Node(5), -13, "Get Stake utxo error"},
        {crowded, -15, "stake list too large"},
    };
    for (const auto& c : cases)
    {
        const GetStakeListAck ack = Ask(&GetStakeListReqImpl, GetStakeListReqCode(), -10, StakeReq(c.addr));
        EXPECT_EQ(ack.code(), c.code) << c.addr;
        EXPECT_EQ(ack.message(), c.message) << c.addr;
        EXPECT_EQ(ack.list_size(), 0) << c.addr;
    }
}

// Unlike the stake list, this one is not newest first: the investment at height 2 comes before the
// one at height 3, because items follow the order of the nodes.
TEST_F(QueryChain, InvestListOfAnInvestorAtTwoNodes)
{
    const GetInvestListAck ack = Ask(&GetInvestListReqImpl, GetInvestListReqCode(), -10, InvestReq(Inv(0)));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get Invest List Success");
    ASSERT_EQ(ack.list_size(), 2);
    // Nodes in stored order: node 0 first.
    EXPECT_EQ(ack.list(0).utxo(), _inv0at0.hash());
    EXPECT_EQ(ack.list(0).blockheight(), 2u);
    EXPECT_EQ(ack.list(0).toaddr(), "VirtualInvest");
    EXPECT_EQ(ack.list(0).amount(), static_cast<uint64_t>(5000 * kCoin));
    EXPECT_EQ(ack.list(0).fromaddr(), Inv(0));
    // Compares the parsed values first, which ignores spacing and key order. The check on the
    // dumped text after it is stricter and pins the exact string a client receives.
    EXPECT_EQ(nlohmann::json::parse(ack.list(0).detail()),
              nlohmann::json::parse(_inv0at0.data()).at("TxInfo"));
    EXPECT_EQ(ack.list(0).detail(), nlohmann::json::parse(_inv0at0.data()).at("TxInfo").dump());
    EXPECT_EQ(ack.list(1).utxo(), _inv0at1.hash());
    EXPECT_EQ(ack.list(1).blockheight(), 3u);

    struct Case
    {
        std::string addr;
        int code;
        std::string message;
    } cases[] = {
        {"", -11, "addr is empty !"},
        {"0x" + Inv(0), -12, " addr invalid !"},
        {Inv(5), -13, "GetBonusAddr failed !"},
    };
    for (const auto& c : cases)
    {
        const GetInvestListAck refused =
            Ask(&GetInvestListReqImpl, GetInvestListReqCode(), -10, InvestReq(c.addr));
        EXPECT_EQ(refused.code(), c.code) << c.addr;
        EXPECT_EQ(refused.message(), c.message) << c.addr;
    }
}

// A failure part way through does not clear the answer. The investment at node 1 is gathered
// before node 6 is reached, so the reply carries both the -14 and that one item. Clients can
// therefore see a non-empty list beside an error code.
TEST_F(QueryChain, InvestListKeepsItemsBeforeANodeWithoutInvestments)
{
    // A second node listed for investor 2 without any investment there.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetBonusAddrByInvestAddr(Inv(2), Node(6)), DB_SUCCESS); });
    const GetInvestListAck ack = Ask(&GetInvestListReqImpl, GetInvestListReqCode(), -10, InvestReq(Inv(2)));
    EXPECT_EQ(ack.code(), -14);
    EXPECT_EQ(ack.message(), "GetBonusAddrInvestUtxos failed !");
    ASSERT_EQ(ack.list_size(), 1);
    EXPECT_EQ(ack.list(0).utxo(), _inv2at1.hash());
}

TEST_F(QueryChain, InvestorsOfANodeWithTheirTotals)
{
    GetAllInvestAddressReq req;
    req.set_addr(Node(1));
    const GetAllInvestAddressAck ack =
        Ask(&GetAllInvestAddressReqImpl, GetAllInvestAddressReqCode(), -10, req);
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get AllInvestAddress Success");
    EXPECT_EQ(ack.addr(), Node(1));
    // Keyed by investor, so the comparison does not depend on the order in which the answer lists
    // them.
    std::map<std::string, uint64_t> totals;
    for (const auto& item : ack.list())
    {
        totals[item.addr()] = item.value();
    }
    EXPECT_EQ(totals, (std::map<std::string, uint64_t>{{Inv(0), 5000 * kCoin}, {Inv(2), 5000 * kCoin}}));

    // Called directly, the answer's own code and message are set.
    GetAllInvestAddressAck direct;
    // The handler's own text is "success", while the framed reply above says "Get AllInvestAddress
    // Success": the frame puts its message over the handler's. Calling directly is how the
    // handler's own fields become visible.
    ASSERT_EQ(GetAllInvestAddressReqImpl(std::make_shared<GetAllInvestAddressReq>(req), direct), 0);
    EXPECT_EQ(direct.code(), 0);
    EXPECT_EQ(direct.message(), "success");

    struct Case
    {
        std::string addr;
        int code;
        std::string message;
    } cases[] = {
        {"", -11, "The addr is empty /  addr invalid"},
        {"0x" + Node(1), -11, "The addr is empty /  addr invalid"},
        {Node(5), -12, "GetInvestAddrsByBonusAddr failed !"},
    };
    for (const auto& c : cases)
    {
        GetAllInvestAddressReq r;
        r.set_addr(c.addr);
        const GetAllInvestAddressAck refused =
            Ask(&GetAllInvestAddressReqImpl, GetAllInvestAddressReqCode(), -10, r);
        EXPECT_EQ(refused.code(), c.code) << c.addr;
        EXPECT_EQ(refused.message(), c.message) << c.addr;
    }
}

// The answer is the cap less what is still invested at the node. Node 1 has two investors with
// 5000 coins each, so 10000 come off; at node 0 the withdrawn investment no longer counts and 5000
// come off.
TEST_F(QueryChain, RestInvestableAmountAfterInvestmentsAndADisinvest)
{
    const uint64_t cap = 150000000000000ULL;
    struct Case
    {
        std::string node;
        uint64_t amount;
    } cases[] = {
        {Node(0), cap - 5000 * kCoin},  // investor 1 withdrew
        {Node(1), cap - 10000 * kCoin},
        {Node(5), cap},  // nobody invested
    };
    for (const auto& c : cases)
    {
        const GetRestInvestAmountAck ack =
            Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, RestReq(c.node));
        EXPECT_EQ(ack.code(), 0) << c.node;
        EXPECT_EQ(ack.message(), "success");
        EXPECT_EQ(ack.amount(), c.amount) << c.node;
        EXPECT_EQ(ack.addr(), c.node);
    }
}

TEST_F(QueryChain, RestInvestableAmountAtTheInvestorBoundAndTheCap)
{
    // Investors recorded beside the save path: one invest transaction of 1 coin each.
    const std::string node = GenerateAddr("crowded node");
    const std::string full = GenerateAddr("full node");
    txtest::TxDraft d = txtest::InvestDraft(Inv(0), node);
    d.vouts = {{gca::kVirtualInvestAddr, 1 * kCoin}, {Inv(0), 1}};
    const CTransaction small = txtest::Finish(d);
    d.vouts = {{gca::kVirtualInvestAddr, 1500001 * kCoin}, {Inv(0), 1}};
    const CTransaction huge = txtest::Finish(d);
    // Writes the two index entries that make up an investment: the investor under the node, and
    // the transaction hash under the node and investor pair. The transaction itself must be stored
    // separately, as done once for each below.
    auto invest = [&](DBReadWriter& w, const std::string& at, const std::string& investor, const CTransaction& tx) {
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(at, investor), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(at, investor, tx.hash()), DB_SUCCESS);
    };
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetTransactionByHash(small.hash(), small.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetTransactionByHash(huge.hash(), huge.SerializeAsString()), DB_SUCCESS);
        // Runs for i = 0 to 997, which is 998 investors, the largest number this test sees
        // accepted. They share one transaction hash, yet its 1 coin counts once for each investor,
        // so 998 coins come off the cap.
        for (int i = 0; i < 998; ++i)
        {
            invest(w, node, GenerateAddr("investor " + std::to_string(i)), small);
        }
        invest(w, full, Inv(0), huge);
    });
    const GetRestInvestAmountAck at998 =
        Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, RestReq(node));
    EXPECT_EQ(at998.code(), 0);
    EXPECT_EQ(at998.amount(), 150000000000000ULL - 998 * kCoin);

    // Label 998 is the 999th investor, since the labels start at 0. This one addition moves the
    // node from an amount to a refusal.
    Write([&](DBReadWriter& w) { invest(w, node, GenerateAddr("investor 998"), small); });
    const GetRestInvestAmountAck at999 =
        Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, RestReq(node));
    EXPECT_EQ(at999.code(), -2);
    EXPECT_EQ(at999.message(), "The account number to be invested have been invested by 999 people!");

    // A total past the cap answers 0, not a wrapped amount.
    const GetRestInvestAmountAck over =
        Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, RestReq(full));
    EXPECT_EQ(over.code(), 0);
    EXPECT_EQ(over.amount(), 0u);
}

// Uses a scratch store in place of the fed chain so that the top can be set to 0. Nobody has
// invested in the node, so the amount returned is the whole cap and shows directly how it changes
// between top 0 and top 1.
TEST(QueryStore, RestInvestableCapIsLowerAtTopZero)
{
    txtest::DevAccountsHeld accounts;
    txtest::ScratchStore store(0);
    GetRestInvestAmountReq req;
    req.set_addr(accounts.Node(0));
    const GetRestInvestAmountAck atZero =
        Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, req);
    EXPECT_EQ(atZero.code(), 0);
    EXPECT_EQ(atZero.amount(), 25000000000000ULL);
    store.SetTop(1);
    const GetRestInvestAmountAck atOne = Ask(&GetRestInvestAmountReqImpl, GetRestInvestAmountReqCode(), 0, req);
    EXPECT_EQ(atOne.amount(), 150000000000000ULL);
}

// Having no stake does not keep a node out: node 5 never staked and is still listed. Addresses
// come back with a "0x" prefix although the peers were added without one.
TEST_F(QueryChain, KnownNodesListEveryNodeWhoseStakeLookupWorks)
{
    AddPeer(Node(1), 4, "staked");
    AddPeer(Node(5), 3, "never staked");
    auto self = MagicSingleton<PeerNode>::GetInstance();
    self->SetSelfId(Node(0));
    self->SetSelfHeight(4);
    const GetAllStakeNodeListAck ack =
        Ask(&GetAllStakeNodeListReqImpl, GetAllStakeNodeListReqCode(), -100, GetAllStakeNodeListReq());
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get GetAllStakeNode List Success");
    ASSERT_EQ(ack.list_size(), 3);
    // The order of the two peers is not fixed by this test, so names are looked up by address;
    // just the self node's place at the end is checked by index.
    std::map<std::string, std::string> names;
    for (const auto& node : ack.list())
    {
        names[node.addr()] = node.name();
    }
    EXPECT_EQ(names.at("0x" + Node(1)), "staked");
    EXPECT_EQ(names.at("0x" + Node(5)), "never staked");
    EXPECT_EQ(ack.list(2).addr(), "0x" + Node(0));  // the self node last
    for (const auto& node : ack.list())
    {
        if (node.addr() == "0x" + Node(1))
        {
            EXPECT_EQ(node.ip(), "192.168.0.1");
            EXPECT_EQ(node.height(), 4u);
            EXPECT_EQ(node.identity(), "id-" + Node(1).substr(0, 4));
        }
    }
}

TEST_F(QueryChain, KnownNodesWithoutPeersListTheSelfNode)
{
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(Node(2));
    GetAllStakeNodeListAck direct;
    // A null request is accepted here because the answer does not depend on the request. The
    // handler returns 0 even though it sets code -1 in the answer, and the self node is listed all
    // the same.
    EXPECT_EQ(GetAllStakeNodeListReqImpl(nullptr, direct), 0);
    EXPECT_EQ(direct.code(), -1);
    EXPECT_EQ(direct.message(), "peerlist is empty");
    ASSERT_EQ(direct.list_size(), 1);
    EXPECT_EQ(direct.list(0).addr(), "0x" + Node(2));
    // The frame sends its own code and text.
    const GetAllStakeNodeListAck ack =
        Ask(&GetAllStakeNodeListReqImpl, GetAllStakeNodeListReqCode(), -100, GetAllStakeNodeListReq());
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "Get GetAllStakeNode List Success");
}

TEST_F(QueryChain, BonusListAndSignCounts)
{
    // Nobody signed the day before now: the calculation fails, bonusAddr is filled.
    GetBonusListReq req;
    req.set_bonusaddr(Node(0));
    // This request sets no version, yet it gets as far as the calculation, while an empty version
    // is refused with -1 below. Ask therefore supplies one by default.
    const GetBonusListAck failed = Ask(&GetBonusListReqImpl, GetBonusListReqCode(), 0, req);
    EXPECT_EQ(failed.code(), -3);
    EXPECT_EQ(failed.message(), "");
    EXPECT_EQ(failed.bonusaddr(), Node(0));

    struct Case
    {
        std::string addr;
        std::string version;
        int code;
        std::string message;
    } cases[] = {
        {"", kNodeVersion, -1, "addr is empty !"},
        {Node(0), "", -1, "addr is empty !"},
        {"0x" + Node(0), kNodeVersion, -2, "addr is invalid !"},
    };
    for (const auto& c : cases)
    {
        GetBonusListReq r;
        r.set_bonusaddr(c.addr);
        r.set_version(c.version);
        // The last argument, false, keeps the version of the row as it stands; otherwise the empty
        // version could not reach the handler. An empty version gets the same code and text as an
        // empty address.
        const GetBonusListAck ack = Ask(&GetBonusListReqImpl, GetBonusListReqCode(), 0, r, false);
        EXPECT_EQ(ack.code(), c.code) << c.addr << " " << c.version;
        EXPECT_EQ(ack.message(), c.message) << c.addr;
        // These refusals come before the address is copied into the answer, unlike the failed
        // calculation above, which returns it.
        EXPECT_EQ(ack.bonusaddr(), "") << c.addr;
    }

    // With no signatures to count, this query succeeds with an empty list, whereas the bonus query
    // fails on the same chain.
    const GetSignCountListAck counts =
        Ask(&GetSignCountListReqImpl, GetSignCountListReqCode(), -10, GetSignCountListReq());
    EXPECT_EQ(counts.code(), 0);
    EXPECT_EQ(counts.message(), "Get SignCountList List Success");
    EXPECT_EQ(counts.list_size(), 0);
}
