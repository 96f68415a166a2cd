/*
 * Checks three console tools: turning typed decimal amounts into integer units, printing the
 * rewards paid by bonus transactions, and switching the log off. The first two run on literal
 * input and need no store, while the log case works in a temporary directory with a real file.
 * Report text is compared whole, so a changed space or line break fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "../utils/temp_cwd.h"
#include "ca/console_stake_tools.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

TEST(InvestAmountText, FollowsTheDecimalTextRule)
{
    const std::pair<const char*, uint64_t> good[] = {
        {"0.5", 50000000},  {"0.29", 29000000},  // truncating without the 5e-9 term gives 28999999
        {"500000", 50000000000000}, {"1.00000001", 100000001}, {"0", 0},
    };
    for (const auto& [text, units] : good)
    {
        uint64_t got = 7;
        ASSERT_TRUE(InvestAmountTextToUnits(text, got)) << text;
        EXPECT_EQ(got, units) << text;
    }
    for (const char* text : {"", "abc", "1.", ".5", "1.2.3", "-1", "1e5", " 1", "99999999999999999999",
                             "1234567890123456789012345678901234"})
    {
        // A refused text must leave the caller's value as it was, which the marker 7 shows. Both
        // long digit strings exceed 64 bits even before scaling.
        uint64_t got = 7;
        EXPECT_FALSE(InvestAmountTextToUnits(text, got)) << text;
        EXPECT_EQ(got, 7u) << text;
    }
}

TEST(BonusReport, SumsPerBonusTransactionAndSkipsUnreadableData)
{
    const std::string self(40, 's');
    auto bonusTx = [&](const std::string& data, std::initializer_list<std::pair<std::string, int64_t>> outs) {
        CTransaction tx;
        tx.set_txtype(global::ca::kTxTypeBonus);
        tx.set_data(data);
        for (const auto& [addr, value] : outs)
        {
            auto* vout = tx.mutable_utxo()->add_vout();
            vout->set_addr(addr);
            vout->set_value(value);
        }
        return tx;
    };
    // Address a is paid twice, 300 + 100 = 400, and VirtualBurnGas gets no line. The node's own
    // figure is the bonus less what others got: 1000 - 400 - 200 = 400, not the 500 of its output.
    const CTransaction first = bonusTx(R"({"TxInfo":{"BonusAmount":1000}})",
                                       {{"a", 300}, {"b", 200}, {self, 500}, {"VirtualBurnGas", 5}, {"a", 100}});
    const CTransaction second = bonusTx(R"({"TxInfo":{"BonusAmount":50}})", {{"b", 20}});
    const CTransaction broken = bonusTx("not json", {{"c", 9}});
    // Same data and outputs under another type: it must print nothing, so the type decides.
    CTransaction transfer = first;
    transfer.set_txtype(global::ca::kTxTypeTx);

    std::ostringstream out;
    for (const CTransaction* tx : {&first, &broken, &second, static_cast<const CTransaction*>(&transfer)})
    {
        WriteBonusLines(*tx, self, out);
    }
    EXPECT_EQ(out.str(),
              "reward addr:0xareward amount400\n"
              "reward addr:0xbreward amount200\n"
              "self node reward addr:0x" + self + "self node reward amount:400total reward amount1000"
              "reward addr:0xbreward amount20\n"
              "self node reward addr:0x" + self + "self node reward amount:30total reward amount50");
}

TEST(LogSwitch, CloseLogDeletesNothing)
{
    TempCwd cwd;
    std::filesystem::create_directory("logs");
    WriteFile("logs/zor.log", "kept");
    MagicSingleton<Log>::GetInstance()->LogInit((cwd.Dir() / "logs").string(), false, "debug");
    CloseLog();
    EXPECT_EQ(ReadFile("logs/zor.log"), "kept");
}
