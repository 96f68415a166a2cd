#ifndef ZOR_TESTS_CA_PEER_BLOCK_FIXTURE_H
#define ZOR_TESTS_CA_PEER_BLOCK_FIXTURE_H

// Blocks handed to the queues as a peer hands them over, on any road, over a chain
// whose signers are qualified verify nodes.

#include <string>

#include <gtest/gtest.h>

#include "../feeder/feed_chain.h"
#include "block_helper_fixture.h"
#include "ca/block_helper.h"
#include "ca/sync_block.h"

namespace savetest
{
// The roads a block from a peer enters the queues by.
enum class BlockRoad
{
    Broadcast,
    FromZeroSync,
    NewSync,
    FastSyncFromZero,  // a fast-sync batch of a sync from zero
    FastSyncNew,       // a fast-sync batch of a new sync
    FetchByOutput,
    FetchByHash,
};

// The road's name, fit for a test name.
inline std::string BlockRoadName(BlockRoad road)
{
    // In the order of BlockRoad.
    static const char* const kNames[] = {"Broadcast",   "FromZeroSync",  "NewSync",    "FastSyncFromZero",
                                         "FastSyncNew", "FetchByOutput", "FetchByHash"};
    return kNames[static_cast<size_t>(road)];
}

inline std::string BlockRoadParamName(const ::testing::TestParamInfo<BlockRoad>& info)
{
    return BlockRoadName(info.param);
}

class PeerBlock : public BlockHelperSave
{
protected:
    // The signers of the blocks on top are qualified verify nodes, as on a real chain.
    void SetUp() override
    {
        std::string error;
        ASSERT_EQ(feedchain::QualifySigners(_chain, error), 0) << error;
        _base = Top();
    }
    // Hands the block to the queues by `road` and runs one pass of them.
    void Deliver(const CBlock& block, BlockRoad road)
    {
        SyncBlockMap batch;
        SyncBlock::_AddBlockToMap(block, batch);
        switch (road)
        {
            case BlockRoad::Broadcast:
                _helper.AddBroadcastBlock(block, false);
                break;
            case BlockRoad::FromZeroSync:
                _helper.AddSyncBlock(batch, global::ca::SaveType::FromZeroSync);
                break;
            case BlockRoad::NewSync:
                _helper.AddSyncBlock(batch, global::ca::SaveType::NewSync);
                break;
            case BlockRoad::FastSyncFromZero:
                _helper.AddFastSyncBlock(batch, global::ca::SaveType::FromZeroSync);
                break;
            case BlockRoad::FastSyncNew:
                _helper.AddFastSyncBlock(batch, global::ca::SaveType::NewSync);
                break;
            case BlockRoad::FetchByOutput:
                _helper.AddMissingBlock(block);
                break;
            case BlockRoad::FetchByHash:
                _helper.AddSeekBlock({{block, block.hash()}});
                break;
        }
        _helper.Process();
    }

    uint64_t _base = 0;  // the top before the test's blocks
};
}  // namespace savetest

#endif
