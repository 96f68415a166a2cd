/*
 * Keeps contract calls in a bounded queue and later builds and sends them from pool jobs.
 * saveTransaction fills the queue; the thread started by Process runs Pass, which picks the moment
 * within the dispatch cycle and has processCachedTransactions turn the waiting calls into jobs
 * that run RecreateContractCall. _queueMutex guards the queue with its byte count, _runMutex the
 * start and the stop. The stop flag is shared with the jobs, and once it is set the processor
 * cannot be started again.
 */
#include "ca/contract_transaction_processor.h"

#include <exception>
#include <iostream>
#include <utility>

#include "ca/block_monitor.h"
#include "ca/ca.h"
#include "ca/contract_cycle.h"
#include "ca/contract_tx_request.h"
#include "ca/tx_intake.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

ContractTransaction::ContractTransaction(std::string fromAddr_, std::string toAddr_, std::string input_,
                                         std::string info_, uint64_t tip_, uint64_t transfer_,
                                         std::string contractAddress_, bool isFindUtxo_)
    : fromAddr(std::move(fromAddr_)),
      toAddr(std::move(toAddr_)),
      input(std::move(input_)),
      info(std::move(info_)),
      tip(tip_),
      transfer(transfer_),
      contractAddress(std::move(contractAddress_)),
      isFindUtxo(isFindUtxo_)
{
}

ResubmitServices ResubmitServices::Default()
{
    ResubmitServices s;
    s.height = [](uint64_t& height) { return discoverTransactionHeight(height); };
    s.build = &TxHelper::CreateEvmCallContractTransaction;
    s.ship = [](const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx) {
        return DropCallShippingTx(msg, tx);
    };
    // The monitor is looked up when a hash is recorded, not when the services are put together.
    s.record = [](const std::string& hash) { MagicSingleton<BlockMonitor>::GetInstance()->addDropshippingTxVec(hash); };
    return s;
}

int RecreateContractCall(const ContractTransaction& call, const ResubmitServices& s)
{
    // Calling an empty std::function throws, so a missing builder is answered with a code of its
    // own. The other three services are called without such a test and must be set.
    if (!s.build)
    {
        ERRORLOG("queued contract call of {} to {} refused: no contract call builder, ret:{}", call.fromAddr,
                 call.contractAddress, kResubmitNoBuilder);
        return kResubmitNoBuilder;
    }
    uint64_t height = 0;
    int ret = s.height(height);
    if (ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        return kResubmitNoHeight;
    }
    DEBUGLOG("create tx top: {}", height);

    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> contracts;
    // The transaction is built for the block after the found top, while the request below carries
    // the top itself: with a top of 500 the builder gets 501 and the request 500. The last
    // argument, false, is the builder's unsigned flag.
    ret = s.build(call.fromAddr, call.toAddr, call.input, call.info, height + 1, tx, type, vrf, call.tip,
                  call.transfer, contracts, call.contractAddress, call.isFindUtxo, false);
    if (ret != 0)
    {
        ERRORLOG("Create call contract transaction failed! ret:{}", ret);
        return kResubmitBuildFailed;
    }

    if (type != TxHelper::vrfAgentType::Vrf)
    {
        // Every contract transaction goes to a VRF-chosen manager; any other kind
        // has nowhere to go.
        ERRORLOG("rebuilt contract call {} has agent kind {}, not sent, ret:{}", tx.hash(), static_cast<int>(type),
                 kResubmitNotVrfAgent);
        return kResubmitNotVrfAgent;
    }
    const auto msg =
        std::make_shared<ContractTxMsgReq>(MakeContractTxMsgReq(tx.SerializeAsString(), height, contracts, &vrf));
    ret = s.ship(msg, tx);
    s.record(tx.hash());
    DEBUGLOG("rocessing transaction with hash:{}  ret:{}", tx.hash(), ret);
    if (ret != 0)
    {
        ERRORLOG("rebuilt contract call {} not delivered, ret:{}", tx.hash(), ret);
        return kResubmitShipFailed;
    }
    return 0;
}

// Delegates to the constructor below. A clock given there must count in microseconds, the unit in
// which Pass compares it with kMinCycleLeftUs.
TransactionProcessor::TransactionProcessor()
    : TransactionProcessor(
          ResubmitServices::Default(),
          [](std::function<void()> job) { MagicSingleton<TaskPool>::GetInstance()->CommitTxTask(std::move(job)); },
          [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); })
{
}

TransactionProcessor::TransactionProcessor(ResubmitServices services, Commit commit, std::function<uint64_t()> now)
    : _services(std::move(services)), _commit(std::move(commit)), _now(std::move(now))
{
}

// A std::thread that is still joinable when destroyed ends the process, so the loop is stopped and
// joined first.
TransactionProcessor::~TransactionProcessor()
{
    Stop();
}

int TransactionProcessor::saveTransaction(uint64_t time, const std::string& fromAddr, const std::string& toAddr,
                                          const std::string& input, const std::string& info, uint64_t tip,
                                          uint64_t transfer, const std::string& contractAddress, bool isFindUtxo)
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (_transactionQueue.size() >= kMaxQueuedCalls)
        {
            ERRORLOG("contract call of {} not queued: {} calls wait already, ret:{}", fromAddr, kMaxQueuedCalls,
                     kResubmitQueueFull);
            return kResubmitQueueFull;
        }
        const size_t bytes = sizeof(ContractTransaction) + fromAddr.size() + toAddr.size() + input.size() +
                             info.size() + contractAddress.size();
        // _queuedBytes never passes the limit, so the subtraction cannot wrap, whereas a sum
        // could. With 67000000 of the 67108864 bytes taken, a call of 108864 bytes still fits and
        // one of 108865 is refused.
        if (bytes > kMaxQueuedBytes - _queuedBytes)
        {
            ERRORLOG("contract call of {} ({} bytes) not queued: {} bytes wait already, at most {}, ret:{}", fromAddr,
                     bytes, _queuedBytes, kMaxQueuedBytes, kResubmitQueueBytesFull);
            return kResubmitQueueBytesFull;
        }
        _transactionQueue.emplace(fromAddr, toAddr, input, info, tip, transfer, contractAddress, isFindUtxo);
        _queuedBytes += bytes;
    }
    // Formatting and console output come after the lock is released, so they do not hold up other
    // callers or the loop.
    const std::string formatted = MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(time);
    DEBUGLOG("XXX UTC Time:{}", formatted);
    std::cout << "XXX UTC Time:" << formatted << std::endl;
    return 0;
}

void TransactionProcessor::Process()
{
    // Stop sets its flag under the same mutex. Either this sees the flag and starts nothing, or
    // the thread is already stored in _processThread when Stop goes on to join it.
    std::lock_guard<std::mutex> lock(_runMutex);
    if (_started || _stopped->load())
    {
        return;
    }
    _started = true;
    _processThread = std::thread([this] { run(); });
}

void TransactionProcessor::Stop()
{
    {
        // The flag is set under the mutex the loop waits with; otherwise the wake could fall
        // between the loop's test of the flag and its sleep, and Stop would wait out the rest of
        // the period.
        std::lock_guard<std::mutex> lock(_runMutex);
        _stopped->store(true);
    }
    _wake.notify_all();
    // A thread cannot join itself, so a Stop called from within the loop only sets the flag and
    // lets the loop end by itself.
    if (_processThread.joinable() && _processThread.get_id() != std::this_thread::get_id())
    {
        _processThread.join();
    }
}

void TransactionProcessor::run()
{
    std::unique_lock<std::mutex> lock(_runMutex);
    while (!_stopped->load())
    {
        // The pass runs unlocked so that Stop can set the flag meanwhile. The wait begins when the
        // pass ends, so passes start a period plus their own running time apart.
        lock.unlock();
        // An exception that left the thread's function would end the process; here it costs one
        // pass and the loop goes on.
        try
        {
            Pass(_now());
        }
        catch (const std::exception& e)
        {
            ERRORLOG("contract re-submission pass threw: {}", e.what());
        }
        lock.lock();
        _wake.wait_for(lock, std::chrono::milliseconds(kPassPeriodMs), [this] { return _stopped->load(); });
    }
}

size_t TransactionProcessor::Pass(uint64_t now)
{
    // A pass that returns 0 leaves the queue as it is, and the calls wait for a later one.
    if (_stopped->load() || QueuedCount() == 0 || isLast3SecondsOfCycle(now))
    {
        return 0;
    }
    auto timeUtil = MagicSingleton<TimeUtil>::GetInstance();
    const uint64_t cycleEnd = timeUtil->GetDispathContractCycleTime(now) + TimeUtil::kContractDispatchCycle;
    const uint64_t timeDiff = cycleEnd - now;
    DEBUGLOG("XXXX UTC contractCycleTime:{}, nowTime:{}, timeDiff:{}", timeUtil->FormatUTCTimestamp(cycleEnd),
             timeUtil->FormatUTCTimestamp(now), timeDiff);
    // With 999999 microseconds left the queue is held back, with 1000000 it is handed on. The
    // margin gives the jobs time to build their calls before the cycle ends.
    if (timeDiff <= kMinCycleLeftUs)
    {
        return 0;
    }
    const size_t handed = processCachedTransactions();
    DEBUGLOG("XXXX UTC Time:{}, timeDiff:{}", timeUtil->FormatUTCTimestamp(now), timeDiff);
    return handed;
}

size_t TransactionProcessor::processCachedTransactions()
{
    std::queue<ContractTransaction> due;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // Swapping empties the queue in one short step. The byte count is reset under the same
        // lock because it must match the waiting calls; those handed on no longer count against
        // the limits.
        due.swap(_transactionQueue);
        _queuedBytes = 0;
    }
    // Committed outside the lock: a job may queue its call again.
    const size_t count = due.size();
    while (!due.empty())
    {
        auto call = std::make_shared<ContractTransaction>(std::move(due.front()));
        due.pop();
        // The job holds copies of the services and of the flag's pointer, not this, so it stays
        // valid after the processor is gone. The call sits behind a shared pointer because
        // std::function copies its target, and the copies then share one set of texts.
        _commit([call, services = _services, stopped = _stopped] {
            // The flag is read only as the job begins; a job past this point runs to its end even
            // if Stop is called.
            if (stopped->load())
            {
                ERRORLOG("queued contract call of {} dropped at shutdown, ret:{}", call->fromAddr, kResubmitStopped);
                return;
            }
            try
            {
                // The returned code is not needed: RecreateContractCall logs its own failures, and
                // nothing here tries the call a second time.
                RecreateContractCall(*call, services);
            }
            catch (const std::exception& e)
            {
                ERRORLOG("re-creation of the contract call of {} threw: {}", call->fromAddr, e.what());
            }
        });
    }
    return count;
}

size_t TransactionProcessor::QueuedBytes() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _queuedBytes;
}

// The count may be out of date once the lock is released. Pass uses it only to skip an empty
// queue, and the swap takes whatever is there by then.
size_t TransactionProcessor::QueuedCount() const
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _transactionQueue.size();
}
