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

TEST_F(IdentityTest, TimeOutIsMoreThanTheWindowFromTheNewestBlockAtTheHeight)
{
    // Two blocks at height 5: the later one decides.
    StoreBlock(5, kBlockTime - 100 * kSecond, "old fork");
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
        {kBlockTime - 30 * kSecond, 5, false},
        {kBlockTime - 31 * kSecond, 5, true},
        {kBlockTime + 31 * kSecond, 5, true},
        {kBlockTime - 90 * kSecond, 5, true},  // near the older fork, far from the newest
        {0, 5, false},                          // failures read as not timed out
        {kBlockTime + 99 * kSecond, 7, false},  // no block there
        {kBlockTime + 99 * kSecond, 6, false},  // block time 0
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.txTime) + " at " + std::to_string(c.height));
        EXPECT_EQ(TxHelper::CheckTxTimeOut(c.txTime, 30, c.height), c.timedOut);
    }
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
    const uint64_t soon = kBlockTime + 10 * kSecond;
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
