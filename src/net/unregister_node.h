#ifndef ZOR_NET_UNREGISTER_NODE_H
#define ZOR_NET_UNREGISTER_NODE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/peer_node.h"

#include "net.pb.h"

// Registration with nodes that are not in the node map yet (seed nodes and nodes
// learned from peers' lists), and the time-keyed stake and unstake node-list
// snapshots of the node-list agreement. One process-wide instance
// (MagicSingleton<UnregisterNode>). The passes block their calling thread for at most
// their time-out; they may run on any thread, one at a time per caller.
class UnregisterNode : public std::enable_shared_from_this<UnregisterNode>
{
public:
    // Seconds the seed pass and the learned-node pass wait for their answers.
    static constexpr uint32_t kSeedWaitSeconds = 10;
    static constexpr uint32_t kRegisterWaitSeconds = 5;

    // Seconds the agreement pass waits for the peers' signed lists.
    static constexpr uint32_t kSyncWaitSeconds = 5;
    // Learned nodes one registration pass after an agreement pass contacts at most (each
    // contact may take a connect and a key exchange); the others wait for a later pass.
    static constexpr size_t kMaxRegistrationsPerPass = 32;
    // Stake plus received investment that puts an address into the stake list: above
    // chain top 0, and while only the genesis block is stored.
    static constexpr uint64_t kStakeListThreshold = 52000000000000ULL;
    static constexpr uint64_t kGenesisStakeListThreshold = 2500000000000ULL;

    UnregisterNode() = default;

    // How the passes send a RegisterNodeReq: net_com::SendRegisterNodeReq's contract
    // (connects when needed, registers the answerer with the wait, answers 0 or a
    // negative code). Replaceable so that tests can stand in for the remote nodes; set
    // it before any pass of this instance runs (not guarded).
    using RegisterSender = std::function<int(Node& dest, const std::string& msgId, bool getNodelist)>;
    void SetRegisterSender(RegisterSender sender);

    // One node-list agreement pass: asks every peer with a connection for its signed
    // list of connected peers (wait kSyncWaitSeconds), counts per address how many
    // verified answerers listed it, stores the counts split by stake
    // (splitAndInsertData), keeps only the newest pair of snapshots, and registers with
    // the learned nodes, or with the configured seeds when it learned none, on a thread
    // of its own (StartRegistrationPass). false when no peer answered (lists unchanged,
    // no registration); true otherwise. Blocks its thread for the wait only.
    bool StartSyncNode();

    // Starts the registration pass that follows an agreement pass on a thread of its
    // own and returns at once: Register with BoundLearned(learned), or, when `learned`
    // is empty, StartRegisterNode with the configured seeds. false, logged, and nobody
    // contacted when the previous such pass still runs or this instance is not owned
    // by a shared pointer (the thread keeps it alive); true when started.
    bool StartRegistrationPass(std::map<uint32_t, Node> learned);
    // true while a pass started by StartRegistrationPass runs.
    bool RegistrationRunning() const;

    // The learned records whose IP no record of `nodelist` holds, the lowest
    // kMaxRegistrationsPerPass IPs of them. Pure.
    static std::map<uint32_t, Node> BoundLearned(const std::map<uint32_t, Node>& learned,
                                                 const std::vector<Node>& nodelist);

    // Whether an answer counts: 0; -1 signature or key empty; -2 key unreadable; -3 the
    // signature does not verify over sha256 of the answer without `sign`; -4 the key
    // does not derive to `ids`, the peer the answer's connection belongs to.
    static int CheckSyncNodeAck(const SyncNodeAck& ack);

    // Counts, per address, the answers that list it (one vote per answerer and
    // address; the answers are serialised SyncNodeAck; those that do not parse, list
    // more than kMaxSyncNodeEntries entries or fail CheckSyncNodeAck are skipped whole, a later answer of the same `ids` replaces an
    // earlier one). The own address `self` is not counted. Every listed entry's public IP
    // enters `learned` (first record per IP; listen port `serverPort`, listen IP
    // `listenIp`).
    static std::map<std::string, int> CountSyncAnswers(const std::vector<std::string>& answers,
                                                       const std::string& self, uint32_t listenIp,
                                                       uint32_t serverPort, std::map<uint32_t, Node>& learned);

    // true when stake + investment reach the stake-list threshold of chain top `top`.
    static bool QualifiesForStakeList(uint64_t top, uint64_t staked, uint64_t invested);

    // Splits counted addresses by stake (database reads) and stores the two snapshots
    // under the current time; nothing is stored when the chain top is unreadable.
    void splitAndInsertData(const std::map<std::string, int>& counts);
    // Stores a pair of snapshots under `time` (replacing a pair with the same key).
    void InsertSnapshots(uint64_t time, std::map<std::string, int> stake, std::map<std::string, int> unstake);
    // Drops the oldest snapshot of each list.
    void ClearSplitNodeListData();
    // Number of snapshots held per list (stake, unstake).
    std::pair<size_t, size_t> SnapshotCounts();

    // Registers with the seeds (IP text -> port, the port unused) and asks them for
    // their peers, then registers with those (BoundLearned of them). false when the wait could not be opened or
    // no seed answered within kSeedWaitSeconds; true otherwise (partial answers are
    // used). An answering seed whose own entry fails VerifyRegisterNode is disconnected.
    bool StartRegisterNode(const std::map<std::string, int>& servers);

    // Registers with learned records (IPv4 value -> record) whose IP the node map does
    // not hold yet. false when the wait could not be opened or nobody answered within
    // kRegisterWaitSeconds (the opened connections are closed); true otherwise, after
    // closing the connections of the nodes that did not answer.
    bool Register(std::map<uint32_t, Node> nodes);

    // Takes a departed peer out of every snapshot (all of them, so that no reader
    // meets a peer that left the map). Called under the node map's lock; it
    // takes only the lists' own mutex.
    void DeleteSpiltNodeList(const std::string& address);

    // Inserts the newest stake snapshot into `out` (present keys keep their values);
    // `out` is left alone when there is none.
    void GetConsensusStakeNodelist(std::map<std::string, int>& out);

    // The newest stake snapshot, then the newest unstake snapshot overwriting; `out` is
    // left alone unless both lists hold a snapshot.
    void GetConsensusNodelist(std::map<std::string, int>& out);

    using SnapshotList = std::map<uint64_t, std::map<std::string, int>>;
    // Copies of both snapshot lists whole (time -> address -> count), oldest first.
    void GetIpMap(SnapshotList& stake, SnapshotList& unstake);

    // The most records Add keeps; nothing in the node adds any.
    static constexpr size_t kMaxRegistrationRecords = 1024;
    // Stores `node` under the text of its public IP and port ("a.b.c.d:port"), replacing
    // a record of that key. 0 stored; -1 (logged) when kMaxRegistrationRecords other
    // keys are held. Any thread.
    int Add(const Node& node);
    // The records Add holds (read only by the cache dump's count). Any thread.
    size_t RegistrationRecordCount();

    // The mean of `counts` in integer division (summed in 64 bits, truncated toward
    // zero). An empty list prints "Error: Vector is empty." and answers 0. Pure.
    static int IntegerMean(const std::vector<int>& counts);

private:
    int _Send(Node& dest, const std::string& msgId, bool getNodelist);

    RegisterSender _sendRegister;  // empty: net_com::SendRegisterNodeReq
    std::atomic<bool> _registering{false};
    std::mutex _mutex;
    SnapshotList _stakeNodelists;
    SnapshotList _unstakeNodelists;
    std::mutex _recordsMutex;
    std::map<std::string, Node> _records;
};

#endif
