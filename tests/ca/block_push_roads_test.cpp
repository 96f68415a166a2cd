// Every block the node stores reaches the block push once, in store order, whatever
// road brought it: broadcast, a parked child of a stored block, new sync, sync from
// zero, fast sync, the fetch for a missing output and the fetch by hash.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_helper_fixture.h"
#include "ca/block_push.h"

using namespace savetest;
namespace gca = global::ca;

TEST_F(BlockHelperSave, EveryRoadIntoTheStoreReachesThePushOnceInStoreOrder)
{
    std::vector<std::string> pushed;
    BlockPushHooks hooks;
    hooks.isRunning = [] { return true; };
    hooks.addBlock = [&](const CBlock& block) {
        pushed.push_back(block.hash());
        return true;
    };
    SetBlockPushHooks(hooks);

    std::vector<CBlock> chain;
    chain.reserve(8);
    for (uint64_t i = 0; i < 8; ++i)
    {
        chain.push_back(Block({}, i == 0 ? &_chain.Genesis() : &chain[i - 1], kBlockTime + 10 * i));
    }
    auto batch = [](const CBlock& block) {
        std::map<uint64_t, std::set<CBlock, CBlockCompare>> blocks;
        blocks[block.height()].insert(block);
        return blocks;
    };

    _helper.AddBroadcastBlock(chain[0], false);
    _helper.Process();
    // A child arriving before its parent waits, and follows the parent's save.
    _helper.AddBroadcastBlock(chain[2], false);
    _helper.Process();
    _helper.AddBroadcastBlock(chain[1], false);
    _helper.Process();
    _helper.AddSyncBlock(batch(chain[3]), gca::SaveType::NewSync);
    _helper.Process();
    _helper.AddSyncBlock(batch(chain[4]), gca::SaveType::FromZeroSync);
    _helper.Process();
    _helper.AddFastSyncBlock(batch(chain[5]), gca::SaveType::NewSync);
    _helper.Process();
    _helper.AddMissingBlock(chain[6]);
    _helper.Process();
    _helper.AddSeekBlock({{chain[7], chain[7].hash()}});
    _helper.Process();
    // Offered again by every road, a stored block is not pushed again.
    _helper.AddBroadcastBlock(chain[7], false);
    _helper.AddSyncBlock(batch(chain[7]), gca::SaveType::NewSync);
    _helper.AddMissingBlock(chain[7]);
    _helper.Process();

    std::vector<std::string> expected;
    for (const auto& block : chain)
    {
        expected.push_back(block.hash());
    }
    EXPECT_EQ(Top(), chain.size());
    EXPECT_EQ(pushed, expected);
    SetBlockPushHooks({});
}
