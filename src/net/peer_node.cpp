/*
 * Keeps the map of known peers by address and ties each record to its socket, transport buffers,
 * key and event-loop entry, so that dropping a peer releases them together. _mapMutex guards the
 * map and _selfMutex the node's own record; no method here holds both. Helpers ending in Locked
 * expect the exclusive map lock, and since std::shared_mutex is not recursive, nothing called
 * under it may come back into a method that locks the map. ConnectNode opens a connection but
 * leaves adding the record to its caller. Detached threads register with the configured servers
 * and repeat the node-list synchronisation.
 */
#include "net/peer_node.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "common/config.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/buffer_crol.h"
#include "net/epoll_mode.h"
#include "net/ip_port.h"
#include "net/key_exchange_manager.h"
#include "net/net_callback.h"
#include "net/net_global.h"
#include "net/unregister_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{

const std::string kDashLine(108, '-');

// Add and Update refuse while the network-wide height estimate reports failure. It
// reads the node map itself, so it runs before the map lock is taken.
bool ChainHeightKnown()
{
    // With no callback installed the check passes. Otherwise only the callback's bool counts; the
    // height it fills in is dropped.
    if (!net_callback::calculateChainHeightCallback)
    {
        return true;
    }
    uint64_t height = 0;
    return net_callback::calculateChainHeightCallback(height);
}

}  // namespace

// The flag is held by shared_ptr because the detached switch thread keeps its own copy and may
// outlive this object.
PeerNode::PeerNode() : _running(std::make_shared<std::atomic<bool>>(true)) {}

bool PeerNode::Add(const Node& node)
{
    if (!ChainHeightKnown())
    {
        ERRORLOG("chain height estimate failed, node {} not added", node.address);
        return false;
    }
    if (node.address.empty())
    {
        ERRORLOG("node address is empty");
        return false;
    }
    if (const int ret = MagicSingleton<Config>::GetInstance()->_Verify(node); ret != 0)
    {
        ERRORLOG("node {} name or logo refused: {}", node.address, ret);
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    // An address already listed keeps its record, socket included. Replacing one is the work of
    // Update or AddOrUpdate.
    if (_nodeMap.count(node.address) != 0)
    {
        return false;
    }
    DEBUGLOG("PeerNode::Add ip:{}, publicport:{}, fd:{}", IpPort::IpSz(node.publicIp), node.publicPort, node.fd);
    _nodeMap.emplace(node.address, node);
    return true;
}

bool PeerNode::Update(const Node& node)
{
    if (!ChainHeightKnown())
    {
        ERRORLOG("chain height estimate failed, node {} not updated", node.address);
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(node.address);
    if (it == _nodeMap.end())
    {
        return false;
    }
    DEBUGLOG("PeerNode::Update ip:{}, publicport:{}, fd:{}", IpPort::IpSz(node.publicIp), node.publicPort, node.fd);
    // The whole record is replaced, so a caller working from an old copy also puts back that
    // copy's fd, pulse and height. For a single field use ResetHeart or SetHeight.
    it->second = node;
    return true;
}

// Takes the record as given: the height estimate, the Config check and the empty-address test of
// Add are not applied here.
bool PeerNode::AddOrUpdate(Node node)
{
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    // std::move is only a cast, so node.address is still intact when it is read as the key; the
    // strings move in the assignment afterwards.
    _nodeMap[node.address] = std::move(node);
    return true;
}

void PeerNode::DeleteNode(const std::string& address)
{
    DEBUGLOG("DeleteNode addr:{}", address);
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(address);
    if (it == _nodeMap.end())
    {
        DEBUGLOG("Not found  {} in _nodeMap", address);
        return;
    }
    _DeleteLocked(it);
}

void PeerNode::_DeleteLocked(std::map<std::string, Node>::iterator it)
{
    // A copy, because _CloseSocketLocked sets the fd of the record in the map to kNoSocket.
    const Node node = it->second;
    _CloseSocketLocked(node.fd);
    if (!MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(node.publicIp, static_cast<uint16_t>(node.publicPort)))
    {
        ERRORLOG("\033[31mDeleteBuffer ERROR ip:({}), port:({}) \033[0m", IpPort::IpSz(node.publicIp), node.publicPort);
    }
    MagicSingleton<UnregisterNode>::GetInstance()->DeleteSpiltNodeList(node.address);
    // Erased last, while the iterator is still needed; callers must not use theirs after this
    // method.
    _nodeMap.erase(it);
}

// Takes one heartbeat credit from a peer and drops the peer when none is left. Answers -1 for an
// unknown address, otherwise the credit that remains: a full pulse of 3 gives 2, then 1, and the
// third tick without a reset gives 0 and deletes the record.
int PeerNode::HeartbeatTick(const std::string& address, Node& out)
{
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(address);
    if (it == _nodeMap.end())
    {
        return -1;
    }
    // Read-modify-write under the lock: a ping or pong that restored the credit after
    // the caller's snapshot is counted down from, never overwritten.
    it->second.pulse -= 1;
    // Copied before a possible deletion, so the caller still learns who was dropped. After an
    // answer of 0 the fd in out is already closed and serves only as information.
    out = it->second;
    if (it->second.pulse > 0)
    {
        return it->second.pulse;
    }
    _DeleteLocked(it);
    return 0;
}

bool PeerNode::ResetHeart(const std::string& address)
{
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(address);
    if (it == _nodeMap.end())
    {
        return false;
    }
    it->second.ResetHeart();
    return true;
}

// Changes the one field in place under the lock, so a concurrent change to another field of the
// record is not lost, as it could be with a copy written back through Update.
bool PeerNode::SetHeight(const std::string& address, uint32_t height)
{
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(address);
    if (it == _nodeMap.end())
    {
        return false;
    }
    it->second.SetHeight(height);
    return true;
}

// Drops whatever belongs to a socket, whether or not a peer has been recorded for it. With a
// record, the buffers are found by its IP and port and the record goes too; without one, as before
// a peer has registered, they are found by the socket number.
void PeerNode::DeleteByFd(int fd)
{
    DEBUGLOG("DeleteNode ip:{}, fd:{}", IpPort::IpSz(IpPort::GetPeerNip(fd)), fd);
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.begin();
    while (it != _nodeMap.end() && it->second.fd != fd)
    {
        ++it;
    }
    if (it != _nodeMap.end())
    {
        _DeleteBuffer(it->second.publicIp, it->second.publicPort);
        MagicSingleton<UnregisterNode>::GetInstance()->DeleteSpiltNodeList(it->first);
        _nodeMap.erase(it);
    }
    else if (!MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(fd))
    {
        ERRORLOG("DeleteBuffer ERROR fd:{}", fd);
    }
    // Comes last: the search above needs the fd still in the record, and DeleteBuffer(fd) needs
    // the number to still mean this connection.
    _CloseSocketLocked(fd);
}

// Closes the connection but keeps a peer's record, which is left with fd kNoSocket, whereas
// DeleteByFd removes the record as well.
void PeerNode::CloseFd(int fd)
{
    DEBUGLOG("DeleteNode ip:{}", IpPort::IpSz(IpPort::GetPeerNip(fd)));
    if (fd <= 0)
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    // Done before the close, after which the same number could already belong to another
    // connection.
    MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(fd);
    _CloseSocketLocked(fd);
}

bool PeerNode::FindNode(const std::string& id, Node& out)
{
    std::shared_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(id);
    if (it == _nodeMap.end())
    {
        return false;
    }
    // The caller gets a copy; later changes in the map do not reach it, and its fd may be closed
    // by the time it is used.
    out = it->second;
    return true;
}

bool PeerNode::FindNodeByFd(int fd, Node& out)
{
    // Records without a socket hold -1: no socket number below 1 names a peer.
    if (fd <= 0)
    {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(_mapMutex);
    for (const auto& [address, node] : _nodeMap)
    {
        if (node.fd == fd)
        {
            out = node;
            return true;
        }
    }
    return false;
}

bool PeerNode::PeerNodeVerifyNodeId(int fd, const std::string& id)
{
    Node node;
    // The lookup result is tested first: with no record found, node.address is empty and would
    // match an empty id.
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(fd, node) || node.address != id)
    {
        ERRORLOG("Invalid message peerNode_id:{}, node.address:{}", id, node.address);
        return false;
    }
    return true;
}

// Snapshot of the records in address order. A type other than kNodeTypeAll or kNodeTypeAny gives
// an empty list, and mustAlive leaves out records without a socket.
std::vector<Node> PeerNode::GetNodelist(NodeType type, bool mustAlive)
{
    std::vector<Node> out;
    if (type != kNodeTypeAll && type != kNodeTypeAny)
    {
        return out;
    }
    std::shared_lock<std::shared_mutex> lock(_mapMutex);
    out.reserve(_nodeMap.size());
    for (const auto& [address, node] : _nodeMap)
    {
        if (!mustAlive || node.IsConnected())
        {
            out.push_back(node);
        }
    }
    return out;
}

void PeerNode::GetNodelist(std::map<std::string, bool>& out, NodeType type, bool mustAlive)
{
    for (const Node& node : GetNodelist(type, mustAlive))
    {
        // An address already in out is set back to false; other entries of the caller's map stay.
        out[node.address] = false;
    }
}

uint64_t PeerNode::GetNodelistSize()
{
    std::shared_lock<std::shared_mutex> lock(_mapMutex);
    return _nodeMap.size();
}

// Opens a connection to node.publicIp and node.listenPort. Answers 0, -1 when node already holds a
// socket, -2 when the connection or its buffers could not be made, and -3 when the address is
// already listed. On success node carries the socket, and publicPort becomes the local port,
// because that is the second half of the buffer key for an outgoing connection.
int PeerNode::ConnectNode(Node& node)
{
    if (node.fd > 0)
    {
        return -1;
    }
    {
        // Scoped so that the map is not locked while the connection is being made.
        std::shared_lock<std::shared_mutex> lock(_mapMutex);
        if (_nodeMap.count(node.address) != 0)
        {
            // A known node is reached over the connection it already has; answering
            // success here would hand the caller a record without a socket.
            ERRORLOG("ConnectNode: address:{} ip:{} port:{} is already in the node map", node.address,
                     IpPort::IpSz(node.publicIp), node.listenPort);
            return -3;
        }
    }
    node.connKind = kConnKindOutgoing;
    DEBUGLOG("node.connKind: {}", static_cast<uint32_t>(node.connKind));
    uint16_t localPort = 0;
    const int fd = net_com::InitConnection(node.publicIp, static_cast<uint16_t>(node.listenPort), localPort);
    if (fd <= 0)
    {
        ERRORLOG("ConnectNode: connection to ip:{} port:{} failed, ret:{}", IpPort::IpSz(node.publicIp), node.listenPort, fd);
        return -2;
    }
    DEBUGLOG("||||ConnectNode: ip:({}) port:({}) fd:{} ", IpPort::IpSz(node.publicIp), localPort, fd);
    // The buffers are registered before the event loop watches the socket, so that the first event
    // finds them.
    if (!MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(node.publicIp, localPort, fd))
    {
        // Another connection already owns the key: this one could never be served.
        ERRORLOG("ConnectNode: buffer of ip:{} port:{} not registered", IpPort::IpSz(node.publicIp), localPort);
        close(fd);
        return -2;
    }
    // Set only once the buffers exist, so after -2 the node still holds no socket.
    node.fd = fd;
    node.publicPort = localPort;
    if (!MagicSingleton<EpollMode>::GetInstance()->EpollLoop(fd, kEpollConnectionEvents))
    {
        ERRORLOG("ConnectNode: fd:{} not added to the event loop", fd);
    }
    return 0;
}

// Ends the connection but leaves the peer's record in the map, with its fd reset by
// _CloseSocketLocked. The buffers are looked up by the IP and port of the node passed in, not by
// those of the stored record, so these must be the connection's key.
int PeerNode::DisconnectNode(const Node& node)
{
    if (node.fd < 1)
    {
        return -1;
    }
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    _CloseSocketLocked(node.fd);
    _DeleteBuffer(node.publicIp, node.publicPort);
    return 0;
}

int PeerNode::DisconnectNode(uint32_t ip, uint16_t port, int fd)
{
    DEBUGLOG("DeleteNode ip:{}", IpPort::IpSz(IpPort::GetPeerNip(fd)));
    Node node;
    // The other overload reads just these three fields.
    node.publicIp = ip;
    node.publicPort = port;
    node.fd = fd;
    return DisconnectNode(node);
}

int PeerNode::AddConnectionKey(int fd, uint32_t ip, uint16_t port, const EcdhKey& key)
{
    // The closing paths remove buffers and key under this same lock, so the connection cannot go
    // away between the test and addKey. Otherwise the key could be stored after the close and be
    // found by the next connection given that number.
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    if (!MagicSingleton<BufferCrol>::GetInstance()->IsExists(ip, port))
    {
        ERRORLOG("connection fd:{} ip:{} port:{} closed before its key was stored", fd, IpPort::IpSz(ip), port);
        return -1;
    }
    MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(fd, key);
    return 0;
}

int PeerNode::UpdateAddress(const std::string& oldPub, const std::string& newPub)
{
    if (oldPub.empty() || newPub.empty())
    {
        ERRORLOG("UpdateAddress: empty public key");
        return -1;
    }
    // Both addresses are derived before the lock, which keeps the key work out of the locked
    // section.
    const std::string oldAddress = GenerateAddr(oldPub);
    const std::string newAddress = GenerateAddr(newPub);
    std::unique_lock<std::shared_mutex> lock(_mapMutex);
    auto it = _nodeMap.find(oldAddress);
    if (it == _nodeMap.end())
    {
        ERRORLOG("UpdateAddress: {} not in the node map", oldAddress);
        return -2;
    }
    if (_nodeMap.count(newAddress) != 0)
    {
        // Two records cannot share the new address: the old one goes with its connection.
        _DeleteLocked(it);
        ERRORLOG("UpdateAddress: new address {} refused", newAddress);
        return -3;
    }
    // The peer re-keyed on the connection it signed the notice on: the record keeps
    // that socket under the new address, so the peer stays reachable and listed.
    Node node = it->second;
    // Only address and identity change; socket, ports, height and pulse come along with the copy.
    node.address = newAddress;
    node.identity = newPub;
    MagicSingleton<UnregisterNode>::GetInstance()->DeleteSpiltNodeList(oldAddress);
    // A map key cannot be changed in place, so the record is taken out and put in again. Both
    // steps happen under one lock, so no reader sees the peer missing.
    _nodeMap.erase(it);
    _nodeMap.emplace(newAddress, node);
    DEBUGLOG("UpdateAddress: {} is now {} on fd {}", oldAddress, newAddress, node.fd);
    return 0;
}

std::string PeerNode::NodelistInfo(const std::vector<Node>& nodes)
{
    std::string out = "\n" + kDashLine + "\n";
    for (const Node& node : nodes)
    {
        out += node.InfoStr();
    }
    out += kDashLine + "\n";
    out += "PeerNode size is: " + std::to_string(nodes.size()) + "\n";
    return out;
}

// Node::Print ends its line twice, so here an empty line follows each record, unlike in
// NodelistInfo.
void PeerNode::Print(const std::vector<Node>& nodes)
{
    std::cout << "\n" << kDashLine << std::endl;
    for (const Node& node : nodes)
    {
        node.Print();
    }
    std::cout << kDashLine << std::endl;
    std::cout << "PeerNode size is: " << nodes.size() << std::endl;
}

void PeerNode::Print(const Node& node)
{
    std::cout << "\n" << kDashLine << std::endl;
    node.Print();
    std::cout << kDashLine << std::endl;
}

std::string PeerNode::GetSelfId()
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    return _selfNode.address;
}

std::string PeerNode::GetAddress()
{
    return GetSelfId();
}

std::string PeerNode::GetSelfPub()
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    return _selfNode.pub;
}

// A copy made under one lock, so its fields belong together; calling the single getters one after
// another may mix values from before and after a change.
Node PeerNode::GetSelfNode()
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    return _selfNode;
}

// This setter and those below lock separately, so a reader can see the own record between two of
// them.
void PeerNode::SetSelfId(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.address = address;
}

void PeerNode::SetSelfIdentity(const std::string& identity)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.identity = identity;
}

void PeerNode::SetSelfName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.name = name;
}

void PeerNode::SetSelfLogo(const std::string& logo)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.logo = logo;
}

void PeerNode::SetSelfVer(const std::string& version)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.version = version;
}

void PeerNode::SetSelfIpPublic(uint32_t ip)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.publicIp = ip;
}

void PeerNode::SetSelfIpListen(uint32_t ip)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.listenIp = ip;
}

void PeerNode::SetSelfPortPublic(uint16_t port)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.publicPort = port;
}

void PeerNode::SetSelfPortListen(uint16_t port)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.listenPort = port;
}

void PeerNode::SetSelfHeight(uint32_t height)
{
    std::lock_guard<std::mutex> lock(_selfMutex);
    _selfNode.height = height;
}

// Fetches the chain height and stores it in the own record. With no callback installed it answers
// 0 and changes nothing; a negative answer from the callback is passed on and the stored height
// stays.
int PeerNode::SetSelfHeight()
{
    if (!net_callback::chainHeightCallback)
    {
        DEBUGLOG("Set self chain height: callback empty!!!");
        return 0;
    }
    uint32_t height = 0;
    // Called without _selfMutex, so a slow callback does not hold up readers of the own record.
    const int ret = net_callback::chainHeightCallback(height);
    if (ret < 0)
    {
        return ret;
    }
    SetSelfHeight(height);
    return 0;
}

uint32_t PeerNode::GetSelfChainHeightNewest()
{
    // Must come before the lock, since the setter takes the same non-recursive mutex. Its result
    // is not used: when the refresh fails, the last stored height is answered.
    SetSelfHeight();
    std::lock_guard<std::mutex> lock(_selfMutex);
    return _selfNode.height;
}

void PeerNode::ServeSeedListRefresh()
{
    // Config receives a function, not a list, so each call reads the map as it is then. The false
    // includes peers without a socket.
    Config::SetNodelistSource([] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false); });
}

bool PeerNode::NodelistRefreshThreadInit()
{
    // Installed before the thread starts, so the list source is in place when registration begins.
    ServeSeedListRefresh();
    std::thread(NodelistRefreshThreadFun).detach();
    return true;
}

void PeerNode::NodelistRefreshThreadFun()
{
    // An exception leaving a thread's function would end the process, so it is caught and logged
    // here.
    try
    {
        {
            std::unique_lock<std::mutex> lock(global::g_mutexListenThread);
            // The predicate lets the wait pass at once when the flag is already set and guards
            // against spurious wake-ups. The inner block frees the mutex before the registration
            // starts.
            global::g_condListenThread.wait(lock, [] { return global::g_ListenThreadInited; });
        }
        auto config = MagicSingleton<Config>::GetInstance();
        const int port = static_cast<int>(config->GetServerPort());
        std::map<std::string, int> servers;
        for (const auto& server : config->GetServer())
        {
            // Being a map, this asks a server listed twice only once; all entries get this node's
            // own configured server port.
            servers[server] = port;
        }
        MagicSingleton<UnregisterNode>::GetInstance()->StartRegisterNode(servers);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("seed registration stopped: {}", e.what());
    }
}

bool PeerNode::NodelistSwitchThread()
{
    std::thread(NodelistSwitchThreadFun, _running).detach();
    return true;
}

void PeerNode::NodelistSwitchThreadFun(std::shared_ptr<std::atomic<bool>> running)
{
    while (true)
    {
        // Sleeping comes first, so the first pass runs one interval after the start. The interval
        // is read anew each round, and a stop is noticed only when the current sleep ends.
        sleep(static_cast<unsigned int>(global::g_nodelistRefreshTime.load()));
        if (!running->load())
        {
            return;
        }
        // Inside the loop, so a failed pass is logged and the next round still runs.
        try
        {
            MagicSingleton<UnregisterNode>::GetInstance()->StartSyncNode();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("node-list agreement pass failed: {}", e.what());
        }
    }
}

void PeerNode::StopNodesSwap()
{
    // Only sets the flag; it does not wait for the thread, and a pass already running is
    // completed.
    _running->store(false);
}

// Visits the whole map without stopping at the first match, so that no record keeps the number. A
// leftover would make FindNodeByFd name the wrong peer once the number is used again.
void PeerNode::_ForgetFdLocked(int fd)
{
    for (auto& [address, node] : _nodeMap)
    {
        if (node.fd == fd)
        {
            node.fd = Node::kNoSocket;
        }
    }
}

// Releases what is tied to a socket number and then the socket. The order matters: after close the
// kernel may give the number to a connection made on another thread, and clearing the record, key
// or event entry then would hit that connection. Buffers are left to the caller.
void PeerNode::_CloseSocketLocked(int fd)
{
    // Lets records without a socket pass through the same deletion path.
    if (fd <= 0)
    {
        return;
    }
    _ForgetFdLocked(fd);
    // The number may be handed to the next connection: it must not inherit this key.
    MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(fd);
    MagicSingleton<EpollMode>::GetInstance()->DeleteEpollEvent(fd);
    const int ret = close(fd);
    if (ret != 0)
    {
        ERRORLOG("CloseFd close error, fd = {}, errno = {}, ret = {}", fd, errno, ret);
    }
}

// A failed removal is logged and does not stop the caller's clean-up. Records hold the port in 32
// bits, while the buffer key takes 16.
void PeerNode::_DeleteBuffer(uint32_t ip, uint32_t port)
{
    if (!MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(ip, static_cast<uint16_t>(port)))
    {
        ERRORLOG("\033[31mDeleteBuffer ERROR ip:({}), port:({})\033[0m", IpPort::IpSz(ip), port);
    }
}
