/*
 * Drives the endless transfer generator through fake services and checks whom it pairs, what it
 * sends, how long it pauses and how it ends. A turn draws two numbers for the amount, checks the
 * sender, reads the top, builds the transaction, hands it on and pauses. The generator runs until
 * the global bStopTx is raised, which the fake pause does after the wanted number of turns. The
 * global bIsCreateTx marks a running generator and must be down again afterwards, so these tests
 * cannot run side by side in one process.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ca/console_cycle_transfers.h"
#include "db/db_api.h"

namespace
{
// A generator over fakes: every hand-over and pause is recorded, and the stop flag is
// raised at the pause that ends turn `turns`.
struct Generator
{
    std::set<std::string> own{"A", "B", "C"};
    // The values are used in a circle, whole part first and then hundredths, so the list needs an
    // even length to keep the turns aligned.
    std::vector<int> draws{3, 45};  // 3.45 every turn
    // Counts all draws. With two draws in every turn, failed ones included, an even count marks
    // the start of a turn and half of it is the turn's index.
    size_t drawn = 0;
    size_t turns = 1;
    int topStatus = DB_SUCCESS;
    int buildCode = 0;
    int handOnCode = 0;
    std::vector<std::pair<std::string, std::string>> built;
    std::vector<int64_t> amounts;
    std::vector<uint64_t> heights, handedTops;
    std::vector<int64_t> pauses;
    bool runningWhileBuilding = false;
    // Per-turn changes, applied before the turn's draws.
    std::function<void(size_t turn, Generator&)> perTurn;

    CycleTransferServices Services()
    {
        CycleTransferServices s;
        s.isOwnAccount = [this](const std::string& a) { return own.count(a) > 0; };
        s.draw = [this] {
            if (drawn % 2 == 0 && perTurn)
            {
                // The change runs before the value is read, so a replaced draw list or account set
                // already applies to the turn that is starting.
                perTurn(drawn / 2, *this);
            }
            return draws[drawn++ % draws.size()];
        };
        s.transfer.top = [this](uint64_t& top) {
            top = 41;
            return topStatus;
        };
        s.transfer.build = [this](const std::string& from, const std::string& to, int64_t amount, uint64_t height,
                                  CTransaction& tx, TxHelper::vrfAgentType&, Vrf&) {
            // The flag is sampled here because after the run it is down again and could no longer
            // show that it was up.
            runningWhileBuilding = bIsCreateTx.load();
            // A refused build returns before recording, so the lists hold successful builds alone.
            if (buildCode != 0)
            {
                return buildCode;
            }
            built.emplace_back(from, to);
            amounts.push_back(amount);
            heights.push_back(height);
            tx.set_hash("hash-" + from + to);
            return 0;
        };
        s.transfer.handOn = [this](const CTransaction&, uint64_t top, TxHelper::vrfAgentType, const Vrf&) {
            handedTops.push_back(top);
            return handOnCode;
        };
        s.sleepMicros = [this](int64_t micros) {
            pauses.push_back(micros);
            // Stopping depends on a pause taking place; a turn that ends without one does not
            // raise the flag.
            if (pauses.size() >= turns)
            {
                bStopTx = true;
            }
        };
        return s;
    }

    std::string Run(const std::vector<std::string>& accounts, int pause = 5)
    {
        // The run before this one left the flag raised, which would end the new run too early.
        bStopTx = false;
        std::ostringstream out;
        TestCreateTx(accounts, pause, out, Services());
        return out.str();
    }
};

std::string Rule() { return std::string(kCycleTransferRuleWidth, '='); }
}  // namespace

TEST(CycleTransfers, PairsWrapAndLaterPassesStartAtTheSecondAccount)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The first pass covers the full circle and later passes leave out the first account. With A,
    // B, C that is A to B, B to C, C to A, then B to C and C to A again; with two accounts just B
    // to A repeats.
    const std::pair<std::vector<std::string>, Pairs> cases[] = {
        {{"A", "B", "C"}, {{"A", "B"}, {"B", "C"}, {"C", "A"}, {"B", "C"}, {"C", "A"}, {"B", "C"}, {"C", "A"}}},
        {{"A", "B"}, {{"A", "B"}, {"B", "A"}, {"B", "A"}, {"B", "A"}}},
    };
    for (const auto& [accounts, pairs] : cases)
    {
        Generator g;
        g.turns = pairs.size();
        const std::string shown = g.Run(accounts);
        EXPECT_EQ(g.built, pairs) << accounts.size();
        EXPECT_EQ(g.pauses, std::vector<int64_t>(pairs.size(), 5));
        // 3.45 coins at 100000000 units each give 345000000.
        EXPECT_EQ(g.amounts, std::vector<int64_t>(pairs.size(), 345000000));
        // The build gets the height after the top, 41 + 1 = 42, while the hand-over gets the top
        // itself.
        EXPECT_EQ(g.heights, std::vector<uint64_t>(pairs.size(), 42));
        EXPECT_EQ(g.handedTops, std::vector<uint64_t>(pairs.size(), 41));
        EXPECT_TRUE(g.runningWhileBuilding);
        EXPECT_FALSE(bIsCreateTx.load());
        // The closing line has 16 characters with its newline, so this compares the end of the
        // output.
        EXPECT_EQ(shown.substr(shown.size() - 16), "Close the deal!\n");
    }
}

TEST(CycleTransfers, ReportOfOneTransfer)
{
    Generator g;
    g.draws = {0, 29};  // 0.29: truncation without the half unit would give 28999999
    EXPECT_EQ(g.Run({"A", "B"}),
              "\n\n\n" + Rule() + "\n=====Transaction initiator:A\n=====Transaction recipient:B\n" +
                  "=====Transaction amount:0.290000\n" + Rule() + "\n\n\n\nClose the deal!\n");
    EXPECT_EQ(g.amounts, std::vector<int64_t>{29000000});
}

TEST(CycleTransfers, TooFewAccountsRunNothing)
{
    for (const std::vector<std::string>& accounts : {std::vector<std::string>{}, std::vector<std::string>{"A"}})
    {
        Generator g;
        EXPECT_EQ(g.Run(accounts), "Insufficient number of accounts\n");
        // The account check comes before the first draw, so not even the amount is chosen.
        EXPECT_EQ(g.drawn, 0u);
        EXPECT_FALSE(bIsCreateTx.load());
    }
}

TEST(CycleTransfers, FailedTurnSendsNothingWaitsAndTheNextTurnGoesOn)
{
    struct Case
    {
        const char* name;
        // Called at the start of both turns: it breaks the first and has to restore everything for
        // the second.
        std::function<void(Generator&, bool broken)> set;
        std::string shown;  // by the failed turn
    };
    const std::string opened = "\n\n\n" + Rule() + "\n";
    // The draws 10 and 100 are reduced to the last digit and the last two digits, 0 and 00, and so
    // make a zero amount.
    const std::vector<Case> cases = {
        {"zero amount",
         [](Generator& g, bool broken) { g.draws = broken ? std::vector<int>{10, 100} : std::vector<int>{3, 45}; },
         opened + "aomunt = 0\n"},
        {"foreign sender",
         [](Generator& g, bool broken) { broken ? void(g.own.erase("A")) : void(g.own.insert("A")); }, ""},
        {"top unreadable", [](Generator& g, bool broken) { g.topStatus = broken ? DB_NOT_FOUND : DB_SUCCESS; }, opened},
        {"builder refused", [](Generator& g, bool broken) { g.buildCode = broken ? -7 : 0; }, opened},
    };
    for (const auto& c : cases)
    {
        Generator g;
        g.turns = 2;
        g.perTurn = [&c](size_t turn, Generator& gen) { c.set(gen, turn == 0); };
        const std::string shown = g.Run({"A", "B", "C"}, 5);
        // The requested pause of 5 is raised to the minimum after the failed turn, which keeps a
        // lasting failure from spinning; the good turn goes back to 5.
        EXPECT_EQ(g.pauses, (std::vector<int64_t>{kMinFailedTurnPauseMicros, 5})) << c.name;
        // The failed turn uses up its pair: A to B is not tried again and the next turn takes B to
        // C.
        EXPECT_EQ(g.built, (std::vector<std::pair<std::string, std::string>>{{"B", "C"}})) << c.name;
        EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown) << c.name;
        EXPECT_EQ(shown.find("initiator:A"), std::string::npos) << c.name;
    }
}

TEST(CycleTransfers, LongPauseIsKeptOnFailedTurns)
{
    Generator g;
    // With no own accounts each turn fails, and the requested pause is kept because it is already
    // longer than the minimum.
    g.own.clear();
    g.turns = 3;
    g.Run({"A", "B"}, 2000000);
    EXPECT_EQ(g.pauses, std::vector<int64_t>(3, 2000000));
    EXPECT_TRUE(g.built.empty());
}

TEST(CycleTransfers, IncompleteMessageEndsTheGenerator)
{
    Generator g;
    g.turns = 5;
    // Unlike the failures above, this code ends the whole run. The fake pause is never reached, so
    // the stop flag stays down and the generator has to return by itself, without a report or
    // closing line.
    g.handOnCode = kHandOnNoUtxoHeight;
    const std::string shown = g.Run({"A", "B", "C"});
    EXPECT_EQ(g.built.size(), 1u);
    EXPECT_TRUE(g.pauses.empty());
    EXPECT_FALSE(bIsCreateTx.load());
    EXPECT_EQ(shown.find("Close the deal!"), std::string::npos);
    EXPECT_EQ(shown.find("initiator"), std::string::npos);
}

TEST(CycleTransfers, AmountTextFromTheDraws)
{
    // The second number counts hundredths: 7 gives 0.07, not 0.7. Larger draws are reduced, so 13
    // and 199 give 3 and 99.
    const std::tuple<int, int, const char*> cases[] = {
        {3, 45, "3.450000"}, {13, 199, "3.990000"}, {0, 0, "0.000000"}, {9, 99, "9.990000"}, {10, 7, "0.070000"},
    };
    for (const auto& [whole, fraction, text] : cases)
    {
        EXPECT_EQ(CycleTransferAmountText(whole, fraction), text) << whole << " " << fraction;
    }
}
