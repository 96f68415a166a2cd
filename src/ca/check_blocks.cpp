/*
 * Settles a check hash for one thousand heights at a time by polling peers, and answers the same
 * poll from others. Data flows from the timer's _ToCheck through _Ask, which publishes the open
 * wait, sends the question and collects raw answers, to a vote counted by CheckMajority; a lost
 * vote leads through DoNewSync and ByzantineSumHash to new-sync windows before the second
 * question. The own value is shared with the answering side through _tempTopData under its mutex.
 * A stop reaches a blocked run through _stopping, _openWait and _stopCondition, so StopTimer has
 * to signal these before it waits for the timer.
 */
#include "ca/check_blocks.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "ca/block_helper.h"
#include "ca/block_sum_hash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block.h"
#include "ca/sync_requests.h"
#include "ca/tx_verify_node.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/magic_singleton.h"

namespace
{
// floor(share n) in whole numbers, share given in tenths.
uint32_t TenthsOf(size_t n, size_t tenths) { return static_cast<uint32_t>(n * tenths / 10); }

}  // namespace

// The map is walked in ascending key order and only a strictly greater count replaces the best,
// which is what settles ties. With votes {a: 3, b: 5, c: 5} the result is (b, 5), because c does
// not exceed 5.
std::pair<std::string, size_t> CheckMajority(const std::map<std::string, size_t>& votes)
{
    std::pair<std::string, size_t> best{"", 0};
    for (const auto& [hash, count] : votes)
    {
        if (count > best.second)
        {
            best = {hash, count};
        }
    }
    return best;
}

namespace
{
// Appends without clearing, so whatever the caller already holds in `addrs` stays in front.
void QualifiedPeers(std::vector<std::string>& addrs)
{
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false))
    {
        if (CheckVerifyNodeQualification(node.address) == 0)
        {
            addrs.push_back(node.address);
        }
    }
}
}  // namespace

// `pause` is left empty on purpose of _Pause, which then uses the wait that a stop can end early.
CheckBlocksServices CheckBlocksServices::Default()
{
    CheckBlocksServices s;
    s.pledgeAddr = [] {
        std::vector<std::string> addrs;
        QualifiedPeers(addrs);
        return addrs;
    };
    s.chooseNodes = [](uint64_t height, const std::vector<std::string>& pledge, std::vector<std::string>& nodes) {
        return SyncBlock::_GetSyncNode(kSyncWholeNetwork, height, pledge, nodes);
    };
    s.chainHeight = [](uint64_t& height) { return BlockHelper::ObtainChainHeight(height); };
    s.newSync = [](const std::vector<std::string>& pledge, uint64_t chainHeight, uint64_t selfTop, uint64_t start,
                   uint64_t end) {
        return SyncBlock::_RunNewSyncOnce(pledge, chainHeight, selfTop, start, end, kSyncWholeNetwork);
    };
    return s;
}

CheckBlocks::CheckBlocks() : _timer(""), _services(CheckBlocksServices::Default()) { _Init(); }

// The timer task holds a bare `this`, so the run must have ended before the members it uses are
// destroyed.
CheckBlocks::~CheckBlocks() { StopTimer(); }

// The assignment takes no lock while a run calls these functions, so call it only when no run is
// active.
void CheckBlocks::SetServices(CheckBlocksServices services) { _services = std::move(services); }

void CheckBlocks::StartTimer()
{
    // Cleared before the timer starts; a flag left over from an earlier StopTimer would make a run
    // return -16 before asking anybody.
    _stopping = false;
    _timer.Start(
        kCheckBlocksIntervalMs,
        [this] {
            const int ret = _ToCheck();
            if (ret != 0)
            {
                ERRORLOG("_ToCheck error, error num: {}", ret);
            }
        },
        true, true);
}

void CheckBlocks::StopTimer()
{
    {
        // The flag is set under the mutex so that _Pause cannot test it, miss the notification and
        // then sleep its full time. The same lock orders this against _Ask: either the wait id is
        // already in _openWait and is expired here, or _Ask sees the flag when it publishes the
        // id.
        std::lock_guard<std::mutex> lock(_stopMutex);
        _stopping = true;
        if (!_openWait.empty())
        {
            GlobalDataManager::GetGlobalDataManager().ExpireWait(_openWait);
        }
    }
    _stopCondition.notify_all();
    // Cancelled only after the lock is released: the run takes _stopMutex in _Ask and _Pause, so
    // waiting for it with the lock held would deadlock.
    _timer.Cancel();
}

// Runs at construction and at the start of each check. A failed read counts as 0, the state in
// which the first checkpoint is 1000. Clearing the temporary value keeps peers from being answered
// with the result of an earlier run.
void CheckBlocks::_Init()
{
    DBReader reader;
    uint64_t top = 0;
    _topBlockHeight = reader.GetTopThousandSumhash(top) == DB_SUCCESS ? top : 0;
    _SetTempTopData(0, "");
}

std::pair<uint64_t, std::string> CheckBlocks::GetTempTopData()
{
    // Returns a copy made under the lock, since message handlers read the pair while a run may be
    // replacing it.
    std::lock_guard<std::mutex> lock(_tempTopDataMutex);
    return _tempTopData;
}

void CheckBlocks::_SetTempTopData(uint64_t height, const std::string& hash)
{
    std::lock_guard<std::mutex> lock(_tempTopDataMutex);
    _tempTopData = {height, hash};
}

int CheckBlocks::GetPledgeAddr(DBReadWriter& /*db*/, std::vector<std::string>& addrs)
{
    QualifiedPeers(addrs);
    return 0;
}

void CheckBlocks::_Pause(unsigned int seconds)
{
    // A supplied pause is not interrupted by a stop, so DoNewSync tests _stopping itself once the
    // pause returns.
    if (_services.pause)
    {
        _services.pause(seconds);
        return;
    }
    std::unique_lock<std::mutex> lock(_stopMutex);
    _stopCondition.wait_for(lock, std::chrono::seconds(seconds), [this] { return _stopping.load(); });
}

// Sends one question and blocks until enough answers came, the time ran out or the wait was
// expired. The number awaited is rounded down: 10 nodes need 9 answers, 2 nodes need 1, and a
// single node needs 0. Every path after the wait is opened also collects it and clears _openWait.
int CheckBlocks::_Ask(const std::vector<std::string>& nodes,
                      const std::function<void(const std::string& node, const std::string& waitId)>& send,
                      std::vector<std::string>& answers)
{
    auto& registry = GlobalDataManager::GetGlobalDataManager();
    std::string waitId;
    if (!registry.CreateWait(kCheckAnswerWaitSeconds, TenthsOf(nodes.size(), 9), waitId))
    {
        return -1;
    }
    {
        // A stop that came before the wait was known here expires it at once.
        std::lock_guard<std::mutex> lock(_stopMutex);
        _openWait = waitId;
        if (_stopping)
        {
            registry.ExpireWait(waitId);
        }
    }
    int ret = 0;
    for (const auto& node : nodes)
    {
        // The node is registered before its question is sent, so that even a very fast answer
        // finds its place in the wait.
        if (!registry.AddResNode(waitId, node))
        {
            ret = -2;
            break;
        }
        send(node, waitId);
    }
    if (ret != 0)
    {
        // Collecting drops the wait; its answers are not used.
        registry.ExpireWait(waitId);
    }
    const bool complete = registry.WaitData(waitId, answers);
    {
        // Forgetting the id here keeps a later StopTimer from expiring a wait that has already
        // been collected.
        std::lock_guard<std::mutex> lock(_stopMutex);
        _openWait.clear();
    }
    if (ret != 0)
    {
        return ret;
    }
    // Tested before `complete`, because a wait cut short by a stop would otherwise be judged as a
    // time-out and its partial answers might be used.
    if (_stopping)
    {
        return -3;
    }
    return complete ? 0 : 1;
}

// Serves the log line of a failed calculation only. Code -1 points to the base of the thousand;
// otherwise the ten range ends are probed in order. For checkpoint 3000 that is 2000 for code -1,
// else the first unreadable one of 2100, 2200 ... 3000, or 3000 itself when all can be read.
uint64_t CheckBlocks::_MissingHeight(uint64_t checkpoint, int calcCode)
{
    if (calcCode == -1)
    {
        return checkpoint - kCheckThousand;
    }
    DBReader reader;
    for (uint64_t h = checkpoint - kCheckThousand + kCheckRange; h <= checkpoint; h += kCheckRange)
    {
        std::string hash;
        if (reader.GetSumHashByHeight(h, hash) != DB_SUCCESS)
        {
            return h;
        }
    }
    return checkpoint;
}

// Both records go through one writer and become permanent together at TransactionCommit, so an
// early return leaves neither behind.
int CheckBlocks::_StoreCheckpoint(uint64_t checkpoint, const std::string& own)
{
    DBReadWriter writer("CheckBlocks");
    if (writer.SetCheckBlockHashsByBlockHeight(checkpoint, own) != DB_SUCCESS)
    {
        ERRORLOG("SetCheckBlockHashsByBlockHeight failed !");
        return -9;
    }
    // The top is read again instead of trusting _topBlockHeight, so checkpoints can only advance
    // one thousand at a time: 3000 is accepted only over a stored 2000. A failed read counts as 0,
    // which lets only checkpoint 1000 through.
    uint64_t previous = 0;
    if (writer.GetTopThousandSumhash(previous) != DB_SUCCESS)
    {
        ERRORLOG("GetTopThousandSumhash failed !");
        previous = 0;
    }
    if (checkpoint != previous + kCheckThousand)
    {
        ERRORLOG("lastHeight is: {} != timpHeight - 1000, timpHeight is: {} !", previous, checkpoint);
        return -10;
    }
    if (writer.SetTopThousandSumhash(checkpoint) != DB_SUCCESS)
    {
        ERRORLOG("SetTopThousandSumhash failed !");
        return -11;
    }
    if (writer.TransactionCommit() != 0)
    {
        ERRORLOG("(rocksdb init) TransactionCommit failed !");
        return -12;
    }
    INFOLOG("check hash of height {} agreed: {}", checkpoint, own);
    return 0;
}

int CheckBlocks::_ToCheck()
{
    // The exchange tests and claims the flag in one step. The guard below is created only after
    // the claim succeeded, so an overlapping call returns without clearing the flag of the active
    // run, while every later return releases it.
    if (_isRunning.exchange(true))
    {
        DEBUGLOG("_ToCheck is running");
        return 0;
    }
    struct ClearOnExit
    {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag = false; }
    } clear{_isRunning};

    // Reloads the base, so a checkpoint stored by the previous run moves this one on to the next
    // thousand.
    _Init();
    uint64_t selfTop = 0;
    {
        DBReader reader;
        const DBStatus ret = reader.GetBlockTop(selfTop);
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetBlockTop error, error num:{}", static_cast<int>(ret));
            return -1;
        }
    }
    if (_topBlockHeight == 0 && selfTop < kCheckTopMargin)
    {
        DEBUGLOG("Currently less than 1100 height");
        return 0;
    }
    // With an agreed top of 2000 the checkpoint is 3000 and the own chain must have reached 3100,
    // which keeps the range being settled at least 100 heights below the top.
    if (selfTop < _topBlockHeight + kCheckTopMargin)
    {
        DEBUGLOG("selfNodeHeight:{} less than top_block_height + 100:{}", selfTop, _topBlockHeight + kCheckTopMargin);
        return 0;
    }
    const uint64_t checkpoint = _topBlockHeight + kCheckThousand;

    // The first pass asks and, on disagreement, repairs; the second recomputes and asks again, but
    // ends with -15 instead of repairing once more.
    for (int attempt = 0; attempt < kCheckAttemptsPerRun; ++attempt)
    {
        if (_stopping)
        {
            INFOLOG("check of height {} stopped", checkpoint);
            return -16;
        }
        // A fresh reader each attempt sees what the repair wrote.
        std::string own;
        int calc = 0;
        {
            DBReader reader;
            calc = ca_algorithm::Calc1000HeightsSumHash(checkpoint, reader, own);
        }
        DEBUGLOG("self tempHash: {}", own);
        // The empty hash decides failure; `calc` only helps to locate the missing height for the
        // log.
        if (own.empty())
        {
            ERRORLOG("Calc1000HeightsSumHash error, error num:{}, missing height: {}", calc,
                     _MissingHeight(checkpoint, calc));
            return -2;
        }
        // Published before the question goes out, so that peers settling the same thousand at the
        // same time can count this value although nobody has stored one yet.
        _SetTempTopData(checkpoint, own);

        const std::vector<std::string> pledge = _services.pledgeAddr();
        std::vector<std::string> nodes;
        int ret = _services.chooseNodes(checkpoint, pledge, nodes);
        if (ret != 0)
        {
            ERRORLOG("_GetSyncNode error, error num:{}", ret);
            return -4;
        }
        if (nodes.size() < 2)
        {
            // Too few to outvote anybody, and a wait for floor(0.9 n) = 0 answers would
            // end at once: asking again now would only spin.
            ERRORLOG("check of height {}: {} nodes to ask, at least 2 needed", checkpoint, nodes.size());
            return -13;
        }

        std::vector<std::string> answers;
        ret = _Ask(
            nodes,
            [checkpoint](const std::string& node, const std::string& waitId) {
                SendGetCheckSumHashReq(node, waitId, checkpoint);
            },
            answers);
        if (ret == -1)
        {
            return -5;
        }
        if (ret == -2)
        {
            return -6;
        }
        if (ret == -3)
        {
            INFOLOG("check of height {} stopped", checkpoint);
            return -16;
        }
        // A time-out is tolerated when at least half answered, rounded down: of 9 nodes, 4 answers
        // are enough to go on to the vote.
        if (ret == 1 && (answers.empty() || answers.size() < nodes.size() / 2))
        {
            ERRORLOG("wait sync height time out send:{} recv:{}", nodes.size(), answers.size());
            return -7;
        }

        size_t valid = 0;
        std::map<std::string, size_t> votes;
        for (const auto& raw : answers)
        {
            // A peer that reports no success or sends an empty hash casts no vote, but its answer
            // still counts in the total of the 80 % test below.
            GetCheckSumHashAck ack;
            if (ack.ParseFromString(raw) && ack.success() && !ack.hash().empty())
            {
                ++valid;
                ++votes[ack.hash()];
            }
        }
        // Whole-number form of the 80 % rule: of 9 answers 8 must be valid, since 7 gives 70
        // against 72. With no answers at all the test passes as 0 against 0, and the empty vote
        // map is caught next.
        if (valid * 10 < answers.size() * 8)
        {
            ERRORLOG("success num:{} less than retDatas.size() * 0.8:{}", valid, answers.size() * 0.8);
            return -8;
        }
        if (votes.empty())
        {
            ERRORLOG("check of height {}: no valid answer", checkpoint);
            return -14;
        }
        const auto [majority, count] = CheckMajority(votes);
        DEBUGLOG("maxIterator hash: {}", majority);
        // The share is taken of the valid answers, not of the nodes asked: 10 valid answers need 9
        // equal ones, while 9 need all 9, because 80 is below 81. A reached majority for another
        // hash than the own one leads to repair just as a split vote does.
        const bool reached = count * 10 >= valid * 9;
        if (reached && majority == own)
        {
            return _StoreCheckpoint(checkpoint, own);
        }
        if (attempt + 1 == kCheckAttemptsPerRun)
        {
            ERRORLOG("check of height {}: peers still disagree after one repair ({} of {} on {}, own {})", checkpoint,
                     count, valid, majority, own);
            return -15;
        }
        // The result is only logged. Even after a failed repair the next pass recomputes the own
        // hash and lets the peers decide, and a stop during the repair is noticed at the top of
        // the loop.
        ret = DoNewSync(nodes, pledge, selfTop);
        if (reached)
        {
            DEBUGLOG("first DoNewSync return num: {}", ret);
        }
        else
        {
            DEBUGLOG("second DoNewSync return num: {}", ret);
        }
    }
    return -15;
}

int CheckBlocks::DoNewSync(std::vector<std::string> nodes, const std::vector<std::string>& pledge, uint64_t selfTop)
{
    std::vector<uint64_t> heights;
    // Lists the upper ends of the ten ranges: for an agreed top of 2000 these are 2100, 2200 ...
    // 3000.
    for (uint64_t i = 1; i <= kCheckThousand / kCheckRange; ++i)
    {
        heights.push_back(_topBlockHeight + kCheckRange * i);
    }
    std::vector<uint64_t> need;
    int ret = ByzantineSumHash(nodes, heights, need);
    if (ret != 0)
    {
        ERRORLOG("ByzantineSumHash fail:{}", ret);
        return -1;
    }
    uint64_t chainHeight = 0;
    if (!_services.chainHeight(chainHeight))
    {
        ERRORLOG("ObtainChainHeight failed");
        return -2;
    }
    for (const uint64_t height : need)
    {
        DEBUGLOG("needSyncHeights: {}", height);
        // Each height stands for the range that ends there, so 2300 is synced as the window 2200
        // to 2300.
        ret = _services.newSync(pledge, chainHeight, selfTop, height - kCheckRange, height);
        // The pause comes before the result is examined, so a failed window also waits before the
        // repair is given up.
        _Pause(kCheckRepairPauseSeconds);
        if (ret != 0)
        {
            ERRORLOG("_RunNewSyncOnce fail:{}", ret);
            return -3;
        }
        if (_stopping)
        {
            return -4;
        }
    }
    return 0;
}

int CheckBlocks::ByzantineSumHash(const std::vector<std::string>& nodes, const std::vector<uint64_t>& heights,
                                  std::vector<uint64_t>& need)
{
    // Emptied first, so `need` holds nothing from an earlier call when one of the error codes is
    // returned.
    need.clear();
    std::vector<std::string> answers;
    const int ret = _Ask(
        nodes,
        [&heights](const std::string& node, const std::string& waitId) {
            DEBUGLOG("get from zero sync sum hash from {}", node);
            SendFromZeroSyncGetSumHashReq(node, waitId, heights);
        },
        answers);
    if (ret == -1 || ret == -2)
    {
        return ret;
    }
    // The stop code of _Ask is translated because -3 already means a time-out in this method.
    if (ret == -3)
    {
        return -5;
    }
    if (ret == 1 && (answers.empty() || answers.size() < nodes.size() / 2))
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", nodes.size(), answers.size());
        return -3;
    }

    // Per asked height: hash -> answers holding it; one vote per answer and height,
    // and heights that were not asked are ignored.
    std::map<uint64_t, std::map<std::string, size_t>> tally;
    size_t parsed = 0;
    for (const auto& raw : answers)
    {
        SyncFromZeroGetSumHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // Counted before the code is looked at, so an answer with code 0 adds to the base of the
        // 85 % share without voting. With 10 parsed answers, 2 of them code 0, even 8 equal hashes
        // miss the share and the height is repaired.
        ++parsed;
        if (ack.code() == 0)
        {
            continue;
        }
        std::vector<uint64_t> voted;
        for (const auto& entry : ack.sum_hashes())
        {
            if (std::find(heights.begin(), heights.end(), entry.height()) == heights.end() ||
                std::find(voted.begin(), voted.end(), entry.height()) != voted.end())
            {
                continue;
            }
            voted.push_back(entry.height());
            ++tally[entry.height()][entry.hash()];
        }
    }
    // The floor is rounded down from the nodes asked, not from the answers received: 9 nodes need
    // 7 parsed answers.
    if (parsed < TenthsOf(nodes.size(), 8))
    {
        ERRORLOG("checkByzantine error, sendNum = {} , successCount = {}", nodes.size(), parsed);
        return -4;
    }

    DBReader reader;
    // The ordered map yields the heights ascending, so DoNewSync repairs the lowest range first.
    for (const auto& [height, votes] : tally)
    {
        std::string own;
        if (reader.GetSumHashByHeight(height, own) != DB_SUCCESS)
        {
            DEBUGLOG("fail to get sum hash height at height {}", height);
            need.push_back(height);
            continue;
        }
        const auto [majority, count] = CheckMajority(votes);
        // Agreement needs both a large enough share and the own value: of 10 parsed answers 9 must
        // match, of 7 it takes 6 (600 against 595). A range whose leading hash equals the own one
        // is therefore still synced when too few peers hold it.
        if (count * 100 < parsed * 85 || majority != own)
        {
            need.push_back(height);
        }
    }
    return 0;
}

void SendGetCheckSumHashReq(const std::string& nodeId, const std::string& msgId, uint64_t height)
{
    GetCheckSumHashReq req;
    req.set_height(height);
    // This is the id of the wait opened by _Ask; the peer sends it back, which ties the answer to
    // the right question.
    req.set_msg_id(msgId);
    req.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}

void SendGetCheckSumHashAck(const std::string& nodeId, const std::string& msgId, uint64_t height)
{
    GetCheckSumHashAck ack;
    ack.set_height(height);
    ack.set_msg_id(msgId);
    ack.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    std::string hash;
    DBReader reader;
    if (reader.GetCheckBlockHashsByBlockHeight(height, hash) == DB_SUCCESS)
    {
        ack.set_hash(hash);
        ack.set_success(true);
    }
    else
    {
        // A node settling the same thousand answers with its own, not yet agreed value.
        const auto temp = MagicSingleton<CheckBlocks>::GetInstance()->GetTempTopData();
        // The height test keeps a request for 0 from matching the cleared state (0, ""), and the
        // comparison stops a value for one checkpoint from being given out for another.
        if (height != 0 && temp.first == height && !temp.second.empty())
        {
            ack.set_hash(temp.second);
            ack.set_success(true);
        }
        else
        {
            ERRORLOG("GetCheckBlockHashsByBlockHeight Error");
            ack.set_hash("");
            ack.set_success(false);
        }
    }
    // An answer goes out on failure too, so the asking node can count it as invalid instead of
    // waiting for a reply that never comes.
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

int HandleGetCheckSumHashReq(const std::shared_ptr<GetCheckSumHashReq>& req, const MsgData& from)
{
    // The answer is addressed to the id inside the message, so that id has to match the connection
    // before it is used as a destination.
    if (!SyncSenderIs(from, req->self_node_id(), "HandleGetCheckSumHashReq"))
    {
        return -1;
    }
    SendGetCheckSumHashAck(req->self_node_id(), req->msg_id(), req->height());
    return 0;
}

int HandleGetCheckSumHashAck(const std::shared_ptr<GetCheckSumHashAck>& ack, const MsgData& from)
{
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleGetCheckSumHashAck");
}

// Covers the check-hash question and answer only; the sum-hash answers that ByzantineSumHash waits
// for are not registered here.
void RegisterCheckBlocksHandlers()
{
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->SyncBlockRegisterCallback<GetCheckSumHashReq>(HandleGetCheckSumHashReq);
    dispatcher->SyncBlockRegisterCallback<GetCheckSumHashAck>(HandleGetCheckSumHashAck);
}
