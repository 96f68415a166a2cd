// The sync thread, its round and the services the modes run on.
#include "ca/sync_block.h"

#include <chrono>
#include <exception>

#include "ca/block_sum_hash.h"
#include "ca/sync_requests.h"
#include "ca/tx_verify_node.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace sync_state
{
// Half-width of the height window in a new sync round: at 100, a reference height of 1000 gives
// 900..1100. ThreadStart caps it at _syncHeightLimit.
std::atomic<uint32_t> syncHeightCnt{100};
// The syncSend counts are handed to the sync modes as `num`. _RunRound sets the fast and from-zero
// ones to kSyncWholeNetwork after a failed run and back to 25 after a successful one.
std::atomic<uint64_t> syncSendFastSyncNum{25};
std::atomic<uint64_t> syncSendNewSyncNum{kSyncWholeNetwork};
std::atomic<uint64_t> syncSendZeroSyncNum{25};
std::atomic<bool> fastSyncFlag{false};
std::atomic<uint64_t> fastSyncHeight{0};
std::atomic<bool> fastSyncRetryFlag{false};
std::atomic<bool> newSyncFlag{false};
std::atomic<uint64_t> newSyncHeight{0};
std::atomic<uint32_t> fastSyncRunNum{0};
std::atomic<uint32_t> runZeroSyncNum{0};
std::atomic<bool> useChainHeightNext{false};
std::atomic<uint64_t> forkCheckTopHeight{0};
std::atomic<uint32_t> forkCheckTopCount{0};

// Stores the same values as the initialisers above, so a changed default has to be changed in both
// places. Each store is atomic on its own, but a concurrent reader can see a mix of old and new
// values.
void Reset()
{
    syncHeightCnt = 100;
    syncSendFastSyncNum = 25;
    syncSendNewSyncNum = kSyncWholeNetwork;
    syncSendZeroSyncNum = 25;
    fastSyncFlag = false;
    fastSyncHeight = 0;
    fastSyncRetryFlag = false;
    newSyncFlag = false;
    newSyncHeight = 0;
    fastSyncRunNum = 0;
    runZeroSyncNum = 0;
    useChainHeightNext = false;
    forkCheckTopHeight = 0;
    forkCheckTopCount = 0;
}
}  // namespace sync_state

using namespace sync_state;

// With a floor height of 1000 a node at 899 qualifies and one at 900 does not. The chainHeight
// test comes first, so chains of up to 100 blocks never reach the unsigned subtraction.
bool NeedFromZeroSync(uint64_t selfHeight, uint64_t chainHeight)
{
    return chainHeight > 100 && selfHeight < ca_algorithm::GetSumHashFloorHeight(chainHeight) - 100;
}

SyncServices SyncServices::Default()
{
    SyncServices services;
    services.nodes = SyncNodeView::Default();
    services.nodes.top = [](uint64_t& top) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockTop(top));
    };
    // Returns 0 when WaitData succeeds, 1 when it does not, -1 when no wait could be opened and -2
    // when a node could not be registered. After -2, nodes earlier in `ids` have already been sent
    // the question.
    services.ask = [](uint32_t timeoutSeconds, uint32_t expected, const std::vector<std::string>& ids,
                      const Send& send, std::vector<std::string>& answers) {
        auto& waits = GlobalDataManager::GetGlobalDataManager();
        std::string msgId;
        if (!waits.CreateWait(timeoutSeconds, expected, msgId))
        {
            return -1;
        }
        for (const auto& id : ids)
        {
            // Registered before sending: the registry keeps an answer only from a sender the wait
            // expects, so a quick reply to an unregistered node's question would be dropped.
            if (!waits.AddResNode(msgId, id))
            {
                return -2;
            }
            send(id, msgId);
        }
        return waits.WaitData(msgId, answers) ? 0 : 1;
    };
    services.hashesAt = [](uint64_t height, std::vector<std::string>& hashes) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockHashesByBlockHeight(height, height, hashes));
    };
    services.blockByHash = [](const std::string& hash, std::string& raw) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockByBlockHash(hash, raw));
    };
    services.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    services.addSyncBlock = [](const SyncBlockMap& blocks, global::ca::SaveType type) {
        MagicSingleton<BlockHelper>::GetInstance()->AddSyncBlock(blocks, type);
    };
    services.addFastSyncBlock = [](const SyncBlockMap& blocks, global::ca::SaveType type) {
        MagicSingleton<BlockHelper>::GetInstance()->AddFastSyncBlock(blocks, type);
    };
    services.addRollbackBlock = [](const SyncBlockMap& blocks) {
        MagicSingleton<BlockHelper>::GetInstance()->AddRollbackBlock(blocks);
    };
    // The thread is detached, so `feed` must own or outlive everything it touches. An exception
    // leaving a thread function would terminate the process, hence the catch around the call.
    services.startFeeder = [](std::function<void()> feed) {
        std::thread feeder([feed = std::move(feed)] {
            try
            {
                feed();
            }
            catch (const std::exception& e)
            {
                ERRORLOG("from zero feeder failed: {}", e.what());
            }
        });
        feeder.detach();
    };
    return services;
}

void SyncBlock::_AddBlockToMap(const CBlock& block, SyncBlockMap& blocks)
{
    blocks[block.height()].insert(block);
}

// A later call overwrites the height of an earlier one. The request is taken up by the next round,
// unless a new sync is pending, which cancels it.
void SyncBlock::SetFastSync(uint64_t height)
{
    fastSyncFlag = true;
    fastSyncHeight = height;
}

void SyncBlock::SetNewSyncHeight(uint64_t height)
{
    newSyncFlag = true;
    // A failed exchange reloads `current`, so the condition is tested again against the value
    // another thread just stored. With 500 pending, 450 replaces it and 600 leaves it alone.
    uint64_t current = newSyncHeight.load();
    // Only ever lowered; 0 means none.
    while ((current == 0 || height < current) && !newSyncHeight.compare_exchange_weak(current, height))
    {
    }
}

void SyncBlock::ThreadStart()
{
    if (syncHeightCnt > _syncHeightLimit)
    {
        syncHeightCnt = _syncHeightLimit;
    }
    // Set before the thread exists, otherwise _Loop could see false first and spend a whole period
    // sleeping.
    _syncThreadRunning = true;
    _syncThread = std::thread([this] { _Loop(); });
    // The detached loop uses `this` and never returns, so the object has to live as long as the
    // process.
    _syncThread.detach();
}

// Only pauses or resumes an existing loop; the overload without arguments is the one that creates
// the thread.
void SyncBlock::ThreadStart(bool start) { _syncThreadRunning = start; }

void SyncBlock::ThreadStop() { _syncThreadRunning = false; }

SyncRoundServices SyncBlock::DefaultRoundServices()
{
    SyncRoundServices services;
    services.chainHeight = [](uint64_t& height) { return BlockHelper::ObtainChainHeight(height); };
    services.top = [](uint64_t& top) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockTop(top));
    };
    services.pledgeAddr = [] {
        std::vector<std::string> addrs;
        for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false))
        {
            if (CheckVerifyNodeQualification(node.address) == 0)
            {
                addrs.push_back(node.address);
            }
        }
        return addrs;
    };
    services.fastSync = [](const std::vector<std::string>& pledge, uint64_t chainHeight, uint64_t start,
                           uint64_t end, uint32_t num) {
        return _RunFastSyncOnce(pledge, chainHeight, start, end, num);
    };
    // Captures `this`, unlike the other two modes, so these services must not outlive the
    // SyncBlock.
    services.fromZeroSync = [this](const std::vector<std::string>& pledge, uint64_t chainHeight, uint64_t top,
                                   uint32_t num) { return _RunFromZeroSyncOnce(pledge, chainHeight, top, num); };
    services.newSync = [](const std::vector<std::string>& pledge, uint64_t chainHeight, uint64_t self,
                          uint64_t start, uint64_t end, uint32_t num) {
        return _RunNewSyncOnce(pledge, chainHeight, self, start, end, num);
    };
    return services;
}

void SyncBlock::_Loop()
{
    const SyncRoundServices services = DefaultRoundServices();
    for (;;)
    {
        if (!_syncThreadRunning)
        {
            std::this_thread::sleep_for(std::chrono::seconds(kSyncRoundSeconds));
            continue;
        }
        {
            // Nothing notifies it: the wait is the round's period.
            std::unique_lock lock(_syncMutex);
            _syncCondition.wait_for(lock, std::chrono::seconds(kSyncRoundSeconds));
        }
        // Checked again because a stop may have arrived during the wait. A round already running
        // is not interrupted by a stop.
        if (!_syncThreadRunning)
        {
            continue;
        }
        // A throwing round is logged and dropped, so the thread survives to try again a period
        // later.
        try
        {
            _RunRound(services);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("sync round failed: {}", e.what());
        }
    }
}

// Runs at most one mode per round: fast sync if pending, else from-zero sync if far behind, else
// new sync. Without a chain height or an own top it does nothing and leaves all flags for the next
// round.
void SyncBlock::_RunRound(const SyncRoundServices& services)
{
    uint64_t chainHeight = 0;
    if (!services.chainHeight(chainHeight))
    {
        return;
    }
    uint64_t selfTop = 0;
    if (services.top(selfTop) != 0)
    {
        return;
    }
    const std::vector<std::string> pledgeAddr = services.pledgeAddr();

    {
        // Drops held entries keyed below the own top; one keyed exactly at the top stays.
        std::lock_guard lock(_fromZeroSyncMutex);
        for (auto it = _fromZeroSyncBlocks.begin(); it != _fromZeroSyncBlocks.end();)
        {
            it = it->first < selfTop ? _fromZeroSyncBlocks.erase(it) : std::next(it);
        }
    }

    // After five fast rounds the next pending one is dropped, letting the slower modes have a
    // turn. Success does not reset the count, so the five may come from separate requests.
    if (fastSyncRunNum > 4 && fastSyncFlag)
    {
        fastSyncRunNum = 0;
        fastSyncFlag = false;
    }
    if (newSyncFlag)
    {
        // A pending new sync cancels a pending fast sync.
        fastSyncRunNum = 0;
        fastSyncFlag = false;
    }

    if (fastSyncFlag)
    {
        ++fastSyncRunNum;
        // One height per round. With top 100, a request for 105 fetches 101, the next missing
        // height, while a request for 98 fetches 98 again.
        const uint64_t start = fastSyncHeight > selfTop ? selfTop + 1 : fastSyncHeight.load();
        const uint64_t end = start;
        INFOLOG("begin fast sync {} {} ", start, end);
        DEBUGLOG("_RunFastSyncOnce, chainHeight:{}, pledgeAddrSize:{}, syncSendFastSyncNum:{}", chainHeight,
                 pledgeAddr.size(), syncSendFastSyncNum.load());
        if (services.fastSync(pledgeAddr, chainHeight, start, end,
                              static_cast<uint32_t>(syncSendFastSyncNum.load())))
        {
            syncSendFastSyncNum = 25;
        }
        else
        {
            syncSendFastSyncNum = kSyncWholeNetwork;
            DEBUGLOG("fast sync fail");
        }
        // Only the flag is cleared: fastSyncHeight stays and becomes the reference of a following
        // new sync. A raised retry flag is used up here and arms one more fast round.
        fastSyncFlag = false;
        if (fastSyncRetryFlag)
        {
            fastSyncRetryFlag = false;
            fastSyncFlag = true;
        }
        return;
    }

    // A node with such a low top works with the fixed height from here on, in the from-zero
    // decision as well as in the calls below.
    if (selfTop <= kFromZeroYoungChainTop)
    {
        chainHeight = kFromZeroChainHeight;
    }

    // After three failed runs from-zero sync is skipped until a new sync returns 0 and clears the
    // count.
    if (NeedFromZeroSync(selfTop, chainHeight) && !newSyncFlag && runZeroSyncNum <= 2)
    {
        INFOLOG("begin from zero sync");
        // Asks at least half of the qualified nodes: 80 of them raise 25 to 40, while 30 leave it
        // at 25.
        const uint64_t half = pledgeAddr.size() / 2;
        if (half > syncSendZeroSyncNum)
        {
            syncSendZeroSyncNum = half;
        }
        DEBUGLOG("_RunFromZeroSyncOnce, chainHeight:{}, pledgeAddrSize:{}, syncSendZeroSyncNum:{}", chainHeight,
                 pledgeAddr.size(), syncSendZeroSyncNum.load());
        const int ret = services.fromZeroSync(pledgeAddr, chainHeight, selfTop,
                                              static_cast<uint32_t>(syncSendZeroSyncNum.load()));
        if (ret == 0)
        {
            syncSendZeroSyncNum = 25;
        }
        else
        {
            syncSendZeroSyncNum = kSyncWholeNetwork;
            ++runZeroSyncNum;
            ERRORLOG("from zero sync fail ret: {},   runZeroSyncNum: {}", ret, runZeroSyncNum.load());
        }
        DEBUGLOG("_RunFromZeroSyncOnce ret: {}", ret);
        return;
    }

    const uint64_t reference = fastSyncHeight != 0 ? fastSyncHeight.load() : selfTop;
    const uint64_t span = syncHeightCnt;
    // Clamped so the unsigned subtraction cannot wrap: reference 60 with span 100 gives 1..160,
    // leaving out height 0.
    uint64_t start = reference > span ? reference - span : 1;
    uint64_t end = reference + span;
    INFOLOG("begin new sync {} {} ", start, end);
    if (newSyncFlag)
    {
        // A requested height above the reference is pulled down to it. With reference 1000 and
        // span 100, a request for 700 moves the window to 600..800 and one for 1200 gives
        // 900..1100.
        if (newSyncHeight > reference)
        {
            newSyncHeight = reference;
        }
        const uint64_t requested = newSyncHeight;
        start = requested > span ? requested - span : 1;
        end = requested + span;
    }
    DEBUGLOG("_RunNewSyncOnce, chainHeight:{}, pledgeAddrSize:{}, syncSendNewSyncNum:{}", chainHeight,
             pledgeAddr.size(), syncSendNewSyncNum.load());
    const int ret = services.newSync(pledgeAddr, chainHeight, reference, start, end,
                                     static_cast<uint32_t>(syncSendNewSyncNum.load()));
    // A negative result forgets the fast sync height, so the next reference is the own top, but
    // keeps a pending new sync for another try. Zero clears every request, and a positive result
    // changes nothing.
    if (ret < 0)
    {
        fastSyncHeight = 0;
        fastSyncFlag = false;
    }
    else if (ret == 0)
    {
        runZeroSyncNum = 0;
        newSyncFlag = false;
        newSyncHeight = 0;
        fastSyncHeight = 0;
        fastSyncFlag = false;
    }
    DEBUGLOG("_RunNewSyncOnce sync return: {}", ret);
}

std::vector<uint64_t> SyncBlock::PendingFromZeroHeights() { return _fromZeroPendingHeights; }

// Counts the map's keyed entries, not the blocks in them, under the mutex that also guards the
// pruning in _RunRound.
size_t SyncBlock::FromZeroBlockRanges()
{
    std::lock_guard lock(_fromZeroSyncMutex);
    return _fromZeroSyncBlocks.size();
}
