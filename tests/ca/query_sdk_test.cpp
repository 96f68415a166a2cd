// The light-wallet snapshot on a fed chain: its refusals with what they carry, the
// node order and height, and the gathered parts.
#include <gtest/gtest.h>

#include "ca/query_bounds.h"
#include "ca/query_sdk.h"
#include "query_fixture.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

using namespace querytest;

namespace
{
GetSDKReq Snapshot(const std::vector<std::string>& addresses, const std::string& toaddr = "")
{
    GetSDKReq req;
    for (const auto& a : addresses)
    {
        req.add_address(a);
    }
    req.set_toaddr(toaddr);
    req.set_time(savetest::kBlockTime + 1000);
    req.set_type(7);
    return req;
}

GetSDKAck AskSnapshot(const GetSDKReq& req) { return Ask(&GetSDKAllNeed, GetSDKAllNeedReq(), -10, req); }

std::vector<uint32_t> Heights(const GetSDKAck& ack)
{
    std::vector<uint32_t> out;
    for (const auto& n : ack.nodeinfo())
    {
        out.push_back(n.height());
    }
    return out;
}
}  // namespace

TEST_F(QueryChain, SnapshotRefusalsAndWhatTheyCarry)
{
    // No node qualifies yet: nothing known, the self node has no address.
    const GetSDKAck none = AskSnapshot(Snapshot({Node(3)}));
    EXPECT_EQ(none.code(), -13);
    EXPECT_EQ(none.message(), "");
    EXPECT_EQ(none.nodeinfo_size(), 0);

    EXPECT_EQ(AskSnapshot(Snapshot({})).code(), -11);
    const GetSDKAck second = AskSnapshot(Snapshot({Node(3), "0x" + Node(3)}));
    EXPECT_EQ(second.code(), -12);
    EXPECT_EQ(second.type(), 7u);
    std::vector<std::string> many(kSdkMaxAddresses + 1, Node(3));
    const GetSDKAck tooMany = AskSnapshot(Snapshot(many));
    EXPECT_EQ(tooMany.code(), -15);
    EXPECT_EQ(tooMany.message(), "too many addresses");

    // Qualified nodes at 120, 118 and 121 (the self node): ordered by height; the
    // local store has no height 121.
    AddPeer(Node(0), 120);
    AddPeer(Node(1), 118);
    auto self = MagicSingleton<PeerNode>::GetInstance();
    self->SetSelfId(Node(2));
    self->SetSelfHeight(121);
    AddPeer(Node(5), 200);  // never staked: not qualified
    const GetSDKAck unstored = AskSnapshot(Snapshot({Node(3)}));
    EXPECT_EQ(unstored.code(), -14);
    ASSERT_EQ(Heights(unstored), (std::vector<uint32_t>{118, 120, 121}));
    EXPECT_EQ(unstored.nodeinfo(0).addr(), Node(1));
    EXPECT_EQ(unstored.height(), 121u);
    ASSERT_EQ(unstored.utxos_size(), 1);  // the outputs come before the blocks

    // At a stored height, an address without outputs refuses the whole snapshot, the
    // outputs of the address before it included.
    self->SetSelfHeight(4);
    AddPeer(Node(0), 3);
    AddPeer(Node(1), 2);
    const GetSDKAck unfunded = AskSnapshot(Snapshot({Node(3), GenerateAddr("never funded")}));
    EXPECT_EQ(unfunded.code(), -22);
    EXPECT_EQ(Heights(unfunded), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(unfunded.height(), 4u);
    EXPECT_EQ(unfunded.utxos_size(), 0);
}

TEST_F(QueryChain, SnapshotGathersTheChainFactsOfTheWallet)
{
    AddPeer(Node(1), 3);
    auto self = MagicSingleton<PeerNode>::GetInstance();
    self->SetSelfId(Node(0));
    self->SetSelfHeight(4);
    const GetSDKAck ack = AskSnapshot(Snapshot({Node(0), Inv(0)}, Node(1)));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "GetSDKAllNeedReq Success");
    EXPECT_EQ(ack.type(), 7u);
    EXPECT_EQ(ack.height(), 4u);
    EXPECT_EQ(Heights(ack), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(ack.blocks_size(), 2);  // both blocks of height 4

    std::set<std::string> utxoOwners;
    for (const auto& u : ack.utxos())
    {
        utxoOwners.insert(u.address());
    }
    EXPECT_EQ(utxoOwners, (std::set<std::string>{Node(0), Inv(0)}));

    EXPECT_EQ(std::set<std::string>(ack.pledgeaddr().begin(), ack.pledgeaddr().end()),
              (std::set<std::string>{Node(0), Node(1), Node(2)}));
    EXPECT_EQ(std::vector<std::string>(ack.pledgeutxo().begin(), ack.pledgeutxo().end()),
              (std::vector<std::string>{_stake0.hash(), _stake0again.hash()}));
    EXPECT_EQ(ack.pledgetx_size(), 4);

    // The investors of node 1 and, for the main address as a node, its own.
    EXPECT_EQ(std::set<std::string>(ack.investedaddr().begin(), ack.investedaddr().end()),
              (std::set<std::string>{Inv(0), Inv(2)}));
    EXPECT_EQ(ack.bonustx_size(), 2);
    EXPECT_EQ(std::vector<std::string>(ack.claiminvestedaddr().begin(), ack.claiminvestedaddr().end()),
              (std::vector<std::string>{Inv(0)}));
    ASSERT_EQ(ack.claimbonustx_size(), 1);
    EXPECT_EQ(ack.claimbonustx(0).utxo(), _inv0at0.hash());
    EXPECT_EQ(ack.claimbonustx(0).tx(), _inv0at0.SerializeAsString());
    EXPECT_EQ(ack.bonusaddr_size(), 0);  // the main address invested nowhere
    ASSERT_EQ(ack.bonusamount_size(), 2);
    EXPECT_EQ(ack.bonusamount(0).address(), Node(0));
    EXPECT_EQ(ack.bonusamount(0).invest_amount(), static_cast<uint64_t>(5000 * kCoin));

    // The day's claims, newest first.
    ASSERT_EQ(ack.claimtx_size(), 2);
    EXPECT_EQ(ack.claimtx(0).utxo(), _claim1.hash());
    EXPECT_EQ(ack.claimtx(1).utxo(), _claim0.hash());
    EXPECT_EQ(ack.claimtx(0).address(), "");

    // Investor 0 as the main address: the two nodes it invested in.
    const GetSDKAck investor = AskSnapshot(Snapshot({Inv(0)}));
    EXPECT_EQ(investor.code(), 0);
    EXPECT_EQ(std::set<std::string>(investor.bonusaddr().begin(), investor.bonusaddr().end()),
              (std::set<std::string>{Node(0), Node(1)}));
    EXPECT_EQ(investor.investedaddr_size(), 0);  // empty toaddr
}

TEST_F(QueryChain, SnapshotLeavesOutAStakeWithUnreadableData)
{
    txtest::TxDraft d = txtest::StakeDraft(Node(2));
    d.data = "{not json";
    const CTransaction bad = txtest::Finish(d);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetTransactionByHash(bad.hash(), bad.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(Node(2), bad.hash()), DB_SUCCESS);
    });
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(Node(0));
    MagicSingleton<PeerNode>::GetInstance()->SetSelfHeight(4);
    const GetSDKAck ack = AskSnapshot(Snapshot({Node(0)}));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.pledgetx_size(), 4);
    for (const auto& p : ack.pledgetx())
    {
        EXPECT_NE(p.utxo(), bad.hash());
    }
}

TEST(QueryBounds, BudgetRefusesPastItsLimitAndStaysRefused)
{
    AnswerBudget budget(100, 50);
    EXPECT_TRUE(budget.Take(10));   // 50 + 26
    EXPECT_FALSE(budget.Take(10));  // would reach 102
    EXPECT_TRUE(budget.Exceeded());
    EXPECT_FALSE(budget.Take(0));
    AnswerBudget huge(kQueryAnswerMaxBytes);
    EXPECT_FALSE(huge.Take(static_cast<size_t>(-1)));
    EXPECT_LT(kQueryAnswerMaxBytes, static_cast<size_t>(kFrameMaxLen));
}
