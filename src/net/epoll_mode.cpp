/*
 * Runs one thread that waits on an epoll set and turns socket readiness into queue entries; no
 * data is read or sent here. EpoolModeStart launches EpollWork, which sets up the listener,
 * signals waiters and stays in EpollLoop until _running turns false. An accepted connection gets
 * its buffer in BufferCrol before it joins the set, so that _KeyOfSocket can label its first event
 * with the recorded ip and port.
 */
#include "net/epoll_mode.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/config.h"
#include "include/logging.h"
#include "net/buffer_crol.h"
#include "net/ip_port.h"
#include "net/key_exchange_manager.h"
#include "net/msg_queue.h"
#include "net/net_data.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

EpollMode::~EpollMode()
{
    _running = false;
    if (_refreshThread.joinable())
    {
        // Destroying a std::thread that is still joinable would terminate the process; a completed
        // start has detached it already.
        _refreshThread.detach();
    }
}

bool EpollMode::EpoolModeStart()
{
    return EpoolModeStart(MagicSingleton<Config>::GetInstance()->GetServerPort());
}

bool EpollMode::EpoolModeStart(int port)
{
    _port = port;
    // The thread keeps a shared instance alive, so that it never runs on a
    // destroyed object while the process ends.
    _refreshThread = std::thread([self = weak_from_this().lock(), this] { EpollMode::EpollWork(this); });
    _refreshThread.detach();
    return true;
}

void EpollMode::EpollWork(EpollMode* epmd)
{
    const bool listening = epmd->InitListen();
    {
        // The flag changes under the mutex, or a waiter between its check and its sleep could miss
        // the notification. It is set after a failed set-up too, so that no waiter hangs.
        std::lock_guard<std::mutex> lock(global::g_mutexListenThread);
        global::g_ListenThreadInited = true;
    }
    global::g_condListenThread.notify_all();
    // Without an epoll set there is nothing to wait on; the thread ends instead
    // of spinning on failing waits.
    if (listening)
    {
        epmd->EpollLoop();
    }
    epmd->_loopEnded = true;
}

bool EpollMode::InitListen()
{
    const int epollFd = epoll_create(kEpollSizeHint);
    if (epollFd < 0)
    {
        ERRORLOG("EpollMode error");
        return false;
    }
    _epollFd = epollFd;
    _fdSer = net_tcp::ListenServerInit(_port, kListenBacklog);
    if (_fdSer >= 0)
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        // With _port 0 the system picks the port, so the bound one is asked back from the socket.
        if (getsockname(_fdSer, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        {
            _listenPort = ntohs(addr.sin_port);
        }
    }
    // After a failed listener set-up _fdSer is negative: this add is refused, and the thread still
    // serves connections added through EpollLoop(fd, events).
    EpollLoop(_fdSer, static_cast<int>(kEpollConnectionEvents));
    return true;
}

bool EpollMode::EpollLoop(int fd, int events)
{
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = static_cast<uint32_t>(events);
    return epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EpollMode::DeleteEpollEvent(int fd)
{
    epoll_event ev{};
    ev.data.fd = fd;
    return epoll_ctl(_epollFd, EPOLL_CTL_DEL, fd, &ev) == 0;
}

void EpollMode::EpollStop()
{
    _running = false;
}

void EpollMode::_KeyOfSocket(int fd, uint32_t& ip, uint16_t& port)
{
    // The key was recorded when the connection's buffer was added (accept or
    // connect). A socket without a buffer keeps its peer's address, which finds
    // no buffer either.
    uint64_t key = 0;
    if (MagicSingleton<BufferCrol>::GetInstance()->GetKeyByFd(fd, key))
    {
        auto [p, addr] = net_data::DataPackPortAndIpToInt(key);
        ip = addr;
        port = p;
        return;
    }
    ip = IpPort::GetPeerNip(fd);
    port = IpPort::GetPeerPort(fd);
}

void EpollMode::_Accept()
{
    int connFd = 0;
    // An edge-triggered listener may report a burst of connections once, so accepting goes on
    // until it fails; stopping after the first could leave the rest waiting for another arrival.
    while (true)
    {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        connFd = net_tcp::Accept(_fdSer, reinterpret_cast<sockaddr*>(&peer), &len);
        if (connFd < 1)
        {
            break;
        }
        net_tcp::SetFdNoBlocking(connFd);
        const uint32_t ip = peer.sin_addr.s_addr;
        const uint16_t port = ntohs(peer.sin_port);
        std::string peerIp = IpPort::IpSz(ip);
        Node self = MagicSingleton<PeerNode>::GetInstance()->GetSelfNode();
        std::string selfPublic = IpPort::IpSz(self.publicIp);
        std::string selfListen = IpPort::IpSz(self.listenIp);
        DEBUGLOG("\033[33mu32_ip({}),u16_port({}),self.publicIp({}),self.local_ip({})\033[0m", peerIp, port,
                 selfPublic, selfListen);
        // A socket number reused by the system must not inherit an old key.
        MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(connFd);
        MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(ip, port, connFd);
        EpollLoop(connFd, static_cast<int>(kEpollConnectionEvents));
    }
    // An emptied queue, an interrupted call or a peer gone before the accept is ordinary; other
    // errors are logged.
    if (connFd == -1 && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO && errno != EINTR)
    {
        ERRORLOG("accept");
    }
}

void EpollMode::EpollLoop()
{
    INFOLOG("EpollMode working");
    rlimit limit{};
    limit.rlim_cur = kOpenFileLimit;
    limit.rlim_max = kOpenFileLimit;
    // A refused limit, as when raising the hard limit without privilege, leaves the old one in
    // force.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        ERRORLOG("setrlimit error");
    }
    INFOLOG("epoll loop EpoolModeStart success!");

    std::vector<epoll_event> events(kMaxEvents);
    while (_running)
    {
        // The time-out lets the loop see a cleared _running even when no socket has events.
        const int count = epoll_wait(_epollFd, events.data(), kMaxEvents, kWaitMs);
        if (count == -1)
        {
            continue;
        }
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[i].data.fd;
            const uint32_t ev = events[i].events;
            if (ev & EPOLLERR)
            {
                int error = 0;
                socklen_t len = sizeof(error);
                // A successful query is enough to drop the key and the node, whatever code it
                // returns; reads and writes of this event are then skipped.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0)
                {
                    MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(fd);
                    MagicSingleton<PeerNode>::GetInstance()->DeleteByFd(fd);
                    continue;
                }
            }
            if (fd == _fdSer)
            {
                _Accept();
                continue;
            }
            if (ev & EPOLLIN)
            {
                // Out of the set, the socket raises no further events, so no second read entry is
                // queued here until it is added again.
                DeleteEpollEvent(fd);
                MsgData data;
                data.type = E_READ;
                data.fd = fd;
                _KeyOfSocket(fd, data.ip, data.port);
                global::g_queueRead.Push(data);
            }
            if (ev & EPOLLOUT)
            {
                MsgData data;
                data.type = E_WRITE;
                data.fd = fd;
                _KeyOfSocket(fd, data.ip, data.port);
                // A socket with room to send reports writable as soon as it is added, so an empty
                // cache queues nothing. Events 0x5 (EPOLLIN 0x1 and EPOLLOUT 0x4) with a filled
                // cache queue both a read and a write.
                if (!MagicSingleton<BufferCrol>::GetInstance()->IsCacheEmpty(data.ip, data.port))
                {
                    global::g_queueWrite.Push(data);
                }
            }
        }
    }
}
