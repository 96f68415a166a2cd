/*
 * Plays the server side of an HTTP exchange on loopback with a canned answer. The constructor
 * opens the listener and then starts one thread, which serves connections one after another until
 * the destructor stops it. The stop flag is atomic and the stored request is guarded by a mutex,
 * because the test's thread and the serving thread both use them.
 */
#ifndef ZOR_TESTS_COMMON_HTTP_RESPONDER_H
#define ZOR_TESTS_COMMON_HTTP_RESPONDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_listener.h"

// A tiny HTTP responder on 127.0.0.1: for each connection it reads the request
// head, sends the fixed raw answer and closes. Stops when destroyed.
class HttpResponder
{
public:
    explicit HttpResponder(std::string answer) : _answer(std::move(answer))
    {
        _fd = OpenLoopbackListener(8, _port);
        _thread = std::thread([this] { Serve(); });
    }
    ~HttpResponder()
    {
        _stop = true;
        // The join comes before the close, so that Serve never polls a closed descriptor.
        _thread.join();
        close(_fd);
    }
    uint16_t Port() const { return _port; }
    std::string Request()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _request;
    }

private:
    void Serve()
    {
        while (!_stop)
        {
            pollfd p{_fd, POLLIN, 0};
            // The 50 ms limit lets an idle loop look at _stop again; without it the destructor
            // could wait forever.
            if (poll(&p, 1, 50) <= 0)
            {
                continue;
            }
            int client = accept(_fd, nullptr, nullptr);
            if (client < 0)
            {
                continue;
            }
            std::string request;
            char buf[512];
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                ssize_t n = recv(client, buf, sizeof(buf), 0);
                if (n <= 0)
                {
                    break;
                }
                request.append(buf, static_cast<size_t>(n));
            }
            {
                // The request is stored before the answer goes out, so a client that has seen the
                // answer or the close finds its own request in Request().
                std::lock_guard<std::mutex> lock(_mutex);
                _request = request;
            }
            // MSG_NOSIGNAL turns a client that has already gone into an error return; a SIGPIPE
            // would end the test process.
            send(client, _answer.data(), _answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    std::string _answer;
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::string _request;
    std::thread _thread;
};

#endif
