#ifndef ZOR_CA_CONTRACT_CALL_GENERATOR_H
#define ZOR_CA_CONTRACT_CALL_GENERATOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ca/txhelper.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The contract-call load generator: calls the deployed contracts listed in
// "contract.json" again and again, from the node's own accounts, at a fixed rate,
// each call built, signed and handed on by a detached thread of its own. Two entry
// points share one job list: the HTTP generator ("/AutomaticContractTx", running until
// stopped) and the console's bounded variant (test_contact_thread). It spends the
// node's coins; its starters decide who may start it. Every function may be called
// from any thread.

// One contract call to make; copied by value into the thread that makes it.
struct contractJob
{
    std::string fromAddr;           // the calling account, set at each dispatch
    std::string deployer;           // the contract's deployer, the call's recipient
    std::string contractAddresses;  // the contract called (one address)
    std::string arg;                // call input in hex, with or without "0x"
    std::string money;              // coins sent with the call, as decimal text
};

// The jobs file under the working directory.
inline constexpr const char* kContractJobFile = "contract.json";
// A longer jobs file is not read.
inline constexpr size_t kMaxContractJobFileBytes = 1 << 20;
// The job list only grows (each start appends the file again); it stops growing at
// either bound, so repeated starts cost bounded memory.
inline constexpr size_t kMaxContractJobs = 10000;
inline constexpr size_t kMaxContractJobBytes = 64u << 20;

// Calls per period an HTTP start, and calls per batch the console, may ask for.
inline constexpr int64_t kMaxContractCallsPerPeriod = 200;
// The longest HTTP period and console batch, in seconds; a stop waits for the pause in
// progress, which is at most this long.
inline constexpr int64_t kMaxContractPeriodSeconds = 3600;
// The most batches the console variant runs.
inline constexpr int64_t kMaxContractBatches = 100000;
// Call threads alive at once; a dispatch beyond it is skipped and counted.
inline constexpr unsigned kMaxLiveContractCalls = 256;

// Loading codes.
inline constexpr int kContractJobsNoData = -1;     // file missing, empty or unreadable
inline constexpr int kContractJobsNotJson = -2;    // parse error or nested too deep
inline constexpr int kContractJobsNotArray = -3;
inline constexpr int kContractJobsBadElement = -4;  // jobs before it kept
inline constexpr int kContractJobsFull = -5;        // a list bound reached; jobs before it kept
inline constexpr int kContractJobsTooLarge = -6;    // file above kMaxContractJobFileBytes

// Codes of one call (ContrackInvke).
inline constexpr int kContractCallBadAddr = -10;
inline constexpr int kContractCallBadTip = -11;
inline constexpr int kContractCallBadMoney = -12;
inline constexpr int kContractCallNoTop = -13;
inline constexpr int kContractCallNotBuilt = -14;      // includes a call kept for later
inline constexpr int kContractCallNotVrfAgent = -15;   // nothing sent
inline constexpr int kContractCallRefused = -16;       // the hand-on answered non-zero

// Codes of the dispatch loops and the HTTP start.
inline constexpr int kContractDispatchNoJobs = -20;
inline constexpr int kContractDispatchNoAccounts = -21;
inline constexpr int kContractDispatchBadCount = -22;   // calls per period or batch outside 1 ... max
inline constexpr int kContractDispatchBadPeriod = -23;  // period or batch length outside its bounds
inline constexpr int kContractDispatchBadBatches = -24;
inline constexpr int kContractDispatchInputEnded = -25;
inline constexpr int kContractCallsRunning = -26;       // an HTTP start while one runs
inline constexpr int kContractThreadNotStarted = -27;

// The process-wide job list with its two rotation indexes. Loading appends, each
// dispatch takes the next job; both lock, so two dispatch loops never touch the list
// at the same time.
class ContractJobBook
{
public:
    // Appends `job` unless a bound would be passed (false then).
    bool Append(contractJob job);
    // The job at the job index with `fromAddr` set (also in the list) to the account at
    // the account index, both indexes then moving on by one, each wrapping at its own
    // length: J jobs and A accounts repeat every lcm(J, A) dispatches. An index left
    // past a list that is shorter now is first taken modulo its length. std::nullopt
    // when the list or `accounts` is empty.
    std::optional<contractJob> Next(const std::vector<std::string>& accounts);
    void ResetIndexes();

    size_t Size() const;
    std::vector<contractJob> Jobs() const;
    int32_t JobIndex() const;
    int32_t AccountIndex() const;

private:
    mutable std::mutex _mutex;
    std::vector<contractJob> _jobs;
    size_t _bytes = 0;
    int32_t _jobs_index = 0;
    int32_t _perrnode_index = 0;
};

// The one list both entry points use.
ContractJobBook& ContractJobs();

// What the generator reaches; Default() is the node's own services. A test replaces
// what it records.
struct ContractCallServices
{
    // AccountManager::GetAccountList.
    std::function<void(std::vector<std::string>&)> accounts;
    // The chain top (DBReader::GetBlockTop); a DBStatus.
    std::function<int(uint64_t&)> top;
    std::function<decltype(TxHelper::CreateEvmCallContractTransaction)> build;
    // DropCallShippingTx.
    std::function<int(const std::shared_ptr<ContractTxMsgReq>&, const CTransaction&)> ship;
    // BlockMonitor::addDropshippingTxVec.
    std::function<void(const std::string&)> monitor;
    // The pause after each dispatch.
    std::function<void(std::chrono::microseconds)> pause;
    // What each call thread runs; empty: ContrackInvke over these services, printing
    // on standard output.
    std::function<void(const contractJob&)> call;

    static ContractCallServices Default();
};

// The services the HTTP generator and test_contact_thread() use: Default() unless a
// test has set others (std::nullopt restores Default()).
void SetContractCallServices(std::optional<ContractCallServices> services);
ContractCallServices CurrentContractCallServices();

// Reads the jobs file at `path` and appends its jobs, in array order, to `book`;
// problems go to `out` as console error lines ("no data", the parser's message, "not
// a array", "wath:<message>"). 0 or a loading code.
int ReadContract_json(const std::string& path, ContractJobBook& book, std::ostream& out);
// The same into ContractJobs(), on standard output.
void ReadContract_json(const std::string& path);

// Makes one call from job.fromAddr to job.contractAddresses (tip 0, `money` sent),
// printing its progress on `out`. 0 when the hand-on took it; else a call code.
int ContrackInvke(const contractJob& job, const ContractCallServices& services, std::ostream& out);
// The same over the node's services on standard output.
void ContrackInvke(contractJob job);

// The HTTP generator's running flag (clear at process start).
void SetRpcConTxFlag(bool flag);
void GetRpcConTxFlag(bool& flag);

// Sets the running flag and starts the HTTP generator when the flag was clear: 0, or
// kContractCallsRunning (nothing started), or kContractThreadNotStarted (the flag is
// cleared again). Only its thread's end or a stop clears the flag: a generator that
// ends on its own (no jobs, no accounts) lets the next start run.
int StartRpcContractCalls(int count, int period);
// Starts the HTTP dispatch thread (`count` calls per `period` seconds) and returns at
// once; an older dispatch thread still in its pause leaves when it wakes. false when
// the thread could not be started. The caller has set the running flag.
bool TestRpcContactThread(int count, int period);
// The HTTP dispatch loop itself: loads `path`'s jobs into `book`, then while `running()`
// dispatches the next job to a call thread and pauses period / count seconds; the
// indexes continue from the last run. A dispatch code: 0 when `running()` ended it.
int RpcContactDispatch(int count, int period, ContractJobBook& book, const ContractCallServices& services,
                       std::ostream& out, const std::function<bool()>& running,
                       const std::string& path = kContractJobFile);

// The console variant: loads the jobs into `book`, resets the indexes, asks "time_s:"
// (batches), "second:" (batch length) and "hom much:" (calls per batch), then runs the
// batches on the calling thread, printing "hhh h" before each dispatch. A dispatch
// code; 0 after the last batch.
int test_contact_thread(std::istream& in, std::ostream& out, ContractJobBook& book,
                        const ContractCallServices& services, const std::string& path = kContractJobFile);
// The same over std::cin, std::cout, ContractJobs() and the current services.
void test_contact_thread();

// Calls handed on, refused at hand-on, and dispatches skipped (thread bound reached or
// thread not started) since process start; call threads alive now.
uint64_t ContractCallsSent();
uint64_t ContractCallsRefused();
uint64_t ContractCallsSkipped();
unsigned LiveContractCalls();

#endif
