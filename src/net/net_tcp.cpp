/*
 * Wraps the raw socket calls and adds the set-up of a listener and the write loop of the
 * transport. ListenServerInit builds its socket from the other wrappers in a fixed order: socket,
 * reuse options, bind, buffer sizes, listen. Send is the one function that reaches beyond the
 * descriptor: when a connection breaks it calls the PeerNode singleton, which takes the node-map
 * lock, so a caller of Send must not hold that lock.
 */
#include "net/net_tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace net_tcp
{
int Socket(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd < 0)
    {
        ERRORLOG("can't create socket file");
    }
    return fd;
}

int Accept(int fd, sockaddr* addr, uint32_t* len)
{
    // accept wants a socklen_t, so the length goes through a local copy; a null len is handed on
    // as null.
    socklen_t size = len ? static_cast<socklen_t>(*len) : 0;
    int ret = accept(fd, addr, len ? &size : nullptr);
    if (len)
    {
        *len = static_cast<uint32_t>(size);
    }
    if (ret < 0 && errno != ECONNABORTED && errno != EINTR && errno != EAGAIN)
    {
        ERRORLOG("accept error");
    }
    return ret;
}

int Bind(int fd, const sockaddr* addr, uint32_t len)
{
    int ret = bind(fd, addr, static_cast<socklen_t>(len));
    if (ret < 0)
    {
        ERRORLOG("bind error");
    }
    return ret;
}

int Listen(int fd, int backlog)
{
    int ret = listen(fd, backlog);
    if (ret < 0)
    {
        ERRORLOG("listen error");
    }
    return ret;
}

int SetSocketOption(int fd, int level, int option, const void* value, uint32_t len)
{
    int ret = setsockopt(fd, level, option, value, static_cast<socklen_t>(len));
    if (ret == -1)
    {
        ERRORLOG("setsockopt error");
    }
    return ret;
}

int Connect(int fd, const sockaddr* addr, uint32_t len)
{
    int size = kSocketBufferSize;
    // The sizes are set before connect because TCP settles its window scale in the handshake. A
    // refused size is only logged and the connection is still tried.
    SetSocketOption(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    SetSocketOption(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    return connect(fd, addr, static_cast<socklen_t>(len));
}

int ListenServerInit(int port, int backlog)
{
    int fd = Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
    {
        return -1;
    }
    int on = 1;
    // Both reuse options must be set before bind, which is the call that checks them.
    SetSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    SetSocketOption(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    Bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int size = kSocketBufferSize;
    // Set before listen, so that accepted sockets inherit the sizes.
    SetSocketOption(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    SetSocketOption(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    Listen(fd, backlog);
    return fd;
}

int SetFdNoBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        ERRORLOG("setnonblock error");
        return -1;
    }
    return 0;
}

int Send(int fd, const void* buf, size_t n, int flags)
{
    if (fd < 0)
    {
        ERRORLOG("Send func: file description err");
        return -1;
    }
    const char* bytes = static_cast<const char*>(buf);
    size_t sent = 0;
    int err = 0;
    while (sent < n)
    {
        // send without SIGPIPE: a peer that went away must not end the process.
        ssize_t ret = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL);
        // A descriptor that is no socket, such as a pipe, is served through write.
        if (ret < 0 && errno == ENOTSOCK)
        {
            ret = write(fd, bytes + sent, n - sent);
        }
        if (ret > 0)
        {
            sent += static_cast<size_t>(ret);
            continue;
        }
        if (ret == 0 || errno == EINTR)
        {
            continue;
        }
        // Saved at once, since later calls may change errno.
        err = errno;
        break;
    }
    if (sent == n)
    {
        return static_cast<int>(n);
    }
    // With n = 5000 and 3000 bytes taken by the kernel, this answers 3000 and the caller has to
    // keep the other 2000 for later.
    if (err == EAGAIN || err == EWOULDBLOCK)
    {
        return static_cast<int>(sent);
    }
    // The descriptor is closed by this call, so after -2 the caller must not use fd again.
    MagicSingleton<PeerNode>::GetInstance()->DeleteByFd(fd);
    return -2;
}
}  // namespace net_tcp
