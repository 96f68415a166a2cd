#ifndef ZOR_TESTS_CA_BUILDER_FIXTURE_H
#define ZOR_TESTS_CA_BUILDER_FIXTURE_H

// A development chain for the transaction builders: the built-in genesis (which funds
// the development accounts) in a temporary store, the first accounts held by the
// node, a network height estimate at the own top, and a fresh pending-spend cache.
// Everything is removed after the test.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ca/double_spend_cache.h"
#include "common/global.h"
#include "db/db_init.h"
#include "net/net_callback.h"
#include "tx_fixture.h"

namespace buildtest
{
using txtest::kCoin;
using AgentType = TxHelper::vrfAgentType;

class BuilderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zor_builder_XXXXXX";
        _dir = mkdtemp(pattern);
        ASSERT_EQ(InitRocksDb((_dir / "data.db").string(), kGenesisBlockHex), 0);
        _savedEstimate = net_callback::calculateChainHeightCallback;
        net_callback::calculateChainHeightCallback = [](uint64_t& h) {
            DBReader reader;
            return reader.GetBlockTop(h) == DB_SUCCESS;
        };
        MagicSingleton<DoubleSpendCache>::DesInstance();
    }

    void TearDown() override
    {
        MagicSingleton<DoubleSpendCache>::GetInstance()->StopTimer();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        net_callback::calculateChainHeightCallback = _savedEstimate;
        DBDestory();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    // The own default account: it names itself as issuing node on this young chain.
    std::string Own() const { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); }
    const std::string& Node(size_t i) const { return _accounts.Node(i); }
    const std::string& Investor(size_t i) const { return _accounts.Investor(i); }
    // A funded development account whose key this node does not hold.
    const std::string& Stranger() const { return _accounts.Node(40); }

    // The genesis value paid to `addr` (its one output).
    static uint64_t Funds(const std::string& addr)
    {
        uint64_t total = 0;
        UtxoSet chosen;
        EXPECT_EQ(TxHelper::FindUtxo({addr}, TxHelper::kMaxVinSize, total, chosen, false), 0);
        return total;
    }

    static uint64_t Top()
    {
        DBReader reader;
        uint64_t top = 0;
        EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
        return top;
    }

    // What a caller does before handing a built transaction on: the issuing node's
    // verify-signature.
    static void SignAsIssuer(CTransaction& tx)
    {
        ASSERT_EQ(TxHelper::AddVerifySign(tx.identity(), tx), 0);
    }

    using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;

    txtest::DevAccountsHeld _accounts{4};
    std::filesystem::path _dir;
    std::function<bool(uint64_t&)> _savedEstimate;
    AgentType _type = AgentType::Local;
    Vrf _vrf;
    std::vector<TxHelper::Utxo> _vin;
};
}  // namespace buildtest

#endif
