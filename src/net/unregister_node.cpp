/*
 * Asks the connected peers for their node lists, counts how many lists name each address, and
 * stores the counts as a stake and an unstake snapshot under one timestamp. StartSyncNode drives
 * this and then hands the nodes it learned to a detached registration thread. That thread contacts
 * them through Register or, when nothing was learned, asks the configured servers through
 * StartRegisterNode, which ends in Register too. Requests and answers meet through a message id:
 * the wait is created first, the id goes out with each request, and WaitData collects the replies.
 * _mutex guards both snapshot maps, _recordsMutex the registration records, and _registering
 * admits one pass at a time.
 */
#include "net/unregister_node.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/ip_port.h"
#include "net/net_data.h"
#include "net/net_global.h"
#include "net/buffer_crol.h"
#include "net/liveness.h"
#include "net/sign_check.h"
#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

#include "transaction.pb.h"

namespace
{
// A learned record: reached on the configured server port, no address yet.
Node LearnedRecord(uint32_t publicIp)
{
    Node node;
    node.publicIp = publicIp;
    node.listenIp = MagicSingleton<PeerNode>::GetInstance()->GetSelfNode().listenIp;
    node.listenPort = MagicSingleton<Config>::GetInstance()->GetServerPort();
    return node;
}

bool HasBuffer(uint32_t ip, uint32_t port)
{
    return MagicSingleton<BufferCrol>::GetInstance()->IsExists(ip, static_cast<uint16_t>(port));
}

// Closes the connection a silent registration opened, unless its descriptor now
// serves another one: a socket the remote closed during the wait frees its number,
// and a later connect of the same pass may have been given it.
void CloseSilentLink(uint64_t link, int fd)
{
    uint64_t current = 0;
    if (fd <= 0 || !MagicSingleton<BufferCrol>::GetInstance()->GetKeyByFd(fd, current) || current != link)
    {
        DEBUGLOG("silent registration's fd {} is no longer its connection, left alone", fd);
        return;
    }
    MagicSingleton<PeerNode>::GetInstance()->CloseFd(fd);
}
}  // namespace

// _Send reads this member without a lock, also on the registration thread, so set it before a pass
// starts. An empty sender brings back the network call.
void UnregisterNode::SetRegisterSender(RegisterSender sender)
{
    _sendRegister = std::move(sender);
}

// dest is passed as a modifiable reference because Register reads the port and descriptor from the
// node after the send.
int UnregisterNode::_Send(Node& dest, const std::string& msgId, bool getNodelist)
{
    return _sendRegister ? _sendRegister(dest, msgId, getNodelist) : net_com::SendRegisterNodeReq(dest, msgId, getNodelist);
}

// Asks the seeds for their node lists, verifies each answerer by the first entry of its answer,
// and passes the nodes named in the other entries to Register. The result tells whether the seeds
// answered; a failed Register does not change it.
bool UnregisterNode::StartRegisterNode(const std::map<std::string, int>& servers)
{
    auto& dataManager = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    if (!dataManager.CreateWait(kSeedWaitSeconds, static_cast<uint32_t>(servers.size()), msgId))
    {
        return false;
    }

    // The built-in scouts first, in their order, then the other seeds in text order.
    std::vector<std::string> targets;
    for (const auto& scout : MagicSingleton<Config>::GetInstance()->GetScoutNode())
    {
        if (servers.count(scout) != 0)
        {
            targets.push_back(scout);
        }
    }
    for (const auto& [ip, port] : servers)
    {
        (void)port;
        if (std::find(targets.begin(), targets.end(), ip) == targets.end())
        {
            targets.push_back(ip);
        }
    }

    for (const auto& ip : targets)
    {
        if (ip == global::g_localIp)
        {
            continue;
        }
        Node seed = LearnedRecord(IpPort::IpNum(ip));
        const int ret = _Send(seed, msgId, true);
        // A failed send is only logged, so one unreachable seed does not keep the others from
        // being asked.
        if (ret != 0)
        {
            ERRORLOG("StartRegisterNode error ret : {}", ret);
        }
    }

    std::vector<std::string> answers;
    // A wait that ends short is good enough if anything arrived: with 5 seeds asked and 2 answers
    // the pass goes on with those 2.
    if (!dataManager.WaitData(msgId, answers) && answers.empty())
    {
        ERRORLOG("wait StartRegisterNode time out send:{} recv:{}", servers.size(), answers.size());
        return false;
    }

    const std::string selfId = MagicSingleton<PeerNode>::GetInstance()->GetSelfId();
    // Keyed by public IP, so a node named by several seeds is contacted once.
    std::map<uint32_t, Node> learned;
    for (const auto& answer : answers)
    {
        RegisterNodeAck ack;
        if (!ack.ParseFromString(answer))
        {
            continue;
        }
        const uint32_t fromIp = ack.from_ip();
        const uint32_t fromPort = ack.from_port();
        DEBUGLOG("UnregisterNode::Register ip:{}, port:{}, fd:{}", IpPort::IpSz(fromIp), fromPort, ack.fd());
        for (int i = 0; i < ack.nodes_size(); ++i)
        {
            const NodeInfo& entry = ack.nodes(i);
            if (entry.addr() == selfId)
            {
                continue;
            }
            // Entry 0 is taken as the answerer's own record: it is checked against the connection
            // the answer came over and is never added to the learned nodes. It needs a live
            // buffer, since the peer may have gone during the wait.
            if (i == 0)
            {
                if (!HasBuffer(fromIp, fromPort))
                {
                    continue;
                }
                DEBUGLOG("HandleRegisterNodeAck--TRUE from.ip: {}", IpPort::IpSz(fromIp));
                const int ret = VerifyRegisterNode(entry, fromIp, fromPort);
                if (ret < 0)
                {
                    ERRORLOG("VerifyRegisterNode error ip:{}, port:{}, ret:{}", IpPort::IpSz(fromIp), fromPort, ret);
                    MagicSingleton<PeerNode>::GetInstance()->DisconnectNode(fromIp, static_cast<uint16_t>(fromPort),
                                                                            static_cast<int>(ack.fd()));
                }
                continue;
            }
            DEBUGLOG("Add NodeList--TRUE ip: {}", IpPort::IpSz(entry.public_ip()));
            if (learned.count(entry.public_ip()) == 0)
            {
                DEBUGLOG("add ip:{}, port:{}", IpPort::IpSz(entry.public_ip()), entry.public_port());
                // Only the IP is taken from a peer's word; the listen port comes from the local
                // configuration.
                learned.emplace(entry.public_ip(), LearnedRecord(entry.public_ip()));
            }
        }
    }
    // Nodes already held are dropped and the rest capped here, so the seeds' lists cannot set off
    // an unlimited number of connects.
    Register(BoundLearned(learned, MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false)));
    return true;
}

// Contacts each node not yet held, verifies those that answer and closes the connections of those
// that stay silent. The map is taken by value because sending works on its nodes.
bool UnregisterNode::Register(std::map<uint32_t, Node> nodes)
{
    auto& dataManager = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    if (!dataManager.CreateWait(kRegisterWaitSeconds, static_cast<uint32_t>(nodes.size()), msgId))
    {
        return false;
    }

    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const std::vector<Node> nodelist = peerNode->GetNodelist(kNodeTypeAll, false);
    // Per address asked: the connection's buffer key and its descriptor.
    std::map<uint32_t, std::pair<uint64_t, int>> nodeIPAndFd;
    for (auto& [ip, node] : nodes)
    {
        // Looked up again although callers filter first, because a node may have connected since
        // then.
        const bool known = std::any_of(nodelist.begin(), nodelist.end(),
                                       [ip = ip](const Node& held) { return held.publicIp == ip; });
        if (known)
        {
            continue;
        }
        const int ret = _Send(node, msgId, false);
        if (ret != 0)
        {
            ERRORLOG("SendRegisterNodeReq fail ret = {}", ret);
            continue;
        }
        // Noted only after a successful send. The key is stored beside the descriptor so that
        // CloseSilentLink can tell whether the number still belongs to this connection.
        nodeIPAndFd[ip] = {net_data::DataPackPortAndIp(static_cast<uint16_t>(node.publicPort), ip), node.fd};
    }

    std::vector<std::string> answers;
    if (!dataManager.WaitData(msgId, answers))
    {
        if (answers.empty())
        {
            ERRORLOG("wait Register time out send:{} recv:{}", nodes.size(), answers.size());
            // Nobody answered, so every connection noted above is silent and is closed before
            // giving up.
            for (const auto& [ip, link] : nodeIPAndFd)
            {
                DEBUGLOG("wait Register time out, 111 close fd:{}, ip = {}", link.second, IpPort::IpSz(ip));
                CloseSilentLink(link.first, link.second);
            }
            return false;
        }
        DEBUGLOG("UnregisterNode::Register wait Register time out send:{} recv:{}", nodes.size(), answers.size());
    }

    for (const auto& answer : answers)
    {
        RegisterNodeAck ack;
        if (!ack.ParseFromString(answer))
        {
            continue;
        }
        // An answer that cannot be parsed, has no nodes or lacks its IP or port is skipped before
        // the erase below, so its connection is still closed at the end as a silent one.
        if (ack.nodes_size() == 0)
        {
            ERRORLOG("registerNodeAck node size is 0");
            continue;
        }
        const uint32_t fromIp = ack.from_ip();
        const uint32_t fromPort = ack.from_port();
        if (fromIp == 0 || fromPort == 0)
        {
            ERRORLOG("Invalid IP or port: ip={}, port={}", fromIp, fromPort);
            continue;
        }
        DEBUGLOG("UnregisterNode::Register ip:{}, port:{}", IpPort::IpSz(fromIp), fromPort);
        // Whoever answered leaves the map, so what remains after the loop is the list of
        // connections to close.
        nodeIPAndFd.erase(fromIp);
        std::cout << "registerNodeAck.nodes_size(): " << ack.nodes_size() << std::endl;
        // These requests did not ask for a node list, so a proper answer holds just the peer's own
        // record.
        if (ack.nodes_size() == 1 && HasBuffer(fromIp, fromPort))
        {
            DEBUGLOG("HandleRegisterNodeAck--FALSE from.ip: {}", IpPort::IpSz(fromIp));
            const int ret = VerifyRegisterNode(ack.nodes(0), fromIp, fromPort);
            if (ret < 0)
            {
                ERRORLOG("VerifyRegisterNode error ,ip : {}, port: {}, ret:{}", IpPort::IpSz(fromIp), fromPort, ret);
            }
        }
    }

    for (const auto& [ip, link] : nodeIPAndFd)
    {
        DEBUGLOG("nodeIPAndFd, 111 close fd:{}, ip = {}", link.second, IpPort::IpSz(ip));
        CloseSilentLink(link.first, link.second);
    }
    return true;
}

// Runs one agreement pass: ask, wait, count, split, trim, then register. Each step feeds the next,
// and a wait without a single answer stops the pass before the snapshots are touched.
bool UnregisterNode::StartSyncNode()
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const std::vector<Node> nodelist = peerNode->GetNodelist(kNodeTypeAll, false);
    auto& dataManager = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    if (!dataManager.CreateWait(kSyncWaitSeconds, static_cast<uint32_t>(nodelist.size()), msgId))
    {
        return false;
    }
    const Node selfNode = peerNode->GetSelfNode();
    for (const Node& node : nodelist)
    {
        // A held node without a live buffer is skipped and logged. It still counts in the number
        // of answers expected, so the wait can end short.
        if (HasBuffer(node.publicIp, node.publicPort))
        {
            net_com::SendSyncNodeReq(node, msgId);
        }
        else
        {
            DEBUGLOG("SendSyncNodeReq error id:{} ip:{} port:{}", node.address, IpPort::IpSz(node.publicIp),
                     node.publicPort);
        }
    }
    std::vector<std::string> answers;
    // With no peers at all the pass goes on with empty results. That matters for a lone node: an
    // empty learned map makes StartRegistrationPass turn to the configured servers.
    if (!dataManager.WaitData(msgId, answers) && answers.empty() && !nodelist.empty())
    {
        ERRORLOG("wait StartRegisterNode time out send:{} recv:{}", nodelist.size(), answers.size());
        return false;
    }

    std::map<uint32_t, Node> learned;
    const std::map<std::string, int> counts =
        CountSyncAnswers(answers, selfNode.address, selfNode.listenIp,
                         MagicSingleton<Config>::GetInstance()->GetServerPort(), learned);
    splitAndInsertData(counts);
    {
        // The first pass leaves one snapshot, which stays. The second makes two and the oldest
        // goes, leaving one again. The new snapshot is stored before the old one is dropped, so
        // readers in between still find a newest one.
        const auto [stakeCount, unstakeCount] = SnapshotCounts();
        if (stakeCount == 2 || unstakeCount == 2)
        {
            ClearSplitNodeListData();
        }
    }
    // Runs on its own thread, so connecting and waiting for registrations does not hold up this
    // pass.
    StartRegistrationPass(std::move(learned));
    return true;
}

// Returns true when a thread was started or nobody needs contacting, and false when this object is
// not held by a shared_ptr or another pass still runs.
bool UnregisterNode::StartRegistrationPass(std::map<uint32_t, Node> learned)
{
    // The thread keeps this strong reference, so the object outlives it even if all other owners
    // let go.
    std::shared_ptr<UnregisterNode> self = weak_from_this().lock();
    if (!self)
    {
        ERRORLOG("registration pass not started: the node-list service is not shared");
        return false;
    }
    // The exchange tests and sets in one step, so of two callers at once just one gets through.
    // The flag is cleared on the early return below or at the end of the thread.
    if (_registering.exchange(true))
    {
        ERRORLOG("registration pass still running: this agreement pass registers with nobody");
        return false;
    }
    std::map<uint32_t, Node> targets;
    // Inside the thread, empty targets mean "ask the servers". The case where nodes were learned
    // but all are held must therefore return here, or it would be taken for that.
    if (!learned.empty())
    {
        targets = BoundLearned(learned, MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false));
        if (targets.empty())
        {
            // Every learned node is held already; nothing to contact.
            _registering.store(false);
            return true;
        }
    }
    std::thread([self = std::move(self), targets = std::move(targets)]() mutable {
        // An exception leaving a thread function ends the process. Catching it also lets the store
        // below run; otherwise later passes would be turned away.
        try
        {
            if (targets.empty())
            {
                auto config = MagicSingleton<Config>::GetInstance();
                std::map<std::string, int> servers;
                for (const auto& server : config->GetServer())
                {
                    // Every server gets the one configured port.
                    servers[server] = static_cast<int>(config->GetServerPort());
                }
                self->StartRegisterNode(servers);
            }
            else
            {
                self->Register(std::move(targets));
            }
        }
        catch (const std::exception& e)
        {
            ERRORLOG("registration pass failed: {}", e.what());
        }
        self->_registering.store(false);
    }).detach();
    return true;
}

bool UnregisterNode::RegistrationRunning() const
{
    return _registering.load();
}

// Held nodes do not use up the cap. If the cap were 3 and 5 nodes were learned, 1 of them held, 3
// would be returned and 1 left over. The map's order makes the numerically lowest IPs go first.
std::map<uint32_t, Node> UnregisterNode::BoundLearned(const std::map<uint32_t, Node>& learned,
                                                      const std::vector<Node>& nodelist)
{
    std::map<uint32_t, Node> out;
    size_t left = 0;
    for (const auto& [ip, node] : learned)
    {
        const bool held = std::any_of(nodelist.begin(), nodelist.end(),
                                      [ip = ip](const Node& record) { return record.publicIp == ip; });
        if (held)
        {
            continue;
        }
        if (out.size() >= kMaxRegistrationsPerPass)
        {
            // Only counted, not stored: a node left over is contacted later only if it is learned
            // again.
            ++left;
            continue;
        }
        out.emplace(ip, node);
    }
    if (left > 0)
    {
        DEBUGLOG("{} learned nodes left for a later registration pass", left);
    }
    return out;
}

// Returns 0 when the answer may be counted, -1 without signature or key, -2 when no key can be
// made, -3 when the signature does not verify and -4 when the signer is not the node in ids.
int UnregisterNode::CheckSyncNodeAck(const SyncNodeAck& ack)
{
    if (ack.sign().sign().empty() || ack.sign().pub().empty())
    {
        ERRORLOG("sync answer of {} carries no signature", ack.ids());
        return -1;
    }
    // A signature cannot cover itself, so the digest is taken over a copy whose sign field is
    // cleared.
    SyncNodeAck unsigned_ = ack;
    unsigned_.clear_sign();
    const std::string digest = Getsha256hash(unsigned_.SerializeAsString());
    const int ret = VerifyDigestSign(ack.sign().pub(), digest, ack.sign().sign());
    if (ret != 0)
    {
        // Shifts the codes of VerifyDigestSign by one, because -1 already stands for a missing
        // signature here.
        return ret == -1 ? -2 : -3;
    }
    // The handler bound `ids` to the connection; only that peer's own key may speak
    // for it, or any node could have its list counted under another's name.
    const std::string signer = GenerateAddr(ack.sign().pub());
    if (signer != ack.ids())
    {
        ERRORLOG("sync answer of {} signed by {}: not counted", ack.ids(), signer);
        return -4;
    }
    return 0;
}

// Turns the raw answers into votes. If A lists X and Y and B lists X, the result is X = 2 and Y =
// 1. On the way it adds to learned one node per public IP, the first seen.
std::map<std::string, int> UnregisterNode::CountSyncAnswers(const std::vector<std::string>& answers,
                                                            const std::string& self, uint32_t listenIp,
                                                            uint32_t serverPort, std::map<uint32_t, Node>& learned)
{
    // One list per answerer, so a repeated answer cannot vote twice.
    std::map<std::string, std::vector<Node>> lists;
    for (const auto& raw : answers)
    {
        SyncNodeAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // Placed before the signature check, so an oversized answer costs no hashing or key work.
        if (ack.nodes_size() > kMaxSyncNodeEntries)
        {
            ERRORLOG("sync answer of {} refused: {} entries, more than {}", ack.ids(), ack.nodes_size(),
                     kMaxSyncNodeEntries);
            continue;
        }
        if (CheckSyncNodeAck(ack) != 0)
        {
            ERRORLOG("targetNodelist VerifySign fail!!!");
            continue;
        }
        std::vector<Node> list;
        for (const NodeInfo& info : ack.nodes())
        {
            // This node's own address gets no votes and is not learned, or it would try to
            // register with itself.
            if (info.addr() == self)
            {
                continue;
            }
            Node node(info.addr());
            node.publicIp = info.public_ip();
            node.height = info.height();
            node.listenIp = listenIp;
            node.listenPort = serverPort;
            list.push_back(node);
            if (learned.count(info.public_ip()) == 0)
            {
                learned.emplace(info.public_ip(), node);
            }
        }
        // A later answer from the same node replaces its earlier list.
        lists[ack.ids()] = std::move(list);
    }
    std::map<std::string, int> counts;
    for (auto& [ids, list] : lists)
    {
        // std::unique removes only neighbouring equals, so the list has to be sorted first.
        std::sort(list.begin(), list.end(), [](const Node& a, const Node& b) { return a.address < b.address; });
        list.erase(std::unique(list.begin(), list.end()), list.end());
        DEBUGLOG("sync list of {}: {} addresses", ids, list.size());
        for (const Node& node : list)
        {
            counts[node.address] += 1;
        }
    }
    return counts;
}

// The bound is inclusive: a sum equal to the threshold qualifies. The genesis threshold applies
// only while the top is 0.
bool UnregisterNode::QualifiesForStakeList(uint64_t top, uint64_t staked, uint64_t invested)
{
    const uint64_t threshold = top > 0 ? kStakeListThreshold : kGenesisStakeListThreshold;
    return staked + invested >= threshold;
}

// Sorts the counted addresses into stake and unstake by their stake transactions and invested
// amount. The lock is held across the database reads, so snapshot readers wait until both maps are
// in place.
void UnregisterNode::splitAndInsertData(const std::map<std::string, int>& counts)
{
    std::lock_guard<std::mutex> lock(_mutex);
    DBReader reader;
    uint64_t top = 0;
    // Without a top no threshold can be chosen. Returning here leaves the previous snapshots as
    // the newest ones.
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return;
    }
    DEBUGLOG("split of {} counted addresses begins", counts.size());
    std::map<std::string, int> stake;
    std::map<std::string, int> unstake;
    for (const auto& [address, count] : counts)
    {
        uint64_t invested = 0;
        std::vector<std::string> stakeHashes;
        const int cacheRet = MagicSingleton<BonusAddrCache>::GetInstance()->getAmount(address, invested);
        const DBStatus stakeRet = reader.GetStakeAddressUtxo(address, stakeHashes);
        // An address goes to unstake when its invested amount or stake list cannot be read, or
        // when it has no stake.
        if (cacheRet != 0 || stakeRet != DB_SUCCESS || stakeHashes.empty())
        {
            unstake.emplace(address, count);
            DEBUGLOG("UnstakeSyncNodeCount ADDR: {} COUNT: {}", address, count);
            continue;
        }
        for (const auto& hash : stakeHashes)
        {
            std::string raw;
            CTransaction tx;
            if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS || !tx.ParseFromString(raw))
            {
                ERRORLOG("stake transaction {} of {} unreadable", hash, address);
                continue;
            }
            uint64_t staked = 0;
            for (const auto& out : tx.utxo().vout())
            {
                if (out.addr() == global::ca::kVirtualStakeAddr)
                {
                    // A negative value counts as 0; cast directly, -1 would become
                    // 18446744073709551615 and pass any threshold. Only the first output to the
                    // stake address is read.
                    staked = out.value() > 0 ? static_cast<uint64_t>(out.value()) : 0;
                    break;
                }
            }
            if (QualifiesForStakeList(top, staked, invested))
            {
                // emplace ignores an address that is already there, so several qualifying stakes
                // enter it once.
                stake.emplace(address, count);
                DEBUGLOG("stakeSyncNodeCount ADDR: {} COUNT: {}", address, count);
            }
            else
            {
                unstake.emplace(address, count);
                DEBUGLOG("UnstakeSyncNodeCount ADDR: {} COUNT: {}", address, count);
            }
        }
    }
    // One timestamp keys both maps, so the two halves of a split stay paired. Keys sort by time,
    // which makes the last entry the newest and the first the oldest.
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    _stakeNodelists[now] = std::move(stake);
    _unstakeNodelists[now] = std::move(unstake);
}

// Stores a ready-made pair without reading the database. An existing pair under the same time is
// replaced.
void UnregisterNode::InsertSnapshots(uint64_t time, std::map<std::string, int> stake,
                                     std::map<std::string, int> unstake)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stakeNodelists[time] = std::move(stake);
    _unstakeNodelists[time] = std::move(unstake);
}

void UnregisterNode::ClearSplitNodeListData()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Erasing begin() of an empty map is undefined, so each map is tested on its own.
    if (!_stakeNodelists.empty())
    {
        _stakeNodelists.erase(_stakeNodelists.begin());
    }
    if (!_unstakeNodelists.empty())
    {
        _unstakeNodelists.erase(_unstakeNodelists.begin());
    }
    DEBUGLOG("oldest node-list snapshots dropped");
}

// The sizes are copied under the lock and can be out of date once the caller looks at them.
std::pair<size_t, size_t> UnregisterNode::SnapshotCounts()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return {_stakeNodelists.size(), _unstakeNodelists.size()};
}

// Removes the address from the older snapshots as well as the newest. A later split can bring it
// back.
void UnregisterNode::DeleteSpiltNodeList(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Pointers, because a braced list of the maps themselves would hold copies and the erase would
    // not reach the members.
    for (auto* lists : {&_stakeNodelists, &_unstakeNodelists})
    {
        for (auto& [time, snapshot] : *lists)
        {
            (void)time;
            snapshot.erase(address);
        }
    }
}

// Adds to out without clearing it. insert keeps a count already there, and with no snapshot out
// stays as it was.
void UnregisterNode::GetConsensusStakeNodelist(std::map<std::string, int>& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stakeNodelists.empty())
    {
        return;
    }
    const auto& newest = _stakeNodelists.rbegin()->second;
    out.insert(newest.begin(), newest.end());
}

void UnregisterNode::GetConsensusNodelist(std::map<std::string, int>& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Needs both halves: with either one missing, out is left untouched.
    if (_stakeNodelists.empty() || _unstakeNodelists.empty())
    {
        return;
    }
    const auto& stake = _stakeNodelists.rbegin()->second;
    out.insert(stake.begin(), stake.end());
    for (const auto& [address, count] : _unstakeNodelists.rbegin()->second)
    {
        // Assignment overwrites, unlike the insert above. If out starts with X = 1, a stake count
        // of 3 leaves it at 1, while an unstake count of 3 sets it to 3.
        out[address] = count;
    }
}

// Hands out full copies that replace what the arguments held, so the caller can walk them without
// the lock.
void UnregisterNode::GetIpMap(SnapshotList& stake, SnapshotList& unstake)
{
    std::lock_guard<std::mutex> lock(_mutex);
    stake = _stakeNodelists;
    unstake = _unstakeNodelists;
}

int UnregisterNode::Add(const Node& node)
{
    const std::string key = std::string(IpPort::IpSz(node.publicIp)) + ":" + std::to_string(node.publicPort);
    std::lock_guard<std::mutex> lock(_recordsMutex);
    // The cap stops new keys only. A node already recorded under the same IP and port is still
    // updated when the table is full.
    if (_records.size() >= kMaxRegistrationRecords && _records.find(key) == _records.end())
    {
        ERRORLOG("registration record {} not kept: {} records held", key, _records.size());
        return -1;
    }
    _records[key] = node;
    return 0;
}

size_t UnregisterNode::RegistrationRecordCount()
{
    std::lock_guard<std::mutex> lock(_recordsMutex);
    return _records.size();
}

// The fraction is cut off: 3, 4 and 4 add up to 11 and give 3. An empty list gives 0, which avoids
// dividing by zero.
int UnregisterNode::IntegerMean(const std::vector<int>& counts)
{
    if (counts.empty())
    {
        std::cout << "Error: Vector is empty." << std::endl;
        ERRORLOG("mean of an empty list of counts");
        return 0;
    }
    int64_t sum = 0;
    for (int count : counts)
    {
        sum += count;
    }
    // The size is cast to signed so that a negative sum is not turned into a huge unsigned number:
    // -7 over 2 gives -3.
    return static_cast<int>(sum / static_cast<int64_t>(counts.size()));
}
