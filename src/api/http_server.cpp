#include "api/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "api/connection_gate.h"
#include "api/http_connection.h"
#include "api/http_error.h"
#include "api/http_limits.h"
#include "api/number_text.h"
#include "api/refusal_log.h"
#include "common/config.h"
#include "include/logging.h"

namespace
{
// Every interface, IPv4.
const std::string kListenAddress = "0.0.0.0";

// The HTTP status and raw answer of a refusal made before the library reads the request.
std::string RawRefusal(int status, const std::string& reason)
{
    const std::string body = ErrorJson(status, HttpRefusalMessage(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The library's server with this node's connection handling: each accepted connection
// is admitted by client address, its head read whole within a deadline and size, and
// one request is served on it (the answer closes the connection).
class GatedServer : public httplib::Server
{
public:
    explicit GatedServer(size_t workers)
        : _gate(kMaxConnectionsPerAddress, HttpConnectionLimit(workers))
    {
    }

    // The library listens with a backlog of 5: a burst of connections would drop a
    // normal client's handshake. Raised once the socket is bound.
    bool RaiseBacklog()
    {
        return ::listen(svr_sock_, kListenBacklog) == 0;
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        const auto now = HttpConnection::Clock::now();
        HttpConnection connection(sock, now + std::chrono::seconds(kRequestReadSeconds),
                                  std::chrono::seconds(kHttpReadTimeoutSeconds),
                                  std::chrono::seconds(kHttpWriteTimeoutSeconds), kMaxRequestWireBodyBytes);
        const std::string client = connection.PeerAddress();
        const bool served = Serve(connection, client, now);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return served;
    }

    bool Serve(HttpConnection& connection, const std::string& client, HttpConnection::Clock::time_point now)
    {
        const ConnectionGate::Verdict verdict = _gate.Admit(client);
        if (verdict != ConnectionGate::Verdict::kAdmitted)
        {
            const bool addressFull = verdict == ConnectionGate::Verdict::kAddressFull;
            RefusalLog::Instance().Note(client, "connections",
                                        addressFull ? "too many connections from this address"
                                                    : "too many connections in all");
            const std::string answer = RawRefusal(503, "Service Unavailable");
            (void)send(connection.socket(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return false;
        }
        struct Release
        {
            ConnectionGate& gate;
            const std::string& client;
            ~Release() { gate.Release(client); }
        } release{_gate, client};

        const HttpConnection::Head head =
            connection.ReadHead(kMaxRequestHeadBytes, now + std::chrono::seconds(kRequestHeadSeconds));
        if (head == HttpConnection::Head::kTooLarge)
        {
            RefusalLog::Instance().Note(client, "head", "request head over " + std::to_string(kMaxRequestHeadBytes) +
                                                            " bytes");
            connection.WriteAll(RawRefusal(431, "Request Header Fields Too Large"));
            connection.DrainUnread(kMaxDrainBytes, HttpConnection::Clock::now() + std::chrono::seconds(kDrainSeconds));
            return false;
        }
        if (head == HttpConnection::Head::kTimedOut)
        {
            RefusalLog::Instance().Note(client, "head", "request head not whole within " +
                                                            std::to_string(kRequestHeadSeconds) + " s");
            return false;
        }
        if (head != HttpConnection::Head::kComplete)
        {
            return false;
        }
        RefusalClientScope scope(client);
        bool closed = false;
        const bool served = process_request(connection, true, closed, nullptr);
        connection.DrainUnread(kMaxDrainBytes, HttpConnection::Clock::now() + std::chrono::seconds(kDrainSeconds));
        return served;
    }

    ConnectionGate _gate;
};

// Notes what a handler let out (once per client and minute); the server's exception
// handler then answers it without its text.
HttpServer::Handler Guarded(const std::string& path, HttpServer::Handler handler)
{
    return [path, handler](const httplib::Request& request, httplib::Response& response) {
        RefusalClientScope scope(request.remote_addr);
        try
        {
            handler(request, response);
        }
        catch (const std::exception& e)
        {
            LogRefusal("handler failed", "HTTP handler of " + path + " failed: " + e.what());
            throw;
        }
        catch (...)
        {
            LogRefusal("handler failed", "HTTP handler of " + path + " failed with an unknown exception");
            throw;
        }
    };
}

// The body of a POST as the library hands it over, its codings undone, kept up to
// kMaxRequestBodyBytes; the parts of a multipart body are counted, not kept (the
// routes read JSON bodies only).
class BoundedBody
{
public:
    explicit BoundedBody(const httplib::Request& request)
    {
        uint64_t declared = 0;
        const std::string length = request.get_header_value("Content-Length");
        if (ReadLeadingUnsigned(length, declared) && declared <= kMaxRequestBodyBytes)
        {
            _text.reserve(declared);  // no growth past what was declared
        }
    }

    // Reads the whole body through `reader`; false when it failed or passed the maximum.
    bool Read(const httplib::Request& request, const httplib::ContentReader& reader)
    {
        if (request.is_multipart_form_data())
        {
            return reader([](const httplib::MultipartFormData&) { return true; },
                          [this](const char*, size_t n) { return Count(n); });
        }
        return reader([this](const char* data, size_t n) {
            if (!Count(n))
            {
                return false;
            }
            _text.append(data, n);
            return true;
        });
    }

    // Whether the body passed the maximum, decoded or on the wire.
    bool Over() const { return _over || HttpConnection::BodyCutOnThisThread(); }
    size_t Received() const { return _received; }
    std::string Take() { return std::move(_text); }

private:
    bool Count(size_t n)
    {
        if (n > kMaxRequestBodyBytes - _received)
        {
            _over = true;
            return false;
        }
        _received += n;
        return true;
    }

    std::string _text;
    size_t _received = 0;
    bool _over = false;
};

// A POST handler that reads its body itself, so that the maximum holds for every
// coding, and hands it to `handler`; 413 past the maximum, 400 a body that cannot be
// read (malformed chunks, a client that stopped).
httplib::Server::HandlerWithContentReader WithBoundedBody(HttpServer::Handler handler)
{
    return [handler](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader) {
        BoundedBody body(request);
        if (!body.Read(request, reader))
        {
            const bool over = body.Over();
            LogRefusal(over ? "body size" : "body unreadable",
                       request.path + ": body " + (over ? "over " : "unreadable after ") +
                           std::to_string(over ? kMaxRequestBodyBytes : body.Received()) + " bytes");
            AnswerError(response, over ? 413 : 400, HttpRefusalMessage(over ? 413 : 400));
            return;
        }
        httplib::Request withBody = request;
        withBody.body = body.Take();
        handler(withBody, response);
    };
}

// A declared body over the maximum is refused before a byte of it is read.
httplib::Server::HandlerResponse RefuseLargeBody(const httplib::Request& request, httplib::Response& response)
{
    if (!request.has_header("Content-Length"))
    {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string declared = request.get_header_value("Content-Length");
    uint64_t length = 0;
    const bool digits = !declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos;
    if (digits && ReadLeadingUnsigned(declared, length) && length <= kMaxRequestBodyBytes)
    {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!digits)
    {
        return httplib::Server::HandlerResponse::Unhandled;  // the library refuses it (400)
    }
    LogRefusal("body size", request.path + ": body of " + ShownText(declared) + " bytes, over " +
                                std::to_string(kMaxRequestBodyBytes));
    AnswerError(response, 413, HttpRefusalMessage(413));
    return httplib::Server::HandlerResponse::Handled;
}
}  // namespace

void HttpServer::RegisterCallback(std::string path, Handler handler)
{
    _cbs[std::move(path)] = std::move(handler);
}

void HttpServer::RegisterAllCallback()
{
    RegisterCallback("/hello", ApiHello);
}

void HttpServer::Start()
{
    RegisterAllCallback();
    _listenThread = std::thread(HttpServer::Work);
    _listenThread.detach();
}

int HttpServer::Bind(httplib::Server& server, const std::string& address, int port)
{
    const int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
    auto* gated = dynamic_cast<GatedServer*>(&server);
    if (bound > 0 && gated != nullptr && !gated->RaiseBacklog())
    {
        WARNLOG("HTTP server keeps the library's listen backlog");
    }
    return bound;
}

std::unique_ptr<httplib::Server> HttpServer::MakeServer()
{
    const size_t workers = HttpWorkerCount(std::max(1u, std::thread::hardware_concurrency()));
    auto server = std::make_unique<GatedServer>(workers);
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server->set_read_timeout(kHttpReadTimeoutSeconds, 0);
    server->set_write_timeout(kHttpWriteTimeoutSeconds, 0);
    server->set_payload_max_length(kMaxRequestBodyBytes);
    server->set_pre_routing_handler(RefuseLargeBody);
    server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            if (response.body.empty())
            {
                LogRefusal("status " + std::to_string(response.status),
                           request.method + " " + ShownText(request.path));
                AnswerError(response, response.status, HttpRefusalMessage(response.status));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            AnswerError(response, 500, HttpRefusalMessage(500));
        });
    for (const auto& [path, handler] : _cbs)
    {
        const Handler guarded = Guarded(path, handler);
        server->Get(path, guarded);
        server->Post(path, WithBoundedBody(guarded));
    }
    return server;
}

void HttpServer::Work()
{
    try
    {
        std::unique_ptr<httplib::Server> server = MakeServer();
        const int port = static_cast<int>(MagicSingleton<Config>::GetInstance()->GetHttpPort());
        if (Bind(*server, kListenAddress, port) <= 0)
        {
            ERRORLOG("HTTP server cannot listen on port {}: the node runs without its HTTP API", port);
            return;
        }
        INFOLOG("HTTP server listening on port {}", port);
        if (!server->listen_after_bind())
        {
            ERRORLOG("HTTP server on port {} stopped listening", port);
        }
    }
    catch (const std::exception& e)
    {
        ERRORLOG("HTTP listen thread failed: {}", e.what());
    }
}

void ApiHello(const httplib::Request& /*request*/, httplib::Response& response)
{
    response.set_content("Hello World!!!", "text/plain");
}
