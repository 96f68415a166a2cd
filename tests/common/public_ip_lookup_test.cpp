/*
 * Checks how Get_RequestIp turns an HTTP answer into an address text. A responder on loopback
 * plays the server for each case, so no outside host is contacted. Only a 200 answer whose body is
 * exactly an IPv4 address yields that address; other answers and a refused connection yield empty
 * text.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "http_responder.h"

namespace
{
TEST(GetRequestIp, OnlyAnOkAnswerWithAnAddressCounts)
{
    struct Case
    {
        const char* what;
        std::string answer;
        std::string result;
    };
    // Status and body of the "too long" case are good, so only its length, blown up by this header
    // value, can lead to the refusal.
    const std::string big(5000, 'x');
    // Several refused answers carry a good address in the body, so a lookup that skipped the
    // status or the header end would return it and fail the case.
    const Case cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n203.0.113.7", "203.0.113.7"},
        {"ok 1.0", "HTTP/1.0 200 OK\r\n\r\n198.18.0.3", "198.18.0.3"},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n203.0.113.7", ""},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\n\r\n203.0.113.7", ""},
        {"no status line", "203.0.113.7\r\n\r\n203.0.113.7", ""},
        {"bad body", "HTTP/1.1 200 OK\r\n\r\nnot-an-address", ""},
        {"body with line break", "HTTP/1.1 200 OK\r\n\r\n203.0.113.7\n", ""},
        {"quoted body", "HTTP/1.1 200 OK\r\n\r\n\"203.0.113.7\"", ""},
        {"empty body", "HTTP/1.1 200 OK\r\n\r\n", ""},
        {"no header end", "HTTP/1.1 200 OK\r\n203.0.113.7", ""},
        {"too long", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n203.0.113.7", ""},
        {"nothing", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HttpResponder responder(c.answer);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string got = Get_RequestIp("127.0.0.1", "/GetPublicIp", responder.Port());
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.result);
        // The responder stores the request before it answers or closes, so it is complete by the
        // time the lookup has returned.
        EXPECT_EQ(responder.Request(), "GET /GetPublicIp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (c.answer.empty())
        {
            // A connection closed without a single byte gets its own message.
            EXPECT_EQ(out, "No data received\n");
        }
    }
}

TEST(GetRequestIp, UnreachableSeedGivesEmptyText)
{
    int port = 0;
    {
        // A listener that is opened and destroyed again yields a port that was free a moment ago,
        // so connecting to it should be refused.
        HttpResponder closed("");
        port = closed.Port();
    }  // nothing listens there any more
    testing::internal::CaptureStderr();
    EXPECT_EQ(Get_RequestIp("127.0.0.1", "/GetPublicIp", port), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR connecting"), std::string::npos) << err;
}
}  // namespace
