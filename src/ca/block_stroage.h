#ifndef ZOR_CA_BLOCK_STROAGE_H
#define ZOR_CA_BLOCK_STROAGE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/msg_data.h"
#include "utils/ctimer.h"

#include "block.pb.h"
#include "ca_protomsg.pb.h"

// How a transaction reached its issuing node (0 chosen by the builder or an owner,
// 1 drawn by VRF, 2 not an owner and late), or -1 when it cannot be told here.
using VrfAgentTypeFn = std::function<int(const CTransaction& tx, uint64_t height)>;
// The default source: the issuing-node rules (TxHelper::GetVrfAgentType) against the
// newest block at `height`. A transaction whose agent type is unknown is treated as
// one whose VRF records are missing.
int IssuingRulesVrfAgentType(const CTransaction& tx, uint64_t height);

// Phase of a fail-report record.
enum class BroadcastType : uint32_t
{
    kVerifyBroadcast = 0,  // the block is with its verifiers
    kLevel1Broadcast = 1,  // the final block has been broadcast to the first receivers
};

// One fail-report record per block this node built.
struct BlockStatusWrapper
{
    std::string blockHash;
    CBlock block;
    BroadcastType broadcastType = BroadcastType::kVerifyBroadcast;
    uint32_t failThreshold = 0;
    uint32_t level1BroadcastNum = 0;
    std::vector<BlockStatus> blockStatusList;    // accepted reports in arrival order
    std::set<std::string> verifyNodes;           // phase 0: verifiers not heard yet
    std::set<std::string> level1BroadcastNodes;  // phase 1: first receivers not heard yet
    std::map<std::string, Vrf> vrfInfoMap;       // signer choices by tx hash, block's own by block hash
    std::map<std::string, Vrf> txvrfInfoMap;     // issuing-node choices by tx hash
    bool rebuildPending = false;                 // a rebuild is committed and has not run yet
    // The rebuilt block went to its verifiers: the transactions it kept are its own now,
    // whatever becomes of this block's entry.
    bool rebuiltHandedOn = false;
};

// The block builder's store: the verifiers' flow-signing replies per block with the
// 100 ms composition pass, the previous-hash seek tasks, and the fail-report records.
//
// One process-wide instance (MagicSingleton<BlockStroage>); construction starts the
// timer. Every public member may be called from any thread. Locks: the collection lock
// is taken before the fail-report lock, never the other way; the seek lock is never
// held with another. The composition pass holds the collection lock for its whole run.
class BlockStroage
{
public:
    using Clock = std::function<uint64_t()>;  // UTC microseconds
    using SeekResult = std::pair<std::string, uint16_t>;
    // The builder's flow-signing entry a rebuilt block message is handed to (0 sent to
    // its verifiers).
    using RebuildHandOn = std::function<int(const std::shared_ptr<BlockMsg>&)>;

    static constexpr unsigned int kCheckIntervalMs = 100;
    static constexpr uint64_t kFlowTimeoutUs = 10000000;  // a block older than this times out
    static constexpr size_t kReplyCount = 6;              // replies in a final block
    static constexpr size_t kSignatureCount = 2;          // builder's and verifier's in a reply

    static constexpr size_t kSeekPeerCount = 25;
    static constexpr uint32_t kSeekWaitSeconds = 10;
    static constexpr double kSeekExpectedShare = 0.8;
    static constexpr double kSeekMinAnsweredShare = 0.5;
    static constexpr int kSeekSuccessPercentage = 70;
    static constexpr size_t kSeekTableLimit = 100;
    static constexpr uint64_t kSeekTableKeep = 10;
    // Distinct hashes one answer may vote for; a peer holds only a few blocks per height.
    static constexpr size_t kSeekMaxHashesPerAnswer = 16;
    // A seek started just after its height was stored here finds most peers still
    // announcing the height below; it draws again for this long before it fails, which
    // is what a failed seek costs the builder anyway (one build pass) and stays under
    // the builder's wait for the answer.
    static constexpr std::chrono::milliseconds kSeekDrawPatience{3000};
    static constexpr std::chrono::milliseconds kSeekDrawRetry{200};
    // Results of a draw of the peers to ask: the node list holds enough peers but too
    // few are known at the height yet (worth drawing again), or it holds too few.
    static constexpr int kSeekPeersBelowHeight = -1;
    static constexpr int kSeekTooFewPeers = -2;

    static constexpr uint32_t kVerifyFailThreshold = 8;
    static constexpr double kFailRatio = 0.75;
    static constexpr uint64_t kReportWindowUs = 5000000;    // reports accepted until block time + 5 s
    static constexpr uint64_t kRecordLifetimeUs = 15000000;  // records dropped at block time + 15 s
    // Drop codes of a transaction a rebuild leaves out besides the reported code and the
    // flow's kFlowTxTimedOut: its agent type unknown / its VRF records missing.
    static constexpr int32_t kRebuildAgentUnknown = -31;
    static constexpr int32_t kRebuildVrfMissing = -32;
    // Drop code of a transaction whose block timed out while gathering signatures.
    static constexpr int32_t kFlowSignaturesTimedOut = -33;
    // Drop code of a transaction whose block had its replies but could not be composed
    // from them, or named co-signers that are not its verifiers: it is never broadcast.
    static constexpr int32_t kFlowNotComposed = -34;

    // TimeUtil's UTC clock, the issuing-node rules as agent-type source, timer started.
    BlockStroage();
    // Injected clock and agent-type source; the timer only when `startTimer`; the
    // rebuilds handed to `handOn` (DoHandleBlock without a sender when empty).
    BlockStroage(Clock clock, VrfAgentTypeFn agentType, bool startTimer, RebuildHandOn handOn = nullptr);
    ~BlockStroage();

    BlockStroage(const BlockStroage&) = delete;
    BlockStroage& operator=(const BlockStroage&) = delete;

    // ---- Signature collection ----

    // Opens the entry of msg's block with msg (the builder's own message) first; an
    // entry already open stays as it is. 0; -1 when the block does not parse.
    int AddBlock(const BlockMsg& msg);
    // Adds a verifier's reply to its block's entry. 0 when added, and also when no
    // entry is open for the block (the reply is dropped). -1 the block does not carry
    // exactly 2 signatures (or does not parse); -2 the verifier's signature does not
    // verify over the builder's block; -3 the entry already holds a reply of that
    // verifier, or the verifier is the builder itself; -4 the reply's block is not the
    // builder's recorded block (compared with the signatures set aside, and its first
    // signature the builder's).
    int UpdateBlock(const BlockMsg& msg);
    // The timer's pass: composes, checks and broadcasts every block with at least 6
    // replies at most 10 s old, and drops it, or drops it when older. Each transaction
    // of a block that timed out is this node's own and is dropped with
    // kFlowSignaturesTimedOut (DropIssuedTx), and of one that failed its composition or
    // check with kFlowNotComposed, unless another open entry holds it (a
    // rebuilt block), a rebuild of the block is still to run or went to its verifiers
    // (the rebuilt block answers for what it kept, also once it has left the
    // collection), or it is recorded as dropped already (its code is kept).
    void _BlockCheck();
    // The final block into out.block: msgs[0] is the builder's message, the rest the
    // replies. With `pick`, the second signature of each of the 6 replies chosen by
    // PickReplyPositions (VRF of the block hash with the default account) is appended
    // to the builder's block; without it the builder's block stays unchanged.
    // 0; -1 no default account; -2 the VRF failed; -3 the pick did not give 6 replies.
    int _ComposeEndBlockmsg(const std::vector<BlockMsg>& msgs, BlockMsg& out, bool pick);
    // 0 when every signer of the block other than this node is in the block's verifier
    // list (VRF verify-node cache); -1 otherwise (also when the list is absent).
    int VerifyBlockFlowSignNode(const BlockMsg& msg);
    // Cancels the timer (shutdown).
    void StopTimer();
    // Messages held for a block under flow-signing (the builder's and the replies); 0
    // when no entry is open.
    size_t FlowMessageCount(const std::string& blockHash);

    // The reply positions (0-based, arrival order) of the 6 picked of n replies for the
    // VRF number r in [0, 1): b = trunc(n * r), positions b-3 ... b+2 around the ring.
    static std::vector<size_t> PickReplyPositions(size_t n, double r);

    // ---- Previous-hash seek ----

    // The future stored for `height`, or an invalid future when there is none.
    std::shared_future<SeekResult> GetPrehash(uint64_t height);
    bool IsSeekTask(uint64_t height);
    // Starts a seek for `height` on the syncBlock pool unless one is stored; trims the
    // table above 100 tasks to the last 10 heights (or empties it).
    void CommitSeekTask(uint64_t height);
    // Starts a seek for `height`, replacing a stored one; no trim.
    void ForceCommitSeekTask(uint64_t height);
    // Drops every stored task (rollback).
    void ClearPreHashMap();
    size_t SeekTaskCount();
    // The body of a task: asks up to 25 qualified peers at the height, drawn again for
    // kSeekDrawPatience while too few are known there. (empty, 0) on any failure.
    static SeekResult _SeekPreHashThread(uint64_t seekHeight);
    // Calls `draw` while it returns kSeekPeersBelowHeight and `patience` has not passed
    // since the first call, pausing `retry` between calls; the last call's result.
    static int DrawSeekPeers(const std::function<int()>& draw, std::chrono::milliseconds patience,
                             std::chrono::milliseconds retry);
    // Asks `nodes` for their hashes at `seekHeight`, waits up to 10 s and counts.
    static SeekResult _SeekPreHashByNode(const std::vector<std::string>& nodes, uint64_t seekHeight);
    // true when `received` answers of `asked` may be counted: the wait completed, or at
    // least half of the asked peers answered.
    static bool SeekAnswersSuffice(size_t asked, size_t received, bool waitCompleted);
    // The vote over raw SeekPreHashByHightAck answers: only answers for `seekHeight`
    // vote, each for at most kSeekMaxHashesPerAnswer distinct hashes; every parsed answer
    // counts. A hash needs (count / 5) * 3 votes and a share of at least 70 %.
    static SeekResult CountSeekVotes(const std::vector<std::string>& answers, uint64_t seekHeight);

    // ---- Fail reports ----

    // Opens the record of a block sent to its verifiers (phase 0, threshold 8).
    void AddBlockStatus(const std::string& blockHash, const CBlock& block, const std::vector<std::string>& verifyNodes,
                        const Vrf& blockVrf);
    // Moves an open record to phase 1 with the final block and its first receivers.
    void AddBlockStatus(const std::string& blockHash, const CBlock& block, const std::set<std::string>& level1Nodes);
    // Files a report; commits the rebuild to the block pool at the phase's threshold.
    void AddBlockStatus(const BlockStatus& status);
    // Under the caller's fail-report lock: 0 accepted; -1 status not negative; -2 no
    // record; -3/-5 reporter not expected (phase 0/1); -4/-6 enough reports held; -7 the
    // report came more than 5 s after the block's time.
    int CheckData(const BlockStatus& status);
    // Drops the records whose block time + 15 s has come.
    void ExpiredDeleteCheck();
    // The rebuild, run on the block pool: the new block message, signed, handed to the
    // flow-signing entry. When no rebuilt block reaches the entry and the old block's
    // entry is gone, each transaction of the old block that no open entry holds and no
    // drop names is dropped, with the entry's code (kFlowSignaturesTimedOut when the
    // rebuild was not built).
    void NewbuildBlockByBlockStatus(const std::string& blockHash);
    // The new block message of a rebuild. 0; -1 no record; -2 a contract transaction;
    // -3 no transaction kept; -4 signing failed. Every transaction left out (named by
    // enough reports, late, of unknown agent type, without its VRF records) is dropped
    // with its code (DropIssuedTx), also when none is kept.
    int _BuildRebuiltBlockMsg(const std::string& blockHash, BlockMsg& out);
    // Header of a rebuilt block: version 0, time now, height and previous hash of the
    // old block, merkle root and hash. 0.
    int InitNewBlock(const CBlock& oldBlock, CBlock& newBlock);
    // A copy of the record, false when there is none.
    bool GetBlockStatusRecord(const std::string& blockHash, BlockStatusWrapper& out);
    size_t BlockStatusCount();
    // Drops every fail-report record (a rebuild still to run then finds none and ends).
    void ClearBlockStatus();
    // Rebuilds committed to the block pool since construction.
    uint64_t RebuildsCommitted() const { return _rebuildsCommitted.load(); }

private:
    // Under the collection lock.
    void _Remove(const std::string& hash);
    // Under the collection lock: the transactions of the blocks that left the
    // collection unsent that leave with them (see _BlockCheck).
    std::vector<CTransaction> _LostWithUnsent(const std::vector<CBlock>& unsent);
    // The rebuild of the block has run (`handedOn`: its block went to its verifiers):
    // its record's old block into oldBlock; false when the record is gone.
    bool _EndRebuild(const std::string& blockHash, bool handedOn, CBlock& oldBlock);
    uint64_t _Now() const { return _clock(); }
    void _Trim();
    void _StartSeekTask(uint64_t height);

    Clock _clock;
    VrfAgentTypeFn _agentType;
    RebuildHandOn _handOn;
    CTimer _timer;

    std::shared_mutex _blockMutex;  // collection lock
    std::map<std::string, std::vector<BlockMsg>> _blockCnt;

    std::shared_mutex _prehashMutex;  // seek lock
    std::map<uint64_t, std::shared_future<SeekResult>> _preHashMap;

    std::mutex _statusMutex;  // fail-report lock
    std::map<std::string, BlockStatusWrapper> _blockStatusMap;
    const double _failRatio = kFailRatio;
    std::atomic<uint64_t> _rebuildsCommitted{0};
};

// Picks `num` peers at `height` out of `candidates` for a seek. 0; -1 when no peers
// can be chosen.
int GetPrehashFindNode(uint32_t num, uint64_t height, const std::vector<std::string>& candidates,
                       std::vector<std::string>& out);
void SendSeekGetPreHashReq(const std::string& nodeId, const std::string& msgId, uint64_t height);
// Fills `ack` with this node's hashes at `height` (see the handler).
void SendSeekGetPreHashAck(SeekPreHashByHightAck& ack, const std::string& askerId, const std::string& msgId,
                           uint64_t height);
// The syncBlock-pool handlers of the seek. 0; -1 when the connection does not belong
// to the claimed sender.
int HandleSeekGetPreHashReq(const std::shared_ptr<SeekPreHashByHightReq>& req, const MsgData& from);
int HandleSeekGetPreHashAck(const std::shared_ptr<SeekPreHashByHightAck>& ack, const MsgData& from);

// Sends a fail report to the builder `destId`. 0.
int DoProtoBlockStatus(const BlockStatus& status, const std::string& destId);
// The ca-pool handler of a fail report. 0 filed; -1 the connection does not belong to
// status.id.
int HandleBlockStatusMsg(const std::shared_ptr<BlockStatus>& status, const MsgData& from);

#endif
