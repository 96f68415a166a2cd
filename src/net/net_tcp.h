#ifndef ZOR_NET_NET_TCP_H
#define ZOR_NET_NET_TCP_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Thin wrappers around the socket calls of the peer-to-peer transport. Each
// returns the system call's result; on failure it logs once at error level and
// leaves errno as the call set it. No shared state: any thread may call them.
namespace net_tcp
{
// Kernel receive and send buffer size of the listener and of every connected socket.
constexpr int kSocketBufferSize = 0x100000;

int Socket(int domain, int type, int protocol);
// Logs "accept error" except for ECONNABORTED, EINTR and EAGAIN.
int Accept(int fd, sockaddr* addr, uint32_t* len);
int Bind(int fd, const sockaddr* addr, uint32_t len);
int Listen(int fd, int backlog);
int SetSocketOption(int fd, int level, int option, const void* value, uint32_t len);

// Sets 1 MiB kernel buffers, then connect; on a non-blocking socket normally -1
// with errno EINPROGRESS.
int Connect(int fd, const sockaddr* addr, uint32_t len);

// A non-blocking TCP listener on all local addresses with address and port reuse
// and 1 MiB buffers. Answers the socket (-1 when none could be made); a failing
// later step is only logged.
int ListenServerInit(int port, int backlog);

// Adds O_NONBLOCK, keeping the other status flags. 0, or -1 when the flags
// cannot be written.
int SetFdNoBlocking(int fd);

// Writes all n bytes (flags unused). Answers n when all went out; the bytes
// written so far (0 to n-1) when the send buffer is full (EAGAIN); -1 for fd < 0;
// -2 when the connection is broken, after dropping the peer through the node map
// (PeerNode::DeleteByFd, which also closes the socket).
int Send(int fd, const void* buf, size_t n, int flags);
}  // namespace net_tcp

#endif
