// The round's choice between fast sync, sync from zero and new sync, its windows and
// the counters each result leaves.
#include <gtest/gtest.h>

#include "ca/sync_block.h"
#include "sync_mode_fixture.h"

using namespace sync_state;

namespace
{
struct Call
{
    std::string mode;
    uint64_t chainHeight = 0;
    uint64_t reference = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t num = 0;
};

struct RoundRig
{
    uint64_t chain = 0;
    uint64_t top = 0;
    bool fastResult = true;
    int zeroResult = 0;
    int newResult = 0;
    std::vector<Call> calls;
    SyncBlock sync;

    void Run()
    {
        SyncRoundServices s;
        s.chainHeight = [this](uint64_t& h) {
            h = chain;
            return true;
        };
        s.top = [this](uint64_t& t) {
            t = top;
            return 0;
        };
        s.pledgeAddr = [] { return std::vector<std::string>(60, "x"); };
        s.fastSync = [this](const std::vector<std::string>&, uint64_t c, uint64_t start, uint64_t end, uint32_t n) {
            calls.push_back({"fast", c, 0, start, end, n});
            return fastResult;
        };
        s.fromZeroSync = [this](const std::vector<std::string>&, uint64_t c, uint64_t t, uint32_t n) {
            calls.push_back({"zero", c, t, 0, 0, n});
            return zeroResult;
        };
        s.newSync = [this](const std::vector<std::string>&, uint64_t c, uint64_t ref, uint64_t start, uint64_t end,
                           uint32_t n) {
            calls.push_back({"new", c, ref, start, end, n});
            return newResult;
        };
        sync._RunRound(s);
    }
};
}  // namespace

TEST(SyncRound, ModeAndWindowByHeights)
{
    struct Case
    {
        const char* name;
        uint64_t chain, top, fastHeight, newHeight;
        bool fastFlag;
        uint32_t zeroFails;
        Call want;
    };
    const Case cases[] = {
        // A young own chain counts the chain as 800200: sync from zero.
        {"young chain from zero", 700000, 799999, 0, 0, false, 0, {"zero", 800200, 799999, 0, 0, 30}},
        // Three failed from-zero runs: new sync even though from zero is due.
        {"from zero given up", 700000, 5, 0, 0, false, 3, {"new", 800200, 5, 1, 105, kSyncWholeNetwork}},
        // A pending new sync keeps sync from zero out; the window follows it.
        {"new sync request", 700000, 900, 0, 1000, false, 0, {"new", 800200, 900, 800, 1000, kSyncWholeNetwork}},
        // From 800000 on the peers' height counts: 250 above, own 100 above: new sync.
        {"old chain close", 800250, 800100, 0, 0, false, 0,
         {"new", 800250, 800100, 800000, 800200, kSyncWholeNetwork}},
        // A fast sync height above the own top works on the next height only.
        {"fast above top", 5000, 4000, 5000, 0, true, 0, {"fast", 5000, 0, 4001, 4001, 25}},
        // The fast sync height left from an earlier run shifts the new-sync window.
        {"fast height left", 900000, 900000, 3000, 0, false, 0,
         {"new", 900000, 3000, 2900, 3100, kSyncWholeNetwork}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        synctest::SyncStateGuard guard;
        RoundRig rig;
        rig.chain = c.chain;
        rig.top = c.top;
        fastSyncFlag = c.fastFlag;
        fastSyncHeight = c.fastHeight;
        runZeroSyncNum = c.zeroFails;
        if (c.newHeight != 0)
        {
            SyncBlock::SetNewSyncHeight(c.newHeight);
        }
        rig.Run();
        ASSERT_EQ(rig.calls.size(), 1u);
        const Call& got = rig.calls[0];
        EXPECT_EQ(got.mode, c.want.mode);
        EXPECT_EQ(got.chainHeight, c.want.chainHeight);
        EXPECT_EQ(got.reference, c.want.reference);
        EXPECT_EQ(got.start, c.want.start);
        EXPECT_EQ(got.end, c.want.end);
        EXPECT_EQ(got.num, c.want.num);
    }
}

TEST(SyncRound, NeedFromZeroSyncThresholds)
{
    EXPECT_TRUE(NeedFromZeroSync(799999, 800200));
    EXPECT_FALSE(NeedFromZeroSync(800000, 800200));
    EXPECT_FALSE(NeedFromZeroSync(800100, 800250));
    EXPECT_TRUE(NeedFromZeroSync(800099, 800250));
    EXPECT_FALSE(NeedFromZeroSync(0, 100));
    EXPECT_FALSE(NeedFromZeroSync(0, 50));
}

TEST(SyncRound, CountersFollowResults)
{
    synctest::SyncStateGuard guard;
    RoundRig rig;
    rig.chain = 700000;
    rig.top = 10;
    // Three failed from-zero runs, then new sync; its success allows from zero again.
    rig.zeroResult = -2004;
    for (int i = 0; i < 3; ++i)
    {
        rig.Run();
    }
    EXPECT_EQ(runZeroSyncNum.load(), 3u);
    EXPECT_EQ(syncSendZeroSyncNum.load(), kSyncWholeNetwork);
    rig.Run();
    ASSERT_EQ(rig.calls.size(), 4u);
    EXPECT_EQ(rig.calls[3].mode, "new");
    EXPECT_EQ(runZeroSyncNum.load(), 0u);
    rig.zeroResult = 0;
    rig.Run();
    EXPECT_EQ(rig.calls[4].mode, "zero");
    EXPECT_EQ(rig.calls[4].num, kSyncWholeNetwork);
    EXPECT_EQ(syncSendZeroSyncNum.load(), 25u);

    // A positive new-sync result keeps the request; a negative one drops the fast height.
    runZeroSyncNum = 3;
    SyncBlock::SetNewSyncHeight(700);
    SyncBlock::SetNewSyncHeight(900);
    EXPECT_EQ(newSyncHeight.load(), 700u);
    rig.newResult = 2;
    rig.Run();
    EXPECT_TRUE(newSyncFlag.load());
    fastSyncHeight = 5;
    rig.newResult = -2000;
    rig.Run();
    EXPECT_TRUE(newSyncFlag.load());
    EXPECT_EQ(fastSyncHeight.load(), 0u);
}

TEST(SyncRound, FastSyncRetriesAtMostFiveRounds)
{
    synctest::SyncStateGuard guard;
    RoundRig rig;
    rig.chain = 900100;
    rig.top = 900000;
    rig.fastResult = false;
    SyncBlock::SetFastSync(900000);
    // The run asks to go again every time.
    for (int i = 0; i < 6; ++i)
    {
        fastSyncRetryFlag = true;
        rig.Run();
    }
    ASSERT_EQ(rig.calls.size(), 6u);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(rig.calls[i].mode, "fast") << i;
    }
    EXPECT_EQ(rig.calls[1].num, kSyncWholeNetwork);  // after a failure every peer is asked
    EXPECT_EQ(rig.calls[5].mode, "new");
    EXPECT_EQ(fastSyncRunNum.load(), 0u);

    // A pending new sync cancels a pending fast sync.
    SyncBlock::SetFastSync(900000);
    SyncBlock::SetNewSyncHeight(899000);
    rig.Run();
    EXPECT_EQ(rig.calls.back().mode, "new");
    EXPECT_EQ(rig.calls.back().start, 898900u);
}

TEST(SyncRound, AddBlockToMapKeepsOnePerHeightAndTime)
{
    SyncBlockMap m;
    SyncBlock::_AddBlockToMap(synctest::MakeBlock(5, 100, "a"), m);
    SyncBlock::_AddBlockToMap(synctest::MakeBlock(5, 100, "b"), m);
    SyncBlock::_AddBlockToMap(synctest::MakeBlock(5, 200, "c"), m);
    SyncBlock::_AddBlockToMap(synctest::MakeBlock(3, 100), m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[5].size(), 2u);
    EXPECT_EQ(m[5].begin()->time(), 200u);
}
