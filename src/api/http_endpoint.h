#ifndef ZOR_API_HTTP_ENDPOINT_H
#define ZOR_API_HTTP_ENDPOINT_H

#include <string>

#include <httplib.h>

#include "api/console_error.h"
#include "include/logging.h"
#include "utils/sutil.h"

// The frame of every JSON endpoint: read the request record from the body (the only
// input), refuse an unreadable body with kParseFailCode and "pase fail:<text>", copy
// "id" and "jsonrpc", set "method", run the endpoint's work, answer the reply record
// as compact "application/json". Exactly one answer per request.

// The reply code of a body that cannot be read as the endpoint's request record.
inline constexpr int kParseFailCode = 9090;

// Strip rule A of the query endpoints: a leading "0x" is removed, so "0x" alone becomes
// empty. (remove0xPrefix, rule B, keeps "0x" alone.)
inline std::string StripLeading0x(const std::string& text)
{
    return text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
}

// The base-10 integer prefix of `text` (leading blanks and a sign allowed, the rest
// ignored). Throws std::invalid_argument / std::out_of_range, which the server answers
// with its exception path.
inline long long LeadingInteger(const std::string& text)
{
    return std::stoll(text, nullptr, 10);
}

// Sets a refusal's code and message.
template <class Ack>
void Refuse(Ack& ack, int code, const std::string& message)
{
    ack.code = code;
    ack.message = message;
}

// `work(const Req&, Ack&)` sets the reply's code, message and result members.
template <class Req, class Ack, class Work>
void ServeJsonEndpoint(const httplib::Request& request, httplib::Response& response, const std::string& method,
                       Work&& work)
{
    Req req;
    Ack ack;
    const std::string result = req._paseFromJson(request.body);
    if (result != "OK")
    {
        API_CONSOLE_ERROR("bad error pase fail");
        WARNLOG("{}: request body not readable: {}", request.path, result);
        Refuse(ack, kParseFailCode, Sutil::Format("pase fail:%s", result));
        response.set_content(ack._paseToString(), "application/json");
        return;
    }
    ack.id = req.id;
    ack.jsonrpc = req.jsonrpc;
    ack.method = method;
    work(req, ack);
    response.set_content(ack._paseToString(), "application/json");
}

#endif
