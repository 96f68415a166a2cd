/*
 * Covers two operator tools: one invests the same amount from several own accounts in a single
 * target, the other lists the qualified nodes in a file. The first reads count, target and amount
 * from the input, loads the accounts and the stakers, and passes over accounts that are already
 * qualified stakers. Both get their data through one set of replaceable services, so the tests
 * decide who stakes and who qualifies. Investments are recorded instead of sent, which lets a test
 * prove that a refused input moved nothing.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../utils/temp_cwd.h"
#include "ca/console_delegate_tools.h"
#include "utils/address_util.h"

namespace
{
// Accounts a, b, c (a a qualified staker, d a staker that does not qualify) and a
// recorder of the investments made.
struct DelegateFixture
{
    std::string a = GenerateAddr("account a");
    std::string b = GenerateAddr("account b");
    std::string c = GenerateAddr("account c");
    std::string d = GenerateAddr("account d");
    std::string target = GenerateAddr("target");
    // Initialised from the addresses above, so it has to stay declared after them.
    std::vector<std::string> accounts{a, b, c};
    DBStatus stakeStatus = DBStatus::DB_SUCCESS;
    // Sender, target and amount of each investment in the order made; the amount stays the text
    // that was typed.
    std::vector<std::tuple<std::string, std::string, std::string>> invested;

    DelegateToolServices Services()
    {
        DelegateToolServices s;
        s.accounts = [this](std::vector<std::string>& list) { list = accounts; };
        s.stakeAddresses = [this](std::vector<std::string>& list) {
            list.clear();
            // The list is filled on success alone, so a failing status comes with no stakers.
            if (stakeStatus == DBStatus::DB_SUCCESS)
            {
                list = {a, d};
            }
            return stakeStatus;
        };
        // 0 means qualified. Both a and d are stakers, but just a passes, which separates staking
        // from qualifying.
        s.qualification = [this](const std::string& addr) { return addr == a ? 0 : -2; };
        s.invest = [this](const std::string& from, const std::string& to, const std::string& amount) {
            invested.emplace_back(from, to, amount);
        };
        return s;
    }
    int Run(const std::string& input, std::string& printed)
    {
        std::istringstream in(input);
        std::ostringstream out;
        const int ret = TestManToOneDelegate(in, out, Services());
        printed = out.str();
        return ret;
    }
};
}  // namespace

TEST(ManToOneDelegate, SkipsQualifiedVerifyNodesAndCountsThem)
{
    DelegateFixture f;
    f.accounts.push_back(f.d);  // not reached: two investments are made before it
    std::string printed;
    // The 0x before the target is accepted and dropped, as the recorded investments carry the bare
    // address. Account a is passed over, so b and c supply the two investments.
    ASSERT_EQ(f.Run("2 0x" + f.target + " 0.5", printed), 0);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {f.b, f.target, "0.5"}, {f.c, f.target, "0.5"}};
    EXPECT_EQ(f.invested, expected);
    // The number is that of the qualified stakers passed over, here a alone.
    EXPECT_NE(printed.find("testNum: 1\n"), std::string::npos) << printed;

    // A staker that does not qualify invests; an invalid account is skipped.
    DelegateFixture g;
    // Three investments are asked for and three accounts exist, yet one is invalid and one is a
    // qualified staker. The run still succeeds with the single investment from d.
    g.accounts = {"not an address", g.d, g.a};
    ASSERT_EQ(g.Run("3 " + g.target + " 3", printed), 0);
    ASSERT_EQ(g.invested.size(), 1u);
    EXPECT_EQ(std::get<0>(g.invested[0]), g.d);
    EXPECT_NE(printed.find("fromAddr addr error! : 0xnot an address"), std::string::npos) << printed;
}

TEST(ManToOneDelegate, RefusesBadInputBeforeInvesting)
{
    DelegateFixture f;
    const std::string t = f.target;
    // The count is refused when it exceeds the three accounts, is negative or is no number; the
    // target when a character is missing; the amount when digits after the point are missing or it
    // has a sign.
    const struct
    {
        std::string input;
        int result;
        const char* message;
    } cases[] = {
        {"4 " + t + " 1", kDelegateTooFewAccounts, "error: Account num < 4"},
        {"-1 " + t + " 1", kDelegateBadCount, "Input delegate num error!"},
        {"two " + t + " 1", kDelegateBadCount, "Input delegate num error!"},
        {"2 " + t.substr(1) + " 1", kDelegateBadAddress, "Input addr error!"},
        {"2 " + t + " 1.", kDelegateBadAmount, "Input delegate fee error!"},
        {"2 " + t + " -1", kDelegateBadAmount, "Input delegate fee error!"},
        {"2 " + t, kDelegateInputEnded, ""},
    };
    for (const auto& c : cases)
    {
        std::string printed;
        EXPECT_EQ(f.Run(c.input, printed), c.result) << c.input;
        EXPECT_NE(printed.find(c.message), std::string::npos) << c.input << " printed " << printed;
    }
    // An empty staker list is a normal state, while any other failure to read it, as DB_ERROR
    // below, stops the tool.
    f.stakeStatus = DBStatus::DB_NOT_FOUND;  // no stakers at all: every account invests
    std::string printed;
    EXPECT_EQ(f.Run("2 " + t + " 1", printed), 0);
    f.stakeStatus = DBStatus::DB_ERROR;
    EXPECT_EQ(f.Run("2 " + t + " 1", printed), kDelegateNoStakeList);
    EXPECT_NE(printed.find("GetStakeAddress error"), std::string::npos);
    // The fixture is shared by all runs above, so exactly two investments prove that none of the
    // refused inputs invested.
    ASSERT_EQ(f.invested.size(), 2u);
    // Account a would pass the qualification, but without being listed as a staker it invests like
    // the others.
    EXPECT_EQ(std::get<0>(f.invested[0]), f.a);
}

TEST(VerifyNodeFile, ListsQualifiedNodesInMapOrder)
{
    TempCwd cwd;
    const std::string rule(108, '-');
    DelegateToolServices s;
    // Captured by reference, so the node list can change between calls while the services stay the
    // same.
    std::vector<Node> nodes;
    s.nodes = [&] { return nodes; };
    s.qualification = [](const std::string& addr) { return addr[0] == 'q' ? 0 : -4; };
    std::ostringstream out;

    // The old content is longer than the new one, so any part that was not cut off would show in
    // the comparison.
    WriteFile(kVerifyNodeFile, "earlier content that is longer than the new one\n" + rule + rule + rule);
    ASSERT_EQ(PrintVerifyNode(kVerifyNodeFile, out, s), 0);
    EXPECT_EQ(ReadFile(kVerifyNodeFile), rule + "\n" + rule + "\nPeerNode size is: 0\n");

    // n2 does not qualify and is left out, and the size below counts the two listed nodes, not all
    // three.
    nodes = {Node("q1"), Node("n2"), Node("q3")};
    ASSERT_EQ(PrintVerifyNode(kVerifyNodeFile, out, s), 0);
    EXPECT_EQ(ReadFile(kVerifyNodeFile), rule + "\n  addr(0xq1)\n  addr(0xq3)\n" + rule + "\nPeerNode size is: 2\n");
    // Success prints nothing, so the next check sees the failure message alone.
    EXPECT_EQ(out.str(), "");

    EXPECT_EQ(PrintVerifyNode("no/such/dir/verify_node.txt", out, s), kVerifyNodeFileFailed);
    EXPECT_EQ(out.str(), "Open file failed!\n");
}
