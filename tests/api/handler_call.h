#ifndef ZOR_TESTS_API_HANDLER_CALL_H
#define ZOR_TESTS_API_HANDLER_CALL_H

// Calls a route handler as an HTTP worker does and reads its JSON answer.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace apitest
{
using Json = nlohmann::json;
using Handler = void (*)(const httplib::Request&, httplib::Response&);

inline Json Call(Handler handler, const Json& body)
{
    httplib::Request request;
    request.body = body.dump();
    httplib::Response response;
    handler(request, response);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    return Json::parse(response.body);
}
}  // namespace apitest

#endif
