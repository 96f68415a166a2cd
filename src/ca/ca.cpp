#include "ca/ca.h"


#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "ca/block_stroage.h"
#include "ca/double_spend_cache.h"
#include "ca/transaction_cache.h"
#include "ca/vrf.h"
#include "common/config.h"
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

namespace
{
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
    height = static_cast<unsigned int>(top);
    return 0;
}

void RegisterCallback()
{
    net_callback::RegisterChainHeightCallback([](uint32_t& height) { return GetChainHeight(height); });
    // The network-wide height estimate (calculate-chain-height callback) is installed
    // here by the block acceptance service.
}

int CaStartTimerTask()
{
    // The block acceptance loop ("blockpool", 100 ms), the previous-hash seek
    // ("SeekBlock", 3000 ms, and once at once), the sync thread, the checkpoint timer
    // and the failed-transaction cache start here once those services exist.

    // The block signature store: its construction starts the 100 ms pass.
    MagicSingleton<BlockStroage>::GetInstance();

    // The pending-spend cache starts its 1 s expiry check on first use.
    MagicSingleton<DoubleSpendCache>::GetInstance();
    return 0;
}

int CaEndTimerTask()
{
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
    // The chain-layer handlers (query service) are registered here first, once they
    // exist. Those of the block signature store already are:
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->CaRegisterCallback<BlockStatus>(HandleBlockStatusMsg);
    dispatcher->SyncBlockRegisterCallback<SeekPreHashByHightReq>(HandleSeekGetPreHashReq);
    dispatcher->SyncBlockRegisterCallback<SeekPreHashByHightAck>(HandleSeekGetPreHashAck);
    RegisterCallback();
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
    CaStartTimerTask();
    CheckNtpTime();
    // The pending-pool builder thread; the contract dispatcher and the contract
    // re-submission thread start here once they exist.
    MagicSingleton<TransactionCache>::GetInstance()->Process();

    std::error_code ec;
    std::filesystem::create_directory("./contract", ec);
    return true;
}

void CaCleanup()
{
    DEBUGLOG("start clean");
    CaEndTimerTask();

    DEBUGLOG("start clean g_heartTimer");
    net_com::StopHeartbeat();

    // In this order, once they run: the failed-transaction cache, the block helper
    // and the benchmark collector stop here.

    DEBUGLOG("start clean TransactionCache");
    MagicSingleton<TransactionCache>::GetInstance()->Stop();

    // The sync thread stops here once it runs.

    DEBUGLOG("start clean BlockStroage");
    MagicSingleton<BlockStroage>::GetInstance()->StopTimer();

    DEBUGLOG("start clean DoubleSpendCache");
    MagicSingleton<DoubleSpendCache>::GetInstance()->StopTimer();

    DEBUGLOG("start clean EpollMode");
    MagicSingleton<EpollMode>::GetInstance()->EpollStop();

    // The block callback stops here once the HTTP API runs it.

    DEBUGLOG("start clean PeerNode");
    MagicSingleton<PeerNode>::GetInstance()->StopNodesSwap();

    // The checkpoint checker stops here once it exists.

    DEBUGLOG("start clean VRF");
    MagicSingleton<VRF>::GetInstance()->StopTimer();

    // Work already running gets this long before the database goes.
    DEBUGLOG("sleep");
    sleep(kCleanupPauseSeconds);

    DEBUGLOG("start clean DB");
    DBDestory();

    DEBUGLOG("clean finish");
}
