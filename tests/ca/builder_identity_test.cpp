// The issuing-node window and the agent type of a transaction.
#include <string>

#include <gtest/gtest.h>

#include "net/net_callback.h"
#include "proto/block.pb.h"
#include "tx_fixture.h"

using namespace txtest;
using AgentType = TxHelper::vrfAgentType;

namespace
{
constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kBlockTime = 1760000000000000;

void StoreBlock(uint64_t height, uint64_t time, const std::string& label)
{
    CBlock block;
    block.set_height(static_cast<int64_t>(height));
    block.set_time(time);
    block.set_hash(Getsha256hash(label));
    DBReadWriter writer("identity test");
    ASSERT_EQ(writer.SetBlockHashByBlockHeight(static_cast<unsigned int>(height), block.hash(), false), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
}

// Installs a network height estimate for the test; the earlier one comes back after.
class HeightEstimate
{
public:
    explicit HeightEstimate(std::function<bool(uint64_t&)> estimate)
        : _saved(net_callback::calculateChainHeightCallback)
    {
        net_callback::calculateChainHeightCallback = std::move(estimate);
    }
    ~HeightEstimate() { net_callback::calculateChainHeightCallback = _saved; }

private:
    std::function<bool(uint64_t&)> _saved;
};
}  // namespace

class IdentityTest : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{2};
    ScratchStore _store{5};
};

TEST_F(IdentityTest, TimeOutIsMoreThanTheWindowAfterTheBlockTheTransactionFollows)
{
    // A block counts for a transaction made at least 15 s after it. Height 4 is old;
    // height 5 holds two forks, the later counted one decides; height 6 has no time,
    // 7 no block.
    static_assert(TxHelper::kIssuingWindowSettleSeconds == 15);
    StoreBlock(4, kBlockTime - 100 * kSecond, "below");
    StoreBlock(5, kBlockTime - 20 * kSecond, "older fork");
    StoreBlock(5, kBlockTime, "newest");
    StoreBlock(6, 0, "no time");
    struct Case
    {
        uint64_t txTime;
        uint64_t height;
        bool timedOut;
    };
    const Case cases[] = {
        {kBlockTime + 30 * kSecond, 5, false},
        {kBlockTime + 30 * kSecond + 1, 5, true},
        {kBlockTime + 31 * kSecond, 5, true},
        {kBlockTime + 15 * kSecond, 5, false},   // settled just in time
        {kBlockTime + 14 * kSecond, 5, true},    // not settled: the older fork, 34 s before
        {kBlockTime - 5 * kSecond, 5, false},    // the older fork, 15 s before
        {kBlockTime - 6 * kSecond, 5, true},     // neither fork settled: height 4, 94 s before
        {kBlockTime - 75 * kSecond, 5, false},   // height 4, 25 s before
        {kBlockTime - 150 * kSecond, 5, false},  // nothing settled down to height 3
        {0, 5, false},                           // failures read as not timed out
        {10 * kSecond, 5, false},                // a time within the settling time
        {kBlockTime + 99 * kSecond, 7, false},   // no block there
        {kBlockTime + 99 * kSecond, 6, false},   // block time 0
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.txTime) + " at " + std::to_string(c.height));
        EXPECT_EQ(TxHelper::CheckTxTimeOut(c.txTime, 30, c.height), c.timedOut);
    }
}

TEST_F(IdentityTest, BlocksItsBuilderMayNotHaveHeldKeepItsAgentType)
{
    // A transfer built 40 s after the top block names a local issuer with no proof.
    // A block made a second before it but stored after it, and one made after it,
    // must not turn it into a relayed one at the new tops.
    StoreBlock(5, kBlockTime, "quiet top");
    const uint64_t built = kBlockTime + 40 * kSecond;
    AgentType type = AgentType::Vrf;
    TxHelper::GetTxStartIdentity(6, built, type);
    ASSERT_EQ(type, AgentType::Default);

    CTransaction tx;
    tx.set_txtype(global::ca::kTxTypeTx);
    tx.set_identity(_accounts.Node(1));
    tx.set_time(built);
    tx.mutable_utxo()->add_owner(_accounts.Node(0));
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, 5), AgentType::Local);
    StoreBlock(6, built - kSecond, "made just before it, stored after");
    StoreBlock(7, built + 2 * kSecond, "made after it");
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, 6), AgentType::Local);
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, 7), AgentType::Local);

    // One built 20 s after the newest block is a relayed one, as its builder judged.
    tx.set_time(built + 22 * kSecond);
    TxHelper::GetTxStartIdentity(8, tx.time(), type);
    EXPECT_EQ(type, AgentType::Vrf);
    EXPECT_EQ(TxHelper::GetVrfAgentType(tx, 7), AgentType::Vrf);
}

TEST_F(IdentityTest, TheLookbackIsBounded)
{
    // Every block from height 1 to the top is newer than the transaction.
    const uint64_t top = TxHelper::kIssuingWindowLookback + 2;
    StoreBlock(0, kBlockTime - 1000 * kSecond, "genesis");
    for (uint64_t h = 1; h <= top; ++h)
    {
        StoreBlock(h, kBlockTime + h * kSecond, "block " + std::to_string(h));
    }
    const uint64_t txTime = kBlockTime;  // 1000 s after the genesis block
    EXPECT_TRUE(TxHelper::CheckTxTimeOut(txTime, 30, TxHelper::kIssuingWindowLookback));
    EXPECT_FALSE(TxHelper::CheckTxTimeOut(txTime, 30, TxHelper::kIssuingWindowLookback + 1));
}

TEST_F(IdentityTest, StartIdentityLooksAtTheHeightBelow)
{
    StoreBlock(5, kBlockTime, "top");
    AgentType type = AgentType::Local;
    TxHelper::GetTxStartIdentity(6, kBlockTime + 30 * kSecond, type);
    EXPECT_EQ(type, AgentType::Vrf);
    TxHelper::GetTxStartIdentity(6, kBlockTime + 30 * kSecond + 1, type);
    EXPECT_EQ(type, AgentType::Default);
    TxHelper::GetTxStartIdentity(6, 0, type);
    EXPECT_EQ(type, AgentType::Vrf);
}

TEST_F(IdentityTest, AgentTypeOfABuiltTransaction)
{
    StoreBlock(5, kBlockTime, "top");
    const std::string owner = _accounts.Node(0);
    const std::string other = _accounts.Node(1);
    auto tx = [&](uint32_t txType, const std::string& identity, uint64_t time) {
        CTransaction t;
        t.set_txtype(txType);
        t.set_identity(identity);
        t.set_time(time);
        t.mutable_utxo()->add_owner(owner);
        return t;
    };
    const uint64_t late = kBlockTime + 60 * kSecond;
    const uint64_t soon = kBlockTime + 20 * kSecond;
    struct Case
    {
        CTransaction tx;
        AgentType type;
    };
    const Case cases[] = {
        {tx(global::ca::kTxTypeDeployContract, owner, late), AgentType::Vrf},
        {tx(global::ca::kTxTypeCallContract, owner, soon), AgentType::Vrf},
        {tx(global::ca::kTxTypeTx, owner, late), AgentType::Default},
        {tx(global::ca::kTxTypeTx, owner, soon), AgentType::Default},
        {tx(global::ca::kTxTypeTx, other, late), AgentType::Local},
        {tx(global::ca::kTxTypeTx, other, soon), AgentType::Vrf},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(TxHelper::GetVrfAgentType(cases[i].tx, 5), cases[i].type);
        EXPECT_EQ(TxHelper::IsNeedAgent(cases[i].tx), cases[i].tx.identity() != owner);
    }
}

TEST_F(IdentityTest, OwnNodeIssuesUpToTheBootstrapHeight)
{
    const std::string own = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    ASSERT_FALSE(own.empty());
    {
        HeightEstimate estimate([](uint64_t& h) { h = 500; return true; });
        EXPECT_EQ(TxHelper::GetIdentityNodes(), own);
    }
    {
        // Above it the own node must qualify as a verify node; nothing qualifies in
        // this build, so no node is named.
        HeightEstimate estimate([](uint64_t& h) { h = 501; return true; });
        EXPECT_EQ(TxHelper::GetIdentityNodes(), "");
    }
    {
        HeightEstimate estimate([](uint64_t&) { return false; });
        EXPECT_EQ(TxHelper::GetIdentityNodes(), "");
    }
    {
        HeightEstimate estimate(nullptr);
        EXPECT_EQ(TxHelper::GetIdentityNodes(), "");
    }
    EXPECT_EQ(TxHelper::GetEligibleNodes(), "");
}

TEST_F(IdentityTest, NeedAgentOverAddressList)
{
    const std::string own = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    EXPECT_TRUE(TxHelper::IsNeedAgent(std::vector<std::string>{}));
    EXPECT_TRUE(TxHelper::IsNeedAgent(std::vector<std::string>{_accounts.Node(1)}));
    EXPECT_FALSE(TxHelper::IsNeedAgent(std::vector<std::string>{_accounts.Node(1), own}));
}
