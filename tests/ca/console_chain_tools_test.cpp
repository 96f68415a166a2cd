// The chain menu's tools over the fed query chain (stakes of nodes 0-2, investments
// of investors 0-3, two blocks at height 4): the bonus and investor listings, the
// block of a transaction, the transactions-per-second report and its stops, the
// block range dialog and the stake list's rates.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/temp_cwd.h"
#include "ca/console_chain_tools.h"
#include "ca/console_net_tools.h"
#include "net/protobuf_dispatcher.h"
#include "query_fixture.h"

using namespace querytest;

namespace
{
// An absent file reads as an empty string, which cannot equal any expected report, since each of
// those starts with a head or dump line.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The listings print addresses with the 0x prefix, while the fixture and the database keys hold
// them without it.
std::string Hex(const std::string& addr)
{
    return "0x" + addr;
}

// "BonusAddr" section of the listing: the investor lines and the total line.
std::map<std::string, std::vector<std::string>> BonusSections(const std::string& text)
{
    // Splits the listing at its coloured head lines and files every other line under the address
    // last seen. Until the first head the key is the empty string, so stray text before it turns
    // up as a section named "".
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream lines(text);
    std::string line;
    std::string current;
    const std::string head = "\033[33mBonusAddr: 0x";
    while (std::getline(lines, line))
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.rfind(head, 0) == 0)
        {
            // Cuts the address out between the head and the closing colour code, which is 4 bytes
            // long: escape, "[", "0" and "m".
            current = line.substr(head.size(), line.size() - head.size() - 4);
            EXPECT_EQ(line.substr(line.size() - 4), "\033[0m");
            continue;
        }
        sections[current].push_back(line);
    }
    return sections;
}

// Adds to the fed chain a temporary directory that takes the report files, so each test can check
// exactly which files were written.
class ChainTools : public QueryChain
{
protected:
    TempCwd _cwd;

    // Returns the hashes in the order the database gives them. Expected texts built from it follow
    // that order and need not assume how two blocks of one height sort.
    std::vector<std::string> HashesAt(uint64_t height)
    {
        DBReader reader;
        std::vector<std::string> hashes;
        EXPECT_EQ(reader.GetBlockHashsByBlockHeight(height, hashes), DB_SUCCESS);
        return hashes;
    }
    std::string Line(const CBlock& block)
    {
        return " BlockHash: " + block.hash().substr(0, 6) + " TxHashSize: " + std::to_string(block.txs_size()) + "\n";
    }
    // Meant for the hashes of height 4 alone: whatever is not _b4 is answered with _b4early.
    const CBlock& ByHash(const std::string& hash) { return hash == _b4.hash() ? _b4 : _b4early; }
};

// The first line of each report. It is written before any height is read, so a report that stops
// at once still holds it.
const std::string kTpsHead = "TPS_INFO:\n";
}  // namespace

TEST_F(ChainTools, BonusListingSumsEachInvestorsInvestments)
{
    std::ostringstream out;
    EXPECT_EQ(GetBonusAddrInfo(out), 0);
    const auto sections = BonusSections(out.str());
    const std::string total = "total invest amount :";
    // Investor 1 took its investment out of node 0 again.
    ASSERT_EQ(sections.count(Node(0)), 1u);
    EXPECT_EQ(sections.at(Node(0)),
              (std::vector<std::string>{"InvestAddr:", Hex(Inv(0)), total + std::to_string(5000 * kCoin)}));
    ASSERT_EQ(sections.count(Node(1)), 1u);
    const auto& node1 = sections.at(Node(1));
    ASSERT_EQ(node1.size(), 4u);
    EXPECT_EQ(std::set<std::string>(node1.begin() + 1, node1.begin() + 3),
              (std::set<std::string>{Hex(Inv(0)), Hex(Inv(2))}));
    EXPECT_EQ(node1.back(), total + std::to_string(10000 * kCoin));
    EXPECT_EQ(sections.at(Node(2)),
              (std::vector<std::string>{"InvestAddr:", Hex(Inv(3)), total + std::to_string(5000 * kCoin)}));
    EXPECT_EQ(sections.count(""), 0u) << "text before the first bonus address";
}

// An investment record naming a transaction that is not stored, or one that does not
// parse, ends the listing with its code; what was printed stays.
TEST_F(ChainTools, BonusListingStopsAtAnUnreadableInvestment)
{
    struct Case
    {
        const char* name;
        bool storeGarbage;
        int code;
    };
    // The two cases differ in whether the named transaction is stored at all, and each has its own
    // result code. The hash is built from the case name, so the garbage stored for the second
    // cannot affect the first.
    for (const Case& c : {Case{"absent tx", false, kBonusInfoTxUnreadable}, Case{"garbage tx", true, kBonusInfoTxUnparsable}})
    {
        SCOPED_TRACE(c.name);
        const std::string hash = std::string(c.name) + " hash";
        Write([&](DBReadWriter& w) {
            // Each node gets the bad record under an investor it already has, so whichever node
            // the listing reaches first stops it. That is why no total line may appear at all.
            for (const auto& node : {Node(0), Node(1), Node(2)})
            {
                w.SetBonusAddrInvestAddrUtxoByBonusAddr(node, Inv(node == Node(2) ? 3 : 0), hash);
            }
            // The byte literal is split in two because "a" and "b" are hex digits and would
            // otherwise be read as part of the \x05 escape. The explicit length of 4 fixes how
            // many bytes are stored.
            if (c.storeGarbage)
            {
                // Field 1 announces 5 bytes and carries 2.
                w.SetTransactionByHash(hash, std::string("\x0a\x05" "ab", 4));
            }
        });
        std::ostringstream out;
        EXPECT_EQ(GetBonusAddrInfo(out), c.code);
        const std::string text = out.str();
        EXPECT_NE(text.find("BonusAddr: "), std::string::npos);
        EXPECT_EQ(text.find("total invest amount :"), std::string::npos);
        // Takes the bad records out again so that the next case meets only its own.
        Write([&](DBReadWriter& w) {
            for (const auto& node : {Node(0), Node(1), Node(2)})
            {
                w.RemoveBonusAddrInvestAddrUtxoByBonusAddr(node, Inv(node == Node(2) ? 3 : 0), hash);
            }
        });
    }
}

// The calculation is passed in as a callback, so the test can check its arguments: the time and
// address unchanged, an empty reward map and the display flag on. The reward filled in here does
// not reach the output; only the return code is printed, even when negative.
TEST_F(ChainTools, PledgeYieldAsksForTheFiguresAndPrintsTheCode)
{
    std::ostringstream out;
    int calls = 0;
    CalculatePledgeYield(out, Node(0), 777, [&](uint64_t time, const std::string& addr,
                                                std::map<std::string, uint64_t>& rewards, bool display) {
        ++calls;
        EXPECT_EQ(time, 777u);
        EXPECT_EQ(addr, Node(0));
        EXPECT_TRUE(rewards.empty());
        EXPECT_TRUE(display);
        rewards[Inv(0)] = 5;
        return -5;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), "ret :-5\n");
}

// A hash that is not stored and an empty input end in the same red error, after the prompt. For a
// known transaction, the hash and height of its block follow in green.
TEST_F(ChainTools, BlockOfATransaction)
{
    struct Case
    {
        std::string input;
        std::string text;
    };
    const std::string red = "Tx Hash : \033[31mError : GetBlockHashByTransactionHash failed !\033[0m\n";
    const std::vector<Case> cases = {
        {_transfer.hash(), "Tx Hash : \033[32mBlock Hash : " + _b4early.hash() + "\033[0m\n\033[32mBlock height : 4\033[0m\n"},
        {_inv2at1.hash(), "Tx Hash : \033[32mBlock Hash : " + _b2.hash() + "\033[0m\n\033[32mBlock height : 2\033[0m\n"},
        {std::string(64, 'f'), red},
        {"", red},
    };
    for (const auto& c : cases)
    {
        std::istringstream in(c.input);
        std::ostringstream out;
        GetBlockinfoByTxhash(in, out);
        EXPECT_EQ(out.str(), c.text) << c.input;
    }
}

// With start and end on the same single block there is no time span to divide by, and the rate
// equals the transaction count, here 4.
TEST_F(ChainTools, TpsOfOneHeightIsItsTransactionCount)
{
    std::istringstream in("2 2");
    std::ostringstream out;
    TpsCount(in, out, _cwd.Dir());
    EXPECT_EQ(out.str(), "Please input start height:Please input end height:");
    EXPECT_EQ(ReadText(_cwd.Dir() / "TPS_INFO_2_2.txt"),
              kTpsHead + "Height >: 2 Blocks >: 1 Txs >: 4\n" + Line(_b2) +
                  "Total block sum >:1\nTotal tx sum >:4\nTPS : 4\n");
}

// From the end height down; the time runs from the earliest block at the start to
// the latest block at the end (height 4's later block, 200 us after block 3).
TEST_F(ChainTools, TpsOverARangeUsesTheLatestBlockAtTheEnd)
{
    std::istringstream in("3 4");
    std::ostringstream out;
    TpsCount(in, out, _cwd.Dir());
    std::string at4;
    for (const auto& hash : HashesAt(4))
    {
        at4 += Line(ByHash(hash));
    }
    // Heights 4 and 3 hold 4 and 2 transactions, 6 in all. Over 200 microseconds that is 6 *
    // 1000000 / 200 = 30000 per second. Measuring to the earlier block of height 4 would give
    // another figure.
    EXPECT_EQ(ReadText(_cwd.Dir() / "TPS_INFO_3_4.txt"),
              kTpsHead + "Height >: 4 Blocks >: 2 Txs >: 4\n" + at4 + "Height >: 3 Blocks >: 1 Txs >: 2\n" +
                  Line(_b3) + "Total block sum >:3\nTotal tx sum >:6\nTPS : 30000\n");
}

TEST_F(ChainTools, TpsStopsAtAHeightWithoutBlocks)
{
    // Removes only the height entry of block 3, leaving a gap in the middle of the range from 4
    // down to 2.
    Write([&](DBReadWriter& w) { w.RemoveBlockHashByBlockHeight(3, _b3.hash()); });
    std::istringstream in("2 4");
    std::ostringstream out;
    TpsCount(in, out, _cwd.Dir());
    const std::string text = ReadText(_cwd.Dir() / "TPS_INFO_2_4.txt");
    EXPECT_EQ(text.rfind(kTpsHead + "Height >: 4 Blocks >: 2 Txs >: 4\n", 0), 0u) << text;
    // Four lines are the head, the summary of height 4 and its two blocks. The report ends at the
    // gap, with neither a line for height 3 nor totals.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(text.find("Total"), std::string::npos);

    // Above the top nothing is stored from the first height on.
    std::istringstream above("3 9");
    // The walk starts at the end height, 9, where nothing is stored, so even the existing blocks
    // of heights 3 and 4 are not reached.
    TpsCount(above, out, _cwd.Dir());
    EXPECT_EQ(ReadText(_cwd.Dir() / "TPS_INFO_3_9.txt"), kTpsHead);
}

// Covers a start above the end, a word in place of either number, a missing end and no input at
// all. How many prompts appear depends on where reading fails, so only the end of the text is
// compared.
TEST_F(ChainTools, TpsRefusesABadRangeWithoutAFile)
{
    for (const std::string input : {"4 3", "x 3", "3 y", "3", ""})
    {
        std::istringstream in(input);
        std::ostringstream out;
        TpsCount(in, out, _cwd.Dir());
        const std::string text = out.str();
        EXPECT_EQ(text.substr(text.size() - std::string("input invalid\n").size()), "input invalid\n") << input;
    }
    // The range must be checked before the file is opened, or a refused range would leave an empty
    // report behind.
    EXPECT_TRUE(std::filesystem::is_empty(_cwd.Dir()));

    std::ostringstream console;
    std::ostringstream file;
    // Calls the report writer directly, with file and console apart, to show that the refusal goes
    // to the console.
    GetTxHashByHeight(4, 3, file, console);
    EXPECT_EQ(console.str(), "input invalid\n");
    std::ofstream closed;
    testing::internal::CaptureStdout();
    // The stream was never opened. With no console argument the message goes to standard output,
    // hence the capture.
    GetTxHashByHeight(3, 4, closed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open file failed!\n");
}

TEST_F(ChainTools, InvestorsOfANode)
{
    // The address is typed with its 0x prefix, and the heading of the answer shows it without.
    std::istringstream in("0x" + Node(1));
    std::ostringstream out;
    Get_InvestedNodeBlance(in, out);
    const std::string prompt = "Please enter the address you need to inquire: \n";
    const std::string head = prompt + "------------" + Node(1) + "------------\nsize: 2\n";
    const std::string a = "addr:" + Hex(Inv(0)) + "\tamount:" + std::to_string(5000 * kCoin) + "\n";
    const std::string b = "addr:" + Hex(Inv(2)) + "\tamount:" + std::to_string(5000 * kCoin) + "\n";
    // Either order of the two investors is accepted.
    EXPECT_TRUE(out.str() == head + a + b || out.str() == head + b + a) << out.str();

    // No input, text that is not hex and a bare prefix all end in the same code.
    for (const std::string input : {"", "zz", "0x"})
    {
        std::istringstream bad(input);
        std::ostringstream text;
        Get_InvestedNodeBlance(bad, text);
        EXPECT_EQ(text.str(), prompt + "code: -1\n") << input;
    }
}

// The rate in the stream's format: after the receive counters have set 3 significant
// digits, the stake list shows them too. A staker whose stakes are unreadable shows 0.
TEST_F(ChainTools, StakeListShowsEachRateInTheStreamsFormat)
{
    const std::string odd = Inv(5);
    const std::string lost = Inv(6);
    // Starts from a ready stake draft and replaces its data to set a commission rate with six
    // significant digits. That is the default precision of a stream, so the rate prints in full at
    // first and as 0.123 once the precision is 3.
    txtest::TxDraft d = txtest::StakeDraft(odd);
    d.data = MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                             {gca::kStakeAmount, static_cast<uint64_t>(20000 * kCoin)},
                             {gca::kCommissionRate, 0.123456}});
    const CTransaction stake = txtest::Finish(d);
    Write([&](DBReadWriter& w) {
        w.SetStakeAddresses(odd);
        w.SetStakeAddressUtxo(odd, stake.hash());
        w.SetTransactionByHash(stake.hash(), stake.SerializeAsString());
        // This address is listed as a staker but has no stake record, which gives the rate of 0.
        w.SetStakeAddresses(lost);
    });
    DBReader reader;
    std::vector<std::string> stakers;
    ASSERT_EQ(reader.GetStakeAddress(stakers), DB_SUCCESS);
    // Builds the list in the order the database returns the stakers, with the odd rate as the one
    // variable part. The fixture's own stakers show 0.1.
    auto expected = [&](const std::string& oddRate) {
        std::string text = "StakeList :\n";
        for (const auto& s : stakers)
        {
            const std::string rate = s == odd ? oddRate : s == lost ? "0" : "0.1";
            text += "addr: " + Hex(s) + "\tbonus pumping: " + rate + "\n";
        }
        return text;
    };
    std::ostringstream out;
    GetStakeList(out);
    EXPECT_EQ(out.str(), expected("0.123456"));

    std::ostringstream after;
    PrintReqAndAck(after);
    // Empties the text but keeps the stream's format settings, so the precision set by the call
    // before carries over into the stake list.
    after.str("");
    GetStakeList(after);
    EXPECT_EQ(after.str(), expected("0.123"));
}

namespace
{
// The dumps asked for: (start, end, colour flag, whether on the console stream).
struct DumpRecorder
{
    // The last element tells whether the dump was handed the console stream itself, found by
    // comparing addresses; false means that it went to a file.
    std::vector<std::tuple<uint64_t, uint64_t, bool, bool>> dumps;
    std::ostream* console = nullptr;

    // The returned callback records into this object, so the recorder has to outlive the dialog
    // call. It also writes a short line, which shows in the target stream where the dump ended up.
    BlockRangeDump Dump()
    {
        return [this](uint64_t start, uint64_t end, bool colour, std::ostream& stream) {
            dumps.emplace_back(start, end, colour, &stream == console);
            stream << "dump " << start << "-" << end << "\n";
            return 0;
        };
    }
};
}  // namespace

TEST(BlockRangeDialog, RangeAndTarget)
{
    TempCwd cwd;
    using Dumps = std::vector<std::tuple<uint64_t, uint64_t, bool, bool>>;
    struct Case
    {
        uint64_t top;
        std::string input;
        Dumps dumps;
        std::string tail;  // what the text ends with
    };
    // "a" and "pa" take the whole chain and go straight to the target question. An end above the
    // top is cut to it, so "3 100" gives 3 to 4. A start above the end is lowered to it, so "10 5"
    // gives 5 to 5. A start above the top is refused, as are signed numbers, "+3" included. A
    // target other than 0 or 1 dumps nothing and ends the text at the prompt.
    const std::vector<Case> cases = {
        {4, "a 0", {{0, 4, true, true}}, "dump 0-4"},
        {4, "pa 0", {{0, 4, true, true}}, "dump 0-4"},
        {20, "10 5 0", {{5, 5, true, true}}, "dump 5-5"},
        {4, "3 100 0", {{3, 4, true, true}}, "dump 3-4"},
        {4, "4 4 0", {{4, 4, true, true}}, "dump 4-4"},
        {4, "5 6 0", {}, "input > amount"},
        {4, "x", {}, "input invalid"},
        {4, "-1 3 0", {}, "input invalid"},
        {4, "1 +3 0", {}, "input invalid"},
        {4, "1", {}, "input invalid"},
        {4, "", {}, "input invalid"},
        {4, "1 3 2", {}, "Print to screen[0] or file[1] "},
        {4, "1 3 x", {}, "Print to screen[0] or file[1] "},
        {4, "1 3 1", {{1, 3, true, false}}, "Print to screen[0] or file[1] "},
    };
    for (const auto& c : cases)
    {
        std::istringstream in(c.input);
        std::ostringstream out;
        DumpRecorder recorder;
        recorder.console = &out;
        getTxBlockInfo(c.top, in, out, cwd.Dir(), recorder.Dump());
        EXPECT_EQ(recorder.dumps, c.dumps) << c.input;
        std::string text = out.str();
        // Drops one closing line end, so a tail matches whether or not its message ends the line.
        if (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }
        // The size is tested first because the subtraction would wrap around for a text shorter
        // than the tail.
        EXPECT_TRUE(text.size() >= c.tail.size() && text.substr(text.size() - c.tail.size()) == c.tail)
            << c.input << ": " << text;
        EXPECT_EQ(text.rfind("amount: " + std::to_string(c.top) + "\npleace input start: ", 0), 0u) << c.input;
    }
    // Only the "1 3 1" case chose the file, whose name carries both ends of the range.
    EXPECT_EQ(ReadText(cwd.Dir() / "print_block_1_3.txt"), "dump 1-3\n");
}

TEST(BlockRangeDialog, AFileThatCannotBeOpenedIsReported)
{
    TempCwd cwd;
    // A directory already holds the name that "a" gives with a top of 2, so opening it as a file
    // fails. The failure must be reported before any dump is asked for.
    std::filesystem::create_directory(cwd.Dir() / "print_block_0_2.txt");
    std::istringstream in("a 1");
    std::ostringstream out;
    DumpRecorder recorder;
    getTxBlockInfo(2, in, out, cwd.Dir(), recorder.Dump());
    EXPECT_TRUE(recorder.dumps.empty());
    EXPECT_EQ(out.str(), "amount: 2\npleace input start: Print to screen[0] or file[1] Open file failed!\n");
}
