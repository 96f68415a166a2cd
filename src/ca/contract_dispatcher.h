#ifndef ZOR_CA_CONTRACT_DISPATCHER_H
#define ZOR_CA_CONTRACT_DISPATCHER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ca/contract_cycle.h"
#include "net/msg_data.h"

#include "ca_protomsg.pb.h"

// The distribution manager's side of contract scheduling. The intake files each
// accepted contract transaction under its contract cycle; one second after a cycle
// has ended the dispatch loop groups the cycle's transactions by the contracts they
// touch, packs the groups into at most 8 batches, chooses a packager per batch by VRF
// and sends each batch to it as one signed ContractPackagerMsg. A batch that finds no
// packager or cannot be sent is tried again at the next passes, at most
// kMaxDispatchPasses in all, and then dropped with one log line naming its
// transactions; the batches that went are never sent again.
//
// Reached through MagicSingleton in the node; tests make their own with fake
// services. Every public member may be called from any thread.
class ContractDispatcher
{
public:
    // One batch bound for one packager.
    struct msgInfo
    {
        std::vector<TxMsgReq> txMsgReqs;
        std::set<std::string> nodelist;
        Vrf vrf;
    };

    // What the dispatcher uses of the node; Default() reads the node's own services.
    struct Services
    {
        // UTC microseconds.
        std::function<uint64_t()> now;
        // FindContractPackNode(seed, packager, vrf, nodelist): 0 chosen.
        std::function<int(const std::string&, std::string&, Vrf&, std::set<std::string>&)> findPackNode;
        std::function<std::string()> defaultAddr;
        // TxHelper::Sign with the default address over `hash`: 0 signed.
        std::function<int(const std::string& hash, std::string& signature, std::string& pub)> sign;
        // Sends the message to a peer; true when the transport took it.
        std::function<bool(const std::string&, const ContractPackagerMsg&)> send;
        // This node's packager entry, for a batch whose packager is this node (an
        // empty MsgData, fd -1, names the own node).
        std::function<int(const std::shared_ptr<ContractPackagerMsg>&, const MsgData&)> handleLocal;

        static Services Default();
    };

    // The loop's poll period and how long after its start a cycle is dispatched.
    static constexpr unsigned int kPollPeriodMs = 100;
    static constexpr uint64_t kDispatchDelayUs = kContractCycleCloseUs;
    // Passes a batch that found no packager or could not be sent is given.
    static constexpr unsigned int kMaxDispatchPasses = 3;
    // Transactions one cycle may hold; the intake's later ones are refused.
    static constexpr size_t kMaxCycleTransactions = 10000;
    // Priority of the send to a packager.
    static constexpr int kPackagerSendPriority = 14;
    // Bytes of a batch kept for its signature and public key.
    static constexpr size_t kPackagerSignReserveBytes = 1024;

    // Codes.
    static constexpr int kNoGroups = -1;
    static constexpr int kNoBatches = -2;
    static constexpr int kBadTx = -3;
    static constexpr int kNoPackager = -4;
    static constexpr int kSignFailed = -1;
    static constexpr int kSendFailed = -2;
    static constexpr int kCycleFull = -1;

    ContractDispatcher();
    explicit ContractDispatcher(Services services);
    // Stops the loop.
    ~ContractDispatcher();
    ContractDispatcher(const ContractDispatcher&) = delete;
    ContractDispatcher& operator=(const ContractDispatcher&) = delete;

    // Starts the dispatch thread; a second start, or a start after Stop, is ignored.
    void Process();
    // Stops and joins the dispatch thread. Idempotent. Undispatched cycles stay.
    void Stop();

    // File a transaction's touched contracts and its message under `cycleTime`. 0; an
    // entry already held stays unchanged (0 too); kCycleFull (logged) when the cycle
    // holds kMaxCycleTransactions.
    int AddContractInfo(const std::string& txHash, uint64_t cycleTime, const std::vector<std::string>& contracts);
    int AddContractMsgReq(const std::string& txHash, uint64_t cycleTime, const ContractTxMsgReq& msg);

    static bool HasDuplicate(const std::vector<std::string>& a, const std::vector<std::string>& b);

    // The cycle's dependency groups (connected components, each in ascending hash
    // order); transactions without a message are left out.
    std::vector<std::vector<TxMsgReq>> GetDependentData(uint64_t cycleTime);
    // At most 8 batches of whole groups (BatchGroups).
    static std::vector<std::vector<TxMsgReq>> GroupDependentData(const std::vector<std::vector<TxMsgReq>>& groups);
    // SHA-256 hex of the batch's transaction hashes joined without separator: 0, or
    // kBadTx when a transaction does not parse.
    static int BatchSeed(const std::vector<TxMsgReq>& batch, std::string& seed);

    // Groups, batches and chooses packagers: 0 with `distribution` (packager -> batch,
    // several batches may share one), the batches that found none in `unplaced`.
    // kNoGroups, kNoBatches, kBadTx, or kNoPackager when no batch found one.
    int DistributionContractTx(uint64_t cycleTime, std::multimap<std::string, msgInfo>& distribution);
    int DistributionContractTx(uint64_t cycleTime, std::multimap<std::string, msgInfo>& distribution,
                               std::vector<std::vector<TxMsgReq>>& unplaced);

    // Builds, signs (over the SHA-256 of the message serialised with `sign` unset) and
    // sends one ContractPackagerMsg, or hands it to the own packager entry when
    // `packager` is the default address. The message takes the transactions in order
    // while it stays within kMaxPackagerBatchBytes (logged when one is left out);
    // `txMsgReqs` is cut to those it took. 0; kSignFailed (nothing sent); kSendFailed
    // when the transport refused it.
    int SendTxInfoToPackager(const std::string& packager, const Vrf& vrf, std::vector<TxMsgReq>& txMsgReqs,
                             std::set<std::string> nodelist);

    // One pass of the loop at the clock's time: dispatches every cycle due. Answers the
    // number of cycles that left the tables (all sent, or dropped).
    size_t DispatchPass();

    // Cycles held, and the transactions one cycle holds.
    size_t CycleCount();
    size_t CycleSize(uint64_t cycleTime);

private:
    void _DispatcherProcessingFunc();
    // Removes the transactions from the cycle, and the cycle when it is empty.
    void _RemoveTransactions(uint64_t cycleTime, const std::vector<std::string>& hashes);

    Services _services;

    std::thread _dispatcherThread;
    std::mutex _cycleContractsMutex;
    std::mutex _cycleMsgReqsMutex;
    std::mutex _dispatchMutex;
    std::unordered_map<uint64_t, std::unordered_map<std::string, std::vector<std::string>>> _cycleContracts;
    std::unordered_map<uint64_t, std::unordered_map<std::string, TxMsgReq>> _cycleMsgReqs;
    // Passes each cycle has failed; only the dispatch thread (under _dispatchMutex).
    std::map<uint64_t, unsigned int> _failedPasses;

    std::mutex _runMutex;
    std::condition_variable _wake;
    bool _started = false;
    bool _stopped = false;
};

#endif
