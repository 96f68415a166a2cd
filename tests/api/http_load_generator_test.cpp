/*
 * Drives the two load generator handlers directly, without a server, through tables of requests
 * and the answers expected for them. The rows run in order and depend on each other, because a
 * start or stop changes a process-wide flag that the next row meets. Real generators run in the
 * background meanwhile, but their transfers and contract calls are replaced by counters, and a
 * start passes when its counter rises. Those replacements refer to local variables, so each test
 * stops its generators and waits before removing them. A last table checks which caller addresses
 * are accepted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../utils/temp_cwd.h"
#include "api/http_api.h"
#include "ca/console_tx_generator.h"
#include "ca/contract_call_generator.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
// Returns the body for one query and checks the content type on the way, so refusals are held to
// plain text just like successes.
std::string Call(void (*handler)(const httplib::Request&, httplib::Response&), const std::string& query,
                 const std::string& remote = "127.0.0.1")
{
    httplib::Request request;
    request.remote_addr = remote;
    // The query string as the server splits it.
    httplib::detail::parse_query_text(query, request.params);
    httplib::Response response;
    handler(request, response);
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
    return response.body;
}

// True means that no transfers should be running. The contract generator's flag below has the
// opposite sense: there true means running.
bool Stopped()
{
    bool flag = false;
    ThreadTest::GetStopTxFlag(flag);
    return flag;
}
}  // namespace

TEST(LoadGeneratorRoutes, AutomaticTxRouteTable)
{
    TempCwd cwd;
    // The node's accounts pay each other; the transfers are only counted here.
    Account account(true);
    MagicSingleton<AccountManager>::GetInstance()->AddAccount(account);
    // The transfer action may run on a generator's thread while the test reads the count, so both
    // sides take this lock.
    std::mutex mutex;
    int transfers = 0;
    ThreadTest::SetTransferAction([&](const std::string&, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++transfers;
    });
    // The table starts from a stopped generator whatever an earlier test left behind; its first
    // valid start is expected to begin a run.
    ThreadTest::SetStopTxFlag(true);

    struct Step
    {
        std::string query;
        std::string remote;
        std::string answer;
    };
    // The order matters. The same valid query is refused for a remote caller, begins a run for a
    // local one, and is then answered as already running. A remote stop must fail while that run
    // is still going. The largest txNum is accepted and one more is refused, which fixes the limit
    // as inclusive.
    const Step steps[] = {
        {"", "127.0.0.1", "tx input error"},
        {"tx=3&txNum=1&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=0&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=-1&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=" + std::to_string(kMaxAutomaticTxNum + 1) + "&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=1&timeout=0", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=1&timeout=1", "198.18.0.2", kLoadGeneratorCallerRefused},
        {"tx=1&txNum=1&timeout=1", "127.0.0.1", "tx begin run"},
        {"tx=1&txNum=1&timeout=1", "127.0.0.1", "tx has run"},
        {"tx=2", "198.18.0.2", kLoadGeneratorCallerRefused},
        {"tx=2", "127.0.0.1", "tx stop"},
        {"tx=1&txNum=" + std::to_string(kMaxAutomaticTxNum) + "&timeout=1", "127.0.0.1", "tx begin run"},
        {"tx=2", "::1", "tx stop"},
    };
    int started = 0;
    for (const auto& step : steps)
    {
        const bool before = Stopped();
        EXPECT_EQ(Call(GetAutomaticTx, step.query, step.remote), step.answer) << step.query << " from " << step.remote;
        if (step.answer == "tx begin run")
        {
            // The generator's first batch runs before the next request.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int seen = 0;
            while (std::chrono::steady_clock::now() < end)
            {
                {
                    // The lock is held just for the copy and released before the sleep, so the
                    // generator is free to count in between.
                    std::lock_guard<std::mutex> lock(mutex);
                    seen = transfers;
                }
                if (seen > started)
                {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_GT(seen, started) << step.query;
            started = seen;
        }
        else if (step.answer != "tx stop")
        {
            // A refused request starts and stops nothing.
            EXPECT_EQ(Stopped(), before) << step.query << " from " << step.remote;
        }
    }
    // Stop rows are not checked inside the loop, so this confirms that the last of them really set
    // the flag.
    EXPECT_TRUE(Stopped());
    // The generators leave after their pause, before the counter goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The action holds references to the local mutex and counter. It has to be removed before they
    // go out of scope, and after the wait that lets the generators finish.
    ThreadTest::SetTransferAction(nullptr);
}

TEST(LoadGeneratorRoutes, AutomaticContractTxRouteTable)
{
    TempCwd cwd;
    // The name is relative, so the file lands in the current directory and cwd has to be
    // constructed first.
    WriteFile("contract.json", R"([{"deployer":"d","contractAddresses":"c","arg":"0x01","money":"1"}])");
    // The calls are only counted here.
    std::atomic<int> calls{0};
    ContractCallServices services;
    services.accounts = [](std::vector<std::string>& out) { out = {"a"}; };
    // The requested pause is ignored and 5 ms is slept instead. That is why the row with the
    // longest period can still show its first call within the three-second wait.
    services.pause = [](std::chrono::microseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    services.call = [&](const contractJob&) { ++calls; };
    SetContractCallServices(services);
    SetRpcConTxFlag(false);

    struct Step
    {
        std::string query;
        std::string remote;
        std::string answer;
    };
    const std::string max = std::to_string(kMaxContractCallsPerPeriod);
    const std::string longest = std::to_string(kMaxContractPeriodSeconds);
    // Stopping when nothing runs is still answered as a stop. During a run, even zero values get
    // "has run" and not an input error, so the running check comes before the check of the
    // numbers. Both upper limits are inclusive: the maxima start a run, and one more of either is
    // refused.
    const Step steps[] = {
        {"", "127.0.0.1", "tx input error"},
        {"tx=3&txNum=1&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=2", "127.0.0.1", "Contract tx stop"},  // nothing runs
        {"tx=1&txNum=0&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=-1&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=" + std::to_string(kMaxContractCallsPerPeriod + 1) + "&timeout=1", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=1&timeout=0", "127.0.0.1", "tx input error"},
        {"tx=1&txNum=1&timeout=" + std::to_string(kMaxContractPeriodSeconds + 1), "127.0.0.1", "tx input error"},
        {"tx=1&txNum=1&timeout=1", "198.18.0.2", kLoadGeneratorCallerRefused},
        {"tx=1&txNum=1&timeout=1", "127.0.0.1", "Contract tx begin run"},
        {"tx=1&txNum=1&timeout=1", "127.0.0.1", "Contract tx has run"},
        {"tx=1&txNum=0&timeout=0", "127.0.0.1", "Contract tx has run"},
        {"tx=2", "198.18.0.2", kLoadGeneratorCallerRefused},
        {"tx=2", "127.0.0.1", "Contract tx stop"},
        {"tx=1&txNum=" + max + "&timeout=" + longest, "127.0.0.1", "Contract tx begin run"},
        {"tx=2", "::1", "Contract tx stop"},
    };
    int seen = 0;
    for (const auto& step : steps)
    {
        bool before = false;
        GetRpcConTxFlag(before);
        EXPECT_EQ(Call(GetAutomaticContractTx, step.query, step.remote), step.answer)
            << step.query << " from " << step.remote;
        bool after = false;
        GetRpcConTxFlag(after);
        if (step.answer == "Contract tx begin run")
        {
            EXPECT_TRUE(after) << step.query;
            // The generator's first call is made before the next request.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // Waits for a call beyond those already seen, so the second start cannot pass on the
            // count left by the first. The deadline turns a generator that never calls into a
            // failure instead of a hang.
            while (calls <= seen && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GT(calls.load(), seen) << step.query;
            seen = calls;
        }
        else if (step.answer == "Contract tx stop")
        {
            // The flag must already be off when the stop is answered, even though a generator may
            // still be finishing its pause.
            EXPECT_FALSE(after);
        }
        else
        {
            // A refused request starts and stops nothing.
            EXPECT_EQ(after, before) << step.query << " from " << step.remote;
        }
    }
    // The generators leave after their pause, before the services go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Calls still in flight use the counter through the replaced service, so the test waits for
    // them to drain, for three seconds at most, before taking the services away.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (LiveContractCalls() != 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SetContractCallServices(std::nullopt);
}

TEST(LoadGeneratorRoutes, OnlyLoopbackCallersAreAllowed)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.3.4.5", true},     {"::1", true},         {"::ffff:127.0.0.1", true},
        {"198.18.0.2", false}, {"", false},             {"1127.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"::2", false},        {"128.0.0.1", false},
    };
    for (const auto& [addr, allowed] : cases)
    {
        EXPECT_EQ(LoadGeneratorCallerAllowed(addr), allowed) << addr;
    }
}
