/*
 * Starts the node's network side, opens outgoing TCP connections and queues messages for sending.
 * InitializeNetwork settles the node's own address and identity before it starts the threads.
 * Sending is split in two: the frame goes into the write buffer under the peer's port and IP, then
 * an event on the global write queue announces it, so success means queued, not delivered.
 * SendRegisterNodeReq joins these parts, with a key exchange first, since SendSerialized needs a
 * cipher for the connection's descriptor.
 */
#include "net/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "common/config.h"
#include "common/global_data.h"
#include "net/epoll_mode.h"
#include "net/key_exchange.h"
#include "net/liveness.h"
#include "net/ip_port.h"
#include "net/net_global.h"
#include "net/net_tcp.h"
#include "net/buffer_crol.h"
#include "net/net_data.h"
#include "net/work_threads.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/time_util.h"

namespace net_com
{
namespace
{
// Writing to a connection the peer has closed raises SIGPIPE, which ends the process by default;
// ignored, the write fails with EPIPE instead. The signal mask belongs to the calling thread and
// is inherited by threads it creates later, so this runs before any are started.
void IgnoreBrokenPipe()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    signal(SIGPIPE, SIG_IGN);
}

// Answers in host byte order, and 0 when the socket's name cannot be read.
uint16_t LocalPort(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    {
        return 0;
    }
    return ntohs(local.sin_port);
}
}  // namespace

// Every check that can fail comes before the first thread is started, so a false answer leaves no
// network threads running.
bool InitializeNetwork()
{
    IgnoreBrokenPipe();

    auto config = MagicSingleton<Config>::GetInstance();
    if (config->GetIP().empty())
    {
        std::string localIp;
        if (!IpPort::GetLocalHostIp(localIp))
        {
            DEBUGLOG("Failed to obtain the local Intranet IP address.");
            std::cout << "Please fill in the IP address in the configuration file" << std::endl;
            return false;
        }
        // An interface address is a private one as a rule; a LAN address is refused
        // below and must not end up in config.json as if it were usable.
        if (IpPort::IsLan(localIp))
        {
            std::cout << "The current IP address is " << localIp << ". Please use an external IP address."
                      << std::endl;
            ERRORLOG("The current IP address is {}. Please use an external IP address.", localIp);
            return false;
        }
        config->SetIP(localIp);
    }

    global::g_localIp = config->GetIP();
    if (global::g_localIp.empty())
    {
        DEBUGLOG("IP address is empty.");
        return false;
    }
    // Needed even after the check above, because an address read from the configuration has not
    // passed through it.
    if (IpPort::IsLan(global::g_localIp))
    {
        std::cout << "The current IP address is " << global::g_localIp << ". Please use an external IP address."
                  << std::endl;
        ERRORLOG("The current IP address is {}. Please use an external IP address.", global::g_localIp);
        return false;
    }
    INFOLOG("The Intranet ip is not empty");

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        return false;
    }

    // The default account's address serves as the node's id and its public key as its identity.
    // All of this is set before the threads below start, so they find a complete self node.
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    peerNode->SetSelfId(account.GetAddr());
    peerNode->SetSelfIdentity(account.GetPubStr());
    peerNode->SetSelfHeight();
    // One address and one port serve as both the listening and the public endpoint.
    const uint32_t ip = IpPort::IpNum(global::g_localIp);
    const auto serverPort = static_cast<uint16_t>(config->GetServerPort());
    peerNode->SetSelfIpListen(ip);
    peerNode->SetSelfPortListen(serverPort);
    peerNode->SetSelfIpPublic(ip);
    peerNode->SetSelfPortPublic(serverPort);
    Config::Info info;
    config->GetInfo(info);
    peerNode->SetSelfName(info.name);
    peerNode->SetSelfLogo(info.logo);
    peerNode->SetSelfVer(kNodeVersion);

    MagicSingleton<WorkThreads>::GetInstance()->Start();
    MagicSingleton<EpollMode>::GetInstance()->EpoolModeStart();

    peerNode->NodelistRefreshThreadInit();
    peerNode->NodelistSwitchThread();

    net_com::StartHeartbeat();
    return true;
}

// ip is expected in network byte order and port in host order. Answers a connected, non-blocking
// descriptor that the caller must close, or a negative code that names the failed step; on failure
// the descriptor is closed here. localPort is written once connect has been tried, even if the
// attempt then fails, and stays untouched on -1.
int InitConnection(uint32_t ip, uint16_t port, uint16_t& localPort)
{
    const int fd = net_tcp::Socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || net_tcp::SetFdNoBlocking(fd) < 0)
    {
        DEBUGLOG("setnonblock error");
        if (fd >= 0)
        {
            close(fd);
        }
        return -1;
    }
    int on = 1;
    net_tcp::SetSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    net_tcp::SetSocketOption(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = ip;
    const int ret = net_tcp::Connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    // Saved at once, because getsockname inside LocalPort may overwrite errno before it is
    // examined.
    const int connectErrno = errno;
    localPort = LocalPort(fd);
    if (ret == 0)
    {
        return fd;
    }
    // On a non-blocking socket EINPROGRESS means that the handshake is still running; any other
    // error is final.
    if (connectErrno != EINPROGRESS)
    {
        close(fd);
        return -7;
    }

    // A private epoll instance waits for this one socket, so the connection does not reach any
    // shared event loop before it is made. The size argument only has to be positive.
    const int efd = epoll_create(1);
    if (efd < 0)
    {
        ERRORLOG("Could not create the epoll FD list!");
        close(fd);
        return -2;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLERR;
    event.data.fd = fd;
    if (epoll_ctl(efd, EPOLL_CTL_ADD, fd, &event) < 0)
    {
        ERRORLOG("Could not add the socket FD to the epoll FD list!");
        close(fd);
        close(efd);
        return -3;
    }

    epoll_event ready{};
    int n = 0;
    do
    {
        // A signal restarts the wait with the full time, so interruptions can stretch the total
        // beyond kConnectWaitMs.
        n = epoll_wait(efd, &ready, 1, kConnectWaitMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
    {
        // Still in progress: a half-made connection is never handed out as made.
        ERRORLOG("connect to {}:{} not completed within {} ms", IpPort::IpSz(ip), port, kConnectWaitMs);
        close(fd);
        close(efd);
        return -4;
    }

    // An event says only that the attempt has ended, not how. SO_ERROR holds the outcome: 0 for a
    // made connection, otherwise the error that connect would have given.
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
    {
        ERRORLOG("getsockopt SO_ERROR error!");
        close(fd);
        close(efd);
        return -5;
    }
    if (error != 0)
    {
        close(fd);
        close(efd);
        return -6;
    }
    close(efd);
    return fd;
}

// Answers 1 when the frame was buffered and -1 when the buffer refused it.
int SendOneMessage(const Node& dest, const std::string& frame)
{
    const uint64_t portAndIp = net_data::DataPackPortAndIp(static_cast<uint16_t>(dest.publicPort), dest.publicIp);
    // The bytes are buffered before the event is pushed, because the event carries only the
    // descriptor and the address. In the other order the event could be taken while there is
    // nothing to send.
    if (!MagicSingleton<BufferCrol>::GetInstance()->AddWritePack(portAndIp, frame))
    {
        return -1;
    }
    MsgData data;
    data.type = E_WRITE;
    data.fd = dest.fd;
    data.ip = dest.publicIp;
    data.port = static_cast<uint16_t>(dest.publicPort);
    global::g_queueWrite.Push(data);
    return 1;
}

bool SendSerialized(const Node& dest, const std::string& type, const std::string& serialized, Priority priority)
{
    // The cipher is looked up by descriptor, so dest.fd must be the connection on which the key
    // exchange was done; without one the message is refused, never sent in the clear.
    auto cipher = MagicSingleton<KeyExchangeManager>::GetInstance()->getCipher(dest.fd);
    if (!cipher)
    {
        ERRORLOG("null key");
        return false;
    }
    std::string frame;
    if (!Pack::SealFrame(type, serialized, *cipher, kEncrypt_True, static_cast<signed char>(priority), frame))
    {
        return false;
    }
    return SendOneMessage(dest, frame) > 0;
}

int SendOneMessage(const Node& dest, const NetPack& pack)
{
    return SendOneMessage(dest, Pack::PackagToStr(pack));
}

// Answers a received message over the connection it came from, using the descriptor, IP and port
// recorded with it; no Node is needed.
bool SendOneMessage(const MsgData& from, const NetPack& pack)
{
    const uint64_t portAndIp = net_data::DataPackPortAndIp(from.port, from.ip);
    if (!MagicSingleton<BufferCrol>::GetInstance()->AddWritePack(portAndIp, Pack::PackagToStr(pack)))
    {
        return false;
    }
    MsgData data;
    data.type = E_WRITE;
    data.fd = from.fd;
    data.ip = from.ip;
    data.port = from.port;
    return global::g_queueWrite.Push(data);
}

int SendEcdhMessage(const Node& dest, const KeyExchangeRequest& msg)
{
    CommonMsg comm;
    // Sent unencrypted, since this message belongs to the exchange that has to produce the cipher
    // in the first place.
    Pack::InitCommonMsg(comm, msg, kEncrypt_False, kCompress_False);
    NetPack pack;
    Pack::PackCommonMsg(comm, static_cast<signed char>(kPriority_High_15), pack);
    return SendOneMessage(dest, pack);
}

bool AnalysisConnectionKind(Node& node)
{
    node.connKind = kConnKindOutgoing;
    return true;
}

namespace
{
RegisterKeyExchange g_registerKeyExchange;  // empty: key_exchange::SendKeyExchangeReq
}  // namespace

// Replaces the key exchange step of SendRegisterNodeReq; an empty function brings the default
// back. The variable is read without a lock, so set it before other threads register nodes.
void SetRegisterKeyExchange(RegisterKeyExchange exchange)
{
    g_registerKeyExchange = std::move(exchange);
}

// An answer of 0 means that nothing went wrong, not that a request was sent: a known peer or an
// open descriptor also ends with 0. The request is built and signed before the key exchange, so a
// problem with the account costs no connection.
int SendRegisterNodeReq(Node& dest, const std::string& msgId, bool getNodelist)
{
    DEBUGLOG("SendRegisterNodeReq ip:{}, port:{} ,fd:{}", IpPort::IpSz(dest.publicIp), dest.publicPort, dest.fd);
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Node known;
    if (peerNode->FindNode(dest.address, known))
    {
        DEBUGLOG("ConnectNode address:{}, ip:{}, port:{}", dest.address, IpPort::IpSz(dest.publicIp), dest.publicPort);
        return 0;
    }
    if (dest.fd > 0)
    {
        return 0;
    }

    const Node selfNode = peerNode->GetSelfNode();
    if (!isValidAddress(selfNode.address))
    {
        ERRORLOG(" SendRegisterNodeReq selfNode.address {} error", selfNode.address);
        return -1;
    }

    RegisterNodeReq req;
    req.set_is_get_nodelist(getNodelist);
    req.set_msg_id(msgId);
    NodeInfo* mynode = req.mutable_mynode();
    mynode->set_addr(selfNode.address);
    mynode->set_name(selfNode.name);
    mynode->set_logo(selfNode.logo);
    mynode->set_listen_ip(selfNode.listenIp);
    mynode->set_listen_port(selfNode.listenPort);
    mynode->set_time_stamp(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    mynode->set_height(peerNode->GetSelfChainHeightNewest());
    mynode->set_version(kNodeVersion);

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("The default account does not exist");
        return -2;
    }
    // The receiver gets the address, public key and signature together, so the signing account
    // must be the one whose address the self node announces.
    if (account.GetAddr() != selfNode.address)
    {
        ERRORLOG("The account address is incorrect : {} , : {}", account.GetAddr(), selfNode.address);
        return -3;
    }
    std::string signature;
    // What is signed is the hash of the address alone; the other fields of the request are not
    // covered by the signature.
    if (!account.Sign(Getsha256hash(account.GetAddr()), signature))
    {
        ERRORLOG("sign fail , address : {}", account.GetAddr());
        return -4;
    }
    mynode->set_identity(account.GetPubStr());
    mynode->set_sign(signature);

    // dest is passed on as a changeable reference and had no open descriptor until now; the steps
    // below rely on the exchange having put the new one into dest.fd.
    const int ret = g_registerKeyExchange ? g_registerKeyExchange(dest) : key_exchange::SendKeyExchangeReq(dest);
    if (ret < 0)
    {
        ERRORLOG("KeyExchange fail !!! ip:{}, fd:{}, ret:{}", IpPort::IpSz(dest.publicIp), dest.fd, ret);
        return -5;
    }

    // The IP goes in as its plain number, not in dotted form: the number 16777343 with port 80
    // gives "16777343:80".
    const std::string peerId = std::to_string(dest.publicIp) + ":" + std::to_string(dest.publicPort);
    DEBUGLOG("AddResNode, msg_id:{} peerId:{}", msgId, peerId);
    // The peer is entered in the wait before the request goes out, so that even a very quick
    // answer finds its place.
    if (!GlobalDataManager::GetGlobalDataManager().AddResNode(msgId, peerId))
    {
        // No wait would take the answer: the fresh connection serves nobody.
        ERRORLOG("wait {} refused {}, connection fd:{} closed", msgId, peerId, dest.fd);
        peerNode->DisconnectNode(dest);
        return -6;
    }
    if (!SendMessage(dest, req, kCompress_True, kPriority_High_15))
    {
        ERRORLOG("RegisterNodeReq to {} not sent, connection fd:{} closed", peerId, dest.fd);
        peerNode->DisconnectNode(dest);
        return -7;
    }
    return 0;
}
}  // namespace net_com
