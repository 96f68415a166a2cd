#include "net/unregister_node.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "common/config.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/ip_port.h"
#include "net/net_global.h"
#include "net/buffer_crol.h"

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
}  // namespace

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
        const int ret = net_com::SendRegisterNodeReq(seed, msgId, true);
        if (ret != 0)
        {
            ERRORLOG("StartRegisterNode error ret : {}", ret);
        }
    }

    std::vector<std::string> answers;
    if (!dataManager.WaitData(msgId, answers) && answers.empty())
    {
        ERRORLOG("wait StartRegisterNode time out send:{} recv:{}", servers.size(), answers.size());
        return false;
    }

    const std::string selfId = MagicSingleton<PeerNode>::GetInstance()->GetSelfId();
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
                learned.emplace(entry.public_ip(), LearnedRecord(entry.public_ip()));
            }
        }
    }
    Register(learned);
    return true;
}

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
    std::map<uint32_t, int> nodeIPAndFd;
    for (auto& [ip, node] : nodes)
    {
        const bool known = std::any_of(nodelist.begin(), nodelist.end(),
                                       [ip = ip](const Node& held) { return held.publicIp == ip; });
        if (known)
        {
            continue;
        }
        const int ret = net_com::SendRegisterNodeReq(node, msgId, false);
        if (ret != 0)
        {
            ERRORLOG("SendRegisterNodeReq fail ret = {}", ret);
            continue;
        }
        nodeIPAndFd[ip] = node.fd;
    }

    std::vector<std::string> answers;
    if (!dataManager.WaitData(msgId, answers))
    {
        if (answers.empty())
        {
            ERRORLOG("wait Register time out send:{} recv:{}", nodes.size(), answers.size());
            for (const auto& [ip, fd] : nodeIPAndFd)
            {
                DEBUGLOG("wait Register time out, 111 close fd:{}, ip = {}", fd, IpPort::IpSz(ip));
                peerNode->CloseFd(fd);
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
        nodeIPAndFd.erase(fromIp);
        std::cout << "registerNodeAck.nodes_size(): " << ack.nodes_size() << std::endl;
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

    for (const auto& [ip, fd] : nodeIPAndFd)
    {
        DEBUGLOG("nodeIPAndFd, 111 close fd:{}, ip = {}, fd:{}", fd, IpPort::IpSz(ip), fd);
        peerNode->CloseFd(fd);
    }
    return true;
}

void UnregisterNode::DeleteSpiltNodeList(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto* lists : {&_stakeNodelists, &_unstakeNodelists})
    {
        for (auto& [time, snapshot] : *lists)
        {
            (void)time;
            snapshot.erase(address);
        }
    }
}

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
    if (_stakeNodelists.empty() || _unstakeNodelists.empty())
    {
        return;
    }
    const auto& stake = _stakeNodelists.rbegin()->second;
    out.insert(stake.begin(), stake.end());
    for (const auto& [address, count] : _unstakeNodelists.rbegin()->second)
    {
        out[address] = count;
    }
}
