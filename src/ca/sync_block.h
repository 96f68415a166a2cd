#ifndef ZOR_CA_SYNC_BLOCK_H
#define ZOR_CA_SYNC_BLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ca/block_helper.h"
#include "ca/transaction_cache.h"
#include "common/global.h"

#include "sync_block.pb.h"

// Block synchronisation, asking side: the sync thread with its 15 s round, the choice
// of the peers to ask, the fork check and the three repair modes (fast sync, new sync,
// sync from zero). What a mode fetches goes to block acceptance (BlockHelper).

// Blocks by height; within a height one block per (height, time).
using SyncBlockMap = std::map<uint64_t, std::set<CBlock, CBlockCompare>>;

// What the peer choice reads of the node: the node map, the verify-node qualification
// and the own chain top. Here `top` answers the store's status (0 success).
using SyncNodeView = BuildHeightView;

// Peers that qualify as sync sources.
inline constexpr size_t kMinSyncQualNodes = 25;
// Own top from which too few qualified peers refuses outright.
inline constexpr uint64_t kSyncStrictQualHeight = 800000;
// Own top up to which every known peer may be chosen.
inline constexpr uint64_t kSyncYoungChainTop = 499;
// Share of the peers wanted that the random choice must find at the baseline height.
inline constexpr double kSyncMinChosenShare = 0.8;
// `num` asking for every counted peer at the lowest height.
inline constexpr uint32_t kSyncWholeNetwork = 4294967295U;

// Timings and shares of the round and the modes.
inline constexpr unsigned kSyncRoundSeconds = 15;
inline constexpr uint32_t kForkCheckWaitSeconds = 60;
inline constexpr uint32_t kFastSyncWaitSeconds = 30;
inline constexpr uint32_t kNewSyncWaitSeconds = 60;
inline constexpr uint32_t kFromZeroWaitSeconds = 90;
inline constexpr uint64_t kFastSyncMinAgeUs = 60000000;   // a local block older than this may be rolled back
inline constexpr uint64_t kNewSyncMinAgeUs = 20000000;
inline constexpr uint64_t kFastSyncRollbackDepth = 10;    // heights below the chain height
inline constexpr uint64_t kFromZeroYoungChainTop = 799999;  // own tops up to this use kFromZeroChainHeight
inline constexpr uint64_t kFromZeroChainHeight = 800200;
inline constexpr uint64_t kFromZeroMaxSpan = 1000;
inline constexpr uint64_t kCheckpointMaxHeight = 800000;
inline constexpr uint64_t kCheckpointStep = 100000;

// The shared request variables and counters of the modes (one of each per process;
// written by block acceptance and the sync thread without a lock).
namespace sync_state
{
extern std::atomic<uint32_t> syncHeightCnt;        // 100: half-width of the new-sync window
extern std::atomic<uint64_t> syncSendFastSyncNum;  // 25
extern std::atomic<uint64_t> syncSendNewSyncNum;   // 4294967295, never changes
extern std::atomic<uint64_t> syncSendZeroSyncNum;  // 25
extern std::atomic<bool> fastSyncFlag;
extern std::atomic<uint64_t> fastSyncHeight;
extern std::atomic<bool> fastSyncRetryFlag;
extern std::atomic<bool> newSyncFlag;
extern std::atomic<uint64_t> newSyncHeight;
extern std::atomic<uint32_t> fastSyncRunNum;
extern std::atomic<uint32_t> runZeroSyncNum;
// Of the node choice.
extern std::atomic<bool> useChainHeightNext;
extern std::atomic<uint64_t> forkCheckTopHeight;
extern std::atomic<uint32_t> forkCheckTopCount;
// Every variable back to its start value (tests).
void Reset();
}  // namespace sync_state

// What a run reads and where it hands its results; Default() wires the node's own.
// Tests give canned answers and record the hand-overs.
struct SyncServices
{
    using Send = std::function<void(const std::string& nodeId, const std::string& msgId)>;

    SyncNodeView nodes;
    // One exchange through the wait registry: opens a wait of `timeoutSeconds` for
    // `expected` answers, registers and sends to every id in order, collects.
    //  0 the expected count arrived; 1 the time-out passed first (`answers` holds what
    //  arrived); -1 the wait could not be opened; -2 an id could not be registered
    //  (requests already sent stay sent).
    std::function<int(uint32_t timeoutSeconds, uint32_t expected, const std::vector<std::string>& ids,
                      const Send& send, std::vector<std::string>& answers)>
        ask;
    // Store reads, answering the DBStatus: the hashes at one height, a block by hash.
    std::function<int(uint64_t height, std::vector<std::string>& hashes)> hashesAt;
    std::function<int(const std::string& hash, std::string& raw)> blockByHash;
    // UTC microseconds.
    std::function<uint64_t()> now;
    // Block acceptance.
    std::function<void(const SyncBlockMap&, global::ca::SaveType)> addSyncBlock;
    std::function<void(const SyncBlockMap&, global::ca::SaveType)> addFastSyncBlock;
    std::function<void(const SyncBlockMap&)> addRollbackBlock;
    // Runs the from-zero feeder (Default: a detached thread).
    std::function<void(std::function<void()>)> startFeeder;

    static SyncServices Default();
};

// What the round reads and which modes it runs; Default() wires the node's own.
struct SyncRoundServices
{
    std::function<bool(uint64_t& chainHeight)> chainHeight;
    std::function<int(uint64_t& top)> top;
    // The qualified peer addresses in node-map order.
    std::function<std::vector<std::string>()> pledgeAddr;
    std::function<bool(const std::vector<std::string>&, uint64_t chainHeight, uint64_t start, uint64_t end,
                       uint32_t num)>
        fastSync;
    std::function<int(const std::vector<std::string>&, uint64_t chainHeight, uint64_t selfTop, uint32_t num)>
        fromZeroSync;
    std::function<int(const std::vector<std::string>&, uint64_t chainHeight, uint64_t selfHeight, uint64_t start,
                      uint64_t end, uint32_t num)>
        newSync;
};

// The vote record of one block hash in fast sync.
struct FastSyncHelper
{
    uint32_t hits = 0;
    std::set<std::string> ids;
    uint64_t height = 0;
};

// Fork tally: sum hash -> (hits, node ids that answered it).
using SyncForkTally = std::map<std::string, std::pair<uint64_t, std::vector<std::string>>>;

// True when the chain height is above 100 and `selfHeight` lies more than 100 below
// the highest completed 100-height range below it.
bool NeedFromZeroSync(uint64_t selfHeight, uint64_t chainHeight);

// Accepted 8-character block-hash prefixes by checkpoint height.
using CheckpointPrefixes = std::map<uint64_t, std::vector<std::string>>;
// 0 when the block at a checkpoint height carries an accepted hash prefix, or when
// the height lists no prefix (it imposes none); -1 the height has no checkpoint; -2
// the prefix is not accepted there. The first form uses the chain's own table.
int checkBlockHash(const CBlock& block);
int checkBlockHash(const CBlock& block, const CheckpointPrefixes& table);
// Heights whose fetched blocks pass checkBlockHash: the multiples of 100000 up to 800000.
bool IsCheckpointHeight(uint64_t height);
// The peers of the view that qualify as verify nodes.
size_t SyncQualifiedPeerCount(const SyncNodeView& view);

// The block-synchronisation singleton (MagicSingleton<SyncBlock>).
class SyncBlock
{
public:
    // Starts the sync thread once (detached); lowers syncHeightCnt to the limit.
    void ThreadStart();
    // Resumes (true) or suspends (false) the rounds; the thread is not touched.
    void ThreadStart(bool start);
    // Suspends the rounds; a round past its flag check runs to its end.
    void ThreadStop();
    bool Running() const { return _syncThreadRunning; }

    // Requests of block acceptance (any thread).
    static void SetFastSync(uint64_t height);
    static void SetNewSyncHeight(uint64_t height);

    // One round: reads the chain height, the own top and the qualified peers, then
    // runs one mode. Sync thread (tests drive it directly).
    void _RunRound(const SyncRoundServices& services);
    SyncRoundServices DefaultRoundServices();

    // Inserts `block` under its height (a block with the same height and time as one
    // there is not added).
    static void _AddBlockToMap(const CBlock& block, SyncBlockMap& blocks);

    // ---- node choice ----
    // Random choice of up to `num` peers (24 or less asks for 25) at or above
    // `heightBaseline`; `pledgeAddr` is only reported by its size. The chosen addresses
    // are appended to `sendNodeIds` in ascending order. 0; -1 own top unreadable;
    // -2 too few peers (own top 500 or more); -3 fewer than 80 % of `num` chosen
    // (`sendNodeIds` left empty). Keeps no state: any thread.
    static int _GetSyncNodeBasic(uint32_t num, uint64_t heightBaseline, const std::vector<std::string>& pledgeAddr,
                                 std::vector<std::string>& sendNodeIds,
                                 const SyncNodeView& view = SyncNodeView::Default());
    // Alternating choice by own and chain height, with the fork check once the own top
    // has equalled the chain height for more than 5 calls in a row. 0; -10 minus the
    // store status when the own top is unreadable; else _GetSyncNodeBasic's code.
    static int _GetSyncNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                            std::vector<std::string>& sendNodeIds);
    static int _GetSyncNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                            std::vector<std::string>& sendNodeIds, const SyncServices& services);
    // _GetSyncNodeBasic at the own top; -10 minus the store status when unreadable.
    static int GetSyncNodeSimplify(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                                   std::vector<std::string>& sendNodeIds,
                                   const SyncNodeView& view = SyncNodeView::Default());

    // ---- fork check ----
    // True when exactly two competing sum hashes were answered by the peers at the
    // chain height; `selected` then holds the ids of the larger side.
    static bool _NeedByzantineAdjustment(uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                                         std::vector<std::string>& selected, const SyncServices& services);
    // False once a fourth peer above the chain height is seen; else the peers at the
    // chain height that are in `pledgeAddr`, in node-map order.
    static bool _CheckRequirementAndFilterQualifyingNodes(uint64_t chainHeight,
                                                          const std::vector<std::string>& pledgeAddr,
                                                          const std::vector<Node>& nodes,
                                                          std::vector<std::string>& atHeight);
    static bool _GetSyncNodeSumhashInfo(const std::vector<Node>& nodes, const std::vector<std::string>& atHeight,
                                        SyncForkTally& tally, const SyncServices& services);
    static bool _GetSelectedAddr(SyncForkTally& tally, std::vector<std::string>& selected);
    // True when `hits` answers of `total` asked (1..10) are a majority.
    static bool checkByzantine(int total, int hits);

    // ---- fast sync ----
    static bool _RunFastSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight,
                                 uint64_t startSyncHeight, uint64_t endSyncHeight, uint32_t syncSendFastSyncNum,
                                 const SyncServices& services = SyncServices::Default());
    static bool _GetFastSyncSumHashNode(const std::vector<std::string>& sendNodeIds, uint64_t startSyncHeight,
                                        uint64_t endSyncHeight, std::vector<FastSyncBlockHashs>& hashes,
                                        std::vector<std::string>& retNodeIds, uint64_t chainHeight,
                                        const SyncServices& services);
    // Fetches `hashes` from `nodeId` and hands the intact agreed blocks of its answer
    // on: true when there was nothing to fetch or some were handed on; false when the
    // answer is missing, unreadable, over a bound or carries none of them intact.
    static bool _GetFastSyncBlockData(const std::string& nodeId, const std::vector<FastSyncBlockHashs>& hashes,
                                      uint64_t chainHeight, const SyncServices& services);

    // ---- new sync ----
    // 0; -1 start above end; r - 1000 node choice; -2000 hash agreement; r - 3000 block
    // fetch (2 instead while a fast sync is requested).
    static int _RunNewSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight,
                               uint64_t selfNodeHeight, uint64_t startSyncHeight, uint64_t endSyncHeight,
                               uint32_t newSyncSendNum, const SyncServices& services = SyncServices::Default());
    // 0; -1 wait not opened; -2 a node not registered; -3 too few answers; -4 / -5 store
    // read failed (own votes / decision).
    static int _GetSyncBlockHashVerify(const std::vector<std::string>& sendNodeIds, uint64_t startSyncHeight,
                                       uint64_t endSyncHeight, uint64_t selfNodeHeight, uint64_t chainHeight,
                                       std::vector<std::string>& retNodeIds, std::vector<std::string>& reqHashes,
                                       uint32_t newSyncSendNum, const SyncServices& services);
    // 0; -1 wait not opened; -2 a node not registered; -3 no answer; -10 a checkpoint
    // block failed.
    static int _GetSyncBlockData(const std::vector<std::string>& sendNodeIds,
                                 const std::vector<std::string>& reqHashes, uint64_t chainHeight,
                                 const SyncServices& services);

    // ---- sync from zero ----
    // 0 every range arrived (feeder started); r - 1000 node choice; r - 2000 sum-hash
    // agreement; r - 3000 block fetch.
    int _RunFromZeroSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight, uint64_t selfNodeHeight,
                             uint32_t syncSendZeroSyncNum, const SyncServices& services = SyncServices::Default());
    // Range end -> the peers that voted for the range's agreed sum hash.
    using RangeVoters = std::map<uint64_t, std::set<std::string>>;
    // 0; -1 wait not opened; -2 a node not registered; -3 too few answers; -4 no
    // quorum; -5 nothing agreed. `voters` holds the voters of each agreed range.
    static int _GetFromZeroSyncSumHashNode(const std::vector<std::string>& sendNodeIds,
                                           const std::vector<uint64_t>& sendHeights, uint64_t selfNodeHeight,
                                           RangeVoters& voters, std::map<uint64_t, std::string>& sumHashes,
                                           const SyncServices& services);
    // Each range is asked of one peer among its own voters, a peer serving one range
    // per run; a range left without a free voter waits for the next run, as does a
    // range whose answer comes from a peer not asked for it.
    // 0; -1 no range has a voter to ask; -3 wait not opened; -4 a node not registered;
    // -5 / -6 own hashes / block unreadable; -7 rollback needs every qualified peer;
    // -8 nothing arrived; -9 some ranges missing; -10 a checkpoint block failed.
    int _GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>& sumHashes,
                                  std::vector<uint64_t>& sendHeights, const RangeVoters& voters,
                                  uint64_t selfNodeHeight, const SyncServices& services);

    // Views for tests.
    std::vector<uint64_t> PendingFromZeroHeights();
    size_t FromZeroBlockRanges();

private:
    void _Loop();

    std::thread _syncThread;
    std::atomic<bool> _syncThreadRunning{false};
    std::mutex _syncMutex;
    std::condition_variable _syncCondition;
    std::map<uint64_t, SyncBlockMap> _fromZeroSyncBlocks;
    std::vector<uint64_t> _fromZeroPendingHeights;
    std::mutex _fromZeroSyncMutex;
    uint32_t _syncHeightLimit = 200;
};

#endif
