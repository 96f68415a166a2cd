#ifndef ZOR_API_HTTP_SERVER_H
#define ZOR_API_HTTP_SERVER_H

#include <functional>
#include <map>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The node's HTTP server: one detached listen thread over cpp-httplib on every IPv4
// interface at "http_port", GET and POST on every registered path, requests served on
// the library's worker threads. Static members only; never instantiated.
//
// Routes are registered on the start-up thread before Start; the listen thread reads
// the table once when it begins, so a later registration is not served. A handler
// answers by setting the response's content and content type (status 200); an
// exception out of a handler is logged and answered by the library with status 500
// and its text in the header "EXCEPTION_WHAT". The server is not stopped at shutdown.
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
