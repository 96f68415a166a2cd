#include "net/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "include/logging.h"

namespace net_com
{
namespace
{
// Kernel receive and send buffers of every connection the node opens.
constexpr int kSocketBufferSize = 0x100000;

int SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string Dotted(uint32_t ip)
{
    in_addr addr{};
    addr.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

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

int InitConnection(uint32_t ip, uint16_t port, uint16_t& localPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || SetNonBlocking(fd) < 0)
    {
        DEBUGLOG("setnonblock error");
        if (fd >= 0)
        {
            close(fd);
        }
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = ip;
    int bufferSize = kSocketBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    const int ret = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    const int connectErrno = errno;
    localPort = LocalPort(fd);
    if (ret == 0)
    {
        return fd;
    }
    if (connectErrno != EINPROGRESS)
    {
        close(fd);
        return -7;
    }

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
        n = epoll_wait(efd, &ready, 1, kConnectWaitMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
    {
        // Still in progress: a half-made connection is never handed out as made.
        ERRORLOG("connect to {}:{} not completed within {} ms", Dotted(ip), port, kConnectWaitMs);
        close(fd);
        close(efd);
        return -4;
    }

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

bool AnalysisConnectionKind(Node& node)
{
    node.connKind = kConnKindOutgoing;
    return true;
}

}  // namespace net_com
