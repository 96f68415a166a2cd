// The advanced console tree over string streams: each menu's screen, its pattern,
// the two refusals ("Input invalid." leaves, "Invalid input." stays), the pauses, the
// end of input closing the tree down to its caller, the top height of each pass, the
// own address, and the load test's typed path that leaves the benchmark writer running.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../utils/log_capture.h"
#include "ca/console_advanced_menu.h"
#include "ledger_fixture.h"
#include "main/menu.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
using MenuFn = void (*)(std::istream&, std::ostream&, const AdvancedMenuServices&);

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Stepping by one character lets overlapping matches count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

// There is no line break at its end, so whatever a menu prints next stands directly behind it.
// Tests rely on this when they search for the prompt joined to the following text.
const std::string kPrompt = "please input your choice:";

// Scripted services; the pause leaves a mark in the output so that its place shows.
struct Tree
{
    std::ostringstream out;
    AdvancedMenuServices services;
    int writes = 0;

    Tree()
    {
        // These callbacks hold this, so a Tree must stay where it was built: a copy would still
        // write to the first one's output.
        services.pause = [this] { out << "<pause>"; };
        services.basicInfo = [](std::ostream& o) { o << "<info>\n"; };
        services.accountList = [](std::ostream& o) { o << "<accounts>\n"; };
        // This is the 5 in the "Height: 5" line that the block info screen is expected to show.
        services.topHeight = [] { return uint64_t{5}; };
        services.selfAddress = [] { return std::string("self"); };
        services.benchmarkWriter.write = [this] { ++writes; };
    }

    // Returns all output since the Tree was made, not just this run's, because out is never
    // emptied. Tests therefore build a new Tree for each case.
    std::string Run(MenuFn menu, const std::string& typed)
    {
        std::istringstream in(typed);
        menu(in, out, services);
        return out.str();
    }
};

// The output as a trail of marks: the screen of each menu (A, C, N, B, T), the pause
// (P), "Input invalid." (X) and "Invalid input." (I).
std::string Trail(const std::string& out)
{
    // Each mark is a piece of text that appears once on its own screen and on no other, so one
    // showing gives one letter. Spacing and case matter: "Input invalid." and "Invalid input." are
    // different marks.
    const std::pair<const char*, char> marks[] = {
        {"1.Ca\n", 'A'},      {"1.See which addr", 'C'}, {"1.Send message", 'N'}, {"Height: ", 'B'},
        {"1. GenMnemonic", 'T'}, {"<pause>", 'P'},         {"Input invalid.", 'X'}, {"Invalid input.", 'I'},
    };
    std::string trail;
    for (size_t at = 0; at < out.size(); ++at)
    {
        for (const auto& [text, mark] : marks)
        {
            // Near the end of the output compare works on the shorter remainder, which cannot
            // equal the full text, so it neither matches wrongly nor reads past the end.
            if (out.compare(at, std::char_traits<char>::length(text), text) == 0)
            {
                trail += mark;
            }
        }
    }
    return trail;
}

const struct
{
    // The name appears only in failure messages, to tell which menu a refused word was typed into.
    const char* name;
    MenuFn menu;
    int last;  // the highest number the pattern admits
} kMenus[] = {
    {"advanced", MenuAdvanced, 2}, {"ca", MenuCa, 19}, {"net", MenuNet, 10},
    {"block info", MenuBlockInfo, 7}, {"test", MenuTest, 49},
};
}  // namespace

TEST(AdvancedMenu, EachMenuShowsItsScreenAndAsks)
{
    // The whole output is compared, so trailing spaces count, and so does the jump from 15 to 17.
    // Number 16 has no line here and is used further down as an admitted number without an item.
    const std::string test =
        "\n1. GenMnemonic\n2. Output the block in database\n3. PrintAllAccount\n4. Query balance according to utxo\n"
        "5. Imitate create tx\n6. Create multi thread automatic transaction\n"
        "7. Create multi thread automatic stake transaction\n8. Multi account transaction\n9. Automatic investment\n"
        "10. TBD\n11. Print Signable Verification Nodes\n12. Generate account addresses that EVM can.\n"
        "13. Query all stake addresses\n14. Automatic disordered transaction (simplified version)\n15. get TX data.\n"
        "17. Benchmark\n18. Benchmark Clear\n19. Benchmark automatic write\n20. PrintBenchmarkSummary_DoHandleTx\n"
        "21. Get simple transaction count\n22. MultiTx\n23. Get reward amount\n24. Get CacheSize\n25. Clear Cache\n"
        "26. Get CacheSize to file\n27. destroy all cache object\n28. Precomputed gas\n29. test new addr \n"
        "30. generate evm addr\n31. test Delegate\n32. test many to one delegate\n33. test contracl pool\n"
        "34. Check the success rate of automatic transactions\n35. Open Log\n36. Close Log\n37. deploy contract\n"
        "38. The contract data is exported to json\n39. The contract data is exported to json(On-premise).\n"
        "40. Print db M2\n41. Get remote log\n42. Get other info\n43. Get one hundred thousand block hash\n0. Exit\n";
    const struct
    {
        MenuFn menu;
        std::string screen;
    } cases[] = {
        {MenuAdvanced, "<info>\n\n1.Ca\n2.Net\n0.Exit\n"},
        {MenuCa,
         "\n\n1.See which addr have been invested.\n2.Calculate pledge yield.\n"
         "3.Obtain block information through transaction hash\n4.tps\n"
         "5.Check the address and amount of the investee account\n6.View block info.\n7.Rollback block.\n"
         "8. Stake List\n11.Test.\n0.Exit.\nAddrList : \n<accounts>\n"},
        {MenuNet,
         "\n1.Send message To user.\n2.Show my K bucket.\n3.Kick out node.\n4.Test echo.\n"
         "5.Broadcast sending Messages.\n6.Print req and ack.\n7.Print buffers.\n8.Big data send to user.\n"
         "9.Show my ID.\n0.Exit\n"},
        {MenuBlockInfo,
         "\nHeight: 5\n1.Get the total number of transactions \n2.Get transaction block details\n"
         "5.Get device password \n6.Set device password\n7.Get device private key\n0.Exit \n"},
        {MenuTest, test},
    };
    for (const auto& c : cases)
    {
        Tree tree;
        // The end of the input is a word no pattern admits.
        EXPECT_EQ(tree.Run(c.menu, ""), c.screen + kPrompt + "Input invalid.\n");
    }
}

TEST(AdvancedMenu, PatternsAdmitPlainNumbersUpToTheirLast)
{
    // Every word of up to three digits, and words that look like numbers.
    std::vector<std::string> words = {"", " ", "+1", "-1", "1a", "a1", "0x1", "1.", "١"};
    for (int n = 0; n < 1000; ++n)
    {
        const std::string text = std::to_string(n);
        words.push_back(text);
        // Leading zeros are tried with one and two extra digits, as in 07 and 007, because a match
        // on the numeric value would wrongly admit them.
        words.push_back("0" + text);
        words.push_back("00" + text);
    }
    const struct
    {
        // Each entry gives a low and a high digit for every position. "09" covers 0 to 9, "1109"
        // has 1 to 1 and then 0 to 9, so 10 to 19, and "1100" admits just 10.
        MenuPattern pattern;
        int last;
    } cases[] = {
        {{"02"}, 2},
        {{"09", "1109"}, 19},
        {{"09", "1100"}, 10},
        {{"07"}, 7},
        {{"09", "1109", "2209", "3309", "4409"}, 49},
    };
    for (const auto& c : cases)
    {
        // Comparing sets catches both kinds of error, a number the pattern misses and a word it
        // should refuse. Only the plain spelling of 0 to last is expected.
        std::set<std::string> admitted;
        for (const auto& w : words)
        {
            if (MatchMenuPattern(c.pattern, w))
            {
                admitted.insert(w);
            }
        }
        std::set<std::string> expected;
        for (int n = 0; n <= c.last; ++n)
        {
            expected.insert(std::to_string(n));
        }
        EXPECT_EQ(admitted, expected) << c.last;
    }
}

TEST(AdvancedMenu, RefusedWordsLeaveTheMenuAdmittedNumbersWithoutItemStay)
{
    for (const auto& m : kMenus)
    {
        // The last word is the first number above the pattern's range, for example 3 for the
        // advanced menu and 11 for the net menu. The others are refused by all five menus.
        const std::vector<std::string> refused = {"010", "1a", "-1", "100", "00", std::to_string(m.last + 1)};
        for (const auto& word : refused)
        {
            Tree tree;
            // The stream is made here instead of through Run, so that what the menu left unread
            // can be looked at afterwards.
            std::istringstream in(word + "\n0\n");
            m.menu(in, tree.out, tree.services);
            EXPECT_EQ(Trail(tree.out.str()).back(), 'X') << m.name << " " << word;
            EXPECT_EQ(Count(tree.out.str(), kPrompt), 1u) << m.name << " " << word;
            // Nothing after the refused word was read.
            std::string rest;
            in >> rest;
            EXPECT_EQ(rest, "0") << m.name << " " << word;
        }
    }

    const struct
    {
        MenuFn menu;
        // These numbers pass the pattern but run nothing. In the net menu, 10 is admitted although
        // the screen ends at 9.
        std::vector<std::string> words;
    } stays[] = {
        {MenuNet, {"10"}},
        {MenuCa, {"9", "10", "12", "15", "19"}},
        {MenuTest, {"16", "44", "49"}},
        {MenuBlockInfo, {"1", "3", "4", "5", "6", "7"}},
    };
    for (const auto& c : stays)
    {
        for (const auto& word : c.words)
        {
            Tree tree;
            const std::string out = tree.Run(c.menu, word + "\n0\n");
            EXPECT_EQ(Count(out, "Invalid input.\n"), 1u) << word;
            // The prompt comes once for the tested word and once for the 0 that leaves.
            EXPECT_EQ(Count(out, kPrompt), 2u) << word;
            // Shown again at once: no pause, and the exit needs no pause either.
            EXPECT_EQ(Count(out, "<pause>"), 0u) << word;
            EXPECT_EQ(Count(out, "Input invalid."), 0u) << word;
        }
    }
}

TEST(AdvancedMenu, PausesAndTheEndOfInputThroughTheTree)
{
    const struct
    {
        // In the case "1, 11, end of input" the root opens the chain menu and that opens the test
        // menu, giving ACT. Each then meets the end and prints X: the test menu, the chain menu
        // shown again, and, after the root's pause, the root itself. The trail is ACTXCXPAX.
        MenuFn menu;
        const char* typed;
        const char* trail;
    } cases[] = {
        // The root pauses after a sub-menu it opened has been left.
        {MenuAdvanced, "1\n0\n0\n", "ACPA"},
        {MenuAdvanced, "2\n9\n0\n0\n", "ANNPA"},
        // The chain menu never pauses, its block and test menus do after each item.
        {MenuCa, "6\n2\n0\n0\n", "CBPBC"},
        {MenuCa, "11\n10\n10\n0\n0\n", "CTPTPTC"},
        {MenuTest, "30\n0\n", "TPT"},
        {MenuBlockInfo, "5\n0\n", "BIB"},
        // A refused word closes its own menu only; the caller goes on.
        {MenuAdvanced, "1\n11\n1a\n0\n0\n", "ACTXCPA"},
        {MenuAdvanced, "3\n0\n", "AX"},
        // At the end of the input every open menu says so once and closes.
        {MenuAdvanced, "1\n11\n", "ACTXCXPAX"},
        {MenuAdvanced, "2", "ANXPAX"},
        {MenuCa, "6\n", "CBXCX"},
    };
    for (const auto& c : cases)
    {
        Tree tree;
        EXPECT_EQ(Trail(tree.Run(c.menu, c.typed)), c.trail) << c.typed;
    }
}

TEST(AdvancedMenu, ItemsMayLeaveTheirMenuAndEmptySlotsRunNothing)
{
    static int ran = 0;
    // The initialiser of a static runs once per process, so the count is reset by hand for
    // repeated runs of the test. It is static so that the lambdas can use it without a capture.
    ran = 0;
    const MenuTable table{{"03"}, true, nullptr, nullptr,
                          {
                              {1, "1.Run", [](MenuContext& c) {
                                   ++ran;
                                   c.out << "<ran>";
                                   return MenuNext::kStay;
                               }},
                              {2, "2.Fail", [](MenuContext& c) {
                                   c.out << "<failed>";
                                   return MenuNext::kLeave;
                               }},
                              {3, "3.Later", nullptr},
                          }};
    Tree tree;
    // 1 runs and pauses, 3 has no action and only pauses, and 2 returns kLeave, which ends the
    // loop without a pause. The final 1 is never read, so ran stays at 1.
    std::istringstream in("1\n3\n2\n1\n");
    MenuContext context{in, tree.out, tree.services};
    RunMenuTable(context, table);
    // The items' texts have no line break of their own. RunMenuTable adds one after each and then
    // asks.
    const std::string screen = "1.Run\n2.Fail\n3.Later\n" + kPrompt;
    EXPECT_EQ(tree.out.str(), screen + "<ran><pause>" + screen + "<pause>" + screen + "<failed>");
    EXPECT_EQ(ran, 1);
}

TEST(AdvancedMenu, OwnIdWithItsPrefix)
{
    // The node object is shared by the whole process. It is dropped before the test to start from
    // a new one, and again at the end so that the id set here does not reach other tests.
    MagicSingleton<PeerNode>::DesInstance();
    const std::string self = GenerateAddr("own node");
    MagicSingleton<PeerNode>::GetInstance()->SetSelfId(self);
    // The default services are used so that the address comes from the PeerNode set up above. Only
    // the pause is replaced, by one that returns at once.
    AdvancedMenuServices services = AdvancedMenuServices::Default();
    services.pause = [] {};
    std::istringstream in("9\n0\n");
    std::ostringstream out;
    MenuNet(in, out, services);
    // The id is stored bare and the menu puts 0x before it.
    EXPECT_NE(out.str().find(kPrompt + "MyID : 0x" + self + "\n"), std::string::npos) << out.str();
    MagicSingleton<PeerNode>::DesInstance();
}

TEST(AdvancedMenu, NetItemsBroadcastAndSendBigData)
{
    LogCapture log;
    MagicSingleton<PeerNode>::DesInstance();
    AdvancedMenuServices services = AdvancedMenuServices::Default();
    services.pause = [] {};
    // No peer at all: the broadcast fails and the typed id is unknown.
    std::istringstream in("5\n8\nnobody\n0\n");
    std::ostringstream out;
    MenuNet(in, out, services);
    EXPECT_NE(out.str().find(kPrompt + "please input id:\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("please input test byte num:"), std::string::npos) << out.str();
    const auto messages = log.Messages();
    // A set is enough because only the presence of the two lines matters, not their order or what
    // else was logged. The texts must match exactly, spelling included.
    const std::set<std::string> logged(messages.begin(), messages.end());
    EXPECT_TRUE(logged.count("[error]::broadcast PrintMsgReq failed!"));
    EXPECT_TRUE(logged.count("[debug]:invaild id, not in my peer node"));
    MagicSingleton<PeerNode>::DesInstance();
}

// A separate suite name is needed because GoogleTest does not allow TEST and TEST_F with different
// fixtures in one suite.
class AdvancedMenuStore : public LedgerTest
{
};

TEST_F(AdvancedMenuStore, BlockInfoShowsTheTopOfEachPass)
{
    AdvancedMenuServices services = AdvancedMenuServices::Default();
    // One height for each pause. The input below picks an item twice, so both entries are used; a
    // third item would make the pause read past the end of this vector.
    std::vector<unsigned int> tops = {7, 8};
    size_t stored = 0;
    // A block is stored while the menu pauses.
    services.pause = [&] { SetTop(tops[stored++]); };
    // The first pass shows 0, and the pause after item 2 stores 7. The second pass shows 7 and its
    // pause stores 8, and the third shows 8 before 0 leaves. A height read just once on entry
    // would fail this.
    std::istringstream in("2\n2\n0\n");
    std::ostringstream out;
    // No top stored yet: the read fails and shows 0.
    MenuBlockInfo(in, out, services);
    const std::string text = out.str();
    const size_t h0 = text.find("Height: 0\n");
    const size_t h7 = text.find("Height: 7\n");
    const size_t h8 = text.find("Height: 8\n");
    // The positions are asserted first, since npos is the largest size_t and would make the order
    // checks below misleading.
    ASSERT_NE(h0, std::string::npos) << text;
    ASSERT_NE(h7, std::string::npos) << text;
    ASSERT_NE(h8, std::string::npos) << text;
    EXPECT_LT(h0, h7);
    EXPECT_LT(h7, h8);
}

namespace
{
struct WriterPasses
{
    // Guards count, which the writer's thread changes while the test reads it. The condition
    // variable is signalled after each change.
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};
}  // namespace

TEST(AdvancedMenu, LoadTestInputLeavesTheWriterRunningAndReachesTheMainMenu)
{
    // The writer's state belongs to the process, not to a Tree. If one were already running, item
    // 19 would stop it instead of starting it.
    ASSERT_FALSE(BenchmarkWriterRunning());
    // Static, so that it outlives the test body in case the writer's thread is still running when
    // an early failure returns.
    static WriterPasses passes;
    passes.count = 0;
    Tree tree;
    tree.services.benchmarkWriter.write = [] {
        {
            // The inner block releases the mutex before the notification, so the woken test does
            // not have to wait for it again.
            std::lock_guard<std::mutex> lock(passes.mutex);
            ++passes.count;
        }
        passes.done.notify_all();
    };
    // 1 opens the chain menu, 11 the test menu, 19 the writer and 5 is its interval in seconds.
    // The input ends there, so after the pause the three open menus close one by one.
    std::istringstream in("1\n11\n19\n5\n");
    MenuAdvanced(in, tree.out, tree.services);
    std::vector<int> mainItems;
    // The main menu gets the same exhausted stream. It must print its end-of-input line once and
    // call no item.
    RunMenu(in, tree.out, [&](int item) { mainItems.push_back(item); }, [] {});

    const std::string out = tree.out.str();
    EXPECT_EQ(Trail(out), "ACTPTXCXPAX");
    EXPECT_EQ(Count(out, "enter write time interval (unit second) :"), 1u);
    EXPECT_EQ(Count(out, std::string(kConsoleInputEndedLine) + "\n"), 1u);
    EXPECT_TRUE(mainItems.empty());

    // The writer outlives the tree and has written once already.
    EXPECT_TRUE(BenchmarkWriterRunning());
    {
        std::unique_lock<std::mutex> lock(passes.mutex);
        // The predicate is checked before waiting, so a pass that finished earlier is not missed.
        // The limit only matters on failure, where it keeps the test from hanging.
        EXPECT_TRUE(passes.done.wait_for(lock, std::chrono::seconds(5), [] { return passes.count >= 1; }));
    }
    std::istringstream none("");
    std::ostringstream stopped;
    // The same function that starts the writer stops it when it is running, and then it asks for
    // no interval, so an empty input will do.
    PrintBenchmarkToFile(none, stopped, tree.services.benchmarkWriter);
    EXPECT_EQ(stopped.str(), "benchmark automic write has stoped\n");
    // Waiting here keeps the thread from running on into later tests. The limit is below the
    // 5-second interval typed above, so a writer that slept out its whole interval would normally
    // miss it.
    EXPECT_TRUE(WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds(2000)));
}
