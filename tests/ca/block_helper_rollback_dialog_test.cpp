// The operator's rollback dialog: a rollback to a height at once, and blocks typed by
// hash queued for the next cycle only when every one of them is stored and the list
// is closed with "0".
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/block_helper.h"
#include "rollback_fixture.h"

using namespace savetest;
using namespace rollbacktest;

namespace
{
using RollbackMap = std::map<uint64_t, std::set<CBlock, CBlockCompare>>;
const std::string kMenu = "1.Rollback block from Height\n2.Rollback block from Hash\n0.Quit\n";
const std::string kHashPrompt = "Enter rollback block hash, Enter 0 exit\n";

// Heights 1 to 3, each a block of one self-payment of node 0.
class RollbackDialog : public ::testing::Test
{
protected:
    SaveChain _chain;
    PushRecorder _pushed;
    // Fixed clock, 60 s in microseconds past the block time base, so no case depends on real time.
    BlockHelper _helper{[] { return kBlockTime + 60 * 1000000ULL; }};
    // The block of height h sits at index h - 1, so _blocks[1] is height 2.
    std::vector<CBlock> _blocks;

    void SetUp() override
    {
        const std::string a = _chain.Accounts().Node(0);
        for (uint64_t h = 1; h <= 3; ++h)
        {
            txtest::TxDraft d = _chain.Spending(a, gca::kTxTypeTx);
            d.time = kBlockTime + h;
            d.vouts = {{a, Balance(a) - kCoin}};
            _blocks.push_back(_chain.MakeBlock({txtest::Finish(d)}, kBlockTime + h * 10));
            ASSERT_EQ(_chain.Save(_blocks.back()), 0);
        }
    }

    std::string Run(const std::string& input)
    {
        std::istringstream in(input);
        std::ostringstream out;
        _helper.RollbackTest(in, out);
        return out.str();
    }
};
}  // namespace

TEST_F(RollbackDialog, RollsBackToATypedHeight)
{
    // Going back to height 1 removes heights 2 and 3, and their hashes reach the recorder lowest
    // first.
    EXPECT_EQ(Run("1 1"), kMenu + "Rollback block height: ");
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(_pushed.Take(), (std::vector<std::string>{_blocks[1].hash(), _blocks[2].hash()}));

    // A negative number, 2^32 (one past the largest 32-bit value), a non-number and a missing
    // number are all refused with the same text.
    for (const std::string input : {"1 -1", "1 4294967296", "1 x", "1"})
    {
        EXPECT_EQ(Run(input), kMenu + "Rollback block height: Input error !\n") << input;
    }
    EXPECT_EQ(Top(), 1u);
}

TEST_F(RollbackDialog, QueuesTypedBlocksOnlyWhenAllAreStoredAndConfirmed)
{
    // Height 1 stands in the queue before each case: a confirmed list replaces it, any other
    // ending leaves it as it was.
    const RollbackMap earlier{{1, {_blocks[0]}}};
    struct Case
    {
        std::string input;
        // Hashes expected afterwards, highest height first: typing heights 2 then 3 gives
        // _blocks[2], _blocks[1].
        std::vector<std::string> queued;
        std::string tail;
    };
    // Ends the dialog at once: the "0" typed after the unknown hash brings no further prompt.
    const std::string missing = "RollbackContractBlock GetBlockByBlockHash error\n";
    const std::vector<Case> cases = {
        {"2 " + _blocks[1].hash() + " " + _blocks[2].hash() + " 0", {_blocks[2].hash(), _blocks[1].hash()},
         kHashPrompt + kHashPrompt + kHashPrompt},
        // The same block twice is queued once.
        {"2 " + _blocks[1].hash() + " " + _blocks[1].hash() + " 0", {_blocks[1].hash()}, kHashPrompt},
        {"2 " + _blocks[1].hash() + " " + _blocks[2].hash() + " " + std::string(64, 'e') + " 0",
         {_blocks[0].hash()}, missing},
        {"2 0", {_blocks[0].hash()}, kMenu + kHashPrompt},
        // Without the closing "0" nothing is confirmed.
        {"2 " + _blocks[1].hash(), {_blocks[0].hash()}, kHashPrompt + kHashPrompt},
        {"0", {_blocks[0].hash()}, kMenu},
        {"", {_blocks[0].hash()}, kMenu},
        {"3", {_blocks[0].hash()}, kMenu + "Input error !\n"},
        {"x", {_blocks[0].hash()}, kMenu + "Input error !\n"},
    };
    for (const auto& c : cases)
    {
        _helper.AddRollbackBlock(earlier);
        const std::string text = Run(c.input);
        EXPECT_EQ(_helper.QueuedRollbackHashes(), c.queued) << c.input;
        // Only the end of the output is compared; the length check comes first because substr
        // throws when its start lies past the end.
        EXPECT_TRUE(text.size() >= c.tail.size() && text.substr(text.size() - c.tail.size()) == c.tail)
            << c.input << ":\n" << text;
    }
    // Confirming only queues, and no cycle runs here, so all three blocks are still stored.
    EXPECT_EQ(Top(), 3u);
}
