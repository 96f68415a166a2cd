#ifndef ZOR_CA_CONTRACT_TRANSACTION_PROCESSOR_H
#define ZOR_CA_CONTRACT_TRANSACTION_PROCESSOR_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "ca/txhelper.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The contract calls refused during the blackout, held back and built again once it
// has passed: the call builder queues a call here instead of building it in the
// blackout; a 1 s loop hands the queue to the tx task pool at the first pass outside
// the blackout with at least a second of its cycle left, and each job builds the call
// afresh (new time, current height) and sends it to its distribution manager.

// One queued contract call, held by value. The time it was refused is not kept.
struct ContractTransaction
{
    ContractTransaction(std::string fromAddr, std::string toAddr, std::string input, std::string info, uint64_t tip,
                        uint64_t transfer, std::string contractAddress, bool isFindUtxo);
    ContractTransaction(const ContractTransaction&) = default;
    ContractTransaction(ContractTransaction&&) = default;

    std::string fromAddr;
    std::string toAddr;
    std::string input;
    std::string info;
    uint64_t tip;
    uint64_t transfer;
    std::string contractAddress;
    bool isFindUtxo;
};

// Codes of saveTransaction.
inline constexpr int kResubmitQueueFull = -1;
inline constexpr int kResubmitQueueBytesFull = -2;
// Codes of RecreateContractCall.
inline constexpr int kResubmitNoBuilder = -1;
inline constexpr int kResubmitNoHeight = -2;
inline constexpr int kResubmitBuildFailed = -3;
inline constexpr int kResubmitNotVrfAgent = -4;
inline constexpr int kResubmitShipFailed = -5;
inline constexpr int kResubmitStopped = -6;

// The call builder, TxHelper::CreateEvmCallContractTransaction's arguments: from,
// deployer, input, info, height, out transaction, out agent kind, out VRF record, tip,
// transfer, out touched contracts, contract address, isFindUtxo, unsigned flag.
using ContractCallBuilder =
    std::function<int(const std::string&, const std::string&, const std::string&, const std::string&, uint64_t,
                      CTransaction&, TxHelper::vrfAgentType&, Vrf&, uint64_t, uint64_t, std::vector<std::string>&,
                      const std::string&, bool, bool)>;

// What a re-creation job uses; Default() reads the node's own services.
struct ResubmitServices
{
    // discoverTransactionHeight.
    std::function<int(uint64_t&)> height;
    // The call builder (the node's: TxHelper::CreateEvmCallContractTransaction);
    // while it is empty every due call is refused with kResubmitNoBuilder.
    ContractCallBuilder build;
    // DropCallShippingTx.
    std::function<int(const std::shared_ptr<ContractTxMsgReq>&, const CTransaction&)> ship;
    // BlockMonitor::addDropshippingTxVec.
    std::function<void(const std::string&)> record;

    static ResubmitServices Default();
};

// Builds the queued call again and sends it to its distribution manager: 0 sent;
// kResubmitNoBuilder; kResubmitNoHeight (height lookup failed); kResubmitBuildFailed
// (the builder refused, -99 included: it queued the call again in a new blackout);
// kResubmitNotVrfAgent (the builder gave another agent kind: nothing is sent);
// kResubmitShipFailed. Every failure is logged; the call is dropped. Any thread.
int RecreateContractCall(const ContractTransaction& call, const ResubmitServices& services);

// The queue and its loop. Reached through MagicSingleton in the node; tests make
// their own with fake services. Every member may be called from any thread.
class TransactionProcessor
{
public:
    // The queue fills only during the 2 s of a blackout; calls beyond this many are
    // refused (kResubmitQueueFull) rather than held.
    static constexpr size_t kMaxQueuedCalls = 4096;
    // The texts of the waiting calls, in bytes: a call's input may be as long as a
    // client body (8 MiB), so the count alone would let the queue hold 32 GiB.
    // A call counts its texts and its record.
    static constexpr size_t kMaxQueuedBytes = 64 << 20;
    static constexpr unsigned int kPassPeriodMs = 1000;
    // A pass hands the queue on only when the cycle has more than this left.
    static constexpr uint64_t kMinCycleLeftUs = 999999;

    // Runs a job (a re-creation) elsewhere; the default commits to the tx task pool.
    using Commit = std::function<void(std::function<void()>)>;

    // The node's services, the tx task pool and the UTC clock.
    TransactionProcessor();
    TransactionProcessor(ResubmitServices services, Commit commit, std::function<uint64_t()> now);
    // Stops the loop.
    ~TransactionProcessor();

    TransactionProcessor(const TransactionProcessor&) = delete;
    TransactionProcessor& operator=(const TransactionProcessor&) = delete;

    // Queues one call refused at `time` (used for the log line only): 0, or (logged,
    // nothing queued) kResubmitQueueFull when kMaxQueuedCalls are waiting and
    // kResubmitQueueBytesFull when the call would take the queue past kMaxQueuedBytes.
    int saveTransaction(uint64_t time, const std::string& fromAddr, const std::string& toAddr,
                        const std::string& input, const std::string& info, uint64_t tip, uint64_t transfer,
                        const std::string& contractAddress, bool isFindUtxo);

    // Starts the loop thread (a pass every kPassPeriodMs); a second start is ignored.
    void Process();
    // Stops and joins the loop thread and refuses every job not yet started
    // (kResubmitStopped) and every later pass. Idempotent.
    void Stop();

    // One pass of the loop at `now`: hands the whole queue on when it is not empty,
    // `now` is outside the blackout and more than kMinCycleLeftUs of its cycle is left.
    // Answers how many calls were handed on.
    size_t Pass(uint64_t now);
    // Empties the queue in FIFO order into re-creation jobs; answers how many.
    size_t processCachedTransactions();

    size_t QueuedCount() const;
    // The bytes the waiting calls count against kMaxQueuedBytes.
    size_t QueuedBytes() const;

private:
    void run();

    ResubmitServices _services;
    Commit _commit;
    std::function<uint64_t()> _now;

    std::queue<ContractTransaction> _transactionQueue;
    // CallBytes of every call in the queue.
    size_t _queuedBytes = 0;
    mutable std::mutex _queueMutex;

    std::thread _processThread;
    std::mutex _runMutex;
    std::condition_variable _wake;
    bool _started = false;
    // Shared with the jobs on the pool, which may outlive a pass.
    std::shared_ptr<std::atomic<bool>> _stopped = std::make_shared<std::atomic<bool>>(false);
};

#endif
