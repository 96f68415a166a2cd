#include "main/main.h"

#include <cstdlib>
#include <iostream>

#include "api/block_http_callback.h"
#include "api/host_report.h"
#include "api/http_diagnostics.h"
#include "api/http_api.h"
#include "api/http_server.h"
#include "ca/ca.h"
#include "ca/query_diagnostics.h"
#include "common/config.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "db/db_init.h"
#include "db/genesis_check.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/liveness.h"
#include "net/net_services.h"
#include "net/protobuf_dispatcher.h"
#include "utils/account_manager.h"
#include "utils/time_util.h"

bool InitConfig()
{
    bool ok = false;
    MagicSingleton<Config>::GetInstance(ok);
    if (!ok)
    {
        ERRORLOG("Failed to initialize config!");
        std::cout << "Failed to initialize log!" << std::endl;
    }
    return ok;
}

bool InitLog()
{
    Config::Log log;
    MagicSingleton<Config>::GetInstance()->GetLog(log);
    if (!MagicSingleton<Log>::GetInstance()->LogInit(log.path, log.console, log.level))
    {
        ERRORLOG("Failed to initialize log!");
        std::cout << "Failed to initialize log!" << std::endl;
        return false;
    }
    return true;
}

bool InitAccount()
{
    // The manager loads or creates the accounts when it is built; it reports through
    // the flag what stops start-up: no usable key directory, or no default account
    // that could be made and saved. (An archive that yields no account ends the
    // process itself, with status 1.)
    bool ok = false;
    MagicSingleton<AccountManager>::GetInstance(ok);
    if (!ok)
    {
        ERRORLOG("Failed to initialize certification!");
        std::cout << "Failed to initialize certification!" << std::endl;
        return false;
    }
    return true;
}

bool Init()
{
    srand(static_cast<unsigned int>(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp()));
    if (!InitConfig() || !InitLog() || !InitAccount())
    {
        return false;
    }
    if (InitRocksDb() != 0)
    {
        ERRORLOG("Failed to initialize database!");
        std::cout << "Failed to initialize database!" << std::endl;
        return false;
    }
    // CaInit starts the HTTP API through this when "rpc" is on.
    SetHttpApiStart([] {
        _CaRegisterHttpCallbacks();
        HttpServer::Start();
    });
    // What the peers' diagnostics answers take from the HTTP layer.
    SetDiagnosticsSources({BuildAllSystemInfo, BuildBlockViews});
    // The block event push, which CaInit starts and CaCleanup stops.
    InstallBlockHttpCallback();
    return true;
}

void RegisterNetCallbacks()
{
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->NetRegisterCallback<RegisterNodeReq>(HandleRegisterNodeReq);
    dispatcher->NetRegisterCallback<RegisterNodeAck>(HandleRegisterNodeAck);
    dispatcher->NetRegisterCallback<SyncNodeReq>(HandleSyncNodeReq);
    dispatcher->NetRegisterCallback<SyncNodeAck>(HandleSyncNodeAck);
    dispatcher->NetRegisterCallback<CheckTxReq>(HandleCheckTxReq);
    dispatcher->NetRegisterCallback<CheckTxAck>(HandleCheckTxAck);
    dispatcher->NetRegisterCallback<GetUtxoHashReq>(HandleGetTxUtxoHashReq);
    dispatcher->NetRegisterCallback<GetUtxoHashAck>(HandleGetTxUtxoHashAck);
    dispatcher->NetRegisterCallback<PrintMsgReq>(HandlePrintMsgReq);
    dispatcher->NetRegisterCallback<PingReq>(HandlePingReq);
    dispatcher->NetRegisterCallback<PongReq>(HandlePongReq);
    dispatcher->NetRegisterCallback<EchoReq>(HandleEchoReq);
    dispatcher->NetRegisterCallback<EchoAck>(HandleEchoAck);
    dispatcher->NetRegisterCallback<TestNetReq>(HandleNetTestReq);
    dispatcher->NetRegisterCallback<TestNetAck>(HandleNetTestAck);
    dispatcher->NetRegisterCallback<NodeHeightChangedReq>(HandleNodeHeightChangedReq);
    dispatcher->NetRegisterCallback<NodeAddrChangedReq>(HandleNodeAddrChangedReq);
    dispatcher->BroadcastRegisterCallback<BuildBlockBroadcastMsg>(HandleBroadcastMsg);
    dispatcher->NetRegisterCallback<KeyExchangeRequest>(HandleKeyExchangeReq);
    dispatcher->NetRegisterCallback<KeyExchangeResponse>(HandleKeyExchangeAck);
}

bool NetInit()
{
    MagicSingleton<TaskPool>::GetInstance()->TaskPoolInit();
    RegisterNetCallbacks();

    // A node without its network is no node: a failed start is a failed start-up.
    return net_com::InitializeNetwork();
}

bool Check()
{
    return CheckGenesisBlock();
}
