/*
 * Starts and stops the node's chain services and finds the height the network agrees on. CaInit
 * installs handlers and callbacks before it starts timers and worker threads; CaCleanup stops them
 * one by one and closes the database last. discoverTransactionHeight compares the network estimate
 * with the node's own top and, when behind, asks qualified peers for their block hashes near that
 * top. TallyHeightAnswers then takes the highest stored block that enough peers report. The
 * discovery reaches network and store through HeightDiscoveryView, so other functions can be put
 * in their place.
 */
#include "ca/ca.h"
#include "ca/block_packager.h"
#include "ca/txhelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "ca/block_helper.h"
#include "ca/block_push.h"
#include "ca/block_save.h"
#include "ca/block_stroage.h"
#include "ca/check_blocks.h"
#include "ca/contract_dispatcher.h"
#include "ca/contract_transaction_processor.h"
#include "ca/sync_block.h"
#include "ca/double_spend_cache.h"
#include "ca/sync_requests.h"
#include "ca/failed_transaction_cache.h"
#include "ca/interface.h"
#include "ca/transaction_cache.h"
#include "ca/tx_verify_node.h"
#include "proto/block.pb.h"
#include "ca/vrf.h"
#include "common/config.h"
#include "common/global_data.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/epoll_mode.h"
#include "net/liveness.h"
#include "net/net_callback.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/time_util.h"
#include "utils/ctimer.h"
#include "utils/zor_benchmark.h"

namespace
{
// Empty until SetHttpApiStart is called. CaInit reads it once without a lock, so it has to be set
// before CaInit runs.
std::function<void()> g_httpApiStart;
}  // namespace

void SetHttpApiStart(std::function<void()> start)
{
    g_httpApiStart = std::move(start);
}

int GetChainHeight(unsigned int& height)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("read the block top failed");
        return -1;
    }
    // The store counts heights in 64 bits and the callback in unsigned int, so the value is
    // narrowed. On failure height keeps what the caller had.
    height = static_cast<unsigned int>(top);
    return 0;
}

void RegisterCallback()
{
    // The two callbacks differ in source: the first gives the top of the node's own store, the
    // second the estimate made by BlockHelper, which the default discovery view asks for.
    net_callback::RegisterChainHeightCallback([](uint32_t& height) { return GetChainHeight(height); });
    net_callback::RegisterCalculateChainHeightCallback(
        [](uint64_t& height) { return BlockHelper::ObtainChainHeight(height); });
}

// The notices are handed over before the loops start, so that the first acceptance pass can
// already report a missing previous block or output.
int CaStartTimerTask()
{
    // The block acceptance loop and the missing-block seek; the block writer tells the
    // queues of a missing previous block and of a missing output.
    ca_algorithm::SetSaveBlockNotices(
        {[] { MagicSingleton<BlockHelper>::GetInstance()->SetMissingPrehash(); },
         [](const std::string& txHash) { MagicSingleton<BlockHelper>::GetInstance()->PushMissUTXO(txHash); }});
    global::ca::kBlockPoolTimer.AsyncLoop(BlockHelper::kProcessPeriodMs,
                                          [] { MagicSingleton<BlockHelper>::GetInstance()->Process(); });
    global::ca::kSeekBlockTimer.AsyncLoop(BlockHelper::kSeekPeriodMs,
                                          [] { MagicSingleton<BlockHelper>::GetInstance()->SeekBlockThread(); });
    // Called once directly as well, so the first seek does not depend on the timer.
    MagicSingleton<BlockHelper>::GetInstance()->SeekBlockThread();

    MagicSingleton<SyncBlock>::GetInstance()->ThreadStart();
    MagicSingleton<CheckBlocks>::GetInstance()->StartTimer();

    // The retry cache's construction starts its 2 s check; a second start is ignored.
    MagicSingleton<FailedTransactionCache>::GetInstance()->_StartTimer();

    // The block signature store: its construction starts the 100 ms pass.
    MagicSingleton<BlockStroage>::GetInstance();

    // The pending-spend cache starts its 1 s expiry check on first use.
    MagicSingleton<DoubleSpendCache>::GetInstance();
    return 0;
}

int CaEndTimerTask()
{
    // Just the globally held timers are cancelled here; services with a timer of their own are
    // stopped separately in CaCleanup.
    global::ca::kDataBaseTimer.Cancel();
    global::ca::kBlockPoolTimer.Cancel();
    global::ca::kSeekBlockTimer.Cancel();
    return 0;
}

int CheckNtpTime()
{
    // One clock check for start-up and tests alike.
    return MagicSingleton<TimeUtil>::GetInstance()->CheckNtpTime();
}

bool CaInit()
{
    // Handlers and callbacks come first, so that the timers and threads started further down find
    // them installed.
    RegisterInterface();
    RegisterCheckBlocksHandlers();
    RegisterCallback();
    // The builders draw the issuing node of a transaction on a busy chain by VRF.
    TxHelper::blockPackager = [](std::string& packager, const std::string& input, Vrf& vrf) {
        return GetBlockPackager(packager, input, vrf);
    };
    // With "rpc" on but no start function set, the node logs the fact and goes on without the API.
    if (MagicSingleton<Config>::GetInstance()->GetRpc())
    {
        if (g_httpApiStart)
        {
            g_httpApiStart();
        }
        else
        {
            ERRORLOG("\"rpc\" is on but no HTTP API is installed");
        }
    }
    // The block event push is up before the block pool saves its first block.
    block_push::Start();
    CaStartTimerTask();
    // The result is not used: a failed clock check does not hold up the start.
    CheckNtpTime();
    // The pending-pool builder thread, then the contract dispatcher.
    MagicSingleton<TransactionCache>::GetInstance()->Process();
    MagicSingleton<ContractDispatcher>::GetInstance()->Process();
    // The re-submission of contract calls held back in the blackout.
    MagicSingleton<TransactionProcessor>::GetInstance()->Process();

    // The error code overload does not throw, and an existing directory is no error. The outcome
    // does not change the answer of CaInit.
    std::error_code ec;
    std::filesystem::create_directory("./contract", ec);
    return true;
}

void CaCleanup()
{
    DEBUGLOG("start clean");
    // The timer loops go first, so that they start no new acceptance or seek pass while the
    // services behind them are being stopped.
    CaEndTimerTask();

    // Before the pool, the network and the database it builds and sends with.
    DEBUGLOG("start clean TransactionProcessor");
    MagicSingleton<TransactionProcessor>::GetInstance()->Stop();
    DEBUGLOG("start clean ContractDispatcher");
    MagicSingleton<ContractDispatcher>::GetInstance()->Stop();

    DEBUGLOG("start clean g_heartTimer");
    net_com::StopHeartbeat();

    DEBUGLOG("start clean FailedTransactionCache");
    MagicSingleton<FailedTransactionCache>::GetInstance()->StopTimer();

    DEBUGLOG("start clean BlockHelper");
    MagicSingleton<BlockHelper>::GetInstance()->StopSaveBlock();

    DEBUGLOG("start clean ZORbenchmark");
    MagicSingleton<ZORbenchmark>::GetInstance()->Clear();

    DEBUGLOG("start clean TransactionCache");
    MagicSingleton<TransactionCache>::GetInstance()->Stop();

    DEBUGLOG("start clean SyncBlock");
    MagicSingleton<SyncBlock>::GetInstance()->ThreadStop();

    DEBUGLOG("start clean BlockStroage");
    MagicSingleton<BlockStroage>::GetInstance()->StopTimer();

    DEBUGLOG("start clean DoubleSpendCache");
    MagicSingleton<DoubleSpendCache>::GetInstance()->StopTimer();

    DEBUGLOG("start clean EpollMode");
    MagicSingleton<EpollMode>::GetInstance()->EpollStop();

    DEBUGLOG("start clean CBlockHttpCallback");
    // Stopped after the saving of blocks above, the reverse of CaInit, where the push is up before
    // the block pool runs.
    block_push::Stop();

    DEBUGLOG("start clean PeerNode");
    MagicSingleton<PeerNode>::GetInstance()->StopNodesSwap();

    DEBUGLOG("start clean CheckBlocks");
    MagicSingleton<CheckBlocks>::GetInstance()->StopTimer();

    DEBUGLOG("start clean VRF");
    MagicSingleton<VRF>::GetInstance()->StopTimer();

    // Work already running gets this long before the database goes.
    DEBUGLOG("sleep");
    sleep(kCleanupPauseSeconds);

    DEBUGLOG("start clean DB");
    DBDestory();

    DEBUGLOG("clean finish");
}

HeightDiscoveryView HeightDiscoveryView::Default()
{
    HeightDiscoveryView view;
    // The callback is tested at each call, so a view may be made before RegisterCallback has run;
    // until then the estimate fails and discovery answers -1.
    view.networkHeight = [](uint64_t& height) {
        // The network-wide estimate of block acceptance, once it is installed.
        return net_callback::calculateChainHeightCallback && net_callback::calculateChainHeightCallback(height);
    };
    view.ownTop = [](uint64_t& top) {
        // A reader is made for each call, so the view itself holds no database object and can be
        // copied or kept.
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    view.qualifiedPeers = [] {
        std::vector<Node> out;
        for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist())
        {
            if (CheckVerifyNodeQualification(node.address) == 0)
            {
                out.push_back(node);
            }
        }
        return out;
    };
    view.ask = [](const std::vector<Node>& peers, uint64_t start, uint64_t end, std::vector<std::string>& answers,
                  bool& complete) {
        auto& registry = GlobalDataManager::GetGlobalDataManager();
        std::string msgId;
        // The share of peers to wait for is cut to a whole number, so a few silent peers need not
        // hold the wait until its time limit.
        const auto awaited = static_cast<uint32_t>(static_cast<double>(peers.size()) * kHeightDiscoveryAwaited);
        // The wait has to exist before the first request goes out: the requests carry its msgId,
        // and the answers are matched to it.
        if (!registry.CreateWait(kHeightDiscoveryWaitSeconds, awaited, msgId))
        {
            return -3;
        }
        for (const auto& node : peers)
        {
            // The peer is entered before it is asked, so that a quick answer finds it registered.
            // A failure here leaves the loop after earlier peers have already been asked.
            if (!registry.AddResNode(msgId, node.address))
            {
                ERRORLOG("discoverTransactionHeight AddResNode error");
                return -4;
            }
            DEBUGLOG("Find the transaction height to {}", node.address);
            SendSyncGetHeightHashReq(node.address, msgId, start, end);
        }
        // The answers come back through HandleSyncGetHeightHashAck.
        complete = registry.WaitData(msgId, answers);
        // A wait that ran out is still 0 here; TallyHeightAnswers decides from complete and the
        // number of answers whether they suffice.
        return 0;
    };
    view.storedBlockHeight = [](const std::string& hash, uint64_t& height, bool& parsed) {
        // This flag tells two failures apart: it stays true for a block that cannot be read and
        // turns false for a record that does not parse. The tally skips the first and gives up on
        // the second.
        parsed = true;
        DBReader reader;
        std::string raw;
        if (reader.GetBlockByBlockHash(hash, raw) != DBStatus::DB_SUCCESS)
        {
            return false;
        }
        CBlock block;
        if (!block.ParseFromString(raw))
        {
            parsed = false;
            return false;
        }
        height = block.height();
        return true;
    };
    return view;
}

int discoverTransactionHeight(uint64_t& height)
{
    return discoverTransactionHeight(height, HeightDiscoveryView::Default());
}

int discoverTransactionHeight(uint64_t& height, const HeightDiscoveryView& view)
{
    // The output is used at once for the estimate and is replaced only by a successful tally, so
    // after a later error it still holds the estimate.
    if (!view.networkHeight(height))
    {
        ERRORLOG("ObtainChainHeight get top failed!!");
        return -1;
    }
    DEBUGLOG("current top: {}", height);
    uint64_t top = 0;
    if (view.ownTop(top) != 0)
    {
        DEBUGLOG("GetBlockTop fail!!!");
        return -2;
    }
    // The answer is then the estimate and not the own top: top 120 with estimate 118 leaves 118.
    if (top >= height)
    {
        return 0;
    }
    const auto peers = view.qualifiedPeers();
    // Calling an empty function would throw, so a view without ask gets its own code.
    if (!view.ask)
    {
        ERRORLOG("discoverTransactionHeight: no way to ask {} peers", peers.size());
        return -8;
    }
    // The comparison keeps the unsigned subtraction from wrapping on a short chain, where the
    // request begins at 0. It ends at the own top because the tally can only place hashes of
    // blocks stored here.
    const uint64_t start = top > kHeightDiscoveryDepth ? top - kHeightDiscoveryDepth : 0;
    std::vector<std::string> answers;
    bool complete = false;
    const int ret = view.ask(peers, start, top, answers, complete);
    if (ret != 0)
    {
        return ret;
    }
    return TallyHeightAnswers(answers, peers.size(), complete, view.storedBlockHeight, height);
}

int TallyHeightAnswers(const std::vector<std::string>& answers, size_t asked, bool complete,
                       const std::function<bool(const std::string&, uint64_t&, bool&)>& storedBlockHeight,
                       uint64_t& height)
{
    // A complete wait passes whatever the count; the share of peers asked matters only when the
    // wait ran out.
    if (!complete && static_cast<double>(answers.size()) < static_cast<double>(asked) * kHeightDiscoveryUsable)
    {
        ERRORLOG("wait sync block hash time out send:{} recv:{}", asked, answers.size());
        return -5;
    }
    // A set for each hash counts a node once, even when several answers carry the same node id.
    std::map<std::string, std::set<std::string>> reporters;
    uint32_t successes = 0;
    for (const auto& raw : answers)
    {
        SyncGetHeightHashAck ack;
        // A skipped answer still counts in answers.size(), so unusable answers make the success
        // test below harder to pass.
        if (!ack.ParseFromString(raw) || ack.code() != 0)
        {
            continue;
        }
        ++successes;
        for (const auto& hash : ack.block_hashes())
        {
            reporters[hash].insert(ack.self_node_id());
        }
    }
    // The share is taken of the answers received, not of the peers asked, and cut to a whole
    // number: a share of 0.66 of 10 answers needs 6.
    const auto needed = static_cast<uint32_t>(static_cast<double>(answers.size()) * kHeightDiscoverySuccess);
    if (successes < needed)
    {
        ERRORLOG("ret data error succentCount:{}, (uint32_t)(retDatas * 0.66):{}, retDatas.size():{}", successes,
                 needed, answers.size());
        return -6;
    }
    // The division comes first and drops the remainder: 14 successes give 2 * 4 = 8, 15 give 3 * 4
    // = 12. Fewer than 5 give 0, where a single report is enough.
    const size_t quorum = static_cast<size_t>(successes / 5) * 4;
    // Stays 0 when no hash reaches the quorum or none of those is stored here; that 0 is then the
    // height answered, with code 0.
    uint64_t best = 0;
    for (const auto& [hash, peers] : reporters)
    {
        if (peers.size() < quorum)
        {
            continue;
        }
        uint64_t blockHeight = 0;
        bool parsed = true;
        if (!storedBlockHeight(hash, blockHeight, parsed))
        {
            if (!parsed)
            {
                ERRORLOG("stored block {} does not parse", hash);
                return -7;
            }
            // A block this node does not hold has no height it can look up, so the hash is passed
            // over without failing the tally.
            continue;
        }
        // The map runs in order of hash, which says nothing about height, so all hashes with a
        // quorum have to be compared.
        best = std::max(best, blockHeight);
    }
    height = best;
    DEBUGLOG("discoverTransactionHeight top : {}", height);
    return 0;
}
