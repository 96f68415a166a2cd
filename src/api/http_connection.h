#ifndef ZOR_API_HTTP_CONNECTION_H
#define ZOR_API_HTTP_CONNECTION_H

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

// One accepted HTTP connection as the library reads and writes it. Its request head
// (request line and headers) is read first, whole, within a deadline and a size
// (ReadHead); the library's reads then get the held bytes and after them the socket's,
// each read waiting at most the read time-out and none past the request's read
// deadline, and no more than `maxBodyBytes` after the head (a read past them fails and
// marks the body cut); each write waits at most the write time-out. One thread at a
// time, the one that made it; the socket stays the caller's to close.
class HttpConnection : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    HttpConnection(int sock, Clock::time_point readDeadline, std::chrono::milliseconds readTimeout,
                   std::chrono::milliseconds writeTimeout, size_t maxBodyBytes);

    enum class Head
    {
        kComplete,
        kTooLarge,  // no end of the head within `maxBytes`
        kTimedOut,  // not whole by `deadline`
        kClosed,    // the client closed or the socket failed first
    };
    // Reads until the head's blank line (CRLF CRLF, or LF LF).
    Head ReadHead(size_t maxBytes, Clock::time_point deadline);

    // After an answer given before the body was read: when the client still sends,
    // stops writing and drops what arrives, up to `maxBytes` or `deadline`, so that the
    // client reads the answer rather than a reset. Returns at once when nothing waits.
    void DrainUnread(size_t maxBytes, Clock::time_point deadline);

    // Whether a read of the connection this thread serves (the last one it made) was
    // refused at `maxBodyBytes`: the handler that read the body learns why it failed.
    static bool BodyCutOnThisThread();

    // Writes `text` whole or not at all within the write time-out; false when not.
    bool WriteAll(const std::string& text);

    // The client's address as text ("" when unknown).
    std::string PeerAddress() const;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    // One socket read of at most `size` bytes within the read time-out and deadline:
    // the bytes read, 0 when the client closed, -1 on failure or time-out.
    ssize_t Receive(char* ptr, size_t size);
    // Waits for `events` until the earlier of `timeout` from now and `deadline`.
    bool Wait(short events, std::chrono::milliseconds timeout, Clock::time_point deadline) const;

    const int _sock;
    const Clock::time_point _readDeadline;
    const std::chrono::milliseconds _readTimeout;
    const std::chrono::milliseconds _writeTimeout;
    const size_t _maxBodyBytes;
    std::string _held;
    size_t _heldAt = 0;
    size_t _headBytes = 0;  // where the head ends in what is read
    size_t _delivered = 0;  // bytes the library has read, head included
};

#endif
