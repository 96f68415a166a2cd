// The HTTP server on a loopback port, as a client meets it: the body limit, the one
// error shape of every refusal, the slow clients that must not stop it, and a table of
// malformed requests to every route.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/http_limits.h"
#include "api/http_server.h"
#include "api/refusal_log.h"

#include "../ca/builder_fixture.h"

namespace
{
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to the server from `source` (a loopback address).
int Connect(int port, const std::string& source = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
}

// Everything the server sends until it closes (or 3 s pass).
std::string ReceiveAll(int fd)
{
    timeval wait{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
    {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Sends all of `text`; false when the connection failed first (reset, closed).
bool SendText(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// `body` in chunks of `chunk` bytes, then the last chunk and an empty trailer.
std::string Chunked(const std::string& body, size_t chunk)
{
    std::string out;
    char line[32];
    for (size_t at = 0; at < body.size(); at += chunk)
    {
        const size_t n = std::min(chunk, body.size() - at);
        snprintf(line, sizeof(line), "%zx\r\n", n);
        out += line;
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

class HttpServerTest : public buildtest::BuilderTest
{
protected:
    void SetUp() override
    {
        buildtest::BuilderTest::SetUp();
        _CaRegisterHttpCallbacks();
        HttpServer::RegisterAllCallback();
        HttpServer::RegisterCallback("/throws", [](const httplib::Request&, httplib::Response&) {
            throw std::runtime_error("secret detail of the failure");
        });
        _server = HttpServer::MakeServer();
        _port = HttpServer::Bind(*_server, "127.0.0.1", 0);
        ASSERT_GT(_port, 0);
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override
    {
        _server->stop();
        _thread.join();
        buildtest::BuilderTest::TearDown();
    }

    httplib::Result Post(const std::string& path, const std::string& body)
    {
        httplib::Client client("127.0.0.1", _port);
        client.set_read_timeout(15, 0);
        return client.Post(path.c_str(), body, "application/json");
    }

    // The one small error object of a refusal that is not a route's record.
    static void ExpectErrorObject(const httplib::Result& r, int status)
    {
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
        const Json body = Json::parse(r->body);
        EXPECT_EQ(body, (Json{{"code", status}, {"message", body["message"]}})) << r->body;
        EXPECT_TRUE(body["message"].is_string());
    }

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
};

// {"params": {"pad": "xx..."}} of exactly `size` bytes: a readable body of any size.
std::string PaddedBody(size_t size)
{
    const std::string head = R"({"id":"p","params":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HttpServerTest, BodyAtTheMaximumIsAnsweredAndOneByteOverIs413BeforeItIsRead)
{
    const httplib::Result at = Post("/GetBlockNumber", PaddedBody(kMaxRequestBodyBytes));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->status, 200);
    EXPECT_EQ(Json::parse(at->body)["result"]["code"], 0) << at->body.substr(0, 200);
    EXPECT_EQ(Json::parse(at->body)["id"], "p");

    const httplib::Result over = Post("/GetBlockNumber", PaddedBody(kMaxRequestBodyBytes + 1));
    ExpectErrorObject(over, 413);

    // A declared length far over the limit is answered at once, its body never sent.
    const int fd = Connect(_port);
    SendText(fd, "POST /GetBlockNumber HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n{");
    const auto start = Clock::now();
    const std::string text = ReceiveAll(fd);
    close(fd);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text;
    EXPECT_NE(text.find(R"({"code":413,"message":"request too large"})"), std::string::npos) << text;
}

// A client that sends its whole body before it reads: the 413 is written at once,
// and what follows is read and dropped (the lingering close), so the client's sends
// all succeed and it reads the answer.
TEST_F(HttpServerTest, AClientThatSendsSixtyFourMebibytesBeforeReadingReadsThe413)
{
    constexpr size_t kBody = 64 * 1024 * 1024;
    const int fd = Connect(_port);
    const bool sent = SendText(fd, "POST /GetBlockNumber HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                                       std::string(kBody, 'x'));
    const std::string text = ReceiveAll(fd);
    close(fd);
    EXPECT_TRUE(sent) << "the connection was reset while the body was sent";
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(R"({"code":413,"message":"request too large"})"), std::string::npos) << text.substr(0, 200);
}

// Chunked transfer coding is counted as it arrives: a small chunked body is the route's
// body, 48 MiB of chunks get the 413 once 8 MiB are read (and the rest is dropped).
TEST_F(HttpServerTest, ChunkedBodiesAreCountedAsTheyArrive)
{
    const std::string head = "POST /GetBlockNumber HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const int small = Connect(_port);
    ASSERT_TRUE(SendText(small, head + Chunked(R"({"id":"chunked","params":{}})", 5)));
    const std::string answered = ReceiveAll(small);
    close(small);
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
    EXPECT_NE(answered.find(R"("id":"chunked")"), std::string::npos) << answered;

    // Exactly the maximum is a body; one byte more is not.
    for (const auto& [size, status] : {std::pair<size_t, const char*>{kMaxRequestBodyBytes, "HTTP/1.1 200"},
                                       std::pair<size_t, const char*>{kMaxRequestBodyBytes + 1, "HTTP/1.1 413"}})
    {
        const int fd = Connect(_port);
        ASSERT_TRUE(SendText(fd, head + Chunked(PaddedBody(size), 65536)));
        const std::string text = ReceiveAll(fd);
        close(fd);
        EXPECT_EQ(text.rfind(status, 0), 0u) << size << " " << text.substr(0, 200);
    }

    const int fd = Connect(_port);
    const bool sent = SendText(fd, head + Chunked(std::string(48 * 1024 * 1024, 'x'), 65536));
    const std::string text = ReceiveAll(fd);
    close(fd);
    EXPECT_TRUE(sent);
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(R"({"code":413,"message":"request too large"})"), std::string::npos) << text.substr(0, 200);
}

// What the framing alone costs is bounded too: a chunk-size line of 10 MiB is cut at
// the wire bound and answered 413, never held whole.
TEST_F(HttpServerTest, AChunkLineLongerThanTheWireBoundIsCut)
{
    const int fd = Connect(_port);
    const std::string line(kMaxRequestWireBodyBytes + 1024 * 1024, '0');
    const bool sent = SendText(fd, "POST /GetBlockNumber HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       line + "1\r\nx\r\n0\r\n\r\n");
    const std::string text = ReceiveAll(fd);
    close(fd);
    EXPECT_TRUE(sent);
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(R"({"code":413,"message":"request too large"})"), std::string::npos);
}

// A compressed body is counted after it is inflated: 16 MiB that travel as a few KiB
// of gzip get the 413; a compressed body at the maximum is answered.
TEST_F(HttpServerTest, ACompressedBodyIsCountedInflated)
{
    httplib::Client client("127.0.0.1", _port);
    client.set_read_timeout(15, 0);
    client.set_compress(true);
    const httplib::Result at = client.Post("/GetBlockNumber", PaddedBody(kMaxRequestBodyBytes), "application/json");
    ASSERT_TRUE(at) << httplib::to_string(at.error());
    EXPECT_EQ(at->status, 200);
    EXPECT_EQ(Json::parse(at->body)["id"], "p");
    ExpectErrorObject(client.Post("/GetBlockNumber", PaddedBody(2 * kMaxRequestBodyBytes), "application/json"), 413);
}

// The parts of a multipart body are counted, not kept: the route reads an empty body,
// and parts past the maximum get the 413.
TEST_F(HttpServerTest, AMultipartBodyIsCountedNotKept)
{
    httplib::Client client("127.0.0.1", _port);
    client.set_read_timeout(15, 0);
    const httplib::Result small =
        client.Post("/GetBlockNumber", httplib::MultipartFormDataItems{{"f", R"({"id":"m"})", "a.json", "text/plain"}});
    ASSERT_TRUE(small) << httplib::to_string(small.error());
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(Json::parse(small->body)["result"]["code"], kParseFailCode);
    ExpectErrorObject(client.Post("/GetBlockNumber", httplib::MultipartFormDataItems{
                                                         {"f", std::string(kMaxRequestBodyBytes, 'x'), "a", "text/plain"}}),
                      413);
}

TEST_F(HttpServerTest, EveryRefusalOutsideTheRoutesIsOneSmallJsonObject)
{
    ExpectErrorObject(Post("/nowhere", "{}"), 404);
    ExpectErrorObject(Post("/throws", "{}"), 500);
    httplib::Client client("127.0.0.1", _port);
    ExpectErrorObject(client.Delete("/GetBlockNumber"), 404);
    // Not HTTP at all: 400, and its text is not echoed.
    const int fd = Connect(_port);
    SendText(fd, "GARBAGE\r\n\r\n");
    const std::string answer = ReceiveAll(fd);
    close(fd);
    EXPECT_NE(answer.find(R"({"code":400,"message":"bad request"})"), std::string::npos) << answer;
    // A head past its maximum: 431, one small object too.
    const int big = Connect(_port);
    SendText(big, "GET /hello HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes, 'a') + "\r\n\r\n");
    const std::string refused = ReceiveAll(big);
    close(big);
    EXPECT_NE(refused.find(R"({"code":431,"message":"request head too large"})"), std::string::npos) << refused;
    // "/" answers its refusals as JSON-RPC error objects, with status 200.
    const httplib::Result rpc = Post("/", R"({"method":"eth_chainId","id":1})");
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpc->status, 200);
    EXPECT_EQ(Json::parse(rpc->body),
              (Json{{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", ""}, {"jsonrpc", "2.0"}}));
}

// 64 connections that each send one header line every 2 s, from one address: a normal
// client from another address is answered within 1 s, and the slow ones are cut.
TEST_F(HttpServerTest, SixtyFourSlowConnectionsLeaveTheServerAnsweringWithinASecond)
{
    constexpr int kSlow = 64;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i)
    {
        slow.push_back(Connect(_port, "127.0.0.2"));
        SendText(slow.back(), "POST /GetBlockNumber HTTP/1.1\r\n");
    }
    const auto until = Clock::now() + std::chrono::seconds(6);
    int line = 0;
    while (Clock::now() < until)
    {
        for (int fd : slow)
        {
            SendText(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
        }
        ++line;
        const auto start = Clock::now();
        httplib::Client client("127.0.0.1", _port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        const httplib::Result r = client.Post("/GetBlockNumber", R"({"id":"n"})", "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(Json::parse(r->body)["result"]["code"], 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // By now every slow connection was refused or cut: each reads an answer or the end.
    for (int fd : slow)
    {
        char buffer[512];
        timeval wait{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a slow connection is still open";
        close(fd);
    }
}

// Malformed requests to every route: each answer is JSON with a code, never a 500,
// never the text of an exception.
TEST_F(HttpServerTest, MalformedRequestsToEveryRouteAreAnsweredWithAJsonCode)
{
    const std::vector<std::string> numberKeys = {"beginHeight", "endHeight", "height", "stakeAmount", "investAmount",
                                                 "PledgeType", "investType", "commissionRate", "txType", "value"};
    std::vector<std::string> bodies = {
        "",
        "not json",
        "[]",
        "null",
        R"({"params":[]})",
        R"({"params":{"a":1},"params":[1]})",
        R"({"id":1,"params":{}})",
        R"({"id":"1","id":"2","params":{"txhash":"a","txhash":5}})",
        R"({"params":{"fromAddr":{},"toAddr":7,"utxoHash":[],"addr":null}})",
        R"({"params":"{\"beginHeight\":"})",
        R"({"params":{"toAddr":[{"addr":"x"}]}})",
        R"({"params":{"toAddr":[{"addr":"x","value":"1","value":[1]}]}})",
        "{\"params\":{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}}",
    };
    for (const auto& key : numberKeys)
    {
        for (const std::string& value : std::vector<std::string>{"abc", "", "-", "1e999", std::string(100000, '9'), "1" + std::string(100000, '0')})
        {
            Json params = {{key, value}, {"isFindUtxo", false}, {"txInfo", ""}};
            for (const char* other : {"beginHeight", "endHeight", "height", "PledgeType", "investType", "txType"})
            {
                if (key != other)
                {
                    params[other] = "0";
                }
            }
            params["stakeAmount"] = key == "stakeAmount" ? value : "1";
            params["investAmount"] = key == "investAmount" ? value : "1";
            params["commissionRate"] = key == "commissionRate" ? value : "10";
            params["toAddr"] = Json::array({{{"addr", "x"}, {"value", key == "value" ? value : "1"}}});
            params["fromAddr"] = Json::array({Node(0)});
            params["txJson"] = "{}";
            params["vrfJson"] = "{}";
            bodies.push_back(Json{{"id", "m"}, {"params", params}}.dump());
            params[key] = 5;  // a number where a text belongs
            bodies.push_back(Json{{"id", "m"}, {"params", params}}.dump());
        }
    }
    size_t answered = 0;
    for (const auto& [path, handler] : HttpServer::Routes())
    {
        if (path == "/throws" || path == "/hello" || path == "/ConfirmTransaction")
        {
            continue;  // the one route that asks the network is covered in its own test
        }
        if (path == "/printCalcHash" || path == "/printhundredhash" || path == "/ComputeSumHash" ||
            path == "/AutomaticTx" || path == "/AutomaticContractTx")
        {
            continue;  // plain-text diagnostics and generators that read only the query string
        }
        // The diagnostic routes read no body and answer no record (their own tests).
        if (path == "/block" || path == "/get_block" || path == "/pub" || path == "/GetPublicIp" ||
            path == "/SystemInfo")
        {
            continue;
        }
        for (const auto& body : bodies)
        {
            SCOPED_TRACE(path + " " + body.substr(0, 120));
            const httplib::Result r = Post(path, body);
            ASSERT_TRUE(r) << httplib::to_string(r.error());
            EXPECT_EQ(r->status, 200);
            EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
            Json reply;
            ASSERT_NO_THROW(reply = Json::parse(r->body)) << r->body.substr(0, 200);
            const Json& record = path == "/" ? reply["error"] : reply["result"];
            EXPECT_TRUE(record.contains("code") && record["code"].is_number()) << r->body.substr(0, 200);
            EXPECT_TRUE(record["message"].is_string());
            EXPECT_LT(r->body.size(), 64u * 1024) << "a refusal repeats what it refused";
            ++answered;
        }
    }
    EXPECT_GT(answered, 1000u);
}
}  // namespace
