/*
 * Generates a steady load of small transfers between the node's own accounts and offers a console
 * menu to start and stop it. StartGenerator claims the stop flag and detaches a thread running
 * RunGenerator, which walks a TransferRing and starts one bounded thread per transfer, batch after
 * batch. A transfer draws an amount, reads the top height, builds the transaction and passes it to
 * WrapAndHandOn. The flag, the generation number and the counters are atomics shared by all these
 * threads, and the replaceable transfer action is guarded by a mutex.
 */
#include "ca/console_tx_generator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "ca/bounded_threads.h"
#include "ca/block_monitor.h"
#include "ca/transaction.h"
#include "ca/tx_intake.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/ca_protomsg.pb.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// Draws are 0 to 9, so with the step below an amount lies between 0 and 0.0009 coin.
constexpr int kAmountDraws = 10;
constexpr double kAmountStep = 10000.0;  // r / 10000 coin
constexpr double kUnitsPerCoin = 100000000.0;
// Half of the smallest unit, in coins: 5e-9 times 100000000 is 0.5. Added before the cast
// truncates, it turns truncation into rounding to the nearest unit.
constexpr double kDecimalTextRound = 5e-9;
constexpr int kSeparatorWidth = 71;

// True means no generator is running, so the process begins in the stopped state.
std::atomic<bool> bStopTx_2{true};
// Which start the running generator belongs to: a generator thread that finds
// another start after its own leaves without touching the flag.
std::atomic<uint64_t> g_generation{0};
// Both totals run for the life of the process; a new start does not reset them.
std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_refused{0};
// GetIndex's rotating index; -1 before its first call.
std::atomic<unsigned int> g_index{static_cast<unsigned int>(-1)};
BoundedThreads g_transfers(ThreadTest::kMaxLiveTransfers);

std::mutex g_actionMutex;
ThreadTest::TransferAction g_action;

ThreadTest::TransferAction CurrentAction()
{
    std::lock_guard<std::mutex> lock(g_actionMutex);
    if (g_action)
    {
        // Returns a copy, so the caller runs the action without holding the mutex and a later
        // SetTransferAction cannot change it in mid-call.
        return g_action;
    }
    return [](const std::string& from, const std::string& to) { ThreadTest::TestCreateTx_2(from, to); };
}

// Starts one transfer thread within the bound.
void StartTransfer(const ThreadTest::TransferAction& action, const std::string& from, const std::string& to)
{
    // The lambda captures copies, since the caller's strings are gone by the next turn of its loop
    // while the thread may still be running.
    g_transfers.Start([action, from, to] { action(from, to); }, "transfer " + from + " -> " + to);
}
// The generator thread of start `generation`.
void RunGenerator(unsigned int count, std::vector<std::string> accounts, int interval, uint64_t generation)
{
    // However the thread ends, a generator that is still the current one is stopped.
    struct StopOnExit
    {
        uint64_t generation;
        ~StopOnExit()
        {
            if (g_generation.load() == generation)
            {
                bStopTx_2 = true;
            }
        }
    } stopOnExit{generation};

    DEBUGLOG("TestCreateTx start at {}", MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    TransferRing ring(std::move(accounts));
    // Returning here also runs stopOnExit, which sets the flag back to stopped so that a later
    // start is possible.
    if (ring.Empty())
    {
        std::cout << "account list is empty" << std::endl;
        return;
    }
    // Read once per run: an action set while the generator is running applies from the next start.
    const ThreadTest::TransferAction action = CurrentAction();
    // The generation test covers a stop and restart during the sleep. Run 1 sleeps, the flag is
    // set, and start 2 clears it again; run 1 wakes to a clear flag, but 2 is not 1, so it leaves
    // and run 2 goes on alone.
    while (!bStopTx_2.load() && g_generation.load() == generation)
    {
        MagicSingleton<ZORbenchmark>::GetInstance()->SetTransactionInitiateBatchSize(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            const auto [from, to] = ring.Next();
            StartTransfer(action, from, to);
        }
        // The flag is not looked at during the sleep or within a batch, so a stop can take up to a
        // whole interval to be noticed.
        std::this_thread::sleep_for(std::chrono::seconds(interval));
    }
}
}  // namespace

std::pair<std::string, std::string> TransferRing::Next()
{
    // The ring must not be empty, or the modulo below divides by zero; RunGenerator checks that
    // first. Accounts A, B, C give A to B, B to C, C to A; a single account pays itself.
    const std::string& from = _accounts[_cursor];
    _cursor = (_cursor + 1) % _accounts.size();
    return {from, _accounts[_cursor]};
}

std::mt19937_64& TransferEngine()
{
    // Each thread has its own engine, seeded at its first use, so concurrent transfers draw
    // without a lock.
    thread_local std::mt19937_64 engine(std::random_device{}());
    return engine;
}

int64_t DrawTransferAmount(std::mt19937_64& engine, std::string& text)
{
    const int r = static_cast<int>(engine() % kAmountDraws);
    const double coins = r / kAmountStep;
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.6f", coins);
    text = buffer;
    // The printed text is parsed back, so the amount shown and the amount sent agree. For r = 3
    // the text is "0.000300", and 0.0003 plus 5e-9 times 100000000 is about 30000.5, cut to 30000
    // units. For r = 0 the 0.5 is cut to 0.
    return static_cast<int64_t>((std::stod(text) + kDecimalTextRound) * kUnitsPerCoin);
}

void ThreadTest::SetStopTxFlag(const bool& flag)
{
    bStopTx_2 = flag;
}

void ThreadTest::GetStopTxFlag(bool& flag)
{
    flag = bStopTx_2.load();
}

bool ThreadTest::StartGenerator(unsigned int count, std::vector<std::string> accounts, int interval)
{
    bool stopped = true;
    // Test and claim are one atomic step: of several simultaneous callers only one turns true into
    // false, and the others return without starting anything.
    if (!bStopTx_2.compare_exchange_strong(stopped, false))
    {
        return false;
    }
    const uint64_t generation = ++g_generation;
    try
    {
        std::thread(RunGenerator, count, std::move(accounts), interval, generation).detach();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("generator thread not started: {}", e.what());
        // Gives the claim back; otherwise the flag would say running with no thread behind it, and
        // later starts would be refused.
        bStopTx_2 = true;
        return false;
    }
    return true;
}

void ThreadTest::TestCreateTx(unsigned int count, std::vector<std::string> accounts, int interval)
{
    // Runs on the calling thread and blocks until stopped. It does not clear the flag itself, so
    // with the flag set it returns without a single batch.
    RunGenerator(count, std::move(accounts), interval, g_generation.load());
}

TransferServices TransferServices::Default()
{
    TransferServices s;
    s.top = [](uint64_t& top) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockTop(top));
    };
    s.build = [](const std::string& from, const std::string& to, int64_t amount, uint64_t height, CTransaction& tx,
                 TxHelper::vrfAgentType& type, Vrf& information) {
        const std::map<std::string, int64_t> recipients{{to, amount}};
        return TxHelper::CreateTxTransaction({from}, recipients, "", height, tx, type, information, false);
    };
    s.handOn = [](const CTransaction& tx, uint64_t top, TxHelper::vrfAgentType type, const Vrf& information) {
        return WrapAndHandOn(tx, top, type, information, true);
    };
    return s;
}

void ThreadTest::TestCreateTx_2(const std::string& from, const std::string& to)
{
    TestCreateTx_2(from, to, TransferServices::Default(), TransferEngine());
}

void ThreadTest::TestCreateTx_2(const std::string& from, const std::string& to, const TransferServices& services,
                                std::mt19937_64& engine)
{
    std::cout << "from:" << addHexPrefix(from) << std::endl;
    std::cout << "to:" << addHexPrefix(to) << std::endl;

    const uint64_t start = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    struct ClearUnlessHandedOn
    {
        bool handedOn = false;
        ~ClearUnlessHandedOn()
        {
            // Covers each early return below, and exceptions too: a transfer that was not handed
            // on clears the benchmark's initiate map instead of adding its times to it.
            if (!handedOn)
            {
                MagicSingleton<ZORbenchmark>::GetInstance()->ClearTransactionInitiateMap();
            }
        }
    } guard;

    std::string amountText;
    const int64_t amount = DrawTransferAmount(engine, amountText);
    // A draw of 0 is expected about once in ten transfers and ends here, before the store is
    // touched.
    if (amount == 0)
    {
        std::cout << "amount = 0" << std::endl;
        DEBUGLOG("amount = 0");
        return;
    }

    uint64_t top = 0;
    if (services.top(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return;
    }

    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf information;
    // Built for the block after the current top, while handOn below is told the top itself.
    int ret = services.build(from, to, amount, top + 1, tx, type, information);
    if (ret != 0)
    {
        ERRORLOG("CreateTxTransaction error!!");
        return;
    }

    ret = services.handOn(tx, top, type, information);
    // Nothing was sent in this case, so neither counter moves and the guard still clears the map.
    if (ret == kHandOnNoUtxoHeight)
    {
        return;
    }
    if (ret == 0)
    {
        ++g_sent;
    }
    else
    {
        ++g_refused;
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}, TxNumber:{}, refused:{}", ret, tx.hash(), g_sent.load(),
             g_refused.load());

    // Set for refused transactions as well as accepted ones: both reached the hand-over, so both
    // have their times recorded and their summary printed.
    guard.handedOn = true;
    MagicSingleton<ZORbenchmark>::GetInstance()->AddTransactionInitiateMap(
        start, MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());

    std::cout << "=====Transaction initiator:" << addHexPrefix(from) << std::endl;
    std::cout << "=====Transaction recipient:" << addHexPrefix(to) << std::endl;
    std::cout << "=====Transaction amount:" << amountText << std::endl;
    std::cout << std::string(kSeparatorWidth, '=') << std::endl << std::endl << std::endl;
}

int WrapAndHandOn(const CTransaction& tx, uint64_t nodeHeight, TxHelper::vrfAgentType type, const Vrf& information,
                  bool monitored)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(kNodeVersion);
    TxMsgInfo* info = msg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(tx.SerializeAsString());
    info->set_nodeheight(nodeHeight);
    uint64_t utxoHeight = 0;
    const int ret = TxHelper::GetTxUtxoHeight(tx, utxoHeight);
    if (ret != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
        return kHandOnNoUtxoHeight;
    }
    info->set_txutxoheight(utxoHeight);
    if (type == TxHelper::vrfAgentType::Vrf)
    {
        *msg->mutable_vrfinfo() = information;
    }
    // Only a Vrf transaction with another identity leaves this node. Everything else goes to the
    // intake here, even when it is not Vrf and its identity is another node.
    if (type == TxHelper::vrfAgentType::Vrf &&
        tx.identity() != MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr())
    {
        if (monitored)
        {
            // The hash is registered before the send, so the monitor already knows it when the
            // transaction goes out.
            MagicSingleton<BlockMonitor>::GetInstance()->addDropshippingTxVec(tx.hash());
        }
        return DropshippingTx(msg, tx);
    }
    if (monitored)
    {
        MagicSingleton<BlockMonitor>::GetInstance()->addDoHandleTxTxVec(tx.hash());
    }
    // `tx` is const and the intake needs a transaction it can write to; what it writes is dropped.
    CTransaction handled;
    return DoHandleTx(msg, handled);
}

void ThreadTest::SetTransferAction(TransferAction action)
{
    std::lock_guard<std::mutex> lock(g_actionMutex);
    g_action = std::move(action);
}

uint64_t ThreadTest::SentCount()
{
    return g_sent.load();
}

uint64_t ThreadTest::RefusedCount()
{
    return g_refused.load();
}

uint64_t ThreadTest::SkippedCount()
{
    return g_transfers.Skipped();
}

unsigned ThreadTest::LiveTransfers()
{
    return g_transfers.Alive();
}

unsigned int ThreadTest::GetIndex(unsigned int& n, std::vector<std::string>& /*accounts*/, bool /*flag*/)
{
    const unsigned int last = 2 * n - 1;  // unsigned: n = 0 leaves no value past it
    unsigned int current = g_index.load();
    unsigned int next = 0;
    do
    {
        // With n = 3 the last index is 5 and the sequence runs 0 to 5, then 0 again. If n shrinks
        // between calls, an index now past the end also returns to 0. A failed exchange reloads
        // `current`, so `next` is worked out afresh and two threads do not take the same step.
        next = current + 1 > last ? 0 : current + 1;
    } while (!g_index.compare_exchange_weak(current, next));
    return next;
}

void CreateMultiThreadAutomaticTransaction()
{
    std::cout << "1. tx " << std::endl;
    std::cout << "2. close" << std::endl;
    std::cout << "chose:";
    int choice = 0;
    std::cin >> choice;
    if (choice == 1)
    {
        bool stopped = false;
        ThreadTest::GetStopTxFlag(stopped);
        // An early look that spares the user the questions. The binding check is the one in
        // StartGenerator, since another start may win while the prompts are open.
        if (!stopped)
        {
            std::cout << "has run" << std::endl;
            return;
        }
        int interval = 0;
        unsigned int count = 0;
        std::cout << "Interval time (seconds):";
        std::cin >> interval;
        std::cout << "Interval frequency :";
        std::cin >> count;
        std::vector<std::string> accounts;
        MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(accounts);
        if (!ThreadTest::StartGenerator(count, std::move(accounts), interval))
        {
            std::cout << "has run" << std::endl;
        }
    }
    else if (choice == 2)
    {
        // Ends the batches only; TestCreateTx_2 does not read the flag, so transfers already
        // started run to their end.
        ThreadTest::SetStopTxFlag(true);
    }
    else
    {
        std::cout << " invalui" << std::endl;
    }
}
