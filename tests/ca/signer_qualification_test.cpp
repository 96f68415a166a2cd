// Verify-node qualification: stake and stake-plus-investment thresholds by chain top.

#include <gtest/gtest.h>

#include "ca/tx_constants.h"
#include "ca/tx_verify_node.h"
#include "common/global.h"

#include "ledger_fixture.h"

namespace
{
// Writes stakes and investments for one node into a test ledger and checks how the node qualifies
// at different chain tops. The helpers of the fixture build a transaction and record it for the
// node, and the tests then ask for the stake sum or the qualification code. The chain top has to
// be set first, since it selects the thresholds, and the last test leaves it out on purpose.
// Amounts sit exactly on a threshold or one unit beside it, so a wrong comparison shows up as a
// different code.
const std::string kNodeAddr = "1111111111111111111111111111111111111111";
const std::string kInvestor = "2222222222222222222222222222222222222222";
const std::string kNetData = R"({"TxInfo":{"StakeType":"Net"}})";

class QualificationTest : public LedgerTest
{
protected:
    // A stake of `amount` to "VirtualStake" plus a change output to the node itself.
    void Stake(const std::string& hash, int64_t amount, const std::string& data = kNetData)
    {
        // The change output of 5 coins goes to the staking node itself, so a sum that took in
        // every output of the transaction would come out too high.
        const CTransaction tx = MakeTx(hash, kDay20240720, global::ca::kTxTypeStake,
                                       {{global::ca::kVirtualStakeAddr, amount}, {kNodeAddr, 5 * kCoin}}, data);
        Write([&](DBReadWriter& w) { RecordStake(w, kNodeAddr, tx); });
    }
    void Invest(const std::string& hash, int64_t amount)
    {
        const CTransaction tx = MakeTx(hash, kDay20240720, global::ca::kTxTypeInvest,
                                       {{global::ca::kVirtualInvestAddr, amount}, {kInvestor, 7 * kCoin}});
        // The investor owns the investment and the node receives it; the 7 coins of change go back
        // to the investor and must not count for the node.
        Write([&](DBReadWriter& w) { RecordInvest(w, kInvestor, kNodeAddr, tx); });
    }
};

TEST_F(QualificationTest, ExactBoundariesAboveTopZero)
{
    struct Case
    {
        const char* name;
        int64_t stake;
        int64_t invest;
        int expected;
    };
    const int64_t minStake = static_cast<int64_t>(kVerifyNodeMinStake);
    const int64_t minTotal = static_cast<int64_t>(kVerifyNodeMinStakeAndInvest);
    // Pinning both constants fixes the investment of the first case at 520000 - 20000 = 500000
    // coins.
    ASSERT_EQ(minStake, 20000 * static_cast<int64_t>(kCoin));
    ASSERT_EQ(minTotal, 520000 * static_cast<int64_t>(kCoin));
    // In the second case the investment is one unit larger to make up for the stake, so the total
    // is exactly the minimum and only the stake can fail.
    const Case cases[] = {
        {"both exactly at the minimum", minStake, minTotal - minStake, 0},
        {"stake one unit short", minStake - 1, minTotal - minStake + 1, -2},
        {"total one unit short", minStake, minTotal - minStake - 1, -4},
        {"enough stake, no investment", minStake, 0, -4},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh ledger, otherwise the stakes of earlier cases would add up. The
        // framework's own SetUp and TearDown enclose the loop, so the calls stay paired.
        TearDown();
        SetUp();
        SetTop(5);
        Stake("stake" + std::to_string(i), c.stake);
        // With an amount of 0 no investment is recorded at all, rather than one of zero.
        if (c.invest > 0)
        {
            Invest("invest" + std::to_string(i), c.invest);
        }
        ++i;
        EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), c.expected);
    }
}

TEST_F(QualificationTest, TopZeroThresholds)
{
    SetTop(0);
    Stake("s", 2000 * static_cast<int64_t>(kCoin));
    Invest("i", 23000 * static_cast<int64_t>(kCoin) - 1);
    EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), -4);  // one unit below 25 000 coins
    Invest("j", 1);
    // The investment was written straight to the store after a first check had run, so the address
    // is marked dirty before asking again.
    MagicSingleton<BonusAddrCache>::GetInstance()->isDirty(kNodeAddr, true);
    EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), 0);
    // The same chain above top 0 asks for 20 000 coins of stake.
    SetTop(1);
    // The total of 25000 coins is also below the minimum here, so -2 rather than -4 shows that the
    // stake is judged first.
    EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), -2);
}

TEST_F(QualificationTest, OnlyNetStakesAndVirtualStakeOutputsCount)
{
    SetTop(3);
    Stake("net", 1000 * static_cast<int64_t>(kCoin));
    Stake("other", 900000 * static_cast<int64_t>(kCoin), R"({"TxInfo":{"StakeType":"Other"}})");
    uint64_t stake = 0;
    ASSERT_EQ(SearchStake(kNodeAddr, stake, global::ca::StakeType::Net), 0);
    EXPECT_EQ(stake, 1000 * kCoin);  // change outputs and the "Other" stake left out
}

TEST_F(QualificationTest, NeverStakedAndUnreadableStakes)
{
    SetTop(3);
    // A value no stake in this test produces, so that any write by the failing search would be
    // seen.
    uint64_t stake = 77;
    EXPECT_EQ(SearchStake(kNodeAddr, stake, global::ca::StakeType::Net), -1);
    EXPECT_EQ(stake, 77u);  // untouched
    EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), -1);

    // Data that is no JSON, JSON without TxInfo, a non-text kind, a missing and an
    // unparsable transaction are skipped; the good stake still counts.
    Stake("good", 30000 * static_cast<int64_t>(kCoin));
    Stake("nojson", 999 * static_cast<int64_t>(kCoin), "{not json");
    Stake("noinfo", 999 * static_cast<int64_t>(kCoin), R"({"x":1})");
    Stake("numkind", 999 * static_cast<int64_t>(kCoin), R"({"TxInfo":{"StakeType":1}})");
    Write([&](DBReadWriter& w) {
        // The stake index names a transaction that was never stored.
        ASSERT_EQ(w.SetStakeAddressUtxo(kNodeAddr, "missing"), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(kNodeAddr, "garbage"), DB_SUCCESS);
        ASSERT_EQ(w.SetTransactionByHash("garbage", std::string("\xff\xff\xff", 3)), DB_SUCCESS);
    });
    stake = 0;
    ASSERT_EQ(SearchStake(kNodeAddr, stake, global::ca::StakeType::Net), 0);
    EXPECT_EQ(stake, 30000 * kCoin);
}

TEST_F(QualificationTest, UnreadableTopFails)
{
    Stake("s", 30000 * static_cast<int64_t>(kCoin));
    // No top stored at all.
    EXPECT_EQ(CheckVerifyNodeQualification(kNodeAddr), -2);
}
}  // namespace
