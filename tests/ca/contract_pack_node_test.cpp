// The packager of a batch of contract transactions: the ring rule that the chooser
// and the checker share, and the choice over the node's view.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_pack_node.h"
#include "ca/vrf.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "ring_fixture.h"
#include "tx_fixture.h"

namespace
{
using ringtest::Addr;
using ringtest::Ring;

// 0 means qualified; a negative answer keeps the node out of the ring.
int AllQualify(const std::string&)
{
    return 0;
}

TEST(ContractPackNode, RingChoiceAndTheFourNeighboursTheCheckAccepts)
{
    struct Case
    {
        const char* name;
        // The position is this fraction of the ring size, rounded down: 0.5 of 30 is 15, and 0.99
        // of 30 is 29.7, hence 29.
        double rand;
        int chosen;                   // 0-based position
        // The order counts, because the accepted list is compared as a sequence: the chosen node
        // first, then these four.
        std::vector<int> neighbours;  // chosen - 2, - 1, + 1, + 2
    };
    const Case cases[] = {
        {"middle", 0.5, 15, {13, 14, 16, 17}},
        {"start wraps to the end", 0.0, 0, {28, 29, 1, 2}},
        {"end wraps to the start", 0.99, 29, {27, 28, 0, 1}},
    };
    const auto nodes = Ring(30);
    for (const auto& c : cases)
    {
        std::vector<std::string> chosen;
        // With false the function returns the chosen node alone; with true it adds the neighbours
        // the checker also accepts.
        ASSERT_EQ(CalculatePackNode(nodes, c.rand, false, chosen), 0) << c.name;
        EXPECT_EQ(chosen, std::vector<std::string>{Addr(c.chosen)}) << c.name;

        std::vector<std::string> accepted;
        ASSERT_EQ(CalculatePackNode(nodes, c.rand, true, accepted), 0) << c.name;
        std::vector<std::string> expected = {Addr(c.chosen)};
        for (int n : c.neighbours) expected.push_back(Addr(n));
        EXPECT_EQ(accepted, expected) << c.name;

        // Tries every position, so the window is proved from both sides: the five expected nodes
        // pass and the other 25 get -3, also where the window wraps round the ends.
        for (int i = 0; i < 30; ++i)
        {
            const bool inWindow = std::find(expected.begin(), expected.end(), Addr(i)) != expected.end();
            EXPECT_EQ(VerifyContractPackNode("dispatcher", c.rand, Addr(i), nodes, AllQualify), inWindow ? 0 : -3)
                << c.name << " position " << i;
        }
    }
}

TEST(ContractPackNode, CheckRingsOnlyQualifiedNodesInAddressOrder)
{
    // 31 nodes given out of order, one of them unqualified: the ring is the 30 others.
    std::vector<Node> nodes = Ring(30);
    std::reverse(nodes.begin(), nodes.end());
    nodes.emplace_back("unqualified");
    auto qualify = [](const std::string& addr) { return addr == "unqualified" ? -1 : 0; };
    EXPECT_EQ(VerifyContractPackNode("", 0.5, Addr(15), nodes, qualify), 0);
    // The choice is position 15 and the window reaches to 17, so 18 is the first node beyond it.
    EXPECT_EQ(VerifyContractPackNode("", 0.5, Addr(18), nodes, qualify), -3);
    // An unqualified node is refused with the same code as one outside the window, since it is not
    // in the ring at all.
    EXPECT_EQ(VerifyContractPackNode("", 0.5, "unqualified", nodes, qualify), -3);
    // An empty node list has its own code, distinct from the -2 for a ring that is too small.
    EXPECT_EQ(VerifyContractPackNode("", 0.5, Addr(15), {}, qualify), -1);
}

TEST(ContractPackNode, TwentyFourCandidatesAreTooFewTwentyFiveEnough)
{
    std::vector<std::string> targets;
    EXPECT_EQ(CalculatePackNode(Ring(24), 0.5, false, targets), -1);
    EXPECT_TRUE(targets.empty());
    // Half of 24 and half of 25 both give position 12, so the two checks name the same node and
    // only the size of the ring decides.
    EXPECT_EQ(VerifyContractPackNode("", 0.5, Addr(12), Ring(24), AllQualify), -2);
    EXPECT_EQ(CalculatePackNode(Ring(25), 0.5, false, targets), 0);
    EXPECT_EQ(VerifyContractPackNode("", 0.5, Addr(12), Ring(25), AllQualify), 0);
}

// The choice over a view of `n` nodes at the top `top`, held by dev accounts.
class PackNodeChoice : public ::testing::Test
{
protected:
    // `n` and `top` are copied into the view, while `extra` and `unqualified` are read through
    // `this` each time a lambda runs. Changes to those two therefore take effect even on a view
    // already made.
    PackNodeView View(int n, uint64_t top)
    {
        PackNodeView view;
        view.defaultAccount = [](Account& out) {
            return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(out);
        };
        view.nodes = [n, top, this] {
            std::vector<Node> nodes = Ring(n);
            // Puts the whole ring at the top, so these are all candidates. Nodes from `extra` keep
            // the height given to them.
            for (auto& node : nodes) node.height = static_cast<uint32_t>(top);
            for (const auto& [addr, height] : extra)
            {
                Node node(addr);
                node.height = height;
                nodes.push_back(node);
            }
            return nodes;
        };
        view.top = [top](uint64_t& out) {
            out = top;
            return true;
        };
        // The node's own data-source rule, over a view where every candidate is in
        // the consensus lists and qualified.
        view.dataSource = [](const std::vector<Node>& nodes, uint64_t height) {
            VrfSourceView source;
            // Deliberately not the fixture's `unqualified` set: such nodes pass the data source
            // and are dropped only by `view.qualify`, which lets a test reach the failure of the
            // ring separately.
            source.qualify = AllQualify;
            auto all = [nodes] {
                std::map<std::string, int> out;
                for (const auto& node : nodes) out[node.address] = 1;
                return out;
            };
            source.stakeConsensus = all;
            source.consensus = all;
            source.findNodeHeight = [](const std::string&, uint64_t& h) {
                h = 100;
                return true;
            };
            return verifyVrfDataSource(nodes, height, false, source);
        };
        view.qualify = [this](const std::string& addr) { return unqualified.count(addr) != 0 ? -1 : 0; };
        return view;
    }

    // Lives as long as the fixture, because the view and the test body both ask the account
    // manager for the default account.
    txtest::DevAccountsHeld accounts{1};
    std::map<std::string, uint32_t> extra;
    std::set<std::string> unqualified;
};

TEST_F(PackNodeChoice, ChoosesByTheProofOverTheSeedAndRecordsIt)
{
    const std::string seed = Getsha256hash("h1h2");
    extra = {{"below", 99}, {"unqualified", 100}};
    unqualified = {"unqualified"};
    std::string packager;
    Vrf vrf;
    std::set<std::string> nodelist;
    ASSERT_EQ(FindContractPackNode(seed, packager, vrf, nodelist, View(30, 100)), 0);

    // A node below the top is no candidate; one at the top is listed even unqualified.
    EXPECT_EQ(nodelist.size(), 31u);
    EXPECT_EQ(nodelist.count("below"), 0u);
    EXPECT_EQ(nodelist.count("unqualified"), 1u);

    EXPECT_EQ(vrf.vrfdata().hash(), seed);
    EXPECT_EQ(vrf.vrfdata().range(), 0);
    EXPECT_EQ(vrf.vrfdata().height(), 100u);
    Account account;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account), 0);
    EXPECT_EQ(vrf.vrfsign().pub(), account.GetPubStr());
    std::string output;
    // Checks the recorded proof against the seed with the default account's key and fills
    // `output`, from which the choice is repeated below.
    ASSERT_EQ(MagicSingleton<VRF>::GetInstance()->VerifyVRF(account.GetKey(), seed, output, vrf.vrfsign().sign()), 0);
    // The checker finds the same node from the proof.
    std::vector<std::string> expected;
    // The ring here has 30 nodes and not the 31 listed, since the choice is made among qualified
    // nodes only.
    ASSERT_EQ(CalculatePackNode(Ring(30), VRF::GetRandNum(output), false, expected), 0);
    EXPECT_EQ(packager, expected.front());
}

TEST_F(PackNodeChoice, TooFewCandidatesFailAtTheDataSource)
{
    std::string packager;
    Vrf vrf;
    std::set<std::string> nodelist;
    // 24 is one short of the minimum, and the data source notices before a ring is built.
    EXPECT_EQ(FindContractPackNode(Getsha256hash("h"), packager, vrf, nodelist, View(24, 100)), -5);
    EXPECT_TRUE(packager.empty());
    // 25 candidates of which one is unqualified: the data source passes, the ring is short.
    unqualified = {Addr(3)};
    // The same set serves all three calls, so it is emptied to keep the candidates of one from
    // mixing with the next.
    nodelist.clear();
    // 25 candidates satisfy the data source, but 24 remain once Addr(3) is taken out, which is too
    // few for a ring. The different code tells this from the failure above.
    EXPECT_EQ(FindContractPackNode(Getsha256hash("h"), packager, vrf, nodelist, View(25, 100)), -6);
    EXPECT_TRUE(packager.empty());
    unqualified.clear();
    nodelist.clear();
    EXPECT_EQ(FindContractPackNode(Getsha256hash("h"), packager, vrf, nodelist, View(25, 100)), 0);
}
}  // namespace
