// The blackout of the contract cycle and the re-submission of the calls refused in
// it: when a queued call leaves the queue, how it is built again and sent, and what
// happens on each failure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_cycle.h"
#include "ca/contract_transaction_processor.h"
#include "common/global.h"

#include "../utils/log_capture.h"

namespace
{
// Drives the queue of refused contract calls through a whole resubmission, with times injected in
// microseconds instead of a real clock. Fake stands for the services around TransactionProcessor:
// it supplies the height, the built transaction and the delivery result, and records what it was
// given. Queue() puts a call in, Pass() turns due calls into jobs, RunJobs() runs them, and each
// job builds, ships and records through the Fake. Time enters twice, as the argument of Pass() and
// as Fake::clock, so tests that need both set them separately. The last test runs the processor's
// own loop.
constexpr uint64_t kSecond = 1000000;
// 2026-12-16 12:00:00 UTC.
constexpr uint64_t kNoon = 1797422400ULL * kSecond;

// Turns an offset from noon into absolute microseconds. The added 0.5 rounds, because the cast
// alone truncates: 4.000001 s could come out of the multiplication just under 4000001 and land on
// the other side of the bound a case is probing. Offsets must not be negative.
uint64_t At(double seconds)
{
    return kNoon + static_cast<uint64_t>(seconds * kSecond + 0.5);
}

bool Logged(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The builder, the height lookup and the delivery, recorded; jobs are kept until
// the test runs them, as the pool would run them after the pass.
struct Fake
{
    // Read at call time by both the processor's clock and the builder, so a test can move it
    // between a pass and the run of its jobs.
    uint64_t clock = At(0);
    uint64_t height = 41;
    int heightRet = 0;
    int buildRet = 0;
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Vrf;
    int shipRet = 0;
    bool withBuilder = true;
    // Runs before buildRet is looked at, so a hook can queue the call again even in a build that
    // then fails.
    std::function<void(const std::string&)> duringBuild;

    std::vector<uint64_t> builtHeights;
    std::vector<std::string> builtInputs;
    std::vector<bool> builtFindUtxo;
    std::vector<ContractTxMsgReq> shipped;
    std::vector<CTransaction> shippedTx;
    std::vector<std::string> recorded;
    std::vector<std::function<void()>> jobs;

    // The lambdas hold this, so the Fake must stay where it is and outlive whatever uses the
    // services. The return codes are read when a lambda runs, but withBuilder is read here, so it
    // has to be set before this call.
    ResubmitServices Services()
    {
        ResubmitServices s;
        s.height = [this](uint64_t& h) {
            h = height;
            return heightRet;
        };
        if (withBuilder)
        {
            s.build = [this](const std::string& from, const std::string&, const std::string& input,
                             const std::string&, uint64_t h, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf,
                             uint64_t, uint64_t, std::vector<std::string>& contracts, const std::string&,
                             bool isFindUtxo, bool) {
                builtHeights.push_back(h);
                builtInputs.push_back(input);
                builtFindUtxo.push_back(isFindUtxo);
                if (duringBuild)
                {
                    duringBuild(input);
                }
                if (buildRet != 0)
                {
                    return buildRet;
                }
                // The builder stamps its own time: the clock at the re-creation.
                tx.set_time(clock);
                // Derived from the input, so the recorded hashes tell which call was sent and in
                // what order.
                tx.set_hash("hash-" + input);
                tx.mutable_utxo()->add_owner(from);
                type = agent;
                vrf.mutable_vrfdata()->set_hash("source");
                // Deliberately not in sorted order: a message that sorted the list would fail the
                // comparison with {"c2", "c1"}.
                contracts = {"c2", "c1"};
                return 0;
            };
        }
        s.ship = [this](const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx) {
            // Stored as a copy and before shipRet is returned, so a refused delivery still counts
            // as one attempt.
            shipped.push_back(*msg);
            shippedTx.push_back(tx);
            return shipRet;
        };
        s.record = [this](const std::string& hash) { recorded.push_back(hash); };
        return s;
    }

    std::unique_ptr<TransactionProcessor> Processor()
    {
        return std::make_unique<TransactionProcessor>(
            Services(), [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
            [this] { return clock; });
    }

    void RunJobs()
    {
        // The list is moved out first, since a job that leads to another job would otherwise grow
        // the vector while it is being walked. Jobs added meanwhile wait for the next RunJobs().
        auto pending = std::move(jobs);
        jobs.clear();
        for (auto& job : pending)
        {
            job();
        }
    }
};

void Queue(TransactionProcessor& p, const std::string& input, bool isFindUtxo = false)
{
    // 8.4 s lies inside the blackout, as it would for a call the builder has just refused. A
    // failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(p.saveTransaction(At(8.4), "from", "deployer", input, "info", 7, 9, "contract", isFindUtxo), 0);
}
}  // namespace

TEST(ContractCycle, BlackoutIsSecondsEightAndNineOfEveryTen)
{
    struct Case
    {
        double at;
        bool blackout;
    };
    // kNoon is a whole multiple of ten seconds, so an offset modulo ten decides: 58.5 gives 8.5
    // and is inside, 3608 gives 8 and is inside, 60 gives 0 and is outside. The start at 8.0
    // belongs to the blackout, the end at 10.0 does not.
    const Case cases[] = {
        {7.999999, false}, {8.0, true},   {8.4, true},        {9.999999, true},  {10.0, false},
        {17.999999, false}, {18.0, true}, {58.5, true},       {59.999999, true}, {60.0, false},
        {65.0, false},      {0.0, false}, {3608.0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(isLast3SecondsOfCycle(At(c.at)), c.blackout);
    }
    // A cycle starting on a second ending in 0 has no blackout at all.
    for (uint64_t t = At(0); t < At(8); t += 100000)
    {
        ASSERT_FALSE(isLast3SecondsOfCycle(t)) << t - kNoon;
    }
    // The loop above samples every 0.1 s and ends at 7.9 s, so the last microsecond before the
    // blackout needs its own check.
    ASSERT_FALSE(isLast3SecondsOfCycle(At(7.999999)));
}

TEST(ContractResubmit, APassHandsTheQueueOnOnlyOutsideTheBlackoutWithASecondOfItsCycleLeft)
{
    struct Case
    {
        const char* what;
        double passAt;
        size_t handed;
    };
    // The cases follow five-second cycles: a pass at 4.2 s has 5.0 - 4.2 = 0.8 s left and hands
    // nothing on, while 10.4 s has 15.0 - 10.4 = 4.6 s left and does. Exactly one second is
    // enough, one microsecond less is not.
    const Case cases[] = {
        {"blackout", 9.4, 0},
        {"4.6 s left after the blackout", 10.4, 1},
        {"800000 us left", 4.2, 0},
        {"the next cycle", 5.2, 1},
        {"exactly 1000000 us left", 4.0, 1},
        {"999999 us left", 4.000001, 0},
        {"first instant of a cycle", 0.0, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Fake fake;
        auto p = fake.Processor();
        Queue(*p, "call");
        EXPECT_EQ(p->Pass(At(c.passAt)), c.handed);
        // A call that is not handed on has to stay queued for a later pass; it must be neither
        // dropped nor left in the queue once its job exists.
        EXPECT_EQ(p->QueuedCount(), 1 - c.handed);
        EXPECT_EQ(fake.jobs.size(), c.handed);
    }
}

TEST(ContractResubmit, ACallRefusedInTheBlackoutIsBuiltAgainAfterItWithAFreshTimeAndSent)
{
    Fake fake;
    auto p = fake.Processor();
    // The two calls differ in the last flag so that the check on builtFindUtxo shows each call
    // keeping its own value through the queue.
    Queue(*p, "first", true);
    Queue(*p, "second");

    fake.clock = At(9.4);
    EXPECT_EQ(p->Pass(fake.clock), 0U);
    EXPECT_TRUE(fake.jobs.empty());

    fake.clock = At(10.4);
    EXPECT_EQ(p->Pass(fake.clock), 2U);
    // The queue is already empty although no job has run yet: calls leave it when they are handed
    // on, not when they are sent.
    EXPECT_EQ(p->QueuedCount(), 0U);
    fake.RunJobs();

    // FIFO, on the height found now (+1), each with the time of its re-creation.
    ASSERT_EQ(fake.builtInputs, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(fake.builtHeights, (std::vector<uint64_t>{42, 42}));
    EXPECT_EQ(fake.builtFindUtxo, (std::vector<bool>{true, false}));
    ASSERT_EQ(fake.shipped.size(), 2U);
    for (size_t i = 0; i < fake.shipped.size(); ++i)
    {
        const auto& msg = fake.shipped[i];
        // The call was queued with 8.4 s, so finding 10.4 s here shows that the time comes from
        // the new build and not from the queue.
        EXPECT_EQ(fake.shippedTx[i].time(), At(10.4));
        EXPECT_EQ(msg.version(), kNodeVersion);
        EXPECT_EQ(msg.txmsgreq().version(), kNodeVersion);
        EXPECT_EQ(msg.contractdependentaddress_size(), 0);
        const auto& info = msg.txmsgreq().txmsginfo();
        EXPECT_EQ(info.type(), 0U);
        // The message carries the height as looked up, 41, while the builder was asked to build
        // for the next one, 42.
        EXPECT_EQ(info.nodeheight(), 41U);
        CTransaction tx;
        // The transaction also travels serialized inside the message, so it is parsed back to
        // check that this copy carries the fresh time too.
        ASSERT_TRUE(tx.ParseFromString(info.tx()));
        EXPECT_EQ(tx.time(), At(10.4));
        EXPECT_EQ(std::vector<std::string>(info.contractstoragelist().begin(), info.contractstoragelist().end()),
                  (std::vector<std::string>{"c2", "c1"}));
        EXPECT_EQ(msg.txmsgreq().vrfinfo().vrfdata().hash(), "source");
    }
    EXPECT_EQ(fake.recorded, (std::vector<std::string>{"hash-first", "hash-second"}));
}

TEST(ContractResubmit, AReCreationCaughtByANewBlackoutIsQueuedAgainAndLogged)
{
    LogCapture log;
    Fake fake;
    auto p = fake.Processor();
    // The builder finds the blackout once more: it queues the call and answers -99.
    fake.duringBuild = [&](const std::string& input) {
        ASSERT_EQ(p->saveTransaction(fake.clock, "from", "deployer", input, "info", 7, 9, "contract", false), 0);
    };
    fake.buildRet = -99;
    Queue(*p, "call");
    ASSERT_EQ(p->Pass(At(10.4)), 1U);
    // The job was handed on at 10.4 s but runs only now, inside the next blackout, as it might
    // when the pool is busy.
    fake.clock = At(18.1);
    fake.RunJobs();

    EXPECT_TRUE(Logged(log, "Create call contract transaction failed! ret:-99"));
    EXPECT_TRUE(fake.shipped.empty());
    // One entry, the one the builder queued itself: the failed job must not add a second copy of
    // the call.
    EXPECT_EQ(p->QueuedCount(), 1U);
    // 19.0 s is still blackout, so the call waits for the pass at 20.0 s.
    EXPECT_EQ(p->Pass(At(19.0)), 0U);
    EXPECT_EQ(p->Pass(At(20.0)), 1U);
}

TEST(ContractResubmit, EveryFailedReCreationIsRefusedWithItsCodeAndSendsNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(Fake&)> set;
        int code;
        size_t builds;
        size_t ships;
    };
    // The two counts show how far a call gets: without a builder or a height nothing is built, a
    // wrong agent type is noticed only after the build, and a refused delivery has been tried
    // once.
    const Case cases[] = {
        {"no builder", [](Fake& f) { f.withBuilder = false; }, kResubmitNoBuilder, 0, 0},
        {"height unknown", [](Fake& f) { f.heightRet = -5; }, kResubmitNoHeight, 0, 0},
        {"build refused", [](Fake& f) { f.buildRet = -300; }, kResubmitBuildFailed, 1, 0},
        {"not a VRF agent", [](Fake& f) { f.agent = TxHelper::vrfAgentType::Default; }, kResubmitNotVrfAgent, 1, 0},
        {"delivery refused", [](Fake& f) { f.shipRet = -2; }, kResubmitShipFailed, 1, 1},
        {"sent", [](Fake&) {}, 0, 1, 1},
    };
    const ContractTransaction call("from", "deployer", "input", "info", 7, 9, "contract", false);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Fake fake;
        // Has to come before Services(), which decides there whether a builder is given at all.
        c.set(fake);
        EXPECT_EQ(RecreateContractCall(call, fake.Services()), c.code);
        EXPECT_EQ(fake.builtInputs.size(), c.builds);
        EXPECT_EQ(fake.shipped.size(), c.ships);
    }
}

TEST(ContractResubmit, ServicesWithoutACallBuilderRefuseEachDueCallWithALoggedCode)
{
    LogCapture log;
    const ContractTransaction call("from", "deployer", "input", "info", 7, 9, "contract", false);
    ResubmitServices services = ResubmitServices::Default();
    // Only the builder is taken away; the other services stay as Default() supplies them.
    services.build = nullptr;
    EXPECT_EQ(RecreateContractCall(call, services), kResubmitNoBuilder);
    EXPECT_TRUE(Logged(log, "no contract call builder, ret:" + std::to_string(kResubmitNoBuilder)));
}

TEST(ContractResubmit, TheNodeBuildsDueCallsWithItsSignedCallBuilder)
{
    const ResubmitServices services = ResubmitServices::Default();
    // Fatal on purpose, because calling an empty std::function below would throw.
    ASSERT_TRUE(services.build);
    // The real builder: a signed call from an address this node holds no account of
    // is refused before anything is read.
    CTransaction tx;
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    EXPECT_EQ(services.build("not an account of this node", "deployer", "input", "info", 4, tx, agent, vrf, 0, 0,
                             touched, "contract", false, false),
              -1);
}

TEST(ContractResubmit, TheQueueRefusesCallsBeyondItsCapUntilAPassEmptiesIt)
{
    Fake fake;
    auto p = fake.Processor();
    for (size_t i = 0; i < TransactionProcessor::kMaxQueuedCalls; ++i)
    {
        ASSERT_EQ(p->saveTransaction(At(8.0), "from", "deployer", "in", "", 0, 0, "contract", false), 0);
    }
    EXPECT_EQ(p->saveTransaction(At(8.5), "from", "deployer", "over", "", 0, 0, "contract", false),
              kResubmitQueueFull);
    // The refused call must leave the count untouched; one pass then drains the full queue and
    // makes room again.
    EXPECT_EQ(p->QueuedCount(), TransactionProcessor::kMaxQueuedCalls);
    EXPECT_EQ(p->Pass(At(10.0)), TransactionProcessor::kMaxQueuedCalls);
    EXPECT_EQ(p->saveTransaction(At(18.0), "from", "deployer", "again", "", 0, 0, "contract", false), 0);
}

TEST(ContractResubmit, TheQueueRefusesACallThatWouldTakeItPastItsBytesUntilAPassEmptiesIt)
{
    // Calls of 8 MiB of input, as long as a client body may be: far fewer than the
    // count bound fill the bytes.
    Fake fake;
    auto p = fake.Processor();
    const std::string input(8 << 20, 'a');
    size_t queued = 0;
    while (p->saveTransaction(At(8.0), "from", "deployer", input, "", 0, 0, "contract", false) == 0)
    {
        ++queued;
        // Ends the loop with a failure if the byte bound never takes effect, instead of queueing 8
        // MiB copies until memory runs out.
        ASSERT_LE(queued, TransactionProcessor::kMaxQueuedBytes / input.size());
    }
    // Each call is charged 1024 bytes on top of its input. With a bound of 64 MiB, for example,
    // 67108864 / (8388608 + 1024) gives 7 calls and not 8.
    EXPECT_EQ(queued, TransactionProcessor::kMaxQueuedBytes / (input.size() + 1024));
    EXPECT_EQ(p->QueuedCount(), queued);
    EXPECT_LE(p->QueuedBytes(), TransactionProcessor::kMaxQueuedBytes);
    EXPECT_EQ(p->saveTransaction(At(8.5), "from", "deployer", input, "", 0, 0, "contract", false),
              kResubmitQueueBytesFull);
    // A small call still fits beside them; after a pass the large ones do again.
    EXPECT_EQ(p->saveTransaction(At(8.5), "from", "deployer", "in", "", 0, 0, "contract", false), 0);
    EXPECT_EQ(p->Pass(At(10.0)), queued + 1);
    // The pass must give the bytes back along with the calls, otherwise the large call at 18.0 s
    // would still be refused.
    EXPECT_EQ(p->QueuedBytes(), 0u);
    EXPECT_EQ(p->saveTransaction(At(18.0), "from", "deployer", input, "", 0, 0, "contract", false), 0);
}

TEST(ContractResubmit, APassWithAnEmptyQueueLogsNothing)
{
    LogCapture log;
    Fake fake;
    auto p = fake.Processor();
    // Same pass time as the second pass below, so only the content of the queue can explain why
    // one logs and the other does not.
    EXPECT_EQ(p->Pass(At(10.4)), 0U);
    EXPECT_FALSE(Logged(log, "XXXX UTC"));
    Queue(*p, "call");
    EXPECT_EQ(p->Pass(At(10.4)), 1U);
    EXPECT_TRUE(Logged(log, "XXXX UTC contractCycleTime:"));
}

TEST(ContractResubmit, TheLoopPassesEverySecondAndStopRefusesJobsNotYetRun)
{
    // These are declared before the processor and so destroyed after it, since its loop reaches
    // them by reference from another thread.
    std::atomic<size_t> committed{0};
    std::vector<std::function<void()>> jobs;
    std::mutex jobsMutex;
    Fake fake;
    auto services = fake.Services();
    TransactionProcessor p(
        services,
        [&](std::function<void()> job) {
            std::lock_guard<std::mutex> lock(jobsMutex);
            jobs.push_back(std::move(job));
            // Counted after the push and under the same lock, so a reader that sees 1 knows the
            // job is in the list.
            ++committed;
        },
        [] { return At(10.4); });
    Queue(p, "call");
    p.Process();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (committed.load() == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(committed.load(), 1U);

    const auto stopAt = std::chrono::steady_clock::now();
    p.Stop();
    // Stop() has to cut the loop's wait short; one that slept out its period could take the whole
    // of it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(TransactionProcessor::kPassPeriodMs));
    // A job the pool starts after the stop builds nothing; a later pass hands nothing on.
    for (auto& job : jobs)
    {
        job();
    }
    EXPECT_TRUE(fake.builtInputs.empty());
    Queue(p, "late");
    // 10.4 s would normally let the call go, so the zero comes from the stop. Queueing itself is
    // still accepted afterwards.
    EXPECT_EQ(p.Pass(At(10.4)), 0U);
}
