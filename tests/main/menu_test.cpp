// The console main menu's loop over its streams (choices, pauses, the end of the
// input) and the basic information block.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../ca/tx_fixture.h"
#include "../utils/temp_cwd.h"
#include "common/global.h"
#include "main/menu.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
// Matches may overlap, because the search resumes one character after the last match: "aa" in
// "aaa" counts 2.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

// What one run of the menu left behind: the choices run in order, the number of pauses and the
// whole printed text.
struct MenuRun
{
    std::vector<int> items;
    int pauses = 0;
    std::string out;
};

// `consume` is what each item reads of the input (an operation's own answers).
MenuRun RunTyped(const std::string& typed, int consume = 0)
{
    std::istringstream in(typed);
    std::ostringstream out;
    MenuRun run;
    // The item callback reads from the same stream as the menu, so whatever an item consumes is no
    // longer there as a choice.
    RunMenu(
        in, out,
        [&](int item) {
            run.items.push_back(item);
            for (int i = 0; i < consume; ++i)
            {
                std::string word;
                in >> word;
            }
        },
        [&] { ++run.pauses; });
    run.out = out.str();
    return run;
}

TEST(Menu, OnlyPlainChoicesRunAndEachRunsInTurn)
{
    // Seven of the words are refused, from abc to 100; 7, 1 and 0 run, and the 3 stays unread.
    // Blank lines count as neither.
    const MenuRun run = RunTyped("abc 05 +5 -1 11 99 100\n\n   \n  7 1\n0\n3\n");
    EXPECT_EQ(Count(run.out, "Invalid input.\n"), 7u);
    EXPECT_EQ(run.items, (std::vector<int>{7, 1, 0}));
    // A pause after every item but the exit; nothing read after the exit.
    EXPECT_EQ(run.pauses, 2);
    EXPECT_EQ(Count(run.out, kConsoleInputEndedLine), 0u);
    // One prompt for each word taken: 7 refused and 3 run. The blank lines bring no further
    // prompt.
    EXPECT_EQ(Count(run.out, "Please input your choice: \n"), 10u);
    const std::string list =
        "\n\n1.Transaction\n2.Stake\n3.Unstake\n4.Invest\n5.Disinvest\n6.Get Rewards\n7.PrintAccountInfo\n"
        "8.Deploy contract\n9.Call contract\n10.Account Manager\n0.Exit\nPlease input your choice: \n";
    EXPECT_EQ(run.out.substr(0, list.size()), list);
}

TEST(Menu, EndOfInputStopsReadingOnce)
{
    struct Case
    {
        const char* typed;
        int consume;
        std::vector<int> items;
        size_t lists;
    };
    // The last number is how often the list is expected. "7\n" shows it again after the item,
    // since the end is not yet seen, while "7" has already met the end and shows it once.
    const Case cases[] = {
        {"", 0, {}, 1},
        {"\n\n", 0, {}, 1},
        {"7\n", 0, {7}, 2},
        // The last word without a line end: the item runs, then the end is seen.
        {"7", 0, {7}, 1},
        // The input ends inside an operation's questions.
        {"1\nfrom\n", 3, {1}, 1},
        {"abc", 0, {}, 2},
    };
    for (const auto& c : cases)
    {
        const MenuRun run = RunTyped(c.typed, c.consume);
        EXPECT_EQ(run.items, c.items) << c.typed;
        EXPECT_EQ(Count(run.out, std::string(kConsoleInputEndedLine) + "\n"), 1u) << c.typed;
        EXPECT_EQ(Count(run.out, "Please input your choice: \n"), c.lists) << c.typed;
    }
}

TEST(Menu, BasicInformationWithTheBannerOnce)
{
    TempCwd cwd;
    // Dropped after the directory change, so that the next GetInstance makes its accounts inside
    // the temporary directory.
    MagicSingleton<AccountManager>::DesInstance();
    const std::string addr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    txtest::ScratchStore store(0);

    // Sized before the threads start: each thread writes only its own slot, and the vector must
    // not grow until all are joined, or their references would dangle.
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (auto& text : texts)
    {
        threads.emplace_back([&text] {
            std::ostringstream out;
            PrintBasicInfo(out);
            text = out.str();
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    std::ostringstream again;
    PrintBasicInfo(again);
    texts.push_back(again.str());

    const std::string stars(81, '*');
    const std::string block = stars + "\nVersion: " + kNodeVersion + "\naddr: 0x" + addr +
                              "\nBalance: 0.00000000\nBlock top: 0\nisStaked: no\nisInvested: no\nisBonus: no\n"
                              "isQualified: no\n" + stars + "\n";
    size_t banners = 0;
    for (const auto& text : texts)
    {
        ASSERT_GE(text.size(), block.size());
        // Compared from the end, because one of the texts has the banner in front of the block.
        EXPECT_EQ(text.substr(text.size() - block.size()), block);
        if (text.size() > block.size())
        {
            ++banners;
            const std::string banner = text.substr(0, text.size() - block.size());
            EXPECT_EQ(Count(banner, "\n"), 8u);
            EXPECT_EQ(banner.substr(banner.size() - 77), std::string(76, ' ') + "\n");
        }
    }
    // Four racing calls and a later one share a single banner; which thread prints it is left
    // open.
    EXPECT_EQ(banners, 1u);
    // The fixed notation with 8 decimals stays on the stream.
    again << 0.5;
    EXPECT_EQ(again.str().substr(again.str().size() - 10), "0.50000000");
    // Dropped while the temporary directory still exists, as cwd is destroyed only at the end of
    // the scope.
    MagicSingleton<AccountManager>::DesInstance();
}
}  // namespace
