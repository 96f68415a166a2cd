// The console's PrintMsgReq probes: the greeting broadcast and the big-data dialog,
// over string streams with scripted services, then over a keyed peer connection of
// the node map, where the largest text the dialog takes is decoded and handed to the
// receiving handler.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "net/net_services.h"
#include "net/peer_node.h"
#include "net/print_msg_senders.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

#include "net.pb.h"
#include "node_env.h"
#include "sent_frames.h"

namespace
{
// The whole record must match, not a part of it, so the expected text has to carry the level
// prefix just as LogCapture returns it, such as "[error]::".
bool Logged(const LogCapture& log, const std::string& record)
{
    const auto messages = log.Messages();
    return std::find(messages.begin(), messages.end(), record) != messages.end();
}

// One known peer "peer"; every send is recorded and answered with `sendResult`.
struct Dialog
{
    std::vector<std::pair<std::string, PrintMsgReq>> sent;
    bool sendResult = true;
    // A fixed seed gives the same letters on each run, so the letter counts checked further down
    // cannot pass one time and fail the next.
    std::mt19937 engine{7};
    net_com::BigDataServices services;

    // The send and uniform callbacks capture this, so a Dialog must stay where it was built: those
    // of a copy would still write to the first object's sent list and draw from its engine.
    Dialog()
    {
        services.findNode = [](const std::string& id, Node& node) {
            if (id != "peer")
            {
                return false;
            }
            node.address = "peer-address";
            return true;
        };
        services.send = [this](const Node& node, const PrintMsgReq& req) {
            sent.emplace_back(node.address, req);
            return sendResult;
        };
        // The distribution includes both ends, hence bound - 1: a bound of 52 gives 0 to 51. A
        // bound of 0 would wrap round to the largest uint32_t.
        services.uniform = [this](uint32_t bound) {
            return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine);
        };
    }

    // The string is the whole console session, so where it ends the dialog meets end of input. The
    // shown text is replaced with everything the dialog printed, also when it returns false.
    bool Run(const std::string& typed, std::string& shown)
    {
        std::istringstream in(typed);
        std::ostringstream out;
        const bool ret = net_com::SendBigDataByTest(in, out, services);
        shown = out.str();
        return ret;
    }
};

const std::string kIdPrompt = "please input id:\n";
const std::string kNumPrompt = "please input test byte num:\n";
const std::string kRefusal = "invalid byte num, input 0 to " + std::to_string(net_com::kMaxBigDataTestBytes) + "\n";

// A peer of the node map on a keyed connection; erased again at the end of its scope.
struct MapPeer
{
    Account account{true};
    Connection conn;
    MapPeer(const char* ip, uint16_t port) : conn(ip, port)
    {
        // The node is stored under the account's address, which is also what a test types as the
        // id. Socket, ip and port come from the connection's from record, so a send to this node
        // goes to the connection whose frames the test reads back.
        Node node(account.GetAddr());
        node.fd = conn.from.fd;
        node.publicIp = conn.from.ip;
        node.publicPort = conn.from.port;
        node.identity = account.GetPubStr();
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(node);
    }
    // The destructor body runs before the members are destroyed, so the map drops the node while
    // its connection still exists.
    ~MapPeer() { MagicSingleton<PeerNode>::GetInstance()->DeleteNode(account.GetAddr()); }
};

class PrintMsgSenders : public NodeEnvTest
{
};
}  // namespace

TEST(BroadCastMessageByTest, GreetsEveryPeerAndLogsAFailedBroadcast)
{
    const struct
    {
        bool broadcastResult;
        int ret;
    } cases[] = {{true, 0}, {false, -1}};
    for (const auto& c : cases)
    {
        LogCapture log;
        std::vector<PrintMsgReq> handed;
        const int ret = net_com::BroadCastMessageByTest([&](const PrintMsgReq& req) {
            handed.push_back(req);
            return c.broadcastResult;
        });
        EXPECT_EQ(ret, c.ret);
        // An ASSERT, because the next lines index the first element and must not run on an empty
        // vector.
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].data(), "Hello World!");
        EXPECT_EQ(handed[0].type(), 0);
        // One check covers both cases: the error is logged when the broadcast returned false, and
        // must be absent when it returned true.
        EXPECT_EQ(Logged(log, "[error]::broadcast PrintMsgReq failed!"), !c.broadcastResult);
    }
}

TEST(SendBigDataByTest, UnknownIdsAndRefusedCountsSendNothing)
{
    // The smallest count that is refused; the bound itself is accepted in the next test.
    const std::string tooMany = std::to_string(net_com::kMaxBigDataTestBytes + 1);
    const struct
    {
        const char* name;
        std::string typed;
        std::string shown;
        // True where the dialog stops at the id. Those cases also never show the count prompt,
        // while a bad count shows both prompts and the refusal but logs no unknown id.
        bool unknownLogged;
    } cases[] = {
        {"end of input at the id", "", kIdPrompt, true},
        {"id not in the map", "stranger\n50\n", kIdPrompt, true},
        // The id is taken as typed: no prefix is stripped, no case folded.
        {"id with a prefix", "0xpeer\n50\n", kIdPrompt, true},
        {"end of input at the count", "peer\n", kIdPrompt + kNumPrompt + kRefusal, false},
        {"not a number", "peer\nmany\n", kIdPrompt + kNumPrompt + kRefusal, false},
        {"a fraction", "peer\n1.5\n", kIdPrompt + kNumPrompt + kRefusal, false},
        {"negative", "peer\n-1\n", kIdPrompt + kNumPrompt + kRefusal, false},
        {"one above the bound", "peer\n" + tooMany + "\n", kIdPrompt + kNumPrompt + kRefusal, false},
        {"past 64 bits", "peer\n99999999999999999999\n", kIdPrompt + kNumPrompt + kRefusal, false},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        Dialog dialog;
        std::string shown;
        EXPECT_FALSE(dialog.Run(c.typed, shown)) << c.name;
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_TRUE(dialog.sent.empty()) << c.name;
        EXPECT_EQ(Logged(log, "[debug]:invaild id, not in my peer node"), c.unknownLogged) << c.name;
    }
}

// The counts run from nothing to the bound, plus one send that fails. Each must give exactly one
// request, with the asked number of letters followed by five z.
TEST(SendBigDataByTest, SendsThatManyRandomLettersAndTheTailToThePeer)
{
    const struct
    {
        int64_t count;
        bool sendResult;
    } cases[] = {{0, true}, {52000, true}, {net_com::kMaxBigDataTestBytes, true}, {3, false}};
    for (const auto& c : cases)
    {
        Dialog dialog;
        dialog.sendResult = c.sendResult;
        std::string shown;
        // A failed send is logged only: the dialog did its part.
        EXPECT_TRUE(dialog.Run("peer\n" + std::to_string(c.count) + "\n", shown)) << c.count;
        EXPECT_EQ(shown, kIdPrompt + kNumPrompt) << c.count;
        ASSERT_EQ(dialog.sent.size(), 1u) << c.count;
        EXPECT_EQ(dialog.sent[0].first, "peer-address");
        const PrintMsgReq& req = dialog.sent[0].second;
        EXPECT_EQ(req.type(), 1);
        const std::string& data = req.data();
        // Count 0 gives just the five-byte tail. This must be an ASSERT: on data shorter than five
        // bytes the size - 5 below would wrap and substr would throw.
        ASSERT_EQ(data.size(), static_cast<size_t>(c.count) + 5) << c.count;
        EXPECT_EQ(data.substr(data.size() - 5), "zzzzz");

        std::map<char, int> seen;
        // Only the first count bytes are tallied; including the tail would add five to the count
        // of z. The cast is needed because isalpha is undefined for negative char values.
        for (size_t i = 0; i < static_cast<size_t>(c.count); ++i)
        {
            ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(data[i]))) << "byte " << i << ": " << int(data[i]);
            ++seen[data[i]];
        }
        if (c.count == 52000)
        {
            // Every one of the 52 letters about equally often (expected 1000 each, a
            // standard deviation of about 31).
            EXPECT_EQ(seen.size(), 52u);
            // The limits lie 200 away from the mean, more than six standard deviations, so an even
            // choice of letters stays well inside while a letter favoured by a quarter does not.
            for (const auto& [letter, n] : seen)
            {
                EXPECT_GT(n, 800) << letter;
                EXPECT_LT(n, 1200) << letter;
            }
        }
    }
}

TEST_F(PrintMsgSenders, TheLargestTextReachesThePeerAndItsHandlerWritesIt)
{
    MapPeer peer("198.51.100.140", 51140);
    std::istringstream in(peer.account.GetAddr() + "\n" + std::to_string(net_com::kMaxBigDataTestBytes) + "\n");
    std::ostringstream out;
    // The default services replace the scripted ones, so the typed address is looked up among the
    // nodes that MapPeer added to.
    ASSERT_TRUE(net_com::SendBigDataByTest(in, out, net_com::BigDataServices::Default()));

    const auto sent = SentMessages<PrintMsgReq>(peer.conn.Sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), 1);
    // The typed count plus the five-byte tail comes to exactly the handler's limit, so the two
    // constants have to change together.
    EXPECT_EQ(sent[0].data().size(), kMaxPrintDataBytes);

    // A node of this build takes the largest text in; fed back as if the peer had
    // sent it on the same connection.
    testing::internal::CaptureStdout();
    EXPECT_EQ(HandlePrintMsgReq(std::make_shared<PrintMsgReq>(sent[0]), peer.conn.from), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write bigdata.txt success!!!\n");
    // Read in binary, so that no newline translation can alter the bytes compared with the sent
    // text.
    std::ifstream file("bigdata.txt", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, sent[0].data());
    fs::remove("bigdata.txt");
}

TEST_F(PrintMsgSenders, TheGreetingGoesToEveryPeerOfTheMap)
{
    LogCapture log;
    // The first broadcast needs a map without peers, so this fails early if another test left a
    // node behind.
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->GetNodelist().empty());
    EXPECT_EQ(net_com::BroadCastMessageByTest(), -1);
    EXPECT_TRUE(Logged(log, "[error]::broadcast PrintMsgReq failed!"));

    MapPeer first("198.51.100.141", 51141);
    MapPeer second("198.51.100.142", 51142);
    EXPECT_EQ(net_com::BroadCastMessageByTest(), 0);
    // The loop goes over pointers because a copied MapPeer would erase the node from the map when
    // the copy is destroyed.
    for (MapPeer* peer : {&first, &second})
    {
        const auto sent = SentMessages<PrintMsgReq>(peer->conn.Sent());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data(), "Hello World!");
        EXPECT_EQ(sent[0].type(), 0);
    }
}
