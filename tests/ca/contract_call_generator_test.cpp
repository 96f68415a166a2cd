/*
 * Drives the contract call generator from job file to finished call, with the node replaced by
 * ContractCallServices structs whose lambdas record what they are asked. Jobs are loaded from
 * contract.json into a ContractJobBook, a dispatch loop pairs them with accounts, and the call
 * step turns one job into a transaction message. Because the job file is named by a relative path,
 * the tests that need it work in a temporary directory. The run flag and the call counters are
 * shared by the whole process, so tests compare counter differences and the RPC fixture first
 * waits for an earlier run to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../utils/temp_cwd.h"
#include "ca/contract_call_generator.h"
#include "db/db_api.h"
#include "utils/address_util.h"

namespace
{
// Polls every 2 ms on the calling thread, so a condition that reads shared data must do its own
// locking. The last check after the deadline catches a condition that came true during the final
// sleep, and means that a limit of zero still tests it once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Reads the process-wide flag that SetRpcConTxFlag writes. A started generator keeps it true until
// it is stopped or ends on its own.
bool Running()
{
    bool flag = false;
    GetRpcConTxFlag(flag);
    return flag;
}

// The contract name and the extra text are pasted in unescaped. An extra member must therefore
// bring its own leading comma: with ,"x":5 the object ends in "money":"1","x":5}.
std::string JobJson(const std::string& contract, const std::string& extra = "")
{
    return R"({"deployer":"d","contractAddresses":")" + contract + R"(","arg":"0x01","money":"1")" + extra + "}";
}

// The calls a dispatch loop starts, in dispatch order: each pause waits for the call
// just started, so the detached call threads cannot reorder them.
class CallRecorder
{
public:
    // The lambdas hold a pointer to this recorder, so it must outlive the call threads they are
    // handed to. The account list is copied into its lambda and needs no such care.
    ContractCallServices Services(std::vector<std::string> accounts)
    {
        ContractCallServices s;
        s.accounts = [accounts](std::vector<std::string>& out) { out = accounts; };
        // Runs on a call thread while the dispatching thread may be reading through Calls(), hence
        // the lock.
        s.call = [this](const contractJob& job) {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.emplace_back(job.contractAddresses, job.fromAddr);
        };
        // Records the requested length without sleeping it, then waits until there are as many
        // calls as pauses: after the third pause, three calls must have been recorded. This relies
        // on one pause per dispatched call. If a call does not arrive, the wait gives up after 3 s
        // and the test's own comparison of the calls reports it.
        s.pause = [this](std::chrono::microseconds pause) {
            _pauses.push_back(pause);
            const size_t expected = _pauses.size();
            WaitFor([&] { return Calls().size() >= expected; }, std::chrono::seconds(3));
        };
        return s;
    }
    // Hands out a copy made under the lock, so a test can compare the list while call threads may
    // still be running.
    std::vector<std::pair<std::string, std::string>> Calls()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }
    // Both lists must be emptied together because the pause lambda compares their sizes. With five
    // old pauses left behind, the first pause of the next run would wait for six calls.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.clear();
        _pauses.clear();
    }
    // Touched only by the dispatching thread.
    std::vector<std::chrono::microseconds> _pauses;

private:
    std::mutex _mutex;
    std::vector<std::pair<std::string, std::string>> _calls;
};

// A running() that lets `n` dispatches through.
std::function<bool()> Times(int n)
{
    // The count sits behind a shared pointer, so copies of the returned function draw on the same
    // number. Times(2) answers true, true, false, as the value is tested before it is decremented.
    auto left = std::make_shared<int>(n);
    return [left] { return (*left)-- > 0; };
}
}  // namespace

TEST(ContractJobLoading, EachFaultPrintsItsLineAndKeepsTheJobsBeforeIt)
{
    TempCwd cwd;
    // The brackets balance, so this is well-formed JSON and the nesting depth is the one reason to
    // refuse it.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct
    {
        const char* name;
        // Keeps a file that is absent apart from one that is empty, although both are expected to
        // give the same code.
        std::optional<std::string> file;  // none: no file
        int code;
        // Size of the book after the load. A bad element ends the load where it stands: c1, 5, c2
        // leaves one job, since c1 is kept and c2 is not reached.
        size_t appended;
        // A part of the expected message; the leading "]:" ties it to the end of the source
        // position. Left empty, it means that the load must print nothing.
        std::string line;  // in the red error line
    } cases[] = {
        {"missing", std::nullopt, kContractJobsNoData, 0, "]:no data\033[0m\n"},
        {"empty", "", kContractJobsNoData, 0, "]:no data\033[0m\n"},
        {"not json", "[{", kContractJobsNotJson, 0, "]:[json.exception.parse_error"},
        {"too deep", deep, kContractJobsNotJson, 0, "nests deeper than"},
        {"object", JobJson("c1"), kContractJobsNotArray, 0, "]:not a array\033[0m\n"},
        {"two jobs, extra member ignored", "[" + JobJson("c1", R"(,"x":5)") + "," + JobJson("c2") + "]", 0, 2, ""},
        {"element not an object", "[" + JobJson("c1") + ",5," + JobJson("c2") + "]", kContractJobsBadElement, 1,
         "]:wath:[json.exception.type_error"},
        {"member missing",
         "[" + JobJson("c1") + R"(,{"deployer":"d","contractAddresses":"c","arg":"00"}])",
         kContractJobsBadElement, 1, "]:wath:[json.exception.out_of_range.403] key 'money' not found"},
        {"member not a text", R"([{"deployer":"d","contractAddresses":"c","arg":"00","money":5}])",
         kContractJobsBadElement, 0, "]:wath:[json.exception.type_error.302] type must be string"},
        {"too large", "[" + std::string(kMaxContractJobFileBytes, ' ') + "]", kContractJobsTooLarge, 0,
         "larger than"},
    };
    // Every case gets a fresh book and stream, so sizes and messages do not add up across cases.
    // The oversized file is an opening bracket, kMaxContractJobFileBytes spaces and a closing
    // bracket: a valid empty array two bytes past the limit, which its size alone can rule out.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears away the file of the case before; removing a file that does not exist is not an
        // error here.
        std::filesystem::remove("contract.json");
        if (c.file)
        {
            WriteFile("contract.json", *c.file);
        }
        ContractJobBook book;
        std::ostringstream out;
        EXPECT_EQ(ReadContract_json("contract.json", book, out), c.code);
        EXPECT_EQ(book.Size(), c.appended);
        if (c.line.empty())
        {
            EXPECT_EQ(out.str(), "");
        }
        else
        {
            // Searching backwards from position 0 can match at the very start and nowhere else, so
            // the output has to begin with the red escape. The line number after the colon is left
            // out of the pattern, which lets the source lines move freely.
            EXPECT_EQ(out.str().rfind("\033[31mError:[ca/contract_call_generator:", 0), 0u) << out.str();
            EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
        }
    }
}

TEST(ContractJobLoading, EveryLoadAppendsAgainUpToTheListBound)
{
    TempCwd cwd;
    WriteFile("contract.json", "[" + JobJson("c1") + "," + JobJson("c2") + "]");
    ContractJobBook book;
    std::ostringstream out;
    ASSERT_EQ(ReadContract_json("contract.json", book, out), 0);
    // The second load reads the same unchanged file, and the book does not drop duplicates, so the
    // two jobs appear twice in file order.
    ASSERT_EQ(ReadContract_json("contract.json", book, out), 0);
    std::vector<std::string> order;
    for (const auto& job : book.Jobs())
    {
        order.push_back(job.contractAddresses);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c1", "c2"}));

    // Repeated starts stop growing the list at its bound, keeping what fits.
    const size_t perFile = kMaxContractJobs * 3 / 5;
    // One file holds three fifths of the bound, so it fits once but not twice. The second load has
    // room for the remaining two fifths.
    std::string many = "[";
    for (size_t i = 0; i < perFile; ++i)
    {
        many += (i ? "," : "") + JobJson("c" + std::to_string(i));
    }
    WriteFile("contract.json", many + "]");
    ContractJobBook big;
    EXPECT_EQ(ReadContract_json("contract.json", big, out), 0);
    // The full code is returned even though part of the file was taken in, so a caller cannot read
    // it as nothing having been loaded.
    EXPECT_EQ(ReadContract_json("contract.json", big, out), kContractJobsFull);
    EXPECT_EQ(big.Size(), kMaxContractJobs);
    // The last job kept shows where the second load stopped. With a bound of 1000, for example, a
    // file has 600 jobs, the second load adds 400, and the last one is c399, which is 1000 - 600 -
    // 1.
    EXPECT_EQ(big.Jobs().back().contractAddresses, "c" + std::to_string(kMaxContractJobs - perFile - 1));
}

TEST(ContractDispatch, JobsAndAccountsRotateAtTheirOwnLengthsAndTheHttpLoopContinues)
{
    TempCwd cwd;
    WriteFile("contract.json", "[" + JobJson("j1") + "," + JobJson("j2") + "]");
    ContractJobBook book;
    CallRecorder recorder;
    std::ostringstream out;
    using Calls = std::vector<std::pair<std::string, std::string>>;

    // Two jobs and three accounts advance side by side, each wrapping at its own length. Five
    // dispatches therefore end with the job rotation at j2 and the account rotation at index 2.
    ASSERT_EQ(RpcContactDispatch(1, 1, book, recorder.Services({"a1", "a2", "a3"}), out, Times(5)), 0);
    EXPECT_EQ(recorder.Calls(), (Calls{{"j1", "a1"}, {"j2", "a2"}, {"j1", "a3"}, {"j2", "a1"}, {"j1", "a2"}}));
    // The dispatch writes the caller into the list's job.
    EXPECT_EQ(book.Jobs()[0].fromAddr, "a2");
    // j2 was last dispatched fourth, with a1, while j1 came round a fifth time, with a2.
    EXPECT_EQ(book.Jobs()[1].fromAddr, "a1");

    // A later start loads the file again and goes on where the last run stopped; the
    // account index (2) is past a list of two accounts now and wraps instead of
    // reading beyond it.
    recorder.Clear();
    // After the second load the list is j1, j2, j1, j2. The job rotation goes on from its second
    // entry, which gives j2, j1, j2 and then wraps to j1; the account rotation wraps from 2 to b1.
    ASSERT_EQ(RpcContactDispatch(1, 1, book, recorder.Services({"b1", "b2"}), out, Times(4)), 0);
    EXPECT_EQ(book.Size(), 4u);
    EXPECT_EQ(recorder.Calls(), (Calls{{"j2", "b1"}, {"j1", "b2"}, {"j2", "b1"}, {"j1", "b2"}}));

    // The console variant starts both rotations afresh.
    recorder.Clear();
    // The console reads the number of batches, the period in seconds and the calls per batch, in
    // that order: one batch of three calls with no time between them.
    std::istringstream in("1 0 3");
    ASSERT_EQ(test_contact_thread(in, out, book, recorder.Services({"a1", "a2", "a3"})), 0);
    EXPECT_EQ(recorder.Calls(), (Calls{{"j1", "a1"}, {"j2", "a2"}, {"j1", "a3"}}));
    // The console run loads the file too, so the third start brings the list to three times two
    // jobs.
    EXPECT_EQ(book.Size(), 6u);
}

TEST(ContractDispatch, PauseIsThePeriodSharedByTheCallsWithoutWrapping)
{
    TempCwd cwd;
    WriteFile("contract.json", "[" + JobJson("j1") + "]");
    // The expected pause is the period in microseconds divided by the count, rounded down: 5 s
    // over 10 calls is 500000, and 1 s over 3 calls is 333333. The fields are 64 bits wide so that
    // the table does not overflow while being built.
    const struct
    {
        int64_t count;
        int64_t seconds;
        int64_t micros;
    } cases[] = {
        {10, 5, 500000},
        {3, 1, 333333},
        {1, kMaxContractPeriodSeconds, kMaxContractPeriodSeconds * 1000000},  // past 32 bits
        {kMaxContractCallsPerPeriod, 1, 1000000 / kMaxContractCallsPerPeriod},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.count) + " per " + std::to_string(c.seconds));
        ContractJobBook book;
        CallRecorder http;
        std::ostringstream out;
        // Two dispatches are let through whatever the count is. The pause depends on the count,
        // but the number of HTTP dispatches depends on the running function alone.
        ASSERT_EQ(RpcContactDispatch(static_cast<int>(c.count), static_cast<int>(c.seconds), book,
                                     http.Services({"a"}), out, Times(2)),
                  0);
        // Two pauses for two calls: the loop pauses after the last call as well.
        EXPECT_EQ(http._pauses, std::vector<std::chrono::microseconds>(2, std::chrono::microseconds(c.micros)));

        CallRecorder console;
        std::istringstream in("1 " + std::to_string(c.seconds) + " " + std::to_string(c.count));
        // One batch runs exactly c.count calls, so the console must record that many equal pauses.
        // It shares the book with the HTTP run and loads j1 a second time, which does not affect
        // the timing.
        ASSERT_EQ(test_contact_thread(in, out, book, console.Services({"a"})), 0);
        EXPECT_EQ(console._pauses,
                  std::vector<std::chrono::microseconds>(c.count, std::chrono::microseconds(c.micros)));
    }
}

TEST(ContractDispatch, ConsoleRunsItsBatchesAndRefusesWhatItCannotDivideOrEnd)
{
    TempCwd cwd;
    WriteFile("contract.json", "[" + JobJson("j1") + "]");
    // Inputs are batches, period and calls per batch. "2 0 3" makes 2 x 3 = 6 calls, so a period
    // of 0 is accepted while a count of 0 is not. "1x" shows that a number with trailing text is
    // refused as a whole, and the last two run out of input before the third value.
    const struct
    {
        const char* input;
        int code;
        size_t calls;
    } cases[] = {
        {"2 0 3", 0, 6},
        {"1 1 0", kContractDispatchBadCount, 0},  // nothing to divide the batch by
        {"1 1 -2", kContractDispatchBadCount, 0},
        {"1 1 201", kContractDispatchBadCount, 0},
        {"0 1 1", kContractDispatchBadBatches, 0},
        {"-1 1 1", kContractDispatchBadBatches, 0},  // would never count down to 0
        {"1 -1 1", kContractDispatchBadPeriod, 0},
        {"1 3601 1", kContractDispatchBadPeriod, 0},
        {"1x 1 1", kContractDispatchBadBatches, 0},
        {"1 1", kContractDispatchInputEnded, 0},
        {"", kContractDispatchInputEnded, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        ContractJobBook book;
        CallRecorder recorder;
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(test_contact_thread(in, out, book, recorder.Services({"a"})), c.code);
        EXPECT_EQ(recorder.Calls().size(), c.calls);
        // One "hhh h" line is expected for each call, and none when the input is refused.
        size_t lines = 0;
        // The search restarts one past the previous match. str() returns a new copy at each use,
        // so a position is carried along rather than an iterator.
        for (size_t at = out.str().find("hhh h\n"); at != std::string::npos; at = out.str().find("hhh h\n", at + 1))
        {
            ++lines;
        }
        EXPECT_EQ(lines, c.calls);
        if (c.code == 0)
        {
            // The three prompts and the first call line run together because the typed values and
            // their line ends go to the input stream and do not show up in this output.
            EXPECT_EQ(out.str().rfind("time_s:second:hom much:hhh h\n", 0), 0u) << out.str();
        }
    }
}

TEST(ContractDispatch, NoJobsOrNoAccountsEndsAtOnce)
{
    TempCwd cwd;
    ContractJobBook book;
    CallRecorder recorder;
    std::ostringstream out;
    // Shared by both console runs below; the first one ends for lack of jobs before it shows a
    // prompt.
    std::istringstream in("1 1 1");
    // No file: nothing to call, and no prompt is shown.
    EXPECT_EQ(test_contact_thread(in, out, book, recorder.Services({"a"})), kContractDispatchNoJobs);
    EXPECT_EQ(out.str().find("time_s:"), std::string::npos);
    // The running function would allow three dispatches, so the early end comes from the empty job
    // list.
    EXPECT_EQ(RpcContactDispatch(1, 1, book, recorder.Services({"a"}), out, Times(3)), kContractDispatchNoJobs);

    WriteFile("contract.json", "[" + JobJson("j1") + "]");
    EXPECT_EQ(test_contact_thread(in, out, book, recorder.Services({})), kContractDispatchNoAccounts);
    EXPECT_EQ(RpcContactDispatch(1, 1, book, recorder.Services({}), out, Times(3)), kContractDispatchNoAccounts);
    // A start the route should have refused divides by nothing either.
    EXPECT_EQ(RpcContactDispatch(0, 1, book, recorder.Services({"a"}), out, Times(3)), kContractDispatchBadCount);
    // One recorder serves all the starts above, so this covers every one of them.
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST(ContractDispatch, CallThreadsAliveAtOnceAreBounded)
{
    TempCwd cwd;
    WriteFile("contract.json", "[" + JobJson("j1") + "]");
    std::mutex gate;
    std::condition_variable open;
    bool released = false;
    ContractCallServices s;
    s.accounts = [](std::vector<std::string>& out) { out = {"a"}; };
    // Returning at once lets the loop reach the bound while the earlier calls are still blocked.
    s.pause = [](std::chrono::microseconds) {};
    // Holds each call thread until the gate opens. No call finishes during the dispatch, so the
    // number of live threads can only grow until the bound stops it.
    s.call = [&](const contractJob&) {
        std::unique_lock<std::mutex> lock(gate);
        open.wait(lock, [&] { return released; });
    };
    // Whatever fails below, the gate opens and its waiters leave before it goes.
    struct Release
    {
        std::mutex& gate;
        std::condition_variable& open;
        bool& released;
        // The flag is set under the mutex so that a waiter which has just found it false cannot
        // miss the notification. The inner scope gives the mutex back before the waiters are
        // woken, as they need it to return. The wait then keeps the gate alive until the call
        // threads are gone.
        ~Release()
        {
            {
                std::lock_guard<std::mutex> lock(gate);
                released = true;
            }
            open.notify_all();
            WaitFor([] { return LiveContractCalls() == 0; }, std::chrono::seconds(10));
        }
    } release{gate, open, released};
    ContractJobBook book;
    std::ostringstream out;
    // The counter runs for the life of the process, so the starting value is taken for the
    // difference below.
    const uint64_t skipped = ContractCallsSkipped();
    // The first kMaxLiveContractCalls dispatches start threads that stay blocked. The 20 after
    // them are skipped and counted; the loop neither waits for a free place nor fails.
    ASSERT_EQ(RpcContactDispatch(1, 1, book, s, out, Times(kMaxLiveContractCalls + 20)), 0);
    EXPECT_EQ(LiveContractCalls(), kMaxLiveContractCalls);
    EXPECT_EQ(ContractCallsSkipped() - skipped, 20u);
}

namespace
{
// Builds nothing: records what the call asked for and answers as told.
struct FakeNode
{
    int topResult = DBStatus::DB_SUCCESS;
    int buildResult = 0;
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Vrf;
    int shipResult = 0;

    int builds = 0;
    std::string from, to, input, info, contract;
    // The tip and the two flags below start at the opposite of what a call should pass (99 against
    // 0, true against false), so a value that was not handed over cannot look right by chance.
    uint64_t height = 0, tip = 99, amount = 0;
    bool findUtxo = true, unsigned_ = true;
    std::vector<std::shared_ptr<ContractTxMsgReq>> shipped;
    std::vector<std::string> monitored;

    ContractCallServices Services()
    {
        ContractCallServices s;
        // A top of 41 makes the height for the build 42, while the message must still carry 41 as
        // the node height.
        s.top = [this](uint64_t& top) {
            top = 41;
            return topResult;
        };
        // Fills all outputs even when buildResult is a failure, so the caller has to go by the
        // returned code and not by what the transaction contains.
        s.build = [this](const std::string& f, const std::string& t, const std::string& in, const std::string& i,
                         uint64_t h, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf, uint64_t tp,
                         uint64_t amt, std::vector<std::string>& touched, const std::string& c, bool find,
                         bool unsignedTx) {
            ++builds;
            from = f, to = t, input = in, info = i, height = h, tip = tp, amount = amt, contract = c;
            findUtxo = find, unsigned_ = unsignedTx;
            tx.set_hash("txhash");
            type = agent;
            vrf.mutable_vrfdata()->set_hash("vrfhash");
            touched = {"c0ffee", "beef"};
            return buildResult;
        };
        // The message is kept whether or not shipping succeeds, which is how a refused call still
        // shows one shipped message.
        s.ship = [this](const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction&) {
            shipped.push_back(msg);
            return shipResult;
        };
        s.monitor = [this](const std::string& hash) { monitored.push_back(hash); };
        return s;
    }
};

// The addresses are derived from fixed texts, so they are well formed, differ from one another and
// are the same in each run. Tests spoil one field of this job at a time.
contractJob ValidJob()
{
    contractJob job;
    job.fromAddr = GenerateAddr("caller key");
    job.deployer = GenerateAddr("deployer key");
    job.contractAddresses = GenerateAddr("contract key");
    job.arg = "0xa9059cbb";
    job.money = "1.5";
    return job;
}
}  // namespace

TEST(ContractCall, BuildsTheCallFromTheJobAndHandsItOnWithItsRequest)
{
    FakeNode node;
    const contractJob job = ValidJob();
    std::ostringstream out;
    const uint64_t sent = ContractCallsSent();
    // The call runs on this thread, so the records of the node can be read without a lock once it
    // returns.
    ASSERT_EQ(ContrackInvke(job, node.Services(), out), 0);
    EXPECT_EQ(ContractCallsSent() - sent, 1u);

    ASSERT_EQ(node.builds, 1);
    EXPECT_EQ(node.from, job.fromAddr);
    EXPECT_EQ(node.to, job.deployer);
    EXPECT_EQ(node.contract, job.contractAddresses);
    // The leading "0x" of the job's argument is removed before the build.
    EXPECT_EQ(node.input, "a9059cbb");
    EXPECT_EQ(node.info, "");
    EXPECT_EQ(node.height, 42u);
    EXPECT_EQ(node.tip, 0u);
    // The amount is given in coins as text and passed in units of 1/100000000 coin: 1.5 x
    // 100000000 = 150000000.
    EXPECT_EQ(node.amount, 150000000u);
    EXPECT_FALSE(node.findUtxo);
    EXPECT_FALSE(node.unsigned_);

    ASSERT_EQ(node.shipped.size(), 1u);
    const ContractTxMsgReq& msg = *node.shipped[0];
    EXPECT_FALSE(msg.version().empty());
    // The version appears in the outer and the inner message, and the two must agree.
    EXPECT_EQ(msg.txmsgreq().version(), msg.version());
    EXPECT_EQ(msg.txmsgreq().txmsginfo().type(), 0u);
    EXPECT_EQ(msg.txmsgreq().txmsginfo().nodeheight(), 41u);
    CTransaction carried;
    // The transaction travels as serialized bytes inside the message, so it is parsed back to
    // check its content.
    ASSERT_TRUE(carried.ParseFromString(msg.txmsgreq().txmsginfo().tx()));
    EXPECT_EQ(carried.hash(), "txhash");
    EXPECT_EQ(std::vector<std::string>(msg.txmsgreq().txmsginfo().contractstoragelist().begin(),
                                       msg.txmsgreq().txmsginfo().contractstoragelist().end()),
              (std::vector<std::string>{"c0ffee", "beef"}));
    EXPECT_EQ(msg.txmsgreq().vrfinfo().vrfdata().hash(), "vrfhash");
    EXPECT_EQ(node.monitored, std::vector<std::string>{"txhash"});

    const std::string text = out.str();
    // Every job field is echoed as a green debug line of its own, with the amount and the argument
    // as they were given, before any conversion.
    for (const std::string& line : std::vector<std::string>{"fromAddr:" + job.fromAddr, "deployer:" + job.deployer,
                                    "deployutxo:" + job.contractAddresses, "money:1.5", "arg:0xa9059cbb"})
    {
        EXPECT_NE(text.find("\033[32mdebug:[ca/contract_call_generator:"), std::string::npos);
        EXPECT_NE(text.find("]:" + line + "\033[0m\n"), std::string::npos) << line;
    }
    EXPECT_NE(text.find("addr = 0xc0ffee\naddr = 0xbeef\n"), std::string::npos) << text;

    // The input is the same with or without its "0x".
    contractJob bare = job;
    bare.arg = "a9059cbb";
    ASSERT_EQ(ContrackInvke(bare, node.Services(), out), 0);
    EXPECT_EQ(node.input, "a9059cbb");
}

TEST(ContractCall, EachFailureEndsTheCallAtItsStep)
{
    const struct
    {
        const char* name;
        // Spoils either the job or an answer of the node; the other one stays valid, so the code
        // can be traced to a single step.
        std::function<void(contractJob&, FakeNode&)> change;
        int code;
        const char* console;  // printed
        int builds;
        size_t shipped;
        // A refused call still counts one here: the hash is given to monitoring even though
        // shipping then reports a failure.
        size_t monitored;
    } cases[] = {
        {"caller invalid", [](contractJob& j, FakeNode&) { j.fromAddr = "0x" + j.fromAddr; }, kContractCallBadAddr,
         "Input addr error!\n", 0, 0, 0},
        {"deployer invalid", [](contractJob& j, FakeNode&) { j.deployer = "abc"; }, kContractCallBadAddr,
         "Input addr error!\n", 0, 0, 0},
        {"comma", [](contractJob& j, FakeNode&) { j.money = "1,5"; }, kContractCallBadMoney,
         "input contract transfer error ! \n", 0, 0, 0},
        {"minus", [](contractJob& j, FakeNode&) { j.money = "-1"; }, kContractCallBadMoney,
         "input contract transfer error ! \n", 0, 0, 0},
        {"empty amount", [](contractJob& j, FakeNode&) { j.money = ""; }, kContractCallBadMoney,
         "input contract transfer error ! \n", 0, 0, 0},
        {"no top", [](contractJob&, FakeNode& n) { n.topResult = DBStatus::DB_NOT_FOUND; }, kContractCallNoTop, "", 0,
         0, 0},
        {"kept for later", [](contractJob&, FakeNode& n) { n.buildResult = -99; }, kContractCallNotBuilt, "", 1, 0, 0},
        {"not a VRF agent", [](contractJob&, FakeNode& n) { n.agent = TxHelper::vrfAgentType::Local; },
         kContractCallNotVrfAgent, "", 1, 0, 0},
        {"refused", [](contractJob&, FakeNode& n) { n.shipResult = -3; }, kContractCallRefused, "", 1, 1, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeNode node;
        contractJob job = ValidJob();
        c.change(job, node);
        std::ostringstream out;
        // Both counters are process-wide, so they are read before the call and compared by
        // difference. A failure before shipping must leave both of them unchanged.
        const uint64_t sent = ContractCallsSent();
        const uint64_t refused = ContractCallsRefused();
        EXPECT_EQ(ContrackInvke(job, node.Services(), out), c.code);
        EXPECT_EQ(node.builds, c.builds);
        EXPECT_EQ(node.shipped.size(), c.shipped);
        EXPECT_EQ(node.monitored.size(), c.monitored);
        EXPECT_EQ(ContractCallsSent(), sent);
        EXPECT_EQ(ContractCallsRefused() - refused, c.code == kContractCallRefused ? 1u : 0u);
        // The console shows the message after the five debug lines, and nothing else.
        const std::string text = out.str();
        // The argument is the last of the five debug lines, so whatever follows its line end
        // belongs to the step that failed.
        const size_t afterDebug = text.find("arg:");
        ASSERT_NE(afterDebug, std::string::npos);
        std::string rest = text.substr(text.find('\n', afterDebug) + 1);
        if (c.code == kContractCallRefused || c.code == kContractCallNotVrfAgent)
        {
            // These two failures come after a successful build, which prints the touched
            // addresses. The text "addr = 0xbeef" with its line end is 14 characters, so the rest
            // starts right behind it. A failed build prints no addresses and needs no such cut.
            rest = rest.substr(rest.find("addr = 0xbeef\n") + 14);
        }
        EXPECT_EQ(rest, c.console);
    }
}

namespace
{
// The HTTP generator over recorded calls in a working directory with one job.
class RpcGeneratorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The run flag outlives a test, and a start is refused while it is up, so an earlier
        // generator has to be gone first.
        ASSERT_TRUE(WaitFor([] { return !Running(); }, std::chrono::seconds(3)));
        WriteFile("contract.json", "[" + JobJson("j1") + "]");
        SetServices({"a1"}, std::chrono::milliseconds(20));
    }
    void TearDown() override
    {
        // The order matters: stop the loop, let its thread wake and leave, wait for the call
        // threads, and then drop the services, whose lambdas point into this fixture.
        SetRpcConTxFlag(false);
        // The dispatch threads leave after their pause, before the services go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        WaitFor([] { return LiveContractCalls() == 0; }, std::chrono::seconds(3));
        SetContractCallServices(std::nullopt);
    }
    void SetServices(std::vector<std::string> accounts, std::chrono::milliseconds pause)
    {
        ContractCallServices s;
        s.accounts = [accounts](std::vector<std::string>& out) { out = accounts; };
        // Runs on the dispatching thread, so the recorded id tells which generator is at work. The
        // lock is released before the sleep; otherwise Pausers() would be held up for the whole
        // pause.
        s.pause = [this, pause](std::chrono::microseconds) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _pausers.push_back(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(pause);
        };
        // Call threads may overlap, so the counter they share is atomic.
        s.call = [this](const contractJob&) { ++_calls; };
        SetContractCallServices(s);
    }
    // The distinct threads that dispatched since the last call.
    std::set<std::thread::id> Pausers()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The set folds repeated ids into one, leaving one entry per dispatching thread. Clearing
        // the list makes the next answer cover new pauses only.
        std::set<std::thread::id> seen(_pausers.begin(), _pausers.end());
        _pausers.clear();
        return seen;
    }
    std::mutex _mutex;
    std::vector<std::thread::id> _pausers;
    TempCwd _cwd;
    std::atomic<int> _calls{0};
};
}  // namespace

TEST_F(RpcGeneratorTest, OneRunsUntilStoppedAndAStartWithinThePauseReplacesIt)
{
    ASSERT_EQ(StartRpcContractCalls(1, 1), 0);
    // A second start is refused while the first generator is running.
    EXPECT_EQ(StartRpcContractCalls(1, 1), kContractCallsRunning);
    ASSERT_TRUE(WaitFor([&] { return _calls >= 3; }, std::chrono::seconds(3)));

    // Stopped and at once started again: a new load, and the old thread, waking after
    // its pause, leaves without stopping the new one or dispatching beside it.
    const size_t loaded = ContractJobs().Size();
    SetRpcConTxFlag(false);
    ASSERT_EQ(StartRpcContractCalls(1, 1), 0);
    // The load can happen after the start has returned, so the size is polled instead of read
    // once.
    ASSERT_TRUE(WaitFor([&] { return ContractJobs().Size() == loaded + 1; }, std::chrono::seconds(3)));
    // 300 ms is many times the 20 ms pause, so the old thread has woken by now. Had it lowered the
    // flag on its way out, the next check would find the new run stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Running());
    Pausers();  // forget the threads seen so far
    // Five pauses give a second dispatcher, if there were one, time to show up among the recorded
    // ids.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(_mutex);
            return _pausers.size() >= 5;
        },
        std::chrono::seconds(3)));
    EXPECT_EQ(Pausers().size(), 1u);

    SetRpcConTxFlag(false);
    // Lets the current pause run out and the calls already started finish, so that the count read
    // next should no longer move.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int stopped = _calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(_calls, stopped);
    EXPECT_FALSE(Running());
}

TEST_F(RpcGeneratorTest, AGeneratorThatEndsOnItsOwnLetsTheNextStartRun)
{
    // The start itself still succeeds: the lack of accounts is found by the generator thread,
    // which then lowers the flag itself.
    SetServices({}, std::chrono::milliseconds(1));  // no account to call from
    ASSERT_EQ(StartRpcContractCalls(1, 1), 0);
    ASSERT_TRUE(WaitFor([] { return !Running(); }, std::chrono::seconds(3)));
    SetServices({"a1"}, std::chrono::milliseconds(1));
    // Would be refused as already running if the first generator had left the flag up.
    ASSERT_EQ(StartRpcContractCalls(1, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return _calls >= 1; }, std::chrono::seconds(3)));
}
