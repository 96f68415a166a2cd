/*
 * Carries one accepted socket for the HTTP library and bounds the time and bytes it may use.
 * ReadHead gathers bytes in `_held` until the head is complete; read() then hands those out first
 * and turns to the socket once they are used up. ReadHead also sets `_headBytes`, from which
 * read() works out the body allowance, so it has to run before the library reads. Every recv and
 * send comes after a poll in Wait. Reaching the body bound sets a per-thread flag that lasts until
 * the thread constructs its next connection.
 */
#include "api/http_connection.h"
#include "api/http_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
constexpr size_t kReadChunk = 4096;

// Set when a read of this thread's connection is refused at its body bound.
thread_local bool t_bodyCut = false;

// Looks up the peer's or the local end of the socket as address text and host-order port. On
// false, for a failed lookup or a family other than IPv4 and IPv6, `ip` and `port` keep what the
// caller put in them.
bool Endpoint(int sock, bool peer, std::string& ip, int& port)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    const int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length)
                        : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
    if (rc != 0)
    {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET)
    {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        port = ntohs(in->sin_port);
    }
    else if (addr.ss_family == AF_INET6)
    {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        port = ntohs(in->sin6_port);
    }
    else
    {
        return false;
    }
    ip = text;
    return true;
}
}  // namespace

HttpConnection::HttpConnection(int sock, Clock::time_point readDeadline, std::chrono::milliseconds readTimeout,
                               std::chrono::milliseconds writeTimeout, size_t maxBodyBytes)
    : _sock(sock),
      _readDeadline(readDeadline),
      _readTimeout(readTimeout),
      _writeTimeout(writeTimeout),
      _maxBodyBytes(maxBodyBytes)
{
    // The flag belongs to the thread, not the object, so a thread that serves one connection after
    // another must reset it here or a cut body would be reported for the next client too.
    t_bodyCut = false;
}

bool HttpConnection::BodyCutOnThisThread()
{
    return t_bodyCut;
}

bool HttpConnection::Wait(short events, std::chrono::milliseconds timeout, Clock::time_point deadline) const
{
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With a 5000 ms time-out and a deadline 1200 ms away, poll gets 1200. After a signal the
        // loop measures the remaining time again, so interruptions cannot push the wait past the
        // deadline.
        const auto wait = std::min(timeout, left);
        // Less than a full millisecond left is truncated to 0 and counts as expired. Negative
        // values must not reach poll, which would take them as waiting without limit.
        if (wait.count() <= 0)
        {
            return false;
        }
        pollfd p{_sock, events, 0};
        const int rc = poll(&p, 1, static_cast<int>(wait.count()));
        if (rc < 0 && errno == EINTR)
        {
            continue;
        }
        return rc > 0;
    }
}

HttpConnection::Head HttpConnection::ReadHead(size_t maxBytes, Clock::time_point deadline)
{
    const auto end = std::min(deadline, _readDeadline);
    char chunk[kReadChunk];
    for (;;)
    {
        if (!Wait(POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), end))
        {
            return Head::kTimedOut;
        }
        const ssize_t got = recv(_sock, chunk, sizeof(chunk), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        if (got <= 0)
        {
            return Head::kClosed;
        }
        // The blank line may straddle two reads: look from three bytes before the new ones.
        const size_t from = _held.size() < 3 ? 0 : _held.size() - 3;
        _held.append(chunk, static_cast<size_t>(got));
        // If "\r\n\r" is already held and "\n" arrives, `from` points at the first of those held
        // bytes and the match is found. Searching only near the new bytes also avoids rescanning a
        // long head on each read.
        const size_t crlf = _held.find("\r\n\r\n", from);
        const size_t lf = _held.find("\n\n", from);
        // npos is the largest size_t, so min picks whichever ending was found, or the earlier of
        // two. A CRLF match at 120 gives a head of 124 bytes. npos itself is left without the
        // addition, which would wrap it to a small number.
        const size_t headEnd = std::min(crlf == std::string::npos ? crlf : crlf + 4,
                                        lf == std::string::npos ? lf : lf + 2);
        // The limit applies to the head alone: body bytes that came in the same recv may take
        // `_held` past maxBytes. They stay there for read() to deliver.
        if (headEnd != std::string::npos && headEnd <= maxBytes)
        {
            _headBytes = headEnd;
            return Head::kComplete;
        }
        if (_held.size() > maxBytes)
        {
            return Head::kTooLarge;
        }
    }
}

void HttpConnection::DrainUnread(size_t maxBytes, Clock::time_point deadline)
{
    char chunk[kReadChunk];
    // Tells the client that nothing more will come, so the answer must already have been written
    // when this is called.
    shutdown(_sock, SHUT_WR);
    const std::chrono::milliseconds grace(kDrainGraceMilliseconds);
    // The first wait lasts at most the grace period, which limits the cost of a client that has
    // nothing more to send. Once data shows up, later waits use the read time-out.
    if (!Wait(POLLIN, grace, std::min(deadline, Clock::now() + grace)))
    {
        return;
    }
    size_t dropped = 0;
    while (dropped < maxBytes && Wait(POLLIN, _readTimeout, deadline))
    {
        // Never takes more than the remaining allowance: a maxBytes of 10000 is read as at most
        // 4096, 4096 and 1808 bytes.
        const ssize_t got = recv(_sock, chunk, std::min(sizeof(chunk), maxBytes - dropped), 0);
        if (got <= 0)
        {
            return;
        }
        dropped += static_cast<size_t>(got);
    }
}

bool HttpConnection::WriteAll(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        // One send may take only part of the text, so the loop continues from `sent`. Each round
        // has a fresh write time-out, and a failure can come after earlier rounds have already
        // sent bytes.
        const ssize_t n = write(text.data() + sent, text.size() - sent);
        if (n <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string HttpConnection::PeerAddress() const
{
    std::string ip;
    int port = 0;
    return Endpoint(_sock, true, ip, port) ? ip : std::string();
}

bool HttpConnection::is_readable() const
{
    // Held bytes count as readable without asking the socket. A small request may have arrived
    // entirely with its head, and polling would then wait for data that never comes.
    return _heldAt < _held.size() || Wait(POLLIN, _readTimeout, _readDeadline);
}

bool HttpConnection::is_writable() const
{
    return Wait(POLLOUT, _writeTimeout, Clock::now() + _writeTimeout);
}

ssize_t HttpConnection::read(char* ptr, size_t size)
{
    const size_t allowed = _headBytes + _maxBodyBytes;
    // With a 300-byte head and a 1000-byte bound, 1300 bytes may be delivered. A body of exactly
    // 1000 passes whole; the flag is set only when the library asks for more after that.
    if (_delivered >= allowed)
    {
        t_bodyCut = true;
        return -1;
    }
    size = std::min(size, allowed - _delivered);
    if (_heldAt == _held.size())
    {
        // A large request with nothing held goes directly into the caller's buffer, saving a copy.
        if (size >= kReadChunk)
        {
            const ssize_t got = Receive(ptr, size);
            _delivered += got > 0 ? static_cast<size_t>(got) : 0;
            return got;
        }
        // The library reads lines a byte at a time: one socket read serves many.
        char chunk[kReadChunk];
        const ssize_t got = Receive(chunk, sizeof(chunk));
        if (got <= 0)
        {
            return got;
        }
        // The chunk may hold more than the allowance permits. That does no harm, because
        // `_delivered` counts what is handed out, not what was received.
        _held.assign(chunk, static_cast<size_t>(got));
        _heldAt = 0;
    }
    const size_t n = std::min(size, _held.size() - _heldAt);
    std::memcpy(ptr, _held.data() + _heldAt, n);
    _heldAt += n;
    _delivered += n;
    if (_heldAt == _held.size())
    {
        _held.clear();
        _heldAt = 0;
    }
    return static_cast<ssize_t>(n);
}

ssize_t HttpConnection::Receive(char* ptr, size_t size)
{
    for (;;)
    {
        if (!Wait(POLLIN, _readTimeout, _readDeadline))
        {
            return -1;
        }
        const ssize_t got = recv(_sock, ptr, size, 0);
        // poll can report readiness and recv still find nothing, so this goes back to waiting. The
        // read deadline inside Wait keeps the loop finite.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        return got;
    }
}

ssize_t HttpConnection::write(const char* ptr, size_t size)
{
    for (;;)
    {
        if (!is_writable())
        {
            return -1;
        }
        // MSG_NOSIGNAL makes a send to a closed peer return an error; otherwise SIGPIPE would end
        // the process by default.
        const ssize_t sent = send(_sock, ptr, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        return sent;
    }
}

void HttpConnection::get_remote_ip_and_port(std::string& ip, int& port) const
{
    Endpoint(_sock, true, ip, port);
}

void HttpConnection::get_local_ip_and_port(std::string& ip, int& port) const
{
    Endpoint(_sock, false, ip, port);
}

socket_t HttpConnection::socket() const
{
    return _sock;
}
