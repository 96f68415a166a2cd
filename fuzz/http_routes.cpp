// Every HTTP API route, called in-process as the server's workers call it (no socket):
// the first byte picks the route among all registered ones (a new route is fuzzed
// without an edit here), the rest is the request body, read by the JSON record frame.
// An exception out of a handler is answered by the server as the small error object
// (code 9091, without its text); every JSON answer carries a numeric "code": the
// route's record in "result", or the small error object. The diagnostic routes that
// answer chain data or a bare address under the JSON content type are not records:
// their answer is empty or a JSON array ("/get_block"), or any text ("/GetPublicIp").
// Seeds hold long texts at every number field; fuzz/dicts/http_routes.dict the keys.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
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
    catch (...)
    {
        return 0;  // the server's exception handler answers 9091 "internal error", no text
    }
    static const std::set<std::string> notRecords = {"/get_block", "/GetPublicIp"};
    if (path == "/get_block")
    {
        FUZZ_EXPECT(response.body.empty() || nlohmann::json::parse(response.body, nullptr, false).is_array());
    }
    else if (response.get_header_value("Content-Type") == "application/json" && notRecords.count(path) == 0)
    {
        const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
        FUZZ_EXPECT(!answer.is_discarded());
        // A JSON-RPC answer carries its code in "result" or "error".
        const nlohmann::json& record = answer.contains("result") ? answer["result"]
                                       : answer.contains("error") ? answer["error"]
                                                                  : answer;
        FUZZ_EXPECT(record.is_object() && record.contains("code") && record["code"].is_number());
    }
    fuzz_env::WaitPoolsIdle();
    return 0;
}
