// The transfer builder on a development chain.
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "builder_fixture.h"
#include "ca/algorithm_ledger.h"
#include "proto/block.pb.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

using namespace buildtest;

// Drives the transfer builder against a development chain and checks both the transaction it
// returns and the pending-spend record it leaves in DoubleSpendCache. Build is the shared entry:
// it targets the height after the top and leaves the issuer type and the VRF proof in the
// fixture's _type and _vrf, where the tests read them. A successful build marks its output as
// pending, so a test that wants a second successful build from the same address first removes that
// record by the transaction's time. The VRF test also writes a recent block and replaces the
// static draw hook, which it resets on leaving.
class TransferBuilder : public BuilderTest
{
protected:
    int Build(const std::vector<std::string>& from, const std::map<std::string, int64_t>& to, CTransaction& tx)
    {
        return TxHelper::CreateTxTransaction(from, to, "note", Top() + 1, tx, _type, _vrf, false);
    }
};

TEST_F(TransferBuilder, OutputsAreRecipientsInAddressOrderThenChangeThenGas)
{
    const std::string from = Node(0);
    // Node(2) is listed first, but std::map sorts by address. The test therefore looks up each
    // amount by the address found in the output.
    std::map<std::string, int64_t> to{{Node(2), 3 * kCoin}, {Node(1), 5 * kCoin}};
    const uint64_t funds = Funds(from);

    CTransaction tx;
    ASSERT_EQ(Build({from}, to, tx), 0);
    EXPECT_EQ(_type, AgentType::Default);  // the genesis is far older than 30 s
    EXPECT_EQ(tx.identity(), Own());
    EXPECT_EQ(tx.txtype(), global::ca::kTxTypeTx);
    EXPECT_EQ(tx.consensus(), 7u);
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_EQ(tx.info(), "note");
    EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));

    ASSERT_EQ(tx.utxo().vout_size(), 4);
    const auto& out = tx.utxo().vout();
    std::vector<std::string> recipients = {out[0].addr(), out[1].addr()};
    EXPECT_TRUE(std::is_sorted(recipients.begin(), recipients.end()));
    EXPECT_EQ(out[0].value(), to[out[0].addr()]);
    EXPECT_EQ(out[1].value(), to[out[1].addr()]);
    EXPECT_EQ(out[2].addr(), from);
    EXPECT_EQ(out[3].addr(), global::ca::kVirtualBurnGasAddr);
    uint64_t gas = 0;
    ASSERT_EQ(CalculateGas(tx, gas), 0);
    EXPECT_EQ(static_cast<uint64_t>(out[3].value()), gas);
    // The outputs add up to the spent input exactly: 3 + 5 coins to the recipients, the gas, and
    // the rest back to the sender.
    EXPECT_EQ(static_cast<uint64_t>(out[2].value()), funds - 8 * kCoin - gas);

    // The spent output is pending for the first from-address.
    DoubleSpendCache::doubleSpendsuc pending;
    ASSERT_TRUE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(from, pending));
    EXPECT_EQ(pending.time, tx.time());
    ASSERT_EQ(pending.utxoVec.size(), 1u);
    EXPECT_EQ(pending.utxoVec[0], tx.utxo().vin(0).prevout(0).hash());
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).n(), 0u);

    SignAsIssuer(tx);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, Top() + 1, false, true), 0);
}

TEST_F(TransferBuilder, ExactCostLeavesAChangeOutputOfZero)
{
    const std::string from = Node(0);
    const uint64_t funds = Funds(from);
    // The gas is measured with a probe build of the same shape. With one recipient the change is
    // output 1 and the gas output 2.
    CTransaction probe;
    ASSERT_EQ(Build({from}, {{Node(1), 1 * kCoin}}, probe), 0);
    const int64_t gas = probe.utxo().vout(2).value();
    // Without this removal the next build would find the output still pending and answer -7.
    MagicSingleton<DoubleSpendCache>::GetInstance()->Remove(probe.time());

    CTransaction tx;
    // With funds of 1000 and gas of 10, the payment would be 990 and the change 1000 - 990 - 10 =
    // 0. The empty change output is still written, so the gas stays at index 2.
    ASSERT_EQ(Build({from}, {{Node(1), static_cast<int64_t>(funds) - gas}}, tx), 0);
    ASSERT_EQ(tx.utxo().vout_size(), 3);
    EXPECT_EQ(tx.utxo().vout(1).addr(), from);
    EXPECT_EQ(tx.utxo().vout(1).value(), 0);
    EXPECT_EQ(tx.utxo().vout(2).value(), gas);
    MagicSingleton<DoubleSpendCache>::GetInstance()->Remove(tx.time());

    // One unit above the exact cost is the smallest shortfall. The pending record is already gone,
    // so the code speaks about the amount and not about reuse.
    CTransaction shortOne;
    EXPECT_EQ(Build({from}, {{Node(1), static_cast<int64_t>(funds) - gas + 1}}, shortOne), -10);
}

TEST_F(TransferBuilder, TwoFromAddressesGiveOneInputEachAndChangeToTheLastGiven)
{
    std::string low = Node(0);
    std::string high = Node(1);
    if (high < low)
    {
        std::swap(low, high);
    }
    CTransaction tx;
    // The caller names the higher address first: the change goes to the last given.
    ASSERT_EQ(Build({high, low}, {{Node(2), 1 * kCoin}}, tx), 0);
    ASSERT_EQ(tx.utxo().owner_size(), 2);
    // Owners and inputs follow address order although high was given first. The change still goes
    // to low, the last in the caller's list, so taking it from the sorted list would fail here.
    EXPECT_EQ(tx.utxo().owner(0), low);
    EXPECT_EQ(tx.utxo().owner(1), high);
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    EXPECT_EQ(tx.utxo().vin(0).vinsign().pub(), txtest::DevAccountsHeld::Pub(low));
    EXPECT_EQ(tx.utxo().vin(1).vinsign().pub(), txtest::DevAccountsHeld::Pub(high));
    EXPECT_EQ(tx.utxo().vout(1).addr(), low);
    EXPECT_EQ(tx.utxo().multisign_size(), 2);
    // The stateless rules take only one distinct owner outside contracts: such a
    // transfer is built but refused there.
    SignAsIssuer(tx);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), -33);
}

TEST_F(TransferBuilder, RefusalCodes)
{
    const std::string from = Node(0);
    std::string first = Node(1);
    std::string second = Node(2);
    // The rows below need first to be the first key of the recipient map.
    if (second < first)
    {
        std::swap(first, second);
    }
    // Two of these add up to 2^64 - 2, which no int64_t holds. A signed sum would wrap to -2 and
    // look affordable; the expected answer is the shortfall code.
    const int64_t most = std::numeric_limits<int64_t>::max();
    struct Case
    {
        const char* name;
        std::vector<std::string> from;
        std::map<std::string, int64_t> to;
        int code;
    };
    // The shortfall row pays out the whole funds, so the payment alone is covered and just the gas
    // is missing.
    const Case cases[] = {
        {"no from-address", {}, {{first, 1}}, -101},
        {"from-address twice", {from, from}, {{first, 1}}, -102},
        {"unknown from-address", {"not an address"}, {{first, 1}}, -103},
        {"from-address without outputs", {GenerateAddr("no such key")}, {{first, 1}}, -104},
        {"no recipient", {from}, {}, -1},
        {"invalid recipient", {from}, {{"0xnot", 1}}, -2},
        {"recipient is the second from-address", {from, first}, {{first, 1}}, -3},
        // The first recipient in address order passes both address tests; the
        // amount 0 of the first is found before anything is read.
        {"amount 0 of the first recipient", {from}, {{first, 0}, {second, 5}}, -4},
        {"negative amount", {from}, {{first, -5}}, -4},
        {"shortfall", {from}, {{first, static_cast<int64_t>(Funds(from))}}, -10},
        {"amounts overflow", {from}, {{first, most}, {second, most}}, -10},
        {"key not held", {Stranger()}, {{first, 1}}, -8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx;
        EXPECT_EQ(Build(c.from, c.to, tx), c.code);
    }
    // A refusal must not reserve the sender's outputs, or a corrected retry would be answered with
    // -7.
    DoubleSpendCache::doubleSpendsuc pending;
    EXPECT_FALSE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(from, pending));
}

TEST_F(TransferBuilder, ReusingAnOutputWithinThirtySecondsIsRefused)
{
    CTransaction first;
    ASSERT_EQ(Build({Node(0)}, {{Node(1), 1 * kCoin}}, first), 0);
    // The first record is left in place on purpose. The recipient differs, so the shared input is
    // what causes the refusal.
    CTransaction second;
    EXPECT_EQ(Build({Node(0)}, {{Node(2), 1 * kCoin}}, second), -7);
    // Nothing of the refused build is registered: the first record stays.
    DoubleSpendCache::doubleSpendsuc pending;
    ASSERT_TRUE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(Node(0), pending));
    EXPECT_EQ(pending.time, first.time());
}

TEST_F(TransferBuilder, VrfDrawRetriesWhileItFallsOnThisNode)
{
    // A chain whose newest block is recent (and old enough to be held everywhere):
    // the issuing node is drawn by VRF.
    {
        CBlock block;
        block.set_height(1);
        block.set_time(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() -
                       (TxHelper::kIssuingWindowSettleSeconds + 5) * TxHelper::kMicrosecondsPerSecond);
        block.set_hash(Getsha256hash("fresh block"));
        // The writer has its own scope, so it is gone before the builder reads the chain.
        DBReadWriter writer("fresh");
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(1, block.hash(), true), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockTop(1), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    struct Restore
    {
        // The hook is static and the lambdas below hold references to locals. The destructor also
        // runs when an ASSERT leaves the test early, so no later test can call a hook whose locals
        // are gone.
        ~Restore() { TxHelper::blockPackager = nullptr; }
    } restore;

    // Without a registered draw no proof is made: the quiet-chain path, type Default.
    CTransaction plain;
    ASSERT_EQ(Build({Node(0)}, {{Node(1), 1 * kCoin}}, plain), 0);
    EXPECT_EQ(_type, AgentType::Default);
    EXPECT_EQ(plain.identity(), Own());
    MagicSingleton<DoubleSpendCache>::GetInstance()->Remove(plain.time());

    struct Case
    {
        int selfPicks;
        int code;
    };
    // Six draws are the limit. With 5 self picks the sixth draw names Node(3) and the build
    // succeeds; with 6 every draw falls on this node and the answer is -12.
    const Case cases[] = {{5, 0}, {6, -12}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.selfPicks);
        int calls = 0;
        std::vector<std::string> inputs;
        TxHelper::blockPackager = [&](std::string& packager, const std::string& input, Vrf& vrf) {
            inputs.push_back(input);
            if (calls++ < c.selfPicks)
            {
                packager = Own();
                return TxHelper::kPackagerIsSelf;
            }
            packager = Node(3);
            vrf.mutable_vrfdata()->set_hash("proof block");
            return 0;
        };
        CTransaction tx;
        EXPECT_EQ(Build({Node(0)}, {{Node(1), 1 * kCoin}}, tx), c.code);
        EXPECT_EQ(calls, std::min(c.selfPicks + 1, 6));
        ASSERT_FALSE(inputs.empty());
        // The input: the chosen hashes, then the decimal creation time of the attempt.
        const std::string spent = tx.utxo().vin(0).prevout(0).hash();
        // Checked for both rows: a build that gives up with -12 must still hold its chosen input
        // in tx.
        EXPECT_EQ(inputs.back().substr(0, spent.size()), spent);
        if (c.code == 0)
        {
            EXPECT_EQ(_type, AgentType::Vrf);
            EXPECT_EQ(tx.identity(), Node(3));
            EXPECT_EQ(_vrf.vrfdata().hash(), "proof block");
            // The last draw must have been made over the time that ended up in the transaction. A
            // proof over an earlier attempt's time would not match it.
            EXPECT_EQ(inputs.back(), spent + std::to_string(tx.time()));
            EXPECT_EQ(tx.hash(), ca_algorithm::CalcTransactionHash(tx));
            // The next build spends the same output, so the record has to go first.
            MagicSingleton<DoubleSpendCache>::GetInstance()->Remove(tx.time());
        }
    }

    // Any other failure of the draw is the builder's answer.
    TxHelper::blockPackager = [](std::string&, const std::string&, Vrf&) { return -5; };
    CTransaction failed;
    EXPECT_EQ(Build({Node(0)}, {{Node(1), 1 * kCoin}}, failed), -5);
}
