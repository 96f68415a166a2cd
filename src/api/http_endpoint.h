#ifndef ZOR_API_HTTP_ENDPOINT_H
#define ZOR_API_HTTP_ENDPOINT_H

#include <exception>
#include <string>

#include <httplib.h>

#include "api/console_error.h"
#include "api/number_text.h"
#include "api/refusal_log.h"
#include "include/logging.h"
#include "utils/sutil.h"

// The frame of every JSON endpoint: read the request record from the body (the only
// input), refuse an unreadable body with kParseFailCode and "pase fail:<text>", copy
// "id" and "jsonrpc", set "method", run the endpoint's work, answer the reply record
// as compact "application/json". Exactly one answer per request. An exception out of
// the work is answered as kEndpointFailedCode, its text logged only.

// The reply code of a body that cannot be read as the endpoint's request record.
inline constexpr int kParseFailCode = 9090;
// The reply code and message of an endpoint whose work failed unexpectedly (an
// exception out of it); its text is logged, never answered.
inline constexpr int kEndpointFailedCode = 9091;
inline constexpr const char* kEndpointFailedMessage = "internal error";

// Strip rule A of the query endpoints: a leading "0x" is removed, so "0x" alone becomes
// empty. (remove0xPrefix, rule B, keeps "0x" alone.)
inline std::string StripLeading0x(const std::string& text)
{
    return text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
}

// Sets a refusal's code and message.
template <class Ack>
void Refuse(Ack& ack, int code, const std::string& message)
{
    ack.code = code;
    ack.message = message;
}

// The refusal of a number field whose text has no number at its start (or one past
// its type): the endpoint's read failure, kParseFailCode "pase fail:<key> is not a
// number: <text as shown>".
template <class Ack>
void RefuseNotNumber(Ack& ack, const char* key, const std::string& text)
{
    LogRefusal(std::string("not a number: ") + key, ShownText(text));
    Refuse(ack, kParseFailCode, Sutil::Format("pase fail:%s is not a number: %s", key, ShownText(text)));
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
        LogRefusal(request.path + " body unreadable", ShownText(result));
        Refuse(ack, kParseFailCode, Sutil::Format("pase fail:%s", result));
        response.set_content(ack._paseToString(), "application/json");
        return;
    }
    ack.id = req.id;
    ack.jsonrpc = req.jsonrpc;
    ack.method = method;
    try
    {
        work(req, ack);
    }
    catch (const std::exception& e)
    {
        // The text stays in the log: a client learns only that the call failed.
        ERRORLOG("{}: endpoint failed: {}", request.path, e.what());
        Refuse(ack, kEndpointFailedCode, kEndpointFailedMessage);
    }
    response.set_content(ack._paseToString(), "application/json");
}

#endif
