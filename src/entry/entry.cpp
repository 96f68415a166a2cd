// The process entry: lock, signals, time zone, machine gate, options, then the
// start-up steps and the daemon supervisor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/daemon_supervisor.h"
#include "common/global.h"
#include "common/machine_gate.h"
#include "common/malloc_arenas.h"
#include "common/options.h"
#include "common/process_signals.h"
#include "common/single_instance.h"
#include "ca/ca.h"
#include "include/logging.h"
#include "db/db_api.h"
#include "main/main.h"
#include "main/menu.h"
#include "utils/magic_singleton.h"
#include "utils/zor_benchmark.h"

namespace
{
constexpr size_t kWorkingDirectoryBufferSize = 1024;
constexpr unsigned kIdleSleepSeconds = 9999;

// What every other step needs from the options: the hooks of "-c", "-t" and "-p".
OptionHooks MakeOptionHooks()
{
    OptionHooks hooks;
    hooks.defaultConfigJson = kDefaultConfigJson;
    hooks.openBenchmark = [] {
        auto bench = MagicSingleton<ZORbenchmark>::GetInstance();
        bench->SetChainTopReader([](uint64_t& top) {
            DBReader reader;
            return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS;
        });
        bench->OpenBenchmark();
    };
    hooks.openBenchmark2 = [] { MagicSingleton<ZORbenchmark>::GetInstance()->OpenBenchmark2(); };
    return hooks;
}
}  // namespace

int main(int argc, char* argv[])
{
    if (CheckSingleInstance() != 0)
    {
        exit(-1);
    }

    // Before any thread exists, so that every thread inherits the blocked mask and
    // only the watcher takes SIGINT and SIGTERM.
    if (BlockTerminationSignals() != 0 || StartTerminationWatcher() != 0)
    {
        exit(-1);
    }
    InstallFaultHandlers();

    setenv("TZ", "Universal", 1);
    tzset();

    global::g_cpuNums = CountOnlineProcessors();
    const uint64_t memoryMb = PhysicalMemoryMb();
    if (!MachineGate(global::g_cpuNums, memoryMb))
    {
        return 1;
    }
    // A refused cap leaves the C library's own; the node runs either way.
    (void)LimitMallocArenas(global::g_cpuNums * kMallocArenasPerProcessor);
    if (const int status = CheckArgumentCount(argc); status != 0)
    {
        return status;
    }

    StartOptions options;
    if (const int status = ParseOptions(argc, argv, options, MakeOptionHooks()); status != 0)
    {
        return status;
    }
    ApplyStartOptions(options);

    // ---- Start-up steps ---------------------------------------------------------
    if (!Init())
    {
        CaCleanup();
        _exit(0);
    }

    if (global::isDaemonMode)
    {
        char directory[kWorkingDirectoryBufferSize] = {};
        if (getcwd(directory, sizeof(directory)) == nullptr)
        {
            perror("getcwd");
            _exit(255);
        }
        startDaemon(argv[0], directory);
    }

    if (!CaInit() || !NetInit() || !Check())
    {
        CaCleanup();
        _exit(0);
    }
    // ---- End of start-up steps --------------------------------------------------

    DEBUGLOG("*** Program startup *** ");

    if (options.menu)
    {
        // Returns only when standard input has ended; the node then runs on here.
        if (options.advanced)
        {
            MenuAdvancedThenMain();
        }
        else
        {
            Menu();
        }
    }

    for (;;)
    {
        sleep(kIdleSleepSeconds);
    }
}
