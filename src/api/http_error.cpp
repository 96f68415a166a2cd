/*
 * Builds the uniform JSON error body and puts it on a response, using one number as both HTTP
 * status and code. The wording for a status is looked up separately, so callers may pass their own
 * message instead.
 */
#include "api/http_error.h"

#include <nlohmann/json.hpp>

#include "api/json_record.h"

std::string ErrorJson(int code, const std::string& message)
{
    // The outer braces become a JSON object, not an array, because every inner pair starts with a
    // string.
    return json_record::Dump(nlohmann::json{{"code", code}, {"message", message}});
}

void AnswerError(httplib::Response& response, int status, const std::string& message)
{
    response.status = status;
    response.set_content(ErrorJson(status, message), "application/json");
}

std::string HttpRefusalMessage(int status)
{
    switch (status)
    {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "request too large";
    case 414:
        return "request path too long";
    case 431:
        return "request head too large";
    case 500:
        return "internal error";
    case 503:
        return "too many connections";
    default:
        return "request refused";
    }
}
