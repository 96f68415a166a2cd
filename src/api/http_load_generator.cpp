// The load generator routes "/AutomaticTx" and "/AutomaticContractTx".
#include <cstdint>
#include <iostream>
#include <vector>

#include "api/http_api.h"
#include "api/number_text.h"
#include "api/refusal_log.h"
#include "ca/console_tx_generator.h"
#include "ca/contract_call_generator.h"
#include "common/config.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr const char* kPlainText = "text/plain";

// A query-string parameter's leading integer, taken as a 32-bit signed integer; 0 when
// absent, without a leading number or out of that range (every route check refuses 0).
int32_t QueryInt(const httplib::Request& request, const char* key)
{
    if (!request.has_param(key))
    {
        return 0;
    }
    int64_t value = 0;
    // The range is checked in 64 bits before narrowing, so "3000000000" gives 0 instead of
    // wrapping to a negative number. In tx, that 0 matches neither start nor stop.
    if (!ReadLeadingInteger(request.get_param_value(key), value) || value < INT32_MIN || value > INT32_MAX)
    {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// Runs before the caller check in both routes, so refused requests show up on the console as well.
void PrintRequestLine(int32_t tx, int32_t txNum, int32_t timeout)
{
    std::cout << "tx:" << tx << "  txNum:" << txNum << " timeout:" << timeout << "\n";
}
}  // namespace

// Both routes ask this before they look at tx, so stopping a generator needs the same permission
// as starting one.
bool LoadGeneratorCallerAllowed(const std::string& remoteAddr)
{
    // Loopback and the operator's listed clients only: the generators spend this node's coins.
    return MagicSingleton<Config>::GetInstance()->GetDiagnosticsAllow().AllowsClient(remoteAddr);
}

// Here tx picks the action: 1 starts the generator, 2 stops it, and anything else is an input
// error. On a start the bounds are checked first, so bad numbers are reported as such even while a
// run is active.
void GetAutomaticTx(const httplib::Request& request, httplib::Response& response)
{
    const int32_t tx = QueryInt(request, "tx");
    const int32_t txNum = QueryInt(request, "txNum");
    const int32_t timeout = QueryInt(request, "timeout");
    PrintRequestLine(tx, txNum, timeout);
    if (!LoadGeneratorCallerAllowed(request.remote_addr))
    {
        LogRefusal("/AutomaticTx caller not allowed", ShownText(request.remote_addr));
        return response.set_content(kLoadGeneratorCallerRefused, kPlainText);
    }
    if (tx == 1)
    {
        // The lower bound also protects the cast to unsigned further down, where -1 would turn
        // into 4294967295. The limit is cast to signed so that a negative txNum compares as
        // negative.
        if (txNum < 1 || txNum > static_cast<int32_t>(kMaxAutomaticTxNum) || timeout < 1)
        {
            LogRefusal("/AutomaticTx start out of bounds", "txNum " + std::to_string(txNum) + " timeout " +
                                                               std::to_string(timeout));
            return response.set_content("tx input error", kPlainText);
        }
        bool stopped = false;
        ThreadTest::GetStopTxFlag(stopped);
        // An early answer that spares the account listing when a run is active. It does not
        // reserve the generator: another request may start it after this look, which is why the
        // result of StartGenerator is checked too.
        if (!stopped)
        {
            return response.set_content("tx has run", kPlainText);
        }
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        accounts->PrintAllAccount();
        std::vector<std::string> list;
        accounts->GetAccountList(list);
        // The account list is moved into the call and must not be used afterwards.
        if (!ThreadTest::StartGenerator(static_cast<unsigned int>(txNum), std::move(list), timeout))
        {
            return response.set_content("tx has run", kPlainText);
        }
        return response.set_content("tx begin run", kPlainText);
    }
    if (tx == 2)
    {
        // Only raises the flag and answers at once, without waiting for the run to end or checking
        // that one was active.
        ThreadTest::SetStopTxFlag(true);
        return response.set_content("tx stop", kPlainText);
    }
    response.set_content("tx input error", kPlainText);
}

// Follows the same tx values as the plain route, but looks for a running generator before it
// checks the bounds, so a start with bad numbers during a run is answered "Contract tx has run".
// Its timeout has an upper bound as well.
void GetAutomaticContractTx(const httplib::Request& request, httplib::Response& response)
{
    const int32_t tx = QueryInt(request, "tx");
    const int32_t txNum = QueryInt(request, "txNum");
    const int32_t timeout = QueryInt(request, "timeout");
    PrintRequestLine(tx, txNum, timeout);
    if (!LoadGeneratorCallerAllowed(request.remote_addr))
    {
        LogRefusal("/AutomaticContractTx caller not allowed", ShownText(request.remote_addr));
        return response.set_content(kLoadGeneratorCallerRefused, kPlainText);
    }
    if (tx == 1)
    {
        bool running = false;
        GetRpcConTxFlag(running);
        // This flag has the opposite sense of the plain generator's: true means running here,
        // while there true means stopped.
        if (running)
        {
            return response.set_content("Contract tx has run", kPlainText);
        }
        // The generator divides the period by txNum.
        if (txNum < 1 || txNum > kMaxContractCallsPerPeriod || timeout < 1 || timeout > kMaxContractPeriodSeconds)
        {
            LogRefusal("/AutomaticContractTx start out of bounds",
                       "txNum " + std::to_string(txNum) + " timeout " + std::to_string(timeout));
            return response.set_content("tx input error", kPlainText);
        }
        const int ret = StartRpcContractCalls(txNum, timeout);
        // The start can still find a generator running although the flag read false a moment ago;
        // that case gets the same answer as the early check.
        if (ret == kContractCallsRunning)
        {
            return response.set_content("Contract tx has run", kPlainText);
        }
        if (ret != 0)
        {
            // The numeric result goes to the log only; the client receives one fixed text for
            // every other start failure.
            ERRORLOG("/AutomaticContractTx start failed: {}", ret);
            return response.set_content(kContractGeneratorNotStarted, kPlainText);
        }
        return response.set_content("Contract tx begin run", kPlainText);
    }
    if (tx == 2)
    {
        // False is the stop request here, because the flag says running. As in the plain route,
        // the answer does not wait for the calls to end.
        SetRpcConTxFlag(false);
        return response.set_content("Contract tx stop", kPlainText);
    }
    response.set_content("tx input error", kPlainText);
}
