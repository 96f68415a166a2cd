/*
 * Builds each console menu as a static MenuTable and runs them all through one loop, RunMenuTable,
 * which prints the table, reads a word, checks it against the pattern and calls the action of the
 * matching row. A submenu is an ordinary action that calls a public Menu function, so nested menus
 * are nested calls and leaving one returns to the loop of its parent. Actions either pass on the
 * streams and services of the MenuContext or, through Run, call a tool that takes no arguments.
 * The only changeable state kept here between calls is the basic information printer, which must
 * be installed before the tree opens in order to be shown.
 */
#include "ca/console_advanced_menu.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "ca/block_monitor.h"
#include "ca/console_cache_dump.h"
#include "ca/console_chain_tools.h"
#include "ca/console_contract_exports.h"
#include "ca/console_deploy_generator.h"
#include "ca/console_net_tools.h"
#include "ca/console_remote_diagnostics.h"
#include "ca/console_delegate_tools.h"
#include "ca/console_input.h"
#include "ca/console_stake_tools.h"
#include "ca/console_test_builders.h"
#include "ca/console_tx_generator.h"
#include "ca/contract_call_generator.h"
#include "db/db_api.h"
#include "net/buffer_crol.h"
#include "net/peer_node.h"
#include "net/print_msg_senders.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/zor_benchmark.h"

namespace
{
// The slot of an item whose tool is not in this build yet: choosing it runs nothing.
constexpr MenuAction kNotWiredYet = nullptr;

// Guards g_basicInfo. It is held only while the function is moved in or copied out, not while the
// printer runs.
std::mutex g_basicInfoMutex;
// Empty until SetAdvancedMenuBasicInfo is called, so the reader must test it before calling it.
std::function<void(std::ostream&)> g_basicInfo;

// Item actions ------------------------------------------------------------------

MenuNext Leave(MenuContext&)
{
    // Ends the loop of this menu only. The parent's opening action still returns kStay, so the
    // parent is shown again.
    return MenuNext::kLeave;
}

// An item whose tool talks to std::cin and std::cout itself.
template <void (*Tool)()>
MenuNext Run(MenuContext&)
{
    // The tool is a template argument, so each instantiation is a plain function of type
    // MenuAction and a table row needs no captured state. The tool receives neither c.in nor
    // c.out: a caller that passes other streams to the menu redirects the menu text, not what the
    // tool reads and prints.
    Tool();
    return MenuNext::kStay;
}

// Counts as an item that ran, so the menu pauses and is shown again. Without a row the same number
// would print "Invalid input." and skip the pause.
MenuNext DoesNothing(MenuContext&)
{
    return MenuNext::kStay;
}

// Blocks until the submenu is left. The same services object is handed down, so a replacement made
// at the root holds in the submenus too.
MenuNext OpenCa(MenuContext& c)
{
    MenuCa(c.in, c.out, c.services);
    // How the submenu ended is not passed on: after a 0 and after a refused word alike, this menu
    // stays open.
    return MenuNext::kStay;
}

MenuNext OpenNet(MenuContext& c)
{
    MenuNet(c.in, c.out, c.services);
    return MenuNext::kStay;
}

MenuNext BonusAddresses(MenuContext& c)
{
    const int ret = GetBonusAddrInfo(c.out);
    // The code is only shown. A failure does not close the menu, unlike in GasPrecomputation.
    c.out << "ret :" << ret << std::endl;
    return MenuNext::kStay;
}

MenuNext TxBlockInfo(MenuContext& c)
{
    // Passes the height that BlockInfoHead stored in this pass, so the tool is given the same top
    // the operator has just seen, even if the chain has grown since.
    getTxBlockInfo(c.top);
    return MenuNext::kStay;
}

MenuNext ImitateTx(MenuContext&)
{
    ImitateCreateTxStruct();
    return MenuNext::kStay;
}

// A failed gas precomputation closes the test menu, without the pause.
MenuNext GasPrecomputation(MenuContext&)
{
    // Zero is the success value. Only the test menu closes on a failure, because OpenTest still
    // returns kStay to MenuCa.
    return PrecomputeGas() == 0 ? MenuNext::kStay : MenuNext::kLeave;
}

MenuNext OpenBlockInfo(MenuContext& c)
{
    MenuBlockInfo(c.in, c.out, c.services);
    return MenuNext::kStay;
}

MenuNext OpenTest(MenuContext& c)
{
    MenuTest(c.in, c.out, c.services);
    return MenuNext::kStay;
}

MenuNext PrintBuffers(MenuContext&)
{
    MagicSingleton<BufferCrol>::GetInstance()->PrintBufferes();
    return MenuNext::kStay;
}

MenuNext BroadcastGreeting(MenuContext&)
{
    net_com::BroadCastMessageByTest();
    return MenuNext::kStay;
}

MenuNext SendBigData(MenuContext& c)
{
    // The tool's services are fetched here for each run and not taken from c.services, so
    // replacing the menu's services does not replace these. The same holds for the items that use
    // TestToolServices.
    net_com::SendBigDataByTest(c.in, c.out, net_com::BigDataServices::Default());
    return MenuNext::kStay;
}

MenuNext ShowMyId(MenuContext& c)
{
    // The prefix is added for display only; the service delivers the bare address.
    c.out << "MyID : " << addHexPrefix(c.services.selfAddress()) << std::endl;
    return MenuNext::kStay;
}

MenuNext PrintAccounts(MenuContext&)
{
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
    return MenuNext::kStay;
}

MenuNext MnemonicCheck(MenuContext& c)
{
    GenMnemonic(c.in, c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

// The acknowledgement text of the dump is of no use to the operator.
template <int Mode>
MenuNext CacheDump(MenuContext& c)
{
    // The table row fixes the mode: 0 prints the line of sizes, 1 runs the clears, 2 appends the
    // line to a file. PrintCache also has a mode 3, which tears down the node's singletons; no row
    // instantiates it.
    PrintCache(Mode, c.out, CacheDumpSources::Default());
    return MenuNext::kStay;
}

MenuNext NewestBlocks(MenuContext& c)
{
    PrintDatabaseBlock(c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext UtxoBalance(MenuContext& c)
{
    GetBalanceByUtxo(c.in, c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext AddressMapping(MenuContext& c)
{
    TestAddressMapping(c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext PledgeAddresses(MenuContext& c)
{
    GetAllPledgeAddr(c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext TxData(MenuContext& c)
{
    PrintTxData(c.in, c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext BenchmarkSummary(MenuContext&)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->PrintBenchmarkSummary(false);
    return MenuNext::kStay;
}

MenuNext BenchmarkClear(MenuContext&)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->Clear();
    return MenuNext::kStay;
}

MenuNext BenchmarkWriter(MenuContext& c)
{
    // Takes the writer's services from the context, so a test that replaces benchmarkWriter
    // reaches this item.
    PrintBenchmarkToFile(c.in, c.out, c.services.benchmarkWriter);
    return MenuNext::kStay;
}

MenuNext BenchmarkDoHandleTx(MenuContext&)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->PrintBenchmarkSummary_DoHandleTx(true);
    return MenuNext::kStay;
}

MenuNext BenchmarkTxCount(MenuContext&)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->PrintTxCount();
    return MenuNext::kStay;
}

MenuNext NewAddresses(MenuContext& c)
{
    testaddr3(c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

MenuNext TxSuccessRate(MenuContext&)
{
    MagicSingleton<BlockMonitor>::GetInstance()->checkTxSuccessRate();
    return MenuNext::kStay;
}

MenuNext CheckpointHashes(MenuContext& c)
{
    Get100000BlockHash(c.out, TestToolServices::Default());
    return MenuNext::kStay;
}

// Heads ----------------------------------------------------------------------------

void OneEmptyLine(MenuContext& c)
{
    c.out << std::endl;
}

void TwoEmptyLines(MenuContext& c)
{
    c.out << std::endl << std::endl;
}

// Being a tail and not a row, the list is fetched again in each pass and stands between the last
// item and the prompt.
void AccountListTail(MenuContext& c)
{
    c.out << "AddrList : " << std::endl;
    c.services.accountList(c.out);
}

// Printed by the head because the rows of BlockInfoTable have null lines, which RunMenuTable
// skips. Nothing ties this text to the table, so a change to one has to be made in the other by
// hand.
const char* const kBlockInfoLines =
    "1.Get the total number of transactions \n2.Get transaction block details\n5.Get device password \n"
    "6.Set device password\n7.Get device private key\n0.Exit \n";

// Has to store the height before the choice is read, since TxBlockInfo uses c.top later in the
// same pass. It runs again after an admitted number without a row, so the height is refreshed then
// as well.
void BlockInfoHead(MenuContext& c)
{
    c.top = c.services.topHeight();
    c.out << std::endl << "Height: " << c.top << std::endl << kBlockInfoLines;
}

// The menus -------------------------------------------------------------------------

const MenuTable& AdvancedTable()
{
    // [0-2]
    static const MenuTable table{{"02"}, true, OneEmptyLine, nullptr,
                                 {
                                     {1, "1.Ca", OpenCa},
                                     {2, "2.Net", OpenNet},
                                     {0, "0.Exit", Leave},
                                 }};
    // The table is built on the first call, which the language makes thread-safe, and lives until
    // the program exits. A running menu can therefore hold the reference while nested menus open
    // and close. The other table functions work the same way.
    return table;
}

// "09" admits one digit and "1109" a 1 followed by 0 to 9. So 11 opens the test menu; 9, 10 and 12
// to 19 are admitted but have no row and show the menu again; 20 fits neither alternative and
// leaves the menu. The menu does not pause, so the next pass follows an item directly.
const MenuTable& CaTable()
{
    // ^[0-9]|([1][0-9])$
    static const MenuTable table{{"09", "1109"}, false, TwoEmptyLines, AccountListTail,
                                 {
                                     {1, "1.See which addr have been invested.", BonusAddresses},
                                     {2, "2.Calculate pledge yield.", Run<CalculatePledgeYield>},
                                     {3, "3.Obtain block information through transaction hash", Run<GetBlockinfoByTxhash>},
                                     {4, "4.tps", Run<TpsCount>},
                                     {5, "5.Check the address and amount of the investee account", Run<Get_InvestedNodeBlance>},
                                     {6, "6.View block info.", OpenBlockInfo},
                                     {7, "7.Rollback block.", Run<RollBack>},
                                     {8, "8. Stake List", Run<GetStakeList>},
                                     {11, "11.Test.", OpenTest},
                                     {0, "0.Exit.", Leave},
                                 }};
    return table;
}

// "1100" admits exactly one word, 10: the first character from 1 to 1, the second from 0 to 0. It
// has no row, so 10 keeps the menu open with "Invalid input.", whereas 11 is refused and leaves
// it.
const MenuTable& NetTable()
{
    // ^[0-9]|([1][0])$
    static const MenuTable table{{"09", "1100"}, false, OneEmptyLine, nullptr,
                                 {
                                     {1, "1.Send message To user.", Run<SendMessageToUser>},
                                     {2, "2.Show my K bucket.", Run<ShowMyKBucket>},
                                     {3, "3.Kick out node.", Run<KickOutNode>},
                                     {4, "4.Test echo.", Run<TestEcho>},
                                     {5, "5.Broadcast sending Messages.", BroadcastGreeting},
                                     {6, "6.Print req and ack.", Run<PrintReqAndAck>},
                                     {7, "7.Print buffers.", PrintBuffers},
                                     {8, "8.Big data send to user.", SendBigData},
                                     {9, "9.Show my ID.", ShowMyId},
                                     {0, "0.Exit", Leave},
                                 }};
    return table;
}

// A digit without a row, such as 3, passes the pattern and starts a new pass, which reads the
// height again. An 8 is outside the pattern and leaves the menu.
const MenuTable& BlockInfoTable()
{
    // ^[0-7]$; the lines come with the head, only 2 and 0 act.
    static const MenuTable table{{"07"}, true, BlockInfoHead, nullptr,
                                 {
                                     {2, nullptr, TxBlockInfo},
                                     {0, nullptr, Leave},
                                 }};
    return table;
}

// Each four-character alternative fixes the first digit: "2209" is a 2 followed by 0 to 9.
// Together they admit 0 to 9 and 10 to 49, but not "05", since no alternative starts with 0 and
// has two digits. 16 has no row and shows the menu again at once, while 10 has one that does
// nothing and so pauses. An item above 49 needs another alternative here, or its word is refused
// before the rows are searched.
const MenuTable& TestTable()
{
    // ^[0-9]|([1][0-9])|([2][0-9])|([3][0-9])|([4][0-9])$
    static const MenuTable table{
        {"09", "1109", "2209", "3309", "4409"},
        true,
        OneEmptyLine,
        nullptr,
        {
            {1, "1. GenMnemonic", MnemonicCheck},
            {2, "2. Output the block in database", NewestBlocks},
            {3, "3. PrintAllAccount", PrintAccounts},
            {4, "4. Query balance according to utxo", UtxoBalance},
            {5, "5. Imitate create tx", ImitateTx},
            {6, "6. Create multi thread automatic transaction", Run<CreateMultiThreadAutomaticTransaction>},
            {7, "7. Create multi thread automatic stake transaction", Run<CreateMultiThreadAutomaticStakeTransaction>},
            {8, "8. Multi account transaction", Run<MultiTransaction>},
            {9, "9. Automatic investment", Run<AutoInvestment>},
            {10, "10. TBD", DoesNothing},
            {11, "11. Print Signable Verification Nodes", Run<PrintVerifyNode>},
            {12, "12. Generate account addresses that EVM can.", AddressMapping},
            {13, "13. Query all stake addresses", PledgeAddresses},
            {14, "14. Automatic disordered transaction (simplified version)", Run<AutoTx>},
            {15, "15. get TX data.", TxData},
            {17, "17. Benchmark", BenchmarkSummary},
            {18, "18. Benchmark Clear", BenchmarkClear},
            {19, "19. Benchmark automatic write", BenchmarkWriter},
            {20, "20. PrintBenchmarkSummary_DoHandleTx", BenchmarkDoHandleTx},
            {21, "21. Get simple transaction count", BenchmarkTxCount},
            {22, "22. MultiTx", Run<MultiTx>},
            {23, "23. Get reward amount", Run<GetRewardAmount>},
            {24, "24. Get CacheSize", CacheDump<0>},
            {25, "25. Clear Cache", CacheDump<1>},
            {26, "26. Get CacheSize to file", CacheDump<2>},
            {27, "27. destroy all cache object", Run<TestSign>},
            {28, "28. Precomputed gas", GasPrecomputation},
            {29, "29. test new addr ", NewAddresses},
            {30, "30. generate evm addr", Run<getContractAddr>},
            {31, "31. test Delegate", Run<TestsHandleInvest>},
            {32, "32. test many to one delegate", Run<TestManToOneDelegate>},
            {33, "33. test contracl pool", Run<test_contact_thread>},
            {34, "34. Check the success rate of automatic transactions", TxSuccessRate},
            {35, "35. Open Log", Run<OpenLog>},
            {36, "36. Close Log", Run<CloseLog>},
            {37, "37. deploy contract", Run<CreateAutomaticDeployContract>},
            {38, "38. The contract data is exported to json", Run<printJson>},
            {39, "39. The contract data is exported to json(On-premise).", Run<printJsonOnPremise>},
            {40, "40. Print db M2", Run<PrintDBM2>},
            {41, "41. Get remote log", Run<SeekLog>},
            {42, "42. Get other info", Run<SeekInfo>},
            {43, "43. Get one hundred thousand block hash", CheckpointHashes},
            {0, "0. Exit", Leave},
        }};
    return table;
}

// Gives each opened menu its own context, with top starting at 0. The context holds references, so
// the streams and the services must outlive the call.
void Open(std::istream& in, std::ostream& out, const AdvancedMenuServices& services, const MenuTable& table)
{
    MenuContext context{in, out, services};
    RunMenuTable(context, table);
}

// The value of a word that matched a menu pattern (one or two digits).
int WordValue(const std::string& word)
{
    // An empty word would give 0, the number of the Leave rows, but the patterns of this file do
    // not admit one.
    int value = 0;
    for (char c : word)
    {
        // Shifts the digits read so far and adds the next: "28" goes from 0 to 2 to 28. Nothing is
        // checked here, so the word must have passed MatchMenuPattern first; other characters
        // would give a meaningless number and a long word could overflow.
        value = value * 10 + (c - '0');
    }
    return value;
}
}  // namespace

// The lambdas set here look up their singleton or open their DBReader when they are called, not
// when the struct is built, so they hold no node object between calls.
AdvancedMenuServices AdvancedMenuServices::Default()
{
    AdvancedMenuServices s;
    s.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(kAdvancedMenuPauseSeconds)); };
    s.basicInfo = [](std::ostream& out) {
        // The printer is copied under the lock and called after its release. If it ran under the
        // lock, a printer that calls SetAdvancedMenuBasicInfo would block on a mutex its own
        // thread already holds.
        std::function<void(std::ostream&)> print;
        {
            std::lock_guard<std::mutex> lock(g_basicInfoMutex);
            print = g_basicInfo;
        }
        // With no printer installed nothing is shown; calling an empty std::function would throw.
        if (print)
        {
            print(out);
        }
    };
    s.accountList = [](std::ostream& out) {
        // The manager prints on standard output, after what the menu has shown.
        out << std::flush;
        MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
    };
    s.topHeight = [] {
        DBReader reader;
        uint64_t top = 0;
        if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            // Makes the result 0 whatever the failed call may have left in the variable.
            top = 0;
        }
        return top;
    };
    s.selfAddress = [] { return MagicSingleton<PeerNode>::GetInstance()->GetAddress(); };
    s.benchmarkWriter = BenchmarkWriterServices::Default();
    return s;
}

// Replaces the printer as a whole, and an empty function removes it. A print already under way is
// not affected, because it works on its own copy.
void SetAdvancedMenuBasicInfo(std::function<void(std::ostream&)> print)
{
    std::lock_guard<std::mutex> lock(g_basicInfoMutex);
    g_basicInfo = std::move(print);
}

// Two characters of an alternative, the lowest and the highest admitted, stand for one character
// of the word. "15" against "1109": 1 lies within 1 to 1 and 5 within 0 to 9, so it matches; "25"
// fails at its first character. An empty pattern admits nothing.
bool MatchMenuPattern(const MenuPattern& pattern, const std::string& word)
{
    for (const auto& alternative : pattern)
    {
        // An alternative fits only words of half its length: "09" is skipped for "15", which needs
        // four characters. The check also keeps the indexes 2 * i and 2 * i + 1 below within the
        // alternative.
        if (alternative.size() != 2 * word.size())
        {
            continue;
        }
        bool match = true;
        for (size_t i = 0; i < word.size() && match; ++i)
        {
            match = word[i] >= alternative[2 * i] && word[i] <= alternative[2 * i + 1];
        }
        if (match)
        {
            return true;
        }
    }
    return false;
}

// Returns in two cases: the pattern refuses the word, or an action answers kLeave. The context is
// kept from pass to pass, so what a head stores in it stays until a later head overwrites it.
void RunMenuTable(MenuContext& context, const MenuTable& table)
{
    for (;;)
    {
        if (table.head != nullptr)
        {
            table.head(context);
        }
        for (const auto& item : table.items)
        {
            if (item.line != nullptr)
            {
                context.out << item.line << std::endl;
            }
        }
        if (table.tail != nullptr)
        {
            table.tail(context);
        }
        // No line break follows the prompt, so it is flushed to be visible before the read blocks.
        context.out << "please input your choice:" << std::flush;

        // At the end of the input the word is empty, which no pattern admits.
        const std::string word = ReadConsoleWord(context.in).value_or("");
        // Has to come before WordValue, which relies on digits. Returning here, instead of asking
        // again, also ends the loop when the input is exhausted; otherwise each further read would
        // come back empty at once and the menu would repeat without end.
        if (!MatchMenuPattern(table.pattern, word))
        {
            context.out << "Input invalid." << std::endl;
            return;
        }
        const int choice = WordValue(word);
        const MenuItem* chosen = nullptr;
        for (const auto& item : table.items)
        {
            if (item.number == choice)
            {
                // Rows are searched by number, so their order matters only for display and 0 can
                // stand last. If two rows had the same number, the first would be taken.
                chosen = &item;
                break;
            }
        }
        if (chosen == nullptr)
        {
            context.out << "Invalid input." << std::endl;
            // The word was well formed and only lacks a row, so the menu stays open. The pause is
            // skipped because nothing ran.
            continue;
        }
        // The null test guards the call, since calling a null function pointer is undefined. A row
        // without an action then behaves like DoesNothing.
        const MenuNext next = chosen->action == kNotWiredYet ? MenuNext::kStay : chosen->action(context);
        if (next == MenuNext::kLeave)
        {
            return;
        }
        if (table.pauses)
        {
            // Reached only after kStay, so leaving a menu is not delayed. A menu that pauses needs
            // a callable here, as an empty std::function would throw.
            context.services.pause();
        }
    }
}

void MenuAdvanced(std::istream& in, std::ostream& out, const AdvancedMenuServices& services)
{
    // Called without a test, so basicInfo must be set. The one from Default() may be called at any
    // time and prints nothing while no printer is installed.
    services.basicInfo(out);
    Open(in, out, services, AdvancedTable());
}

void MenuCa(std::istream& in, std::ostream& out, const AdvancedMenuServices& services)
{
    Open(in, out, services, CaTable());
}

void MenuNet(std::istream& in, std::ostream& out, const AdvancedMenuServices& services)
{
    Open(in, out, services, NetTable());
}

void MenuBlockInfo(std::istream& in, std::ostream& out, const AdvancedMenuServices& services)
{
    Open(in, out, services, BlockInfoTable());
}

void MenuTest(std::istream& in, std::ostream& out, const AdvancedMenuServices& services)
{
    Open(in, out, services, TestTable());
}

// The temporary services live until the whole call expression ends, which is after the menu has
// closed, so the reference kept in the MenuContext stays valid. The other overloads without
// parameters rely on the same rule.
void MenuAdvanced()
{
    MenuAdvanced(std::cin, std::cout, AdvancedMenuServices::Default());
}

void MenuCa()
{
    MenuCa(std::cin, std::cout, AdvancedMenuServices::Default());
}

void MenuNet()
{
    MenuNet(std::cin, std::cout, AdvancedMenuServices::Default());
}

void MenuBlockInfo()
{
    MenuBlockInfo(std::cin, std::cout, AdvancedMenuServices::Default());
}

void MenuTest()
{
    MenuTest(std::cin, std::cout, AdvancedMenuServices::Default());
}
