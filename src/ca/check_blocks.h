#ifndef ZOR_CA_CHECK_BLOCKS_H
#define ZOR_CA_CHECK_BLOCKS_H

// Check-hash agreement with peers: every 30 s the node tries to settle the check hash
// of the thousand above its newest agreed one. It asks the qualified peers for theirs
// and stores the checkpoint only when 90 % of the valid answers hold its own value;
// otherwise it compares the ten sum hashes of the thousand, runs a new sync over each
// disagreeing range and asks once more. The same module answers the peers' questions.
//
// A run is bounded: at most one repair and one re-ask per tick, a stop request ends
// its waits and pauses early, and a run that cannot ask anybody answers a code
// instead of trying again at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/msg_data.h"
#include "utils/ctimer.h"

#include "sync_block.pb.h"

class DBReadWriter;

// Timer interval of the checkpoint run.
inline constexpr unsigned int kCheckBlocksIntervalMs = 30000;
// Longest wait for the answers of one question.
inline constexpr uint32_t kCheckAnswerWaitSeconds = 90;
// Pause after each new-sync window of a repair.
inline constexpr unsigned int kCheckRepairPauseSeconds = 10;
// Heights of one thousand and of one sum-hash range.
inline constexpr uint64_t kCheckThousand = 1000;
inline constexpr uint64_t kCheckRange = 100;
// The chain must reach the thousand to settle plus this before it is asked about.
inline constexpr uint64_t kCheckTopMargin = 1100;
// Questions asked per run: the first and, after one repair, one re-ask.
inline constexpr int kCheckAttemptsPerRun = 2;

// What a run reads of the rest of the node; Default() wires the node's own. Tests
// give recorded answers (the questions still go through the wait registry).
struct CheckBlocksServices
{
    // The qualified peer addresses (CheckBlocks::GetPledgeAddr).
    std::function<std::vector<std::string>()> pledgeAddr;
    // The peers to ask about `height` (SyncBlock::_GetSyncNode over every qualified
    // peer): 0 with `nodes` filled, else its code.
    std::function<int(uint64_t height, const std::vector<std::string>& pledge, std::vector<std::string>& nodes)>
        chooseNodes;
    // The network height (BlockHelper::ObtainChainHeight).
    std::function<bool(uint64_t& chainHeight)> chainHeight;
    // One new-sync window (SyncBlock::_RunNewSyncOnce over every qualified peer).
    std::function<int(const std::vector<std::string>& pledge, uint64_t chainHeight, uint64_t selfTop,
                      uint64_t start, uint64_t end)>
        newSync;
    // The pause after a window; empty: the stop-aware wait of CheckBlocks.
    std::function<void(unsigned int seconds)> pause;

    static CheckBlocksServices Default();
};

// The hash held by the most votes (hash -> votes) with its count; among equal counts
// the smallest in byte order. ("", 0) for no votes.
std::pair<std::string, size_t> CheckMajority(const std::map<std::string, size_t>& votes);

// The checkpoint service (MagicSingleton<CheckBlocks>). The run and its helpers run on
// the timer's thread (tests call them directly); GetTempTopData may be called from any
// thread.
class CheckBlocks
{
public:
    // Reads the newest agreed thousand from the store.
    CheckBlocks();
    ~CheckBlocks();

    // Starts the 30 s looping timer whose task is _ToCheck (a non-zero result is
    // logged "_ToCheck error, error num: {}"); clears an earlier stop request.
    void StartTimer();
    // Asks a running check to stop (its answer wait and pauses end at once), then
    // cancels the timer and waits for the run to return.
    void StopTimer();

    // Replaces what the runs read (tests).
    void SetServices(CheckBlocksServices services);

    // One checkpoint run.
    //   0  the checkpoint was stored, the chain is too short, or a run is active
    //  -1  the chain top is unreadable
    //  -2  the own check hash cannot be computed (the missing height is logged)
    //  -3  no qualified addresses           -4  the node choice failed
    //  -5  the wait could not be opened     -6  a node could not be added to it
    //  -7  time-out with fewer than half of the asked nodes answering
    //  -8  fewer than 80 % of the answers valid
    //  -9, -11, -12  storing the check hash / the top thousand / the commit failed
    // -10  the stored top thousand is not 1000 below the checkpoint; nothing stored
    // -13  fewer than 2 nodes to ask        -14  no valid answer tallied
    // -15  the peers still disagree after one repair and one re-ask
    // -16  stopped by StopTimer
    int _ToCheck();

    // Appends the address of every peer of the node map (connected or not) that
    // qualifies as a verify node. Always 0; `db` is not used.
    int GetPledgeAddr(DBReadWriter& db, std::vector<std::string>& addrs);

    // The check hash being agreed: (checkpoint, own value) during and after a run,
    // (0, "") after _Init. Any thread.
    std::pair<uint64_t, std::string> GetTempTopData();

    // Repairs the ranges of the thousand above the agreed one that the peers hold
    // differently: 0 (also when nothing needed repair); -1 ByzantineSumHash failed;
    // -2 no network height; -3 a new-sync window failed (later ones are not tried);
    // -4 stopped.
    int DoNewSync(std::vector<std::string> nodes, const std::vector<std::string>& pledge, uint64_t selfTop);

    // Asks `nodes` for the sum hashes of `heights` and fills `need` with the heights,
    // ascending, whose own sum hash is missing or not the one held by 85 % of the
    // parsed answers. Heights no answer reported are not judged.
    //  0  judged   -1  wait not opened   -2  a node not added
    // -3  time-out with fewer than half answering   -4  fewer parsed answers than
    // 80 % of the asked nodes   -5  stopped
    int ByzantineSumHash(const std::vector<std::string>& nodes, const std::vector<uint64_t>& heights,
                         std::vector<uint64_t>& need);

    // Reloads the newest agreed thousand (0 when none is stored) and clears the
    // temporary top data.
    void _Init();
    void _SetTempTopData(uint64_t height, const std::string& hash);

private:
    // One question through the wait registry: opens a wait of kCheckAnswerWaitSeconds
    // for floor(0.9 n) answers, registers and sends to each node in order, collects.
    // 0 complete; 1 timed out (answers hold what came); -1 wait not opened; -2 a node
    // not added; -3 stopped.
    int _Ask(const std::vector<std::string>& nodes,
             const std::function<void(const std::string& node, const std::string& waitId)>& send,
             std::vector<std::string>& answers);
    // Stores (C, own) and the top thousand C in one commit: 0, -9 .. -12.
    int _StoreCheckpoint(uint64_t checkpoint, const std::string& own);
    void _Pause(unsigned int seconds);
    // The height whose record the own check hash of `checkpoint` lacks.
    static uint64_t _MissingHeight(uint64_t checkpoint, int calcCode);

    uint64_t _topBlockHeight = 0;
    CTimer _timer;
    std::pair<uint64_t, std::string> _tempTopData;
    std::mutex _tempTopDataMutex;
    std::atomic<bool> _isRunning{false};

    CheckBlocksServices _services;
    std::atomic<bool> _stopping{false};
    std::mutex _stopMutex;  // guards _openWait; the pauses wait on _stopCondition
    std::condition_variable _stopCondition;
    std::string _openWait;
};

// The check hash answer to `nodeId`: the stored check hash of `height` (success),
// else the own value of a run settling that height (success), else success false
// with an empty hash ("GetCheckBlockHashsByBlockHeight Error" logged).
void SendGetCheckSumHashAck(const std::string& nodeId, const std::string& msgId, uint64_t height);
// One GetCheckSumHashReq {height, msgId, own id} to nodeId, compressed.
void SendGetCheckSumHashReq(const std::string& nodeId, const std::string& msgId, uint64_t height);

// -1 (nothing sent) when the request's node id is not the peer of its connection,
// else the answer goes to that id and 0.
int HandleGetCheckSumHashReq(const std::shared_ptr<GetCheckSumHashReq>& req, const MsgData& from);
// -1 when the answer's node id is not the peer of its connection, else the answer is
// handed to its wait and 0.
int HandleGetCheckSumHashAck(const std::shared_ptr<GetCheckSumHashAck>& ack, const MsgData& from);

// Registers the two handlers on the syncBlock pool. Once, at start-up.
void RegisterCheckBlocksHandlers();

#endif
