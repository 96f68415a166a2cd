#ifndef ZOR_API_HTTP_SERVER_H
#define ZOR_API_HTTP_SERVER_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The node's HTTP server: one detached listen thread over cpp-httplib on every IPv4
// interface at "http_port", GET and POST on every registered path, requests served on
// HttpWorkerCount worker threads. Static members only; never instantiated.
//
// Routes are registered on the start-up thread before Start; the listen thread reads
// the table once when it begins, so a later registration is not served. A handler
// answers by setting the response's content and content type (status 200).
//
// Every client is held to the bounds of api/http_limits.h: connections per address and
// in all (a refused one gets status 503), the head whole within its time and size
// (431 when too large, closed when too slow), one request per connection, a body of
// at most kMaxRequestBodyBytes whatever its coding (413 before it is read when its
// declared length is larger, else as soon as it passes), then the lingering close
// (what the client still sends is dropped, kMaxDrainBytes and kDrainSeconds at most, so
// that it reads the answer). Every refusal that is not a route's own record is the
// small JSON object of api/http_error.h (404 unknown path, 400 unreadable request,
// 500 an exception out of a handler, whose text is logged and never answered), and is
// logged once per client and minute (api/refusal_log.h).
// The server is not stopped at shutdown.
class HttpServer
{
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using RpcHandler = std::function<nlohmann::json(const nlohmann::json& params)>;

    // Stores the handler under the path (a later call replaces it). The path is taken
    // by the library as a regular expression matching the whole request path.
    static void RegisterCallback(std::string path, Handler handler);
    // Registers the built-in "/hello".
    static void RegisterAllCallback();
    // RegisterAllCallback, then the listen thread (detached). Returns at once.
    static void Start();
    // The listen thread: serves until the process ends. When the port cannot be bound
    // it logs the port and ends; the node runs on without its HTTP API.
    static void Work();
    // A server serving the registered routes under these rules, not yet bound (the
    // listen thread binds it; tests bind it to a loopback port).
    static std::unique_ptr<httplib::Server> MakeServer();
    // Binds a server of MakeServer to `address` and `port` (0: any free port) with the
    // listen backlog of api/http_limits.h; the port bound, or -1.
    static int Bind(httplib::Server& server, const std::string& address, int port);

    // The registered routes by path, handlers unwrapped (no "/hello" before Start).
    // For in-process callers (fuzz harnesses); not while registrations run.
    static const std::map<std::string, Handler>& Routes() { return _cbs; }

    // JSON-RPC methods of "/" by name; empty: nothing registers a method.
    static inline std::map<std::string, RpcHandler> rpcCbs;

private:
    static inline std::map<std::string, Handler> _cbs;
    static inline std::thread _listenThread;
};

// "/hello": "Hello World!!!" as "text/plain", whatever the request.
void ApiHello(const httplib::Request& request, httplib::Response& response);

#endif
