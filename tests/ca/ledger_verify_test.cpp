// The ledger-backed transaction rules against a store written through the store
// layer, with transactions of every kind signed by the development accounts.
#include <functional>

#include "ledger_fixture.h"
#include "tx_fixture.h"
#include "ca/algorithm_ledger.h"
#include "ca/algorithm_reward.h"
#include "ca/tx_multi_sign.h"
#include "common/global.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

using namespace ca_algorithm;
using txtest::PrevHash;

namespace
{
constexpr uint64_t kDayUs = 24 * kHour;
constexpr int64_t kTxCoin = txtest::kCoin;
// Old enough for every lock, judged by the real clock of the rules.
constexpr uint64_t kOldTime = txtest::kTxTime - 40 * kDayUs;
constexpr uint64_t kHeight = 600;

// Recent by the real clock of the rules (no boundary is judged with it).
uint64_t Recently() { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() - kHour; }

int64_t VoutTotal(const CTransaction& tx)
{
    int64_t total = 0;
    for (const auto& out : tx.utxo().vout())
    {
        total += out.value();
    }
    return total;
}
}  // namespace

class LedgerVerifyTest : public LedgerTest
{
protected:
    void SetUp() override
    {
        LedgerTest::SetUp();
        SetTop(kHeight);
    }

    // An unspent output `hash` of `signer` worth `value`, recorded under `lookup`,
    // created by a stored transaction that paid the signer.
    static void SeedSpend(DBReadWriter& w, const std::string& signer, const std::string& hash, int64_t value,
                          const std::string& lookup = "")
    {
        ASSERT_EQ(w.SetUtxoHashsByAddress(signer, hash), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs(hash, lookup.empty() ? signer : lookup, std::to_string(value)), DB_SUCCESS);
        StoreTx(w, MakeTx(hash, kOldTime, 1, {{signer, value}}));
    }

    // A stake of `staker` under PrevHash("stake") made at `time`, as block saving
    // leaves it: listed, its change output unspent, its locked value recorded.
    static void SeedStake(DBReadWriter& w, const std::string& staker, uint64_t time, int64_t amount = 20000 * kTxCoin)
    {
        const std::string hash = PrevHash("stake");
        RecordStake(w, staker, MakeTx(hash, time, 2, {{"VirtualStake", amount}, {staker, kTxCoin}},
                                      R"({"TxInfo":{"StakeType":"Net"}})"));
        ASSERT_EQ(w.SetUtxoHashsByAddress(staker, hash), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs(hash, "VirtualStake", std::to_string(amount)), DB_SUCCESS);
    }

    // An investment of `investor` in `node` under PrevHash("invest").
    static void SeedInvest(DBReadWriter& w, const std::string& investor, const std::string& node, uint64_t time,
                           int64_t amount = 5000 * kTxCoin)
    {
        const std::string hash = PrevHash("invest");
        RecordInvest(w, investor, node,
                     MakeTx(hash, time, 4, {{"VirtualInvest", amount}, {investor, kTxCoin}},
                            R"({"TxInfo":{"BonusAddr":")" + node + R"(","InvestType":"Normal"}})"));
        ASSERT_EQ(w.SetUtxoHashsByAddress(investor, hash), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs(hash, "VirtualInvest", std::to_string(amount)), DB_SUCCESS);
    }

    // kNode(1) staked long ago, so that it can be invested in.
    void SeedNodeStake()
    {
        Write([&](DBReadWriter& w) {
            RecordStake(w, Node(1), MakeTx("node1stake", kOldTime, 2, {{"VirtualStake", 20000 * kTxCoin}},
                                           R"({"TxInfo":{"StakeType":"Net"}})"));
        });
    }

    const std::string& Node(size_t i) const { return _accounts.Node(i); }
    const std::string& Investor(size_t i) const { return _accounts.Investor(i); }

    CTransaction Transfer() { return txtest::Finish(txtest::TransferDraft(Node(0), Node(1), Node(0))); }
    void SeedTransfer(const CTransaction& tx)
    {
        Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("transfer"), VoutTotal(tx)); });
    }

    CTransaction Stake(const std::string& data = "")
    {
        txtest::TxDraft d = txtest::StakeDraft(Node(0));
        if (!data.empty())
        {
            d.data = data;
        }
        CTransaction tx = txtest::Finish(d);
        Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("stake"), VoutTotal(tx)); });
        return tx;
    }

    CTransaction Unstake(uint64_t stakeTime = kOldTime)
    {
        CTransaction tx = txtest::Finish(txtest::UnstakeDraft(Node(0)));
        Write([&](DBReadWriter& w) {
            SeedStake(w, Node(0), stakeTime);
            SeedSpend(w, Node(0), PrevHash("fee"), VoutTotal(tx) - 20000 * kTxCoin);
        });
        return tx;
    }

    CTransaction Invest()
    {
        SeedNodeStake();
        CTransaction tx = txtest::Finish(txtest::InvestDraft(Investor(0), Node(1)));
        Write([&](DBReadWriter& w) { SeedSpend(w, Investor(0), PrevHash("invest"), VoutTotal(tx)); });
        return tx;
    }

    CTransaction Disinvest(uint64_t investTime = kOldTime)
    {
        CTransaction tx = txtest::Finish(txtest::DisinvestDraft(Investor(0), Node(1)));
        Write([&](DBReadWriter& w) {
            SeedInvest(w, Investor(0), Node(1), investTime);
            SeedSpend(w, Investor(0), PrevHash("fee"), VoutTotal(tx) - 5000 * kTxCoin);
        });
        return tx;
    }

    CTransaction MultiSign()
    {
        CTransaction tx = txtest::Finish(txtest::MultiSignDraft(Node(0), Node(2), {Investor(0), Investor(1)}, 2));
        Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("multisign"), VoutTotal(tx)); });
        return tx;
    }

    static int Verify(const CTransaction& tx, uint64_t height = kHeight)
    {
        return VerifyTransactionTx(tx, height, false, true);
    }

    txtest::DevAccountsHeld _accounts{4};
};

TEST_F(LedgerVerifyTest, ValidTransactionsOfEveryAccountKindPass)
{
    CTransaction transfer = Transfer();
    SeedTransfer(transfer);
    EXPECT_EQ(Verify(transfer), 0);
    EXPECT_EQ(Verify(Stake()), 0);
    EXPECT_EQ(Verify(MultiSign()), 0);
}

TEST_F(LedgerVerifyTest, ValidWithdrawalsAndInvestmentPass)
{
    EXPECT_EQ(Verify(Unstake()), 0);
    EXPECT_EQ(Verify(Invest()), 0);
}

TEST_F(LedgerVerifyTest, ValidDisinvestPasses) { EXPECT_EQ(Verify(Disinvest()), 0); }

// Stored values whose sum passes 2^64: wrapped, it would equal the outputs exactly.
TEST_F(LedgerVerifyTest, InputTotalPastTwoToTheSixtyFourRefuses)
{
    txtest::TxDraft d = txtest::TransferDraft(Node(0), Node(1), Node(0));
    d.inputs = {{Node(0), {{PrevHash("huge"), 0}}, ""}, {Node(0), {{PrevHash("rest"), 0}}, ""}};
    const CTransaction tx = txtest::Finish(d);
    const uint64_t out = static_cast<uint64_t>(VoutTotal(tx));
    auto seed = [&](const std::string& label, uint64_t value) {
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetUtxoHashsByAddress(Node(0), PrevHash(label)), DB_SUCCESS);
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(PrevHash(label), Node(0), std::to_string(value)), DB_SUCCESS);
            StoreTx(w, MakeTx(PrevHash(label), kOldTime, 1, {{Node(0), 1}}));
        });
    };
    // At the bound the sum is exact (and differs from the outputs).
    seed("huge", UINT64_MAX - out);
    seed("rest", out);
    EXPECT_EQ(Verify(tx), -6);
    // One past it: UINT64_MAX + (out + 1) wraps to `out`.
    seed("huge", UINT64_MAX);
    seed("rest", out + 1);
    EXPECT_EQ(Verify(tx), -6);
    // The same outputs from inputs that sum to them pass.
    seed("huge", out - 1);
    seed("rest", 1);
    EXPECT_EQ(Verify(tx), 0);
}

TEST_F(LedgerVerifyTest, SpentInputsByWhereTheirTransactionIs)
{
    CTransaction tx = Transfer();
    // Not among the owner's unspent outputs, and its transaction in no stored block.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetUtxoHashsByAddress(Node(0), "other"), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs(PrevHash("transfer"), Node(0), std::to_string(VoutTotal(tx))),
                  DB_SUCCESS);
    });
    EXPECT_EQ(Verify(tx), -208);
    EXPECT_EQ(VerifyTransactionTx(tx, kHeight, true, true), -208);
    std::string missing;
    EXPECT_EQ(DoubleSpendCheck(tx, false, &missing), -8);
    EXPECT_EQ(missing, PrevHash("transfer"));
    EXPECT_EQ(DoubleSpendCheck(tx, false, nullptr), -8);

    // Its transaction is in a stored block: the output was spent there.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetBlockHashByTransactionHash(PrevHash("transfer"), "stored block"), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(tx), -108);
}

// The withdrawn lock is neither a listed lock nor an unspent output of the owner.
TEST_F(LedgerVerifyTest, UnstakedLockNotHeldIsSpentOrMissing)
{
    CTransaction unstake = Unstake();
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.RemoveStakeAddressUtxo(Node(0), PrevHash("stake")), DB_SUCCESS);
        ASSERT_EQ(w.RemoveUtxoHashsByAddress(Node(0), PrevHash("stake")), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(Node(0), "another stake"), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(unstake), -205);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetBlockHashByTransactionHash(PrevHash("stake"), "stored block"), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(unstake), -105);
}

TEST_F(LedgerVerifyTest, DisinvestedLockNotHeldIsMissing)
{
    CTransaction disinvest = Disinvest();
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.RemoveBonusAddrInvestAddrUtxoByBonusAddr(Node(1), Investor(0), PrevHash("invest")), DB_SUCCESS);
        ASSERT_EQ(w.RemoveUtxoHashsByAddress(Investor(0), PrevHash("invest")), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(Node(1), Investor(0), "another"), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(disinvest), -207);
}

TEST_F(LedgerVerifyTest, EveryDoubleSpendFailureRefuses)
{
    // The signer has no unspent outputs at all: a failed read never lets it pass.
    CTransaction tx = Transfer();
    EXPECT_EQ(DoubleSpendCheck(tx, false, nullptr), -2);
    EXPECT_EQ(Verify(tx), -802);

    // A stake's input is looked up among the staker's unspent outputs too: its value
    // and previous transaction are still stored, but it is no longer unspent.
    CTransaction stake = Stake();
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.RemoveUtxoHashsByAddress(Node(0), PrevHash("stake")), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoHashsByAddress(Node(0), "something else"), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(stake), -208);

    // Data that is not the kind's JSON.
    stake.set_data("not json");
    EXPECT_EQ(DoubleSpendCheck(stake, false, nullptr), -1);
    EXPECT_EQ(Verify(stake), -1);
}

TEST_F(LedgerVerifyTest, BalanceAndPreviousTransactions)
{
    struct Case
    {
        const char* name;
        std::function<void(DBReadWriter&, const CTransaction&)> breakIt;
        int code;
    } cases[] = {
        {"inputs short by one unit",
         [](DBReadWriter& w, const CTransaction& tx) {
             ASSERT_EQ(w.SetUtxoValueByUtxoHashs(PrevHash("transfer"), tx.utxo().owner(0),
                                                 std::to_string(VoutTotal(tx) - 1)),
                       DB_SUCCESS);
         },
         -6},
        {"input value unreadable",
         [](DBReadWriter& w, const CTransaction& tx) {
             ASSERT_EQ(w.SetUtxoValueByUtxoHashs(PrevHash("transfer"), tx.utxo().owner(0), "12x"), DB_SUCCESS);
         },
         -6},
        {"previous transaction missing",
         [](DBReadWriter& w, const CTransaction&) { ASSERT_EQ(w.DeleteTransactionByHash(PrevHash("transfer")), DB_SUCCESS); },
         -7},
        {"previous transaction without hash",
         [](DBReadWriter& w, const CTransaction& tx) {
             StoreTx(w, MakeTx(PrevHash("transfer"), 1, 1, {{tx.utxo().owner(0), 1}}));
             CTransaction empty = MakeTx("", 1, 1, {{tx.utxo().owner(0), 1}});
             ASSERT_EQ(w.SetTransactionByHash(PrevHash("transfer"), empty.SerializeAsString()), DB_SUCCESS);
         },
         -8},
        {"previous transaction paid somebody else",
         [](DBReadWriter& w, const CTransaction&) {
             StoreTx(w, MakeTx(PrevHash("transfer"), 1, 1, {{"somebody", 1}}));
         },
         -9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx = Transfer();
        SeedTransfer(tx);
        Write([&](DBReadWriter& w) { c.breakIt(w, tx); });
        EXPECT_EQ(Verify(tx), c.code);
        Write([&](DBReadWriter& w) { StoreTx(w, MakeTx(PrevHash("transfer"), kOldTime, 1, {{tx.utxo().owner(0), 1}})); });
    }
}

TEST_F(LedgerVerifyTest, OneUnspentValueCountsOnceHoweverOftenItIsNamed)
{
    // The previous transaction paid the owner once; the transfer names it as output 0
    // and output 1 and pays out twice its value.
    txtest::TxDraft d = txtest::TransferDraft(Node(0), Node(1), Node(0));
    d.inputs = {{Node(0), {{PrevHash("transfer"), 0}, {PrevHash("transfer"), 1}}, ""}};
    CTransaction tx = txtest::Finish(d);
    if (VoutTotal(tx) % 2 != 0)
    {
        // An even total (the ledger rules do not look at the signatures).
        tx.mutable_utxo()->mutable_vout(1)->set_value(tx.utxo().vout(1).value() + 1);
    }
    const int64_t total = VoutTotal(tx);
    Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("transfer"), total / 2); });
    EXPECT_EQ(Verify(tx), -6);
    // Worth the whole total, it balances.
    Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("transfer"), total); });
    EXPECT_EQ(Verify(tx), 0);
}

TEST_F(LedgerVerifyTest, StakeCommissionAndRepeat)
{
    const std::string withRate = R"({"TxInfo":{"CommissionRate":)";
    EXPECT_EQ(Verify(Stake(R"({"TxInfo":{"StakeType":"Net"}})")), 0);  // no rate: 0.2
    EXPECT_EQ(Verify(Stake(withRate + R"(0.6,"StakeType":"Net"}})")), -10);
    CTransaction low = Stake(withRate + R"(0.01,"StakeType":"Net"}})");
    EXPECT_EQ(Verify(low, 1), 0);
    EXPECT_EQ(Verify(low, 0), -10);

    // A second stake of an address that has staked already.
    CTransaction again = Stake();
    Write([&](DBReadWriter& w) { SeedStake(w, Node(0), kOldTime); });
    EXPECT_EQ(DoubleSpendCheck(again, false, nullptr), -3);
    EXPECT_EQ(Verify(again), -11);

    // Two owners.
    CTransaction two = Stake();
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.RemoveStakeAddressUtxo(Node(0), PrevHash("stake")), DB_SUCCESS); });
    two.mutable_utxo()->add_owner(Node(1));
    EXPECT_EQ(Verify(two), -30);
}

TEST_F(LedgerVerifyTest, VerifySignersAtTheBootstrapHeight)
{
    CTransaction stake = Stake();
    for (size_t i = 0; i < 12; ++i)
    {
        ASSERT_EQ(TxHelper::AddVerifySign(i % 2 ? Node(i % 4) : Investor(i % 4), stake), 0);
    }
    ASSERT_EQ(stake.verifysign_size(), 13);
    EXPECT_EQ(Verify(stake, 500), 0);
    // Above it each entry is asked about; an unqualified signer is only logged.
    EXPECT_EQ(Verify(stake, 501), 0);
}

TEST_F(LedgerVerifyTest, UnstakeRules)
{
    struct Case
    {
        const char* name;
        std::function<void(CTransaction&)> change;
        uint64_t stakeTime;
        int code;
    } cases[] = {
        {"two owners", [&](CTransaction& tx) { tx.mutable_utxo()->add_owner(Node(1)); }, kOldTime, -12},
        {"staked less than 30 days ago", [](CTransaction&) {}, Recently(), -305},
        {"output 0 pays another", [&](CTransaction& tx) { tx.mutable_utxo()->mutable_vout(0)->set_addr(Node(1)); },
         kOldTime, -13},
        {"output 0 is not the staked amount",
         [](CTransaction& tx) {
             auto* u = tx.mutable_utxo();
             u->mutable_vout(0)->set_value(u->vout(0).value() - 1);
             u->mutable_vout(1)->set_value(u->vout(1).value() + 1);
         },
         kOldTime, -14},
        {"first previous output n 0", [](CTransaction& tx) { tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_n(0); },
         kOldTime, -15},
        {"gas input refers to n 1", [](CTransaction& tx) { tx.mutable_utxo()->mutable_vin(1)->mutable_prevout(0)->set_n(1); },
         kOldTime, -16},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx = Unstake(c.stakeTime);
        c.change(tx);
        EXPECT_EQ(Verify(tx), c.code);
        // A clean slate for the next case.
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.RemoveStakeAddressUtxo(Node(0), PrevHash("stake")), DB_SUCCESS);
            ASSERT_EQ(w.RemoveStakeAddresses(Node(0)), DB_SUCCESS);
        });
    }

    // Staked outputs listed, but the address left out of the staking list.
    CTransaction tx = Unstake();
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.RemoveStakeAddresses(Node(0)), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddresses(Node(1)), DB_SUCCESS);
    });
    EXPECT_EQ(Verify(tx), -302);
}

TEST_F(LedgerVerifyTest, InvestRules)
{
    CTransaction tx = Invest();
    CTransaction two = tx;
    two.mutable_utxo()->add_owner(Investor(0));
    EXPECT_EQ(Verify(two), -17);
    CTransaction noData = tx;
    noData.set_data(R"({"TxInfo":{"BonusAddr":"x"}})");
    EXPECT_EQ(Verify(noData), -1);
    // The double-spend check reads only the keys naming a withdrawn lock.
    EXPECT_EQ(DoubleSpendCheck(noData, false, nullptr), 0);

    // The node has not staked.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.RemoveStakeAddressUtxo(Node(1), "node1stake"), DB_SUCCESS); });
    EXPECT_EQ(Verify(tx), -403);
}

TEST_F(LedgerVerifyTest, DisinvestRules)
{
    struct Case
    {
        const char* name;
        std::function<void(CTransaction&)> change;
        uint64_t investTime;
        int code;
    } cases[] = {
        {"two owners", [&](CTransaction& tx) { tx.mutable_utxo()->add_owner(Node(1)); }, kOldTime, -18},
        {"invested less than a day ago", [](CTransaction&) {}, Recently(), -505},
        {"output 0 pays another", [&](CTransaction& tx) { tx.mutable_utxo()->mutable_vout(0)->set_addr(Node(1)); },
         kOldTime, -19},
        {"output 0 is not the invested amount",
         [](CTransaction& tx) {
             auto* u = tx.mutable_utxo();
             u->mutable_vout(0)->set_value(u->vout(0).value() + 1);
             u->mutable_vout(1)->set_value(u->vout(1).value() - 1);
         },
         kOldTime, -20},
        {"first previous output n 0", [](CTransaction& tx) { tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_n(0); },
         kOldTime, -21},
        {"gas input refers to n 1", [](CTransaction& tx) { tx.mutable_utxo()->mutable_vin(1)->mutable_prevout(0)->set_n(1); },
         kOldTime, -22},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx = Disinvest(c.investTime);
        c.change(tx);
        EXPECT_EQ(Verify(tx), c.code);
    }
}

TEST_F(LedgerVerifyTest, MultiSignAddressRegisteredOnce)
{
    CTransaction tx = MultiSign();
    EXPECT_EQ(Verify(tx), 0);
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetMutliSignAddresses(Node(2)), DB_SUCCESS); });
    EXPECT_EQ(Verify(tx), -24);
    CTransaction two = tx;
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.RemoveMutliSignAddresses(Node(2)), DB_SUCCESS); });
    two.mutable_utxo()->add_owner(Node(1));
    EXPECT_EQ(Verify(two), -30);
}

TEST_F(LedgerVerifyTest, BonusClaimNeedsTheDayFigures)
{
    CTransaction claim = txtest::Finish(txtest::BonusDraft(Node(0), {Investor(0), Investor(1)}));
    Write([&](DBReadWriter& w) { SeedSpend(w, Node(0), PrevHash("bonus"), 1); });
    // No stake: no commission rate.
    EXPECT_EQ(Verify(claim), -2);
    // Staked, but the investors' bonus cannot be computed (no signer statistics).
    Write([&](DBReadWriter& w) { SeedStake(w, Node(0), kOldTime); });
    EXPECT_EQ(Verify(claim), -4);
}

TEST_F(LedgerVerifyTest, BonusClaimOutputs)
{
    // Two investors with bonuses 1000 and 2001 at a commission of 0.25: they get 750
    // and 1501 (commissions 250 and 500); inputs before the bonus 10000, burn 100.
    const std::map<std::string, uint64_t> amounts = {{Investor(0), 1000}, {Investor(1), 2001}};
    auto claim = [&](int64_t first, const std::string& firstAddr, int64_t own, const std::string& ownAddr) {
        return MakeTx("claim", 1, 99, {{firstAddr, first}, {Investor(1), 1501}, {ownAddr, own}, {"VirtualBurnGas", 100}});
    };
    // The node keeps 10000 - 100 + 750.
    EXPECT_EQ(CheckBonusOutputs(claim(750, Investor(0), 10650, Node(0)), Node(0), 0.25, amounts, 10000), 0);
    EXPECT_EQ(CheckBonusOutputs(claim(751, Investor(0), 10650, Node(0)), Node(0), 0.25, amounts, 10000), -26);
    EXPECT_EQ(CheckBonusOutputs(claim(750, Investor(2), 10650, Node(0)), Node(0), 0.25, amounts, 10000), -27);
    EXPECT_EQ(CheckBonusOutputs(claim(750, Investor(0), 10651, Node(0)), Node(0), 0.25, amounts, 10000), -28);
    // Its own output is checked whatever it pays: another address gets nothing here.
    EXPECT_EQ(CheckBonusOutputs(claim(750, Investor(0), 10650, Node(1)), Node(0), 0.25, amounts, 10000), -28);
}

// Every investor of the day gets its share once: the balance rule alone would let one
// investor's share go to the node or to anyone else.
TEST_F(LedgerVerifyTest, BonusClaimPaysEveryInvestorOnce)
{
    const std::map<std::string, uint64_t> amounts = {{Investor(0), 1000}, {Investor(1), 2001}};
    using Outs = std::vector<std::pair<std::string, int64_t>>;
    struct Row
    {
        const char* what;
        Outs outs;
        int code;
    };
    const std::vector<Row> rows = {
        {"both investors", {{Investor(0), 750}, {Investor(1), 1501}, {Node(0), 10650}}, 0},
        {"listed in the other order", {{Investor(1), 1501}, {Investor(0), 750}, {Node(0), 10650}}, 0},
        // Investor(1)'s 1501 paid to the node or to another address.
        {"an investor left out, its share to the node", {{Investor(0), 750}, {Node(0), 10650 + 1501}}, -34},
        {"an investor left out, its share with the node's to another", {{Investor(0), 750}, {Node(1), 10650 + 1501}},
         -34},
        {"an investor left out, no investor output", {{Node(0), 10650 + 2251}}, -34},
        {"an investor listed twice", {{Investor(0), 750}, {Investor(0), 750}, {Investor(1), 1501}, {Node(0), 9900}},
         -33},
        {"one investor twice in place of the other", {{Investor(0), 750}, {Investor(0), 750}, {Node(0), 11401}}, -33},
    };
    for (const auto& row : rows)
    {
        Outs outs = row.outs;
        outs.push_back({"VirtualBurnGas", 100});
        EXPECT_EQ(CheckBonusOutputs(MakeTx("claim", 1, 99, outs), Node(0), 0.25, amounts, 10000), row.code) << row.what;
    }
}

TEST_F(LedgerVerifyTest, ContractSender)
{
    std::string from;
    CTransaction deploy = txtest::Finish(txtest::DeployDraft(Node(0), Node(0)));
    ASSERT_EQ(GetCallContractFromAddr(deploy, false, from), 0);
    EXPECT_EQ(from, Node(0));

    CTransaction call = txtest::Finish(txtest::CallDraft(Node(1), Node(0), "9a1e6bD0bB1CaC1bDa2f7E9cDb2B0c0F2e5a6c11", Node(1)));
    from.clear();
    ASSERT_EQ(GetCallContractFromAddr(call, true, from), 0);
    EXPECT_EQ(from, Node(1));

    CTransaction forged = deploy;
    forged.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_n(5);
    from.clear();
    EXPECT_EQ(GetCallContractFromAddr(forged, false, from), -2);
    forged.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->clear_pub();
    EXPECT_EQ(GetCallContractFromAddr(forged, false, from), -1);
    forged.mutable_utxo()->mutable_vin(0)->set_contractaddr("9a1e6bD0bB1CaC1bDa2f7E9cDb2B0c0F2e5a6c11");
    // A sender the caller's text still holds is not taken for this transaction's.
    from = Node(1);
    EXPECT_EQ(GetCallContractFromAddr(forged, false, from), -3);
    EXPECT_TRUE(from.empty());
}

class MultiSignSpendTest : public LedgerVerifyTest
{
protected:
    // Node(2)'s address is a registered multi-sign address co-signed by two of
    // Investor(0..2).
    void SetUp() override
    {
        LedgerVerifyTest::SetUp();
        CTransaction setup =
            txtest::Finish(txtest::MultiSignDraft(Node(0), Node(2), {Investor(0), Investor(1), Investor(2)}, 2));
        Write([&](DBReadWriter& w) {
            StoreTx(w, setup);
            ASSERT_EQ(w.SetMutliSignAddresses(Node(2)), DB_SUCCESS);
            ASSERT_EQ(w.SetMutliSignAddressUtxo(Node(2), setup.hash()), DB_SUCCESS);
        });
    }

    CTransaction Spend(const std::vector<std::string>& cosigners)
    {
        CTransaction tx = txtest::Finish(txtest::TransferDraft(Node(2), Node(1), Node(2)));
        for (const auto& cosigner : cosigners)
        {
            EXPECT_EQ(TxHelper::AddMutilSign(cosigner, tx), 0);
        }
        Write([&](DBReadWriter& w) { SeedSpend(w, Node(2), PrevHash("transfer"), VoutTotal(tx)); });
        return tx;
    }
};

TEST_F(MultiSignSpendTest, DistinctListedCosignersInTheThresholdsNumber)
{
    struct Case
    {
        const char* name;
        std::vector<size_t> cosigners;  // investor indices
        int code;
    } cases[] = {
        {"two listed", {0, 1}, 0},     {"one", {0}, -12},         {"three", {0, 1, 2}, -12},
        {"unlisted", {0, 3}, -13},     {"one twice", {1, 1}, -16}, {"none", {}, -12},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cosigners;
        for (size_t i : c.cosigners)
        {
            cosigners.push_back(Investor(i));
        }
        CTransaction tx = Spend(cosigners);
        EXPECT_EQ(CheckMultiSignCosigners(tx), c.code);
        EXPECT_EQ(Verify(tx), c.code == 0 ? 0 : c.code + kMultiSignCosignerShift);
    }
}

// The multi-sign handler with the node's own rules: the client learns which co-signer
// check failed, not the ledger rules' shifted code.
TEST_F(MultiSignSpendTest, HandlerAnswersTheCosignerCodes)
{
    struct Row
    {
        const char* name;
        std::vector<size_t> cosigners;  // investor indices
        int code;
    } rows[] = {
        {"two listed", {0, 1}, kMultiSignForwarded}, {"one", {0}, -12},          {"three", {0, 1, 2}, -12},
        {"unlisted", {0, 3}, -13},                   {"one twice", {1, 1}, -16}, {"none", {}, -12},
    };
    MultiSignServices s = MultiSignServices::Default();
    s.defaultAddr = [] { return std::string("another node"); };
    int forwarded = 0;
    s.forward = [&](const std::string& addr, const MultiSignTxReq&) {
        EXPECT_EQ(addr, Node(2));
        ++forwarded;
        return true;
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Co-signed before the hash and the issuing node's signature, as a wallet does.
        CTransaction tx = txtest::Finish(txtest::TransferDraft(Node(2), Node(1), Node(2)), false);
        for (size_t i : row.cosigners)
        {
            EXPECT_EQ(TxHelper::AddMutilSign(Investor(i), tx), 0);
        }
        tx.set_hash(CalcTransactionHash(tx));
        ASSERT_EQ(TxHelper::AddVerifySign(Node(2), tx), 0);
        ASSERT_EQ(MemVerifyTransactionTx(tx), 0);
        Write([&](DBReadWriter& w) { SeedSpend(w, Node(2), PrevHash("transfer"), VoutTotal(tx)); });

        MultiSignTxReq req;
        req.set_version(kNodeVersion);
        req.set_height(kHeight - 1);
        req.set_txraw(tx.SerializeAsString());
        EXPECT_EQ(MultiSignTxReqImpl(req, s), row.code);
    }
    EXPECT_EQ(forwarded, 1);
}

TEST_F(MultiSignSpendTest, RecordFailures)
{
    CTransaction tx = Spend({Investor(0), Investor(1)});
    CTransaction plain = txtest::Finish(txtest::TransferDraft(Node(0), Node(1), Node(0)));
    EXPECT_EQ(CheckMultiSignCosigners(plain), -4);
    CTransaction noOwner = tx;
    noOwner.mutable_utxo()->clear_owner();
    EXPECT_EQ(CheckMultiSignCosigners(noOwner), -1);
    CTransaction badOwner = tx;
    badOwner.mutable_utxo()->set_owner(0, "0x" + Node(2));
    EXPECT_EQ(CheckMultiSignCosigners(badOwner), -2);

    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetMutliSignAddressUtxo(Node(2), "second record"), DB_SUCCESS); });
    EXPECT_EQ(CheckMultiSignCosigners(tx), -6);
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetMutliSignAddressUtxo(Node(3), "absent"), DB_SUCCESS); });
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetMutliSignAddresses(Node(3)), DB_SUCCESS); });
    CTransaction fromThree = tx;
    fromThree.mutable_utxo()->set_owner(0, Node(3));
    EXPECT_EQ(CheckMultiSignCosigners(fromThree), -7);
    Write([&](DBReadWriter& w) { StoreTx(w, MakeTx("absent", 1, 6, {}, R"({"TxInfo":{"SignThreshold":1}})")); });
    EXPECT_EQ(CheckMultiSignCosigners(fromThree), -8);
    Write([&](DBReadWriter& w) {
        StoreTx(w, MakeTx("absent", 1, 6, {},
                          R"({"TxInfo":{"MultiSignPub":"","SignThreshold":1,"SignAddrList":["0xabc"]}})"));
    });
    EXPECT_EQ(CheckMultiSignCosigners(fromThree), -9);
    Write([&](DBReadWriter& w) {
        StoreTx(w, MakeTx("absent", 1, 6, {},
                          R"({"TxInfo":{"MultiSignPub":"","SignThreshold":1,"SignAddrList":[")" + Investor(0) +
                              R"(",")" + Investor(0) + R"("]}})"));
    });
    EXPECT_EQ(CheckMultiSignCosigners(fromThree), -10);
    Write([&](DBReadWriter& w) {
        StoreTx(w, MakeTx("absent", 1, 6, {},
                          R"({"TxInfo":{"MultiSignPub":"","SignThreshold":3,"SignAddrList":[")" + Investor(0) +
                              R"(",")" + Investor(1) + R"("]}})"));
    });
    EXPECT_EQ(CheckMultiSignCosigners(fromThree), -11);
}

TEST(MultiSignWithoutStore, ListUnreadable)
{
    CTransaction tx;
    tx.mutable_utxo()->add_owner("4bd30d4BD69925Dad4f49b12629214c72af7D27F");
    EXPECT_EQ(CheckMultiSignCosigners(tx), -3);
}

// A bonus claim of Node(0) against stored day figures: the node signed the day before
// the claim, Investor(0) invested in it 30 hours before the earliest claim, and the
// running totals of circulation, investment and burn are stored.
class BonusClaimVerifyTest : public LedgerVerifyTest
{
protected:
    static constexpr uint64_t kCirculation = 100000000 * kCoin;
    static constexpr uint64_t kInvested = 40000000 * kCoin;

    void SetUp() override
    {
        LedgerVerifyTest::SetUp();
        Write([&](DBReadWriter& w) {
            SeedStake(w, Node(0), kOldTime);
            SeedInvest(w, Investor(0), Node(0), txtest::kTxTime - 30 * kHour);
            ASSERT_EQ(w.SetTotalCirculation(kCirculation), DB_SUCCESS);
            ASSERT_EQ(w.SetTotalInvestAmount(kInvested), DB_SUCCESS);
            ASSERT_EQ(w.SetDM(0), DB_SUCCESS);
        });
    }

    static uint64_t Period(uint64_t time) { return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time); }

    // The node signed blocks on the day before the day of `claimTime`.
    void SignedDayBefore(uint64_t claimTime)
    {
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetSignAddrByPeriod(Period(claimTime) - 1, Node(0)), DB_SUCCESS);
            ASSERT_EQ(w.SetSignNumberByPeriod(Period(claimTime) - 1, Node(0), 10), DB_SUCCESS);
        });
    }

    // A claim at `claimTime` that pays the investor its bonus less the commission and
    // balances (its input worth the outputs less the bonus); `bonusDelta` is added to
    // the BonusAmount it names; its input is PrevHash(`input`). The day figures must be
    // stored first.
    CTransaction Claim(uint64_t claimTime, int64_t bonusDelta = 0, const std::string& input = "bonus")
    {
        std::map<std::string, uint64_t> amounts;
        EXPECT_EQ(CalcBonusValue(claimTime, Node(0), amounts, false), 0);
        double rate = 0;
        EXPECT_EQ(GetCommissionPercentage(Node(0), kHeight, rate), 0);
        EXPECT_EQ(amounts.size(), 1u);
        const uint64_t bonus = amounts[Investor(0)];
        EXPECT_GT(bonus, 0u);

        txtest::TxDraft d;
        d.txType = global::ca::kTxTypeBonus;
        d.identity = Node(0);
        d.time = claimTime;
        d.data = MakeTxInfoData({{global::ca::kBonusAmount, bonus + bonusDelta}, {global::ca::kBonusAddrList, 3}});
        d.inputs = {{Node(0), {{PrevHash(input), 0}}, ""}};
        d.vouts = {{Investor(0), static_cast<int64_t>(bonus - CalcCommission(rate, bonus))}, {Node(0), 10 * kTxCoin}};
        CTransaction tx = txtest::Finish(d);
        Write([&](DBReadWriter& w) {
            SeedSpend(w, Node(0), PrevHash(input), VoutTotal(tx) - static_cast<int64_t>(bonus));
        });
        return tx;
    }
};

TEST_F(BonusClaimVerifyTest, RulesAfterTheBonusValueIsKnown)
{
    const uint64_t past = txtest::kTxTime;
    const uint64_t future = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() + kDayUs;
    SignedDayBefore(past);
    SignedDayBefore(future);

    // The named total differs from the investors' bonuses.
    EXPECT_EQ(VerifyTransactionTx(Claim(past, 1), kHeight, false, false), -5);
    EXPECT_EQ(VerifyTransactionTx(Claim(past, -1), kHeight, false, false), -5);

    CTransaction twoOwners = Claim(past);
    twoOwners.mutable_utxo()->add_owner(Node(0));
    EXPECT_EQ(VerifyTransactionTx(twoOwners, kHeight, false, false), -25);

    // The qualification codes, shifted: a claim of a past day outside today's window;
    // one dated ahead of now; a second claim in the same day period; a node that is
    // not a verify node at this height (20 000 staked, 5 000 invested).
    const CTransaction claim = Claim(past);
    EXPECT_EQ(VerifyTransactionTx(claim, kHeight, false, true), -601);
    EXPECT_EQ(VerifyTransactionTx(Claim(future, 0, "future bonus"), kHeight, false, false), -602);
    EXPECT_EQ(VerifyTransactionTx(claim, kHeight, false, false), -607);
    Write([&](DBReadWriter& w) {
        StoreTx(w, claim);
        ASSERT_EQ(w.SetBonusUtxoByPeriod(Period(past), claim.hash()), DB_SUCCESS);
    });
    EXPECT_EQ(VerifyTransactionTx(claim, kHeight, false, false), -606);
}
