/*
 * Sends contract calls on a timer, taking jobs from a JSON file and senders from the node's
 * account list. The jobs sit in a mutex-guarded ContractJobBook, from which two loops draw: a
 * detached thread started over RPC that runs until its flag or generation changes, and a console
 * test that runs a fixed number of batches. Both load the book first, then pair a job with an
 * account per tick and hand it to a bounded call thread. That thread checks the job, builds the
 * transaction, ships it and registers its hash with the block monitor. Outside effects go through
 * ContractCallServices, so they can be replaced as a set.
 */
#include "ca/contract_call_generator.h"

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ca/bounded_threads.h"
#include "ca/block_monitor.h"
#include "ca/console_input.h"
#include "ca/contract_tx_request.h"
#include "ca/tx_intake.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/json_depth.h"
#include "utils/magic_singleton.h"
#include "utils/sutil.h"

namespace
{
using AgentType = TxHelper::vrfAgentType;

// Held as int64_t so that seconds times this value is computed in 64 bits before the division by
// the call count.
constexpr int64_t kMicrosPerSecond = 1000000;
// Contract calls carry no tip.
constexpr const char* kCallTip = "0";

// Read without a lock on each turn of the RPC loop; clearing it is how a running generator is told
// to stop.
std::atomic<bool> rpcConTxFlag{false};
// Which HTTP start the running dispatch thread belongs to: a thread that finds a later
// start leaves without touching the flag.
std::atomic<uint64_t> g_generation{0};
// Starts and thread ends change the flag and read the generation together.
std::mutex g_runMutex;

// This counter and g_refused move only after a transaction was handed to ship. A call that fails
// earlier, on a bad address or a failed build, shows up only in its return code and the log.
std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_refused{0};
BoundedThreads g_calls(kMaxLiveContractCalls);

std::mutex g_servicesMutex;
// Empty means the defaults are in force; a value replaces the whole set of services.
std::optional<ContractCallServices> g_services;

// The macros below pass __FILE__ and __LINE__ in, so the line names the place that reported and
// not this helper. The colour is the terminal code as text, such as "31" for errors, and is reset
// before the newline.
std::string ConsoleLine(const char* colour, const char* kind, const char* file, int line, const std::string& text)
{
    return std::string("\033[") + colour + "m" + kind + ":[" + LogSourcePath(file) + ":" + std::to_string(line) +
           "]:" + text + "\033[0m\n";
}

// Each line goes out in one write: call threads print at the same time.
#define CALLGEN_ERROR(out, text) ((out) << ConsoleLine("31", "Error", __FILE__, __LINE__, (text)) << std::flush)
#define CALLGEN_DEBUG(out, text) ((out) << ConsoleLine("32", "debug", __FILE__, __LINE__, (text)) << std::flush)

// The whole file, or std::nullopt when it passes kMaxContractJobFileBytes; empty
// when it cannot be read.
std::optional<std::string> ReadJobFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        return std::string();
    }
    // One byte more than the limit is asked for: a file of exactly the limit yields that many
    // bytes and passes, while a longer one fills the extra byte and is refused without being read
    // to its end.
    std::string text(kMaxContractJobFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read sets the stream's fail state, which is expected here; gcount gives the true
    // length and cuts off the zero padding.
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxContractJobFileBytes)
    {
        return std::nullopt;
    }
    return text;
}

// Starts one call thread within the bound.
void StartCall(const contractJob& job, const ContractCallServices& services)
{
    // Job and services are captured by value because the call thread can outlive the loop
    // iteration, and even the loop, that started it.
    g_calls.Start(
        [job, services] {
            // A set `call` replaces the whole invocation, including the address checks and the
            // sent and refused counters.
            if (services.call)
            {
                services.call(job);
            }
            else
            {
                ContrackInvke(job, services, std::cout);
            }
        },
        "contract call from " + job.fromAddr);
}

// Loading and the account list, the first step of both loops.
int Prepare(ContractJobBook& book, const ContractCallServices& services, std::ostream& out, const std::string& path,
            std::vector<std::string>& accounts)
{
    // The result of the load is not consulted. What decides is whether the book holds jobs, so
    // jobs from an earlier load, or those ahead of a bad element, are still dispatched.
    ReadContract_json(path, book, out);
    services.accounts(accounts);
    if (book.Size() == 0)
    {
        CALLGEN_ERROR(out, "no contract job to call");
        return kContractDispatchNoJobs;
    }
    if (accounts.empty())
    {
        CALLGEN_ERROR(out, "account list is empty");
        return kContractDispatchNoAccounts;
    }
    return 0;
}

// The book moves on to its next pair as soon as the job is taken, whatever becomes of the call.
void Dispatch(ContractJobBook& book, const ContractCallServices& services, const std::vector<std::string>& accounts)
{
    if (auto job = book.Next(accounts))
    {
        StartCall(*job, services);
    }
}

// A whole number typed after `prompt`, within [least, most].
int AskCount(std::istream& in, std::ostream& out, const char* prompt, int64_t least, int64_t most, int badCode,
             int64_t& value)
{
    const auto word = AskConsoleWord(in, out, prompt, false);
    if (!word)
    {
        return kContractDispatchInputEnded;
    }
    const auto number = ParseConsoleInteger(*word);
    // `value` is written only on success, so a refused answer leaves the caller's variable as it
    // was.
    if (!number || *number < least || *number > most)
    {
        out << "input error: " << prompt << " takes a whole number from " << least << " to " << most << std::endl;
        return badCode;
    }
    value = *number;
    return 0;
}

// Body of the detached generator thread. The services are copied once at the start, so a later
// SetContractCallServices does not reach a generator that is already running.
void RpcDispatchThread(int count, int period, uint64_t generation)
{
    // An exception leaving a thread function would terminate the process, so it is logged here and
    // the flag is still released below.
    try
    {
        const ContractCallServices services = CurrentContractCallServices();
        const int ret = RpcContactDispatch(count, period, ContractJobs(), services, std::cout, [generation] {
            return rpcConTxFlag.load() && g_generation.load() == generation;
        });
        DEBUGLOG("contract call generator {} ended: {}", generation, ret);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract call generator failed: {}", e.what());
    }
    // However it ended, a generator that is still the current one lets the next start run.
    std::lock_guard<std::mutex> lock(g_runMutex);
    // Example: generator 1 is stopped and generator 2 started while 1 still sleeps. When 1 ends it
    // finds generation 2 and leaves the flag set; clearing it would stop its successor.
    if (g_generation.load() == generation)
    {
        rpcConTxFlag = false;
    }
}
}  // namespace

// Both the number of jobs and the total text of their five strings are capped. A job that passes
// either cap is refused and leaves the book unchanged.
bool ContractJobBook::Append(contractJob job)
{
    const size_t bytes = job.fromAddr.size() + job.deployer.size() + job.contractAddresses.size() + job.arg.size() +
                         job.money.size();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_jobs.size() >= kMaxContractJobs || bytes > kMaxContractJobBytes - _bytes)
    {
        return false;
    }
    _bytes += bytes;
    _jobs.push_back(std::move(job));
    return true;
}

// Jobs and accounts rotate independently, each wrapping at its own length. With 3 jobs and 2
// accounts the pairs run (0,0), (1,1), (2,0), (0,1), (1,0), (2,1) and repeat; with 2 and 2 only
// (0,0) and (1,1) occur. The returned job is a copy, usable after the lock is gone.
std::optional<contractJob> ContractJobBook::Next(const std::vector<std::string>& accounts)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_jobs.empty() || accounts.empty())
    {
        return std::nullopt;
    }
    // Reduced again on use because the account list comes from the caller and may be shorter than
    // the one the stored index was wrapped for.
    const size_t job = static_cast<size_t>(_jobs_index) % _jobs.size();
    const size_t account = static_cast<size_t>(_perrnode_index) % accounts.size();
    // fromAddr is filled at dispatch; the stored text is replaced, not added to.
    _bytes = _bytes - _jobs[job].fromAddr.size() + accounts[account].size();
    _jobs[job].fromAddr = accounts[account];
    _jobs_index = static_cast<int32_t>((job + 1) % _jobs.size());
    _perrnode_index = static_cast<int32_t>((account + 1) % accounts.size());
    return _jobs[job];
}

void ContractJobBook::ResetIndexes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs_index = 0;
    _perrnode_index = 0;
}

size_t ContractJobBook::Size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _jobs.size();
}

// Copies the list, so the caller can walk it without the lock and does not see later changes.
std::vector<contractJob> ContractJobBook::Jobs() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _jobs;
}

// Position of the job that the following Next will take, not of the one last handed out.
int32_t ContractJobBook::JobIndex() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _jobs_index;
}

int32_t ContractJobBook::AccountIndex() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _perrnode_index;
}

// One book for the process, built on first use. The RPC generator and the console test share it,
// and with it the rotation position.
ContractJobBook& ContractJobs()
{
    static ContractJobBook book;
    return book;
}

// Wires the calls to the node's own account manager, database, transaction builder, shipping and
// block monitor. `call` is not set here, and StartCall runs ContrackInvke when it is empty.
ContractCallServices ContractCallServices::Default()
{
    ContractCallServices s;
    s.accounts = [](std::vector<std::string>& list) {
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(list);
    };
    s.top = [](uint64_t& top) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockTop(top));
    };
    s.build = TxHelper::CreateEvmCallContractTransaction;
    s.ship = DropCallShippingTx;
    s.monitor = [](const std::string& hash) { MagicSingleton<BlockMonitor>::GetInstance()->addDropshippingTxVec(hash); };
    s.pause = [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); };
    return s;
}

// Passing std::nullopt brings the defaults back.
void SetContractCallServices(std::optional<ContractCallServices> services)
{
    std::lock_guard<std::mutex> lock(g_servicesMutex);
    g_services = std::move(services);
}

// Returns a copy, so callers use the services without holding the lock and a replacement cannot
// change them halfway through a call.
ContractCallServices CurrentContractCallServices()
{
    std::lock_guard<std::mutex> lock(g_servicesMutex);
    return g_services ? *g_services : ContractCallServices::Default();
}

// Appends to the book and does not clear it, so reading the same file twice lists its jobs twice.
// An unreadable file and an empty one both answer kContractJobsNoData.
int ReadContract_json(const std::string& path, ContractJobBook& book, std::ostream& out)
{
    const auto text = ReadJobFile(path);
    if (!text)
    {
        CALLGEN_ERROR(out, Sutil::Format("%s is larger than %s bytes", path, kMaxContractJobFileBytes));
        return kContractJobsTooLarge;
    }
    if (text->empty())
    {
        CALLGEN_ERROR(out, "no data");
        return kContractJobsNoData;
    }
    // Nesting is measured on the raw text, before a document tree is built from it.
    if (!JsonDepthWithin(*text))
    {
        CALLGEN_ERROR(out, Sutil::Format("%s nests deeper than %s levels", path, kMaxJsonDepth));
        return kContractJobsNotJson;
    }
    nlohmann::json document;
    try
    {
        document = nlohmann::json::parse(*text);
    }
    catch (const std::exception& e)
    {
        CALLGEN_ERROR(out, e.what());
        return kContractJobsNotJson;
    }
    if (!document.is_array())
    {
        CALLGEN_ERROR(out, "not a array");
        return kContractJobsNotArray;
    }
    // Elements are stored one at a time, and an error stops the loop without undoing it: if the
    // third element is bad, the first two stay in the book.
    for (const auto& element : document)
    {
        // All four fields must be present as strings; at() throws on a missing key and get() on
        // another type, so a money of 5 instead of "5" is refused. fromAddr stays empty until Next
        // fills it.
        contractJob job;
        try
        {
            job.deployer = element.at("deployer").get<std::string>();
            job.contractAddresses = element.at("contractAddresses").get<std::string>();
            job.arg = element.at("arg").get<std::string>();
            job.money = element.at("money").get<std::string>();
        }
        catch (const std::exception& e)
        {
            CALLGEN_ERROR(out, Sutil::Format("wath:%s", e.what()));
            return kContractJobsBadElement;
        }
        if (!book.Append(std::move(job)))
        {
            CALLGEN_ERROR(out, Sutil::Format("the contract job list is full (%s jobs)", book.Size()));
            return kContractJobsFull;
        }
    }
    return 0;
}

void ReadContract_json(const std::string& path)
{
    ReadContract_json(path, ContractJobs(), std::cout);
}

// Carries one job through to shipping on the calling thread. Inputs are checked before the
// database is asked, so a malformed job costs no lookup or build. The return value is 0 only when
// ship answered 0; each failure has its own code.
int ContrackInvke(const contractJob& job, const ContractCallServices& services, std::ostream& out)
{
    CALLGEN_DEBUG(out, Sutil::Format("fromAddr:%s", job.fromAddr));
    CALLGEN_DEBUG(out, Sutil::Format("deployer:%s", job.deployer));
    CALLGEN_DEBUG(out, Sutil::Format("deployutxo:%s", job.contractAddresses));
    CALLGEN_DEBUG(out, Sutil::Format("money:%s", job.money));
    CALLGEN_DEBUG(out, Sutil::Format("arg:%s", job.arg));

    if (!isValidAddress(job.fromAddr) || !isValidAddress(job.deployer))
    {
        out << "Input addr error!" << std::endl;
        ERRORLOG("contract call {} -> {}: Input addr error!", job.fromAddr, job.deployer);
        return kContractCallBadAddr;
    }
    const std::string input = StripConsoleHexPrefix(job.arg);

    const auto tip = ParseConsoleAmount(kCallTip);
    if (!tip)
    {
        out << "input contract tip error ! " << std::endl;
        ERRORLOG("input contract tip error ! ");
        return kContractCallBadTip;
    }
    const auto money = ParseConsoleAmount(job.money);
    if (!money)
    {
        out << "input contract transfer error ! " << std::endl;
        ERRORLOG("input contract transfer error ! ");
        return kContractCallBadMoney;
    }

    // The transaction is built for the block after the current top, while the request message
    // carries the top itself: with a top of 100, build receives 101 and the message 100.
    uint64_t top = 0;
    if (services.top(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return kContractCallNoTop;
    }

    CTransaction tx;
    // The builder sets this along with tx, vrf and touched; only a result of Vrf is shipped below.
    AgentType type = AgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    const int built = services.build(job.fromAddr, job.deployer, input, "", top + 1, tx, type, vrf,
                                     static_cast<uint64_t>(*tip), static_cast<uint64_t>(*money), touched,
                                     job.contractAddresses, false, false);
    if (built != 0)
    {
        // -99: kept by the builder for later submission, not an error of this call.
        ERRORLOG("contract call from {} not built: {}", job.fromAddr, built);
        return kContractCallNotBuilt;
    }

    DEBUGLOG("size =  {}", touched.size());
    for (const auto& addr : touched)
    {
        out << "addr = " << addHexPrefix(addr) << std::endl;
    }

    // `ret` is what ship answered and goes to the log; `code` is what the caller gets.
    int ret = 0;
    int code = 0;
    // The request carries the serialized transaction, the top, the touched addresses and the Vrf
    // record. The hash goes to the monitor whatever ship answers.
    if (type == AgentType::Vrf)
    {
        auto msg = std::make_shared<ContractTxMsgReq>(MakeContractTxMsgReq(tx.SerializeAsString(), top, touched, &vrf));
        ret = services.ship(msg, tx);
        services.monitor(tx.hash());
        if (ret == 0)
        {
            ++g_sent;
        }
        else
        {
            ++g_refused;
            code = kContractCallRefused;
        }
    }
    else
    {
        ERRORLOG("contract call {} has agent type {}: not handed on", tx.hash(), static_cast<int>(type));
        code = kContractCallNotVrfAgent;
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
    return code;
}

void ContrackInvke(contractJob job)
{
    ContrackInvke(job, CurrentContractCallServices(), std::cout);
}

// Clearing the flag ends the generator at its next check. Setting it starts no thread, but makes
// StartRpcContractCalls answer kContractCallsRunning until it is cleared.
void SetRpcConTxFlag(bool flag)
{
    rpcConTxFlag = flag;
}

void GetRpcConTxFlag(bool& flag)
{
    flag = rpcConTxFlag.load();
}

// The mutex is held from setting the flag until the new generation is taken, so an ending thread
// cannot clear the flag between the two.
int StartRpcContractCalls(int count, int period)
{
    std::lock_guard<std::mutex> lock(g_runMutex);
    bool clear = false;
    // Tests and sets in one step, because SetRpcConTxFlag changes the flag without taking the
    // mutex.
    if (!rpcConTxFlag.compare_exchange_strong(clear, true))
    {
        return kContractCallsRunning;
    }
    if (!TestRpcContactThread(count, period))
    {
        // No thread exists that would release the flag, so it is given back here; otherwise every
        // later start would be refused.
        rpcConTxFlag = false;
        return kContractThreadNotStarted;
    }
    return 0;
}

// The generation is advanced before the thread exists and passed by value, which makes any earlier
// generator fail its running check. The thread is detached, so stopping works only through the
// flag or a newer generation.
bool TestRpcContactThread(int count, int period)
{
    const uint64_t generation = ++g_generation;
    try
    {
        std::thread(RpcDispatchThread, count, period, generation).detach();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract call generator thread not started: {}", e.what());
        return false;
    }
    return true;
}

int RpcContactDispatch(int count, int period, ContractJobBook& book, const ContractCallServices& services,
                       std::ostream& out, const std::function<bool()>& running, const std::string& path)
{
    // Both ranges are checked before anything is loaded, and a count of at least 1 also keeps the
    // division below from dividing by zero.
    if (count < 1 || count > kMaxContractCallsPerPeriod)
    {
        CALLGEN_ERROR(out, Sutil::Format("calls per period must be 1 to %s", kMaxContractCallsPerPeriod));
        return kContractDispatchBadCount;
    }
    if (period < 0 || period > kMaxContractPeriodSeconds)
    {
        CALLGEN_ERROR(out, Sutil::Format("period must be 0 to %s seconds", kMaxContractPeriodSeconds));
        return kContractDispatchBadPeriod;
    }
    std::vector<std::string> accounts;
    if (const int ret = Prepare(book, services, out, path, accounts); ret != 0)
    {
        return ret;
    }
    // Spreads the calls evenly over the period: 4 calls in 10 seconds gives a pause of 2500000
    // microseconds. A period of 0 gives no pause.
    const std::chrono::microseconds pause(int64_t{period} * kMicrosPerSecond / count);
    // The check comes before each dispatch, so a stop during the pause takes effect once that
    // pause is over, without another call.
    while (running())
    {
        Dispatch(book, services, accounts);
        services.pause(pause);
    }
    return 0;
}

// Runs on the caller's thread until all batches are done. Jobs and accounts are loaded before the
// prompts, so a missing file or account list is reported before anything has to be typed.
int test_contact_thread(std::istream& in, std::ostream& out, ContractJobBook& book,
                        const ContractCallServices& services, const std::string& path)
{
    std::vector<std::string> accounts;
    if (const int ret = Prepare(book, services, out, path, accounts); ret != 0)
    {
        return ret;
    }
    // The test starts from the first job and first account, whereas the RPC loop carries on from
    // where the book stands.
    book.ResetIndexes();
    int64_t batches = 0;
    int64_t seconds = 0;
    int64_t calls = 0;
    if (const int ret = AskCount(in, out, "time_s:", 1, kMaxContractBatches, kContractDispatchBadBatches, batches);
        ret != 0)
    {
        return ret;
    }
    if (const int ret = AskCount(in, out, "second:", 0, kMaxContractPeriodSeconds, kContractDispatchBadPeriod, seconds);
        ret != 0)
    {
        return ret;
    }
    if (const int ret = AskCount(in, out, "hom much:", 1, kMaxContractCallsPerPeriod, kContractDispatchBadCount, calls);
        ret != 0)
    {
        return ret;
    }
    // With 3 batches, 10 seconds and 4 calls, this pauses 2.5 seconds after each of 12 calls,
    // about 30 seconds in all.
    const std::chrono::microseconds pause(seconds * kMicrosPerSecond / calls);
    for (; batches > 0; --batches)
    {
        for (int64_t i = 0; i < calls; ++i)
        {
            out << "hhh h" << std::endl;
            Dispatch(book, services, accounts);
            services.pause(pause);
        }
    }
    return 0;
}

void test_contact_thread()
{
    test_contact_thread(std::cin, std::cout, ContractJobs(), CurrentContractCallServices());
}

uint64_t ContractCallsSent()
{
    return g_sent.load();
}

uint64_t ContractCallsRefused()
{
    return g_refused.load();
}

// Answered by g_calls, which both loops start their calls through, so RPC and console dispatches
// are counted together.
uint64_t ContractCallsSkipped()
{
    return g_calls.Skipped();
}

unsigned LiveContractCalls()
{
    return g_calls.Alive();
}
