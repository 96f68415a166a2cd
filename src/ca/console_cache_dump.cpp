/*
 * Reports the sizes of the node's caches and registries as one comma-separated line, empties some
 * of them, or destroys the node's singletons. PrintCache works only through the callbacks in
 * CacheDumpSources, which Default() binds to the node's objects. In each mode the memory report is
 * printed and the sizes are read before the mode is acted on, so the figures show the state before
 * a clear or a teardown.
 */
#include "ca/console_cache_dump.h"

#include <fstream>
#include <iostream>
#include <mutex>

#include "api/block_http_callback.h"
#include "api/http_server.h"
#include "ca/block_helper.h"
#include "ca/block_monitor.h"
#include "ca/block_stroage.h"
#include "ca/double_spend_cache.h"
#include "ca/failed_transaction_cache.h"
#include "ca/sync_block.h"
#include "ca/transaction_cache.h"
#include "ca/vrf.h"
#include "common/config.h"
#include "common/global_data.h"
#include "common/task_pool.h"
#include "db/bonus_addr_cache.h"
#include "db/rocksdb.h"
#include "include/logging.h"
#include "net/buffer_crol.h"
#include "net/epoll_mode.h"
#include "net/fd_mutex.h"
#include "net/net_services.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "net/unregister_node.h"
#include "net/work_threads.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// A slot whose container this node does not keep: a socket is closed when it is
// dropped rather than queued for closing.
size_t NoContainer()
{
    return 0;
}

template <typename T>
std::shared_ptr<T> The()
{
    // The returned shared_ptr keeps the instance alive until the end of the expression that uses
    // it.
    return MagicSingleton<T>::GetInstance();
}

// Captures the pointer and not a copy of the text, so the name must outlive the callback; the
// callers pass string literals, which last for the whole program. The dispatcher is looked up at
// each call.
std::function<size_t()> HandlerCount(const char* mapName)
{
    return [mapName] { return The<ProtobufDispatcher>()->RegisteredTypes(mapName).size(); };
}
}  // namespace

CacheDumpSources CacheDumpSources::Default()
{
    CacheDumpSources s;
    s.dbMemoryReport = [] {
        std::string text;
        The<RocksDB>()->GetDBMemoryUsage(text);
        return text;
    };
    // An entry's index is its column in the printed line, which carries no names. Inserting or
    // reordering entries therefore shifts the columns against lines already appended to the file.
    s.sizes = {
        [] { return The<BlockStroage>()->SeekTaskCount(); },
        [] { return The<BlockStroage>()->BlockStatusCount(); },
        [] { return The<VRF>()->VrfCacheSize(); },
        [] { return The<VRF>()->TxVrfCacheSize(); },
        [] { return The<VRF>()->VerifyNodesCacheSize(); },
        [] { return GlobalDataManager::GetGlobalDataManager().WaitCount(); },
        [] { return The<UnregisterNode>()->RegistrationRecordCount(); },
        // Each agreement round stores its stake and unstake lists under one time.
        [] { return The<UnregisterNode>()->SnapshotCounts().first; },
        [] { return The<BufferCrol>()->BufferCount(); },
        [] { return static_cast<size_t>(The<PeerNode>()->GetNodelistSize()); },
        HandlerCount("ca"),
        HandlerCount("net"),
        HandlerCount("broadcast"),
        HandlerCount("tx"),
        HandlerCount("syncBlock"),
        HandlerCount("saveBlock"),
        HandlerCount("block"),
        [] {
            // The global map is measured under its own mutex, which is released as soon as the
            // count is returned.
            std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
            return global::g_reqCntMap.size();
        },
        [] { return HttpServer::rpcCbs.size(); },
        [] { return HttpServer::Routes().size(); },
        [] { return The<echoTest>()->Size(); },
        [] { return The<WorkThreads>()->WorkThreadCount(); },
        [] { return The<WorkThreads>()->ReadThreadCount(); },
        [] { return The<WorkThreads>()->WriteThreadCount(); },
        NoContainer,
        [] { return The<CBlockHttpCallback>()->AddBlockQueued(); },
        [] { return GetMutexSize(); },
        [] { return The<CBlockHttpCallback>()->RollbackBlockQueued(); },
    };
    // These follow the first six sizes index by index. Indexes 3 and 4 do nothing because index 2
    // has already emptied their caches. The sizes after the sixth are reported but have no clear
    // here.
    s.clears = {
        [] { The<BlockStroage>()->ClearPreHashMap(); },
        [] { The<BlockStroage>()->ClearBlockStatus(); },
        // The three VRF caches are one slot each on the line but are emptied together.
        [] { The<VRF>()->ClearCaches(); },
        [] {},
        [] {},
        [] { GlobalDataManager::GetGlobalDataManager().ClearWaits(); },
    };
    s.teardown = TearDownServices;
    return s;
}

// Returns the order as data, so it can be inspected without destroying anything. RocksDB is not
// among the steps, because TearDownServices has to call a method on it before dropping it.
std::vector<TeardownStep> TeardownOrder()
{
    return {
        {"Config", MagicSingleton<Config>::DesInstance},
        {"ZORbenchmark", MagicSingleton<ZORbenchmark>::DesInstance},
        {"ProtobufDispatcher", MagicSingleton<ProtobufDispatcher>::DesInstance},
        {"AccountManager", MagicSingleton<AccountManager>::DesInstance},
        {"PeerNode", MagicSingleton<PeerNode>::DesInstance},
        {"UnregisterNode", MagicSingleton<UnregisterNode>::DesInstance},
        {"TimeUtil", MagicSingleton<TimeUtil>::DesInstance},
        {"netTest", MagicSingleton<netTest>::DesInstance},
        // The envelope has no process-wide instance in this node: nothing to drop.
        {"echoTest", MagicSingleton<echoTest>::DesInstance},
        {"BufferCrol", MagicSingleton<BufferCrol>::DesInstance},
        {"BlockHelper", MagicSingleton<BlockHelper>::DesInstance},
        {"TaskPool", MagicSingleton<TaskPool>::DesInstance},
        {"CBlockHttpCallback", MagicSingleton<CBlockHttpCallback>::DesInstance},
        {"VRF", MagicSingleton<VRF>::DesInstance},
        {"BlockMonitor", MagicSingleton<BlockMonitor>::DesInstance},
        {"BlockStroage", MagicSingleton<BlockStroage>::DesInstance},
        {"BonusAddrCache", MagicSingleton<BonusAddrCache>::DesInstance},
        {"DoubleSpendCache", MagicSingleton<DoubleSpendCache>::DesInstance},
        {"FailedTransactionCache", MagicSingleton<FailedTransactionCache>::DesInstance},
        {"SyncBlock", MagicSingleton<SyncBlock>::DesInstance},
        {"TransactionCache", MagicSingleton<TransactionCache>::DesInstance},
        {"EpollMode", MagicSingleton<EpollMode>::DesInstance},
        {"WorkThreads", MagicSingleton<WorkThreads>::DesInstance},
    };
}

void TearDownServices()
{
    // Runs the steps from first to last while the RocksDB instance still exists; the database is
    // handled only after them.
    for (const TeardownStep& step : TeardownOrder())
    {
        step.drop();
    }
    // Goes through the instance, so it has to come before DesInstance on the next line.
    MagicSingleton<RocksDB>::GetInstance()->DestoryDB();
    MagicSingleton<RocksDB>::DesInstance();
    // This manager is reached through its own accessor and not through MagicSingleton, so it is
    // emptied instead of dropped.
    GlobalDataManager::GetGlobalDataManager().ClearWaits();
}

// A comma follows each number, the last one included: sizes 3, 0 and 12 would give "3,0,12," and a
// line break. Code that splits the line at commas gets one extra field at the end.
std::string CacheLine(const std::array<size_t, kCacheSizeCount>& sizes)
{
    std::string line;
    for (size_t size : sizes)
    {
        line += std::to_string(size);
        line += ',';
    }
    line += '\n';
    return line;
}

std::string PrintCache(int mode, std::ostream& out, const CacheDumpSources& sources)
{
    // An unset report still produces an empty line, so the output keeps its shape.
    out << (sources.dbMemoryReport ? sources.dbMemoryReport() : std::string()) << std::endl;

    std::array<size_t, kCacheSizeCount> sizes{};
    for (size_t i = 0; i < kCacheSizeCount; ++i)
    {
        // An unset source counts as 0, which keeps the later columns in place. The sizes are read
        // one after another, so on a running node they are not a snapshot of a single moment.
        sizes[i] = sources.sizes[i] ? sources.sizes[i]() : 0;
    }
    const std::string line = CacheLine(sizes);

    switch (mode)
    {
        case 0:
            out << line << std::flush;
            return "hh";
        case 1:
            // Runs in array order and skips unset entries. The line built above is not printed in
            // this mode.
            for (const auto& clear : sources.clears)
            {
                if (clear)
                {
                    clear();
                }
            }
            return "ddd";
        case 2:
        {
            // Append mode keeps the earlier lines, so repeated calls build up a series with one
            // line each.
            std::ofstream file(sources.filePath, std::ios::app);
            if (file)
            {
                file << line;
            }
            return "k";
        }
        case 3:
            out << "start DesInstance" << std::endl;
            if (sources.teardown)
            {
                // Has to come after the sizes have been read, because the callbacks from Default()
                // use the singletons that this drops.
                sources.teardown();
            }
            out << "end DesInstance" << std::endl;
            return "ddd";
        // An unknown mode has still printed the memory report and read the sizes; it does nothing
        // further.
        default:
            return "ddd";
    }
}

// Works on the node's own objects, so mode 3 through this overload tears down the services of the
// running process.
std::string PrintCache(int mode)
{
    return PrintCache(mode, std::cout, CacheDumpSources::Default());
}
