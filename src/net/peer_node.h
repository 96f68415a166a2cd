#ifndef ZOR_NET_PEER_NODE_H
#define ZOR_NET_PEER_NODE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "net/ecdh_key.h"
#include "net/node.h"

// Node-kind filter of GetNodelist: both values select every record, any other
// value selects none.
enum NodeType : uint32_t
{
    kNodeTypeAll = 0,
    kNodeTypeAny = 1,
};

// The node map: the records of the admitted peers keyed by address, and the node's
// own record. One process-wide instance (MagicSingleton<PeerNode>).
//
// Every operation may be called from any thread. The map has a reader-writer lock
// (exclusive for changes, shared for reads); the own record has its own mutex; the two
// are never held together. Records leave only as copies: a caller that changes one
// writes it back with Update or AddOrUpdate, and the last writer wins. While the map
// lock is held only the transport's buffer registry and the node-list snapshots are
// entered, never the other way round.
//
// A closed socket number is cleared (fd -1) from every record that held it, in the
// same critical section as the close, so a later connection that reuses the number is
// never taken for that peer.
class PeerNode
{
public:
    PeerNode();

    // Admits a new peer. true when stored; false when the network-wide height estimate
    // reports failure, the address is empty, the name or logo fails the configuration
    // check, or the address is already in the map (the present record is kept).
    bool Add(const Node& node);
    // Replaces the stored record of the address whole. false when the height estimate
    // reports failure or the address is not in the map (nothing is added).
    bool Update(const Node& node);
    // Stores the record under its address whatever was there. Always true.
    bool AddOrUpdate(Node node);

    // Closes the peer's socket, releases its buffers, takes it out of the node-list
    // snapshots and erases the record; only logs when the address is unknown.
    void DeleteNode(const std::string& address);
    // Called by the transport when a socket fails or closes: erases the first record on
    // that socket (address order) with its buffers and snapshot entries, or else releases
    // the buffers of the socket itself; then, for fd > 0, closes the socket.
    void DeleteByFd(int fd);
    // For fd > 0 releases the socket's buffers and closes it; the records that held the
    // socket stay, without it.
    void CloseFd(int fd);

    // Heartbeat step of one peer, in place under the map lock: lowers its credit by 1.
    // Answers the new credit (> 0) with a copy of the record in `out`; 0 when the credit
    // ran out, after deleting the peer as DeleteNode does (`out` holds its last record);
    // -1 when the address is not in the map.
    int HeartbeatTick(const std::string& address, Node& out);
    // Restores the peer's heartbeat credit in place; false when it is not in the map.
    bool ResetHeart(const std::string& address);
    // Sets the peer's stored chain height in place; false when it is not in the map.
    bool SetHeight(const std::string& address, uint32_t height);

    // Copies the record of an address into `out`; false when it is not in the map.
    bool FindNode(const std::string& id, Node& out);
    // Copies the first record (address order) on socket `fd`; false when none holds it
    // or fd < 1.
    bool FindNodeByFd(int fd, Node& out);
    // true when the record on socket `fd` exists and carries the address `id`;
    // otherwise logs "Invalid message ..." and answers false. Binds a sender id named
    // in a message to the connection the message came on.
    static bool PeerNodeVerifyNodeId(int fd, const std::string& id);

    // Copies of the records in address order: all of them for type 0 or 1 (only those
    // with a socket when mustAlive), none for other types.
    std::vector<Node> GetNodelist(NodeType type = kNodeTypeAll, bool mustAlive = false);
    // The same selection entered into `out` as address -> false.
    void GetNodelist(std::map<std::string, bool>& out, NodeType type = kNodeTypeAll, bool mustAlive = false);
    uint64_t GetNodelistSize();

    // Opens the connection to a peer record before the first message to it.
    // 0: connected (the caller's copy now holds the socket in fd and the local port in
    // publicPort; the map is not changed); -1: the record already has a socket; -2: the
    // connection failed, or its buffers could not be registered (the socket is closed
    // again); -3: the address is already in the map (it keeps its own connection).
    // A connected socket is added to the event loop (input, output, edge-triggered).
    int ConnectNode(Node& node);
    // Closes the record's socket and releases the buffers under (publicIp, publicPort).
    // 0 done; -1 when fd < 1. The record stays in the map, without the socket.
    int DisconnectNode(const Node& node);
    // The same with the given key and socket. 0 done; -1 when fd < 1.
    int DisconnectNode(uint32_t ip, uint16_t port, int fd);

    // Stores the connection key of socket fd, whose buffer is registered under (ip,
    // port), under the map lock that every close path holds: a key (with its cipher
    // contexts) is never kept for a connection that closed while the exchange ran.
    // 0 stored; -1 the connection has no buffer any more (closed): nothing stored.
    int AddConnectionKey(int fd, uint32_t ip, uint16_t port, const EcdhKey& key);

    // Re-keys a peer that now signs with another account: the record of the old key's
    // address moves, with its connection, to the new key's address and identity. 0 done;
    // -1 an empty key; -2 old address not in the map; -3 the new address is already in
    // the map (the old record is then deleted and its connection closed).
    int UpdateAddress(const std::string& oldPub, const std::string& newPub);

    // "\n", 108 dashes, each record's InfoStr(), the dashes, "PeerNode size is: N\n".
    std::string NodelistInfo(const std::vector<Node>& nodes);
    // The same layout on standard output, each record through Node::Print().
    void Print(const std::vector<Node>& nodes);
    void Print(const Node& node);

    // The own record, each under the self mutex.
    std::string GetSelfId();
    std::string GetAddress();
    std::string GetSelfPub();
    Node GetSelfNode();
    void SetSelfId(const std::string& address);
    void SetSelfIdentity(const std::string& identity);
    void SetSelfName(const std::string& name);
    void SetSelfLogo(const std::string& logo);
    void SetSelfVer(const std::string& version);
    void SetSelfIpPublic(uint32_t ip);
    void SetSelfIpListen(uint32_t ip);
    void SetSelfPortPublic(uint16_t port);
    void SetSelfPortListen(uint16_t port);
    void SetSelfHeight(uint32_t height);
    // Refreshes the own height from the chain: the callback's negative answer is
    // returned and nothing stored; otherwise the height is stored and 0 answered.
    // Without a callback logs "Set self chain height: callback empty!!!" and answers 0.
    int SetSelfHeight();
    // SetSelfHeight(), then the stored own height.
    uint32_t GetSelfChainHeightNewest();

    // Makes the process-wide node map the peer source of the configuration's hourly
    // seed-list refresh.
    static void ServeSeedListRefresh();
    // ServeSeedListRefresh(), then starts (detached) the thread that waits until the
    // transport listens and then registers with the configured seed nodes. true.
    bool NodelistRefreshThreadInit();
    // Starts (detached) the node-list agreement thread: a pass
    // (UnregisterNode::StartSyncNode) every g_nodelistRefreshTime seconds, the first one
    // that long after the start, until StopNodesSwap. true.
    bool NodelistSwitchThread();
    // Lets the agreement thread end after its current sleep; waits for nothing.
    void StopNodesSwap();

private:
    static void NodelistRefreshThreadFun();
    static void NodelistSwitchThreadFun(std::shared_ptr<std::atomic<bool>> running);
    // With the map lock held exclusively: closes the record's socket, releases its
    // buffers, takes it out of the agreement lists and erases it.
    void _DeleteLocked(std::map<std::string, Node>::iterator it);

    // With the map lock held exclusively: sets fd -1 in every record on `fd`.
    void _ForgetFdLocked(int fd);
    // With the map lock held exclusively: for fd > 0 removes the socket from the event
    // loop, clears it from every record and closes it.
    void _CloseSocketLocked(int fd);
    // Releases the transport buffers under (ip, port), logging when there were none.
    static void _DeleteBuffer(uint32_t ip, uint32_t port);

    std::shared_mutex _mapMutex;
    std::map<std::string, Node> _nodeMap;

    std::mutex _selfMutex;
    Node _selfNode;

    std::shared_ptr<std::atomic<bool>> _running;
};

#endif
