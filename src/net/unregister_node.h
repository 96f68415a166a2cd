#ifndef ZOR_NET_UNREGISTER_NODE_H
#define ZOR_NET_UNREGISTER_NODE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "net/peer_node.h"

// Registration with nodes that are not in the node map yet (seed nodes and nodes
// learned from peers' lists), and the time-keyed stake and unstake node-list
// snapshots of the node-list agreement. One process-wide instance
// (MagicSingleton<UnregisterNode>). The passes block their calling thread for at most
// their time-out; they may run on any thread, one at a time per caller.
class UnregisterNode
{
public:
    // Seconds the seed pass and the learned-node pass wait for their answers.
    static constexpr uint32_t kSeedWaitSeconds = 10;
    static constexpr uint32_t kRegisterWaitSeconds = 5;

    UnregisterNode() = default;

    // Registers with the seeds (IP text -> port, the port unused) and asks them for
    // their peers, then registers with those. false when the wait could not be opened or
    // no seed answered within kSeedWaitSeconds; true otherwise (partial answers are
    // used). An answering seed whose own entry fails VerifyRegisterNode is disconnected.
    bool StartRegisterNode(const std::map<std::string, int>& servers);

    // Registers with learned records (IPv4 value -> record) whose IP the node map does
    // not hold yet. false when the wait could not be opened or nobody answered within
    // kRegisterWaitSeconds (the opened connections are closed); true otherwise, after
    // closing the connections of the nodes that did not answer.
    bool Register(std::map<uint32_t, Node> nodes);

    // Takes a departed peer out of every snapshot. Called under the node map's lock; it
    // takes only the lists' own mutex.
    void DeleteSpiltNodeList(const std::string& address);

    // Inserts the newest stake snapshot into `out` (present keys keep their values);
    // `out` is left alone when there is none.
    void GetConsensusStakeNodelist(std::map<std::string, int>& out);

    // The newest stake snapshot, then the newest unstake snapshot overwriting; `out` is
    // left alone unless both lists hold a snapshot.
    void GetConsensusNodelist(std::map<std::string, int>& out);

private:
    std::mutex _mutex;
    std::map<uint64_t, std::map<std::string, int>> _stakeNodelists;
    std::map<uint64_t, std::map<std::string, int>> _unstakeNodelists;
};

#endif
