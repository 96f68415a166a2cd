// Every HTTP API route, called in-process as the server's workers call it (no socket):
// the first byte picks the route among all registered ones (a new route is fuzzed
// without an edit here), the rest is the request body, read by the JSON record frame.
// An exception out of a handler is what the server answers with status 500; anything
// else must answer JSON when it says it does.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "fuzz_env.h"

namespace
{
const std::vector<std::pair<std::string, HttpServer::Handler>>& Routes()
{
    fuzz_env::OpenStore();
    fuzz_env::SelfNode();
    fuzz_env::StartPools();
    return fuzz_env::HttpRoutes();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FUZZ_EXPECT(!Routes().empty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    const auto& [path, handler] = Routes()[data[0] % Routes().size()];
    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    httplib::Response response;
    try
    {
        handler(request, response);
    }
    catch (const std::exception&)
    {
        return 0;  // status 500 with the text in "EXCEPTION_WHAT"
    }
    if (response.get_header_value("Content-Type") == "application/json")
    {
        FUZZ_EXPECT(nlohmann::json::accept(response.body));
    }
    fuzz_env::WaitPoolsIdle();
    return 0;
}
