#include "api/http_server.h"

#include <exception>

#include "common/config.h"
#include "include/logging.h"

namespace
{
// Every interface, IPv4.
const std::string kListenAddress = "0.0.0.0";

// Logs what a handler let out; the library then answers it with status 500.
HttpServer::Handler Logged(const std::string& path, HttpServer::Handler handler)
{
    return [path, handler](const httplib::Request& request, httplib::Response& response) {
        try
        {
            handler(request, response);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("HTTP handler of {} failed: {}", path, e.what());
            throw;
        }
        catch (...)
        {
            ERRORLOG("HTTP handler of {} failed with an unknown exception", path);
            throw;
        }
    };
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

void HttpServer::Work()
{
    try
    {
        httplib::Server server;
        for (const auto& [path, handler] : _cbs)
        {
            const Handler logged = Logged(path, handler);
            server.Get(path, logged);
            server.Post(path, logged);
        }
        const int port = static_cast<int>(MagicSingleton<Config>::GetInstance()->GetHttpPort());
        if (!server.bind_to_port(kListenAddress, port))
        {
            ERRORLOG("HTTP server cannot listen on port {}: the node runs without its HTTP API", port);
            return;
        }
        INFOLOG("HTTP server listening on port {}", port);
        if (!server.listen_after_bind())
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
