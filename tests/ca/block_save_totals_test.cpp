// Yesterday's economic totals, from the records saved blocks leave, across a day
// boundary and around the one-off circulation raise at height 30000.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "block_save_fixture.h"
#include "ca/block_economic_totals.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
// Runs the writes in one DBReadWriter and commits them together. An ASSERT that fails inside the
// callback leaves just that callback, so the commit still runs, and an ASSERT here does not stop
// the calling test either.
void Commit(const std::function<void(DBReadWriter&)>& write)
{
    DBReadWriter db("totals test");
    write(db);
    ASSERT_EQ(db.TransactionCommit(), 0);
}

// Reads a counter kept as decimal text through a fresh reader, so it sees what has been committed.
// A missing key fails the test and yields 0; text that is not a number makes std::stoull throw.
uint64_t Stored(const std::string& key)
{
    DBReader reader;
    std::string text;
    EXPECT_EQ(reader.ReadData(key, text), DB_SUCCESS) << key;
    return text.empty() ? 0 : std::stoull(text);
}

// Builds a bare record for the totals to read, not a transaction that could pass the block rules:
// it has no inputs and no signatures.
CTransaction StoredTx(uint32_t txType, uint64_t time, const std::string& data, int64_t investValue = 0)
{
    CTransaction tx;
    tx.set_type(gca::kTxSign);
    tx.set_txtype(txType);
    tx.set_time(time);
    tx.set_data(data);
    // With investValue 0 there is no output at all. The amount is signed in the message, so
    // passing -1 stores the bit pattern that reads as 2^64 - 1 once taken as unsigned.
    if (investValue != 0)
    {
        CTxOutput* out = tx.mutable_utxo()->add_vout();
        out->set_addr(gca::kVirtualInvestAddr);
        out->set_value(investValue);
    }
    // The hash comes last because it covers the serialized fields set above; records that differ
    // in time, data or value therefore get different hashes and do not overwrite one another.
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
    return tx;
}
}  // namespace

class EconomicTotals : public ::testing::Test
{
protected:
    SaveChain _chain;

    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }

    // A bonus claim states its amount twice, in the JSON data and as the payout to the investor,
    // and the two must be changed together. The node's output of one coin is not part of the
    // claimed amount, and the test below expects circulation to grow by the amount alone.
    CTransaction Claim(uint64_t amount)
    {
        txtest::TxDraft d = txtest::BonusDraft(Node(0), {_chain.Accounts().Investor(0)});
        d.data = MakeTxInfoData({{gca::kBonusAmount, amount}, {gca::kBonusAddrList, 3}});
        d.inputs = _chain.Spending(Node(0), gca::kTxTypeBonus).inputs;
        d.vouts = {{_chain.Accounts().Investor(0), static_cast<int64_t>(amount)}, {Node(0), 1 * kCoin}};
        return txtest::Finish(d);
    }
};

TEST_F(EconomicTotals, CirculationRaiseAtHeight30000IsMadeOnceAndHiddenBeforeItsTime)
{
    // A stored block at 29999 with hash lists for the rest of its range.
    CBlock prev;
    // The block built on prev lands on the raise height itself, since prev sits one below it.
    prev.set_height(kM2RaiseHeight - 1);
    prev.set_time(kBlockTime - 10000000);
    prev.set_hash(Getsha256hash("block 29999"));
    Commit([&](DBReadWriter& db) {
        ASSERT_EQ(db.SetBlockByBlockHash(prev.hash(), prev.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockTop(kM2RaiseHeight - 1), DB_SUCCESS);
        // Fills the 99 heights below the raise height. For the last one the text is "block 29999",
        // the same text prev's hash was made from, so the top height's entry leads to the stored
        // prev.
        for (unsigned int h = kM2RaiseHeight - 99; h < kM2RaiseHeight; ++h)
        {
            ASSERT_EQ(db.SetBlockHashByBlockHeight(h, Getsha256hash("block " + std::to_string(h))), DB_SUCCESS);
        }
    });
    // Read before the save, so the later checks measure what this one block adds whatever the
    // fixture started with.
    const uint64_t circulation = Stored("M2_");
    const uint64_t claimed = 6 * kCoin;
    const CBlock raise = _chain.MakeBlock({Claim(claimed)}, kBlockTime, &prev);
    ASSERT_EQ(_chain.Save(raise), 0);
    // One save makes both additions: the fixed raise for reaching the height and the six coins of
    // the claim. The flag keeps the block's time, which later decides whether a query may see the
    // raise.
    EXPECT_EQ(Stored("M2_"), circulation + kM2RaiseAmount + claimed);
    EXPECT_EQ(Stored("M2flag_"), kBlockTime);

    struct Case
    {
        const char* name;
        uint64_t time;
        uint64_t expected;
    };
    // The expected values start from the running total after the save. The raise is taken off when
    // its flag time is later than the time asked about, and claims are taken off when they belong
    // to the day asked about. One microsecond before the block both apply; at the block's own time
    // just the claim does; a day later neither does. The day before has no claims recorded, so
    // there the raise alone comes off.
    const uint64_t now = circulation + kM2RaiseAmount + claimed;
    for (const Case& c : std::vector<Case>{
             {"the day before, before the raise", kBlockTime - kDayUs, now - kM2RaiseAmount},
             {"the raise's day, before its time", kBlockTime - 1, now - kM2RaiseAmount - claimed},
             {"the raise's day, at its time", kBlockTime, now - claimed},
             {"the next day", kBlockTime + kDayUs, now},
         })
    {
        uint64_t total = 0;
        EXPECT_EQ(GetTotalCirculationYesterday(c.time, total), 0) << c.name;
        EXPECT_EQ(total, c.expected) << c.name;
    }

    // A sibling at the same height raises nothing: the flag is present.
    ASSERT_EQ(_chain.Save(_chain.MakeBlock({}, kBlockTime + 5, &prev)), 0);
    // The sibling holds no claim, so a second raise would be the one thing that could move the
    // total here.
    EXPECT_EQ(Stored("M2_"), now);
    EXPECT_EQ(Stored("M2flag_"), kBlockTime);
}

TEST_F(EconomicTotals, InvestmentAndBurnOfADayCountFromTheNextDay)
{
    // Starts at 1 so that reading 0 afterwards shows the call wrote the result. A missing
    // investment total counts as 0 with success, while a missing burn total is answered with an
    // error code.
    uint64_t total = 1;
    EXPECT_EQ(GetTotalInvestmentYesterday(kBlockTime, total), 0);
    EXPECT_EQ(total, 0u) << "nothing invested yet";
    EXPECT_EQ(GetTotalBurnYesterday(kBlockTime, total), -201) << "nothing burned yet";

    // The totals read on a day count what that day adds only from the next day on.
    const uint64_t amount = 5000 * kCoin;
    uint64_t burned = 0;
    // Each save puts the day's amount into the running total at once, and the query takes it off
    // again for that day. On the second day the running total is 10000 coins: asked on that day it
    // gives 5000, asked a day later 10000.
    for (uint64_t day = 0; day < 2; ++day)
    {
        // A different investor for each day, so the second investment does not depend on what the
        // first one left behind.
        const std::string investor = _chain.Accounts().Investor(day);
        txtest::TxDraft d = txtest::InvestDraft(investor, Node(0));
        d.time = kBlockTime + day * kDayUs;
        d.inputs = _chain.Spending(investor, gca::kTxTypeInvest).inputs;
        const CTransaction invest = txtest::Finish(d);
        ASSERT_EQ(_chain.Save(_chain.MakeBlock({invest}, d.time)), 0);
        const uint64_t burnedBefore = burned;
        // The burned amount is the value of the transaction's last output, so this sum relies on
        // the draft keeping that output at the end.
        burned += invest.utxo().vout(invest.utxo().vout_size() - 1).value();

        ASSERT_EQ(GetTotalInvestmentYesterday(d.time, total), 0);
        EXPECT_EQ(total, day * amount) << "day " << day;
        ASSERT_EQ(GetTotalInvestmentYesterday(d.time + kDayUs, total), 0);
        EXPECT_EQ(total, (day + 1) * amount) << "day after " << day;
        ASSERT_EQ(GetTotalBurnYesterday(d.time, total), 0);
        EXPECT_EQ(total, burnedBefore) << "day " << day;
        ASSERT_EQ(GetTotalBurnYesterday(d.time + kDayUs, total), 0);
        EXPECT_EQ(total, burned) << "day after " << day;
    }
}

// Each total refuses rather than wrapping below zero, and stored records that do not
// parse answer codes.
TEST(EconomicTotalsRefusals, DayAmountsLargerThanTheTotalAndUnreadableRecords)
{
    const uint64_t time = kBlockTime;
    const uint64_t period = Period(time);
    // The amount of a claim is read from its JSON data, whereas the amount of an investment is
    // read from its output value; hence the two kinds of record are built differently.
    const CTransaction claim =
        StoredTx(gca::kTxTypeBonus, time, MakeTxInfoData({{gca::kBonusAmount, static_cast<uint64_t>(6)}}));
    const CTransaction badClaim = StoredTx(gca::kTxTypeBonus, time, "not json");
    const CTransaction invest = StoredTx(gca::kTxTypeInvest, time, "", 6);
    // Peer-supplied amounts of 2^64 - 1: added to 6 they would wrap to 5.
    const CTransaction hugeClaim =
        StoredTx(gca::kTxTypeBonus, time + 1, MakeTxInfoData({{gca::kBonusAmount, UINT64_MAX}}));
    const CTransaction hugeInvest = StoredTx(gca::kTxTypeInvest, time + 1, "", -1);
    struct Case
    {
        const char* name;
        std::function<void(DBReadWriter&)> records;
        std::function<int(uint64_t&)> call;
        int code;
    };
    auto circulation = [&](uint64_t& total) { return GetTotalCirculationYesterday(time, total); };
    auto investment = [&](uint64_t& total) { return GetTotalInvestmentYesterday(time, total); };
    auto burn = [&](uint64_t& total) { return GetTotalBurnYesterday(time, total); };
    const std::vector<Case> cases = {
        {"no circulation", [](DBReadWriter&) {}, circulation, -101},
        {"circulation below the raise",
         [&](DBReadWriter& db) {
             // One unit short of the raise, with a flag time just after the time asked about: the
             // raise has to come off and cannot.
             db.SetTotalCirculation(kM2RaiseAmount - 1);
             db.SetKM2FlagTime(time + 1);
         },
         circulation, -106},
        {"claims above the circulation",
         [&](DBReadWriter& db) {
             // 5 in circulation against a claim of 6 for the day, the smallest step below zero.
             db.SetTotalCirculation(5);
             db.SetBonusUtxoByPeriod(period, claim.hash());
             db.SetTransactionByHash(claim.hash(), claim.SerializeAsString());
         },
         circulation, -108},
        {"claim not stored",
         [&](DBReadWriter& db) {
             // The period lists the claim's hash but no transaction is stored under it, which has
             // a different code from a stored transaction that cannot be parsed.
             db.SetTotalCirculation(50);
             db.SetBonusUtxoByPeriod(period, claim.hash());
         },
         circulation, -104},
        {"claim not parsable",
         [&](DBReadWriter& db) {
             db.SetTotalCirculation(50);
             db.SetBonusUtxoByPeriod(period, claim.hash());
             db.SetTransactionByHash(claim.hash(), "\xff\xff");
         },
         circulation, -105},
        {"claim data not JSON",
         [&](DBReadWriter& db) {
             // This transaction parses as a message and fails one step later, when its data is
             // read as JSON, so it gets its own code.
             db.SetTotalCirculation(50);
             db.SetBonusUtxoByPeriod(period, badClaim.hash());
             db.SetTransactionByHash(badClaim.hash(), badClaim.SerializeAsString());
         },
         circulation, -107},
        {"investments above the total",
         [&](DBReadWriter& db) {
             db.SetTotalInvestAmount(5);
             db.SetInvestUtxoByPeriod(period, invest.hash());
             db.SetTransactionByHash(invest.hash(), invest.SerializeAsString());
         },
         investment, -305},
        {"investment not parsable",
         [&](DBReadWriter& db) {
             // No investment total is set here, and the call still goes on to read the day's
             // records: a missing total is not itself an error.
             db.SetInvestUtxoByPeriod(period, invest.hash());
             db.SetTransactionByHash(invest.hash(), "\xff\xff");
         },
         investment, -304},
        {"burn of the day above the total",
         [&](DBReadWriter& db) {
             db.SetDM(5);
             db.SetburnAmountByPeriod(period, 6);
         },
         burn, -203},
        {"claims whose sum wraps",
         [&](DBReadWriter& db) {
             // 6 plus 2^64 - 1 wraps to 5, which is below 50. Without a check on the addition the
             // call would succeed with 45 instead of being refused.
             db.SetTotalCirculation(50);
             for (const auto* tx : {&claim, &hugeClaim})
             {
                 db.SetBonusUtxoByPeriod(period, tx->hash());
                 db.SetTransactionByHash(tx->hash(), tx->SerializeAsString());
             }
         },
         circulation, -109},
        {"investments whose sum wraps",
         [&](DBReadWriter& db) {
             // The same sum through output values: 6 and -1 read as unsigned add up to 5, which a
             // comparison with the total of 50 would let through.
             db.SetTotalInvestAmount(50);
             for (const auto* tx : {&invest, &hugeInvest})
             {
                 db.SetInvestUtxoByPeriod(period, tx->hash());
                 db.SetTransactionByHash(tx->hash(), tx->SerializeAsString());
             }
         },
         investment, -306},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new store for each case, opened before the records are committed, keeps the hashes
        // listed for this period from carrying over into the next case.
        txtest::ScratchStore store;
        Commit(c.records);
        uint64_t total = 0;
        EXPECT_EQ(c.call(total), c.code);
    }
}

TEST(InvestmentAmountAndDuration, CountsInvestmentsOlderThanADayAndNotOfTheDay)
{
    const std::string node = "node";
    const uint64_t time = kBlockTime;
    const uint64_t hour = 3600ULL * 1000000ULL;
    // The morning time is scaled by a million to match transaction times, which are in
    // microseconds.
    const uint64_t dayStart = static_cast<uint64_t>(MagicSingleton<TimeUtil>::GetInstance()->GetMorningTime(
                                  static_cast<int64_t>(time))) * 1000000ULL;
    struct Investment
    {
        std::string investor;
        uint64_t hoursBefore;
        int entries = 1;  // invest hashes recorded for the investor at the node
        bool stored = true;
    };
    struct Case
    {
        const char* name;
        std::vector<Investment> investments;
        uint64_t dayStart;
        int code;
        InvestmentAmounts expected;
    };
    const uint64_t amount = 700;
    // A 30 hour old investment passes both tests, its age and lying before dayStart. With dayStart
    // moved 48 hours back the same investment falls after it and is left out. When nobody is left
    // the answer is -7; one investor who still waits does not spoil another who counts. Two hashes
    // for one investor at the node, or a time equal to the one asked about, are errors instead.
    const std::vector<Case> cases = {
        {"30 hours before counts", {{"i1", 30}}, dayStart, 0, {{"i1", {amount, 0}}}},
        {"23 hours before waits", {{"i1", 23}}, dayStart, -7, {}},
        {"one waits, one counts", {{"i1", 23}, {"i2", 30}}, dayStart, 0, {{"i2", {amount, 0}}}},
        {"invested on the day itself", {{"i1", 30}}, time - 48 * hour, -7, {}},
        {"two investments at one node", {{"i1", 30, 2}}, dayStart, -3, {}},
        {"not before the time", {{"i1", 0}}, dayStart, -6, {}},
        {"investment not stored", {{"i1", 30, 1, false}}, dayStart, -4, {}},
        {"no investor", {}, dayStart, -1, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        txtest::ScratchStore store;
        LogCapture log;
        Commit([&](DBReadWriter& db) {
            for (const auto& inv : c.investments)
            {
                ASSERT_EQ(db.SetInvestAddrByBonusAddr(node, inv.investor), DB_SUCCESS);
                for (int e = 0; e < inv.entries; ++e)
                {
                    // Subtracting the entry index moves each time by a microsecond. Without it two
                    // entries would be the same transaction with the same hash, and the case of
                    // two investments would record one.
                    const CTransaction tx = StoredTx(gca::kTxTypeInvest, time - inv.hoursBefore * hour - e,
                                                     "", static_cast<int64_t>(amount));
                    ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, inv.investor, tx.hash()), DB_SUCCESS);
                    if (inv.stored)
                    {
                        ASSERT_EQ(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
                    }
                }
            }
        });
        InvestmentAmounts result;
        EXPECT_EQ(GetInvestmentAmountAndDuration(node, time, c.dayStart, result), c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(result, c.expected);
        }
        // Checks the logged age in the case where the single investor is still waiting, since the
        // code -7 alone does not tell waiting apart from investing on the day itself.
        if (c.investments.size() == 1 && c.investments[0].hoursBefore == 23)
        {
            const auto lines = log.Messages();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "[debug]:Investment time is less than 24 hours, waiting time:23"),
                      lines.end());
        }
    }
}

// The running totals a saved block raises refuse an amount that would wrap them, as
// their lowering refuses one that would take them below zero.
TEST(EconomicTotalsRefusals, AdditionsThatWouldWrapARunningTotal)
{
    const uint64_t time = kBlockTime;
    const uint64_t period = Period(time);
    struct Case
    {
        const char* name;
        std::function<void(DBReadWriter&)> records;
        std::function<int(DBReadWriter&)> save;
        int code;
        const char* key;  // the total that must keep its value
        uint64_t kept;
    };
    const std::vector<Case> cases = {
        {"bonus claim of 2^64 - 1", [](DBReadWriter& db) { db.SetTotalCirculation(50); },
         [&](DBReadWriter& db) {
             // The released argument is required by the call; its content is not checked here.
             std::string released;
             return ca_algorithm::SaveTxTypeIndexes(
                 db, StoredTx(gca::kTxTypeBonus, time, MakeTxInfoData({{gca::kBonusAmount, UINT64_MAX}})), released);
         },
         -90, "M2_", 50},
        {"investment of 2^64 - 1", [](DBReadWriter& db) { db.SetTotalInvestAmount(50); },
         [&](DBReadWriter& db) {
             txtest::DevAccountsHeld accounts(1);
             std::string released;
             // No output value is passed: when an investment is saved, the amount added to the
             // running total is taken from the JSON data.
             const CTransaction tx = StoredTx(
                 gca::kTxTypeInvest, time,
                 MakeTxInfoData({{gca::kBonusAddr, accounts.Node(0)}, {gca::kInvestAmount, UINT64_MAX}}));
             return ca_algorithm::SaveTxTypeIndexes(db, tx, released);
         },
         -89, "totalinvestamount_", 50},
        {"burn onto a total near 2^64",
         [&](DBReadWriter& db) {
             // Adding 5 to 2^64 - 4 would wrap to 1. The day's own amount is small, 1 + 5 = 6, so
             // the refusal has to come from the running total and not from the day's record.
             db.SetDM(UINT64_MAX - 3);
             db.SetburnAmountByPeriod(period, 1);
         },
         [&](DBReadWriter& db) {
             return ca_algorithm::SaveBurnStatistics(db, StoredTx(gca::kTxTypeTx, time, ""), 5);
         },
         -91, "DM_", UINT64_MAX - 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        txtest::ScratchStore store;
        Commit(c.records);
        {
            // The inner scope ends the writer before Stored opens its reader.
            DBReadWriter db("totals test");
            EXPECT_EQ(c.save(db), c.code);
        }
        EXPECT_EQ(Stored(c.key), c.kept);
    }
}
