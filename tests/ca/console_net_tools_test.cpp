// The network menu's probes: the node list over the node map (connected or not),
// dropping a peer, the echo broadcast's text, the receive counters' layout and
// precision, and the send dialog (its id loop, its tries and the end of input).
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ca/console_net_tools.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// Runs the network menu's actions on typed input held in string streams and checks both the
// printed text and the effects. This fixture fills the process-wide node map with two peers and
// drops it afterwards, since the list and kick tests work on that shared instance. The echo and
// send tests put callbacks in place of the network, and the counter test swaps the global counters
// through a scope object that restores them.
class NetTools : public ::testing::Test
{
protected:
    std::string _a = GenerateAddr("peer a");
    std::string _b = GenerateAddr("peer b");

    void SetUp() override
    {
        // Dropping the instance before filling it keeps peers left by an earlier test in the same
        // process out of the lists and counts below.
        MagicSingleton<PeerNode>::DesInstance();
        // Peers without a socket: the list shows them all the same.
        Node a(_a);
        a.fd = -1;
        Node b(_b);
        b.fd = -1;
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(a);
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(b);
    }
    void TearDown() override { MagicSingleton<PeerNode>::DesInstance(); }

    static std::vector<std::string> Addresses(const std::vector<Node>& nodes)
    {
        std::vector<std::string> list;
        for (const auto& n : nodes)
        {
            list.push_back(n.address);
        }
        return list;
    }
};

// Replaces the receive counters for one test and puts the old ones back.
class CounterScope
{
public:
    explicit CounterScope(std::map<std::string, std::pair<uint32_t, uint64_t>> counters)
    {
        // The mutex is held only for the swap, not for the life of the scope. Code under test that
        // locks the same mutex on this thread would otherwise block on itself.
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        _saved = std::exchange(global::g_reqCntMap, std::move(counters));
    }
    // Scopes may nest, because locals are destroyed in reverse order: the inner one puts back the
    // outer one's counters, then the outer one puts back those from before the test.
    ~CounterScope()
    {
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        global::g_reqCntMap = std::move(_saved);
    }

private:
    std::map<std::string, std::pair<uint32_t, uint64_t>> _saved;
};
}  // namespace

TEST_F(NetTools, KBucketShowsEveryPeerConnectedOrNot)
{
    NetToolServices services = NetToolServices::Default();
    std::vector<Node> shown;
    // Only the printing is replaced, so the nodes captured here come through the default services
    // from the map that the fixture filled.
    services.print = [&](const std::vector<Node>& nodes) { shown = nodes; };
    std::ostringstream out;
    ShowMyKBucket(out, services);
    EXPECT_EQ(out.str(), "The K bucket is being displayed...\n");
    // The addresses are generated, so which one sorts first is worked out here; the list has to
    // come in ascending address order.
    const std::vector<std::string> expected = _a < _b ? std::vector<std::string>{_a, _b}
                                                      : std::vector<std::string>{_b, _a};
    EXPECT_EQ(Addresses(shown), expected);
}

TEST_F(NetTools, KickOutRemovesThePeerAndAlwaysReportsSuccess)
{
    NetToolServices services = NetToolServices::Default();
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    struct Case
    {
        std::string input;
        std::string text;
        size_t left;
    };
    const std::string done = "input id:\nKick out node succeed!\n";
    // The rows run in sequence on the same map. The first removes _a and leaves 1; an unknown
    // address and the already removed _a change nothing yet print the same success text. Empty
    // input stops after the prompt.
    const std::vector<Case> cases = {
        {_a, done, 1},
        {GenerateAddr("nobody"), done, 1},
        {_a, done, 1},
        {"", "input id:\n", 1},
    };
    for (const auto& c : cases)
    {
        std::istringstream in(c.input);
        std::ostringstream out;
        KickOutNode(in, out, services);
        EXPECT_EQ(out.str(), c.text) << c.input;
        EXPECT_EQ(peers->GetNodelistSize(), c.left) << c.input;
    }
    // A count of 1 does not tell which peer stayed, so the remaining address is checked as well.
    EXPECT_EQ(Addresses(peers->GetNodelist()), std::vector<std::string>{_b});
}

TEST(EchoProbe, BroadcastsTheWordWithTheTimeFromTheOwnId)
{
    NetToolServices services;
    services.selfId = [] { return std::string("self-id"); };
    services.now = [] { return uint64_t{1765432109876543}; };
    std::vector<EchoReq> sent;
    // The broadcast callback reads this by reference, so each row can choose its result. The
    // printed text is the same whether the broadcast is accepted or not.
    bool accept = true;
    services.broadcast = [&](const EchoReq& req) {
        sent.push_back(req);
        return accept;
    };
    struct Case
    {
        std::string input;
        bool accepted;
        std::vector<std::string> messages;
    };
    // Only the first word is sent: "  hello  there" loses its leading blanks and "there", then
    // gets "_" and the time. Empty input broadcasts nothing.
    const std::vector<Case> cases = {
        {"hi", true, {"hi_1765432109876543"}},
        {"  hello  there", false, {"hello_1765432109876543"}},
        {"", true, {}},
    };
    for (const auto& c : cases)
    {
        sent.clear();
        accept = c.accepted;
        std::istringstream in(c.input);
        std::ostringstream out;
        TestEcho(in, out, services);
        EXPECT_EQ(out.str(), "please input message:\n");
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // messages by the number sent.
        ASSERT_EQ(sent.size(), c.messages.size()) << c.input;
        for (size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(sent[i].id(), "self-id");
            EXPECT_EQ(sent[i].message(), c.messages[i]);
        }
    }
}

// Name order, sizes in MB with 3 significant digits, and the precision stays set on
// the stream for what follows.
TEST(ReceiveCounters, LayoutAndPrecision)
{
    // With 1048576 bytes to the MB, 3670016 bytes give 3.5, 1234567 give 1.177 shown as 1.18, and
    // 512 give 0.000488. The total of about 4.678 is shown as 4.68.
    const CounterScope scope({{"TxMsgReq", {7, 3 * 1048576ULL + 524288}},
                              {"BlockMsg", {2, 1234567}},
                              {"EchoReq", {1, 512}}});
    std::ostringstream out;
    PrintReqAndAck(out);
    const std::string rule(42, '-');
    EXPECT_EQ(out.str(), rule + "\nBlockMsg: 2 size: 1.18 MB\nEchoReq: 1 size: 0.000488 MB\n"
                                "TxMsgReq: 7 size: 3.5 MB\n" +
                             rule + "\nTotal: 4.68 MB\n");
    std::ostringstream later;
    // Copying the format carries the precision to a fresh stream, where 2/3 prints as 0.667; the
    // default of six digits would print 0.666667.
    later.copyfmt(out);
    later << 2.0 / 3.0;
    EXPECT_EQ(later.str(), "0.667");

    const CounterScope empty({});
    std::ostringstream none;
    PrintReqAndAck(none);
    EXPECT_EQ(none.str(), rule + "\n" + rule + "\nTotal: 0 MB\n");
}

TEST(SendDialog, AsksUntilAValidIdThenSendsEachTry)
{
    const std::string id = GenerateAddr("target");
    struct Case
    {
        std::string input;
        std::vector<bool> answers;  // the send's result per try
        int ret;
        size_t tries;
        std::string tail;
    };
    // In these rows the return value follows the last try, not whether some try failed: {true,
    // false} gives -1 and {false, true} gives 0. A failure does not stop the remaining tries. A
    // count of 0, of 1001, not a number or absent gives -1 with no send at all.
    const std::vector<Case> cases = {
        {id + " hello 3", {true, true, true}, 0, 3,
         "please input num:\nThe 1 send success\nThe 2 send success\nThe 3 send success\n"},
        {"nonsense 0x12 " + id + " hello 2", {true, false}, -1, 2,
         "please input num:\nThe 1 send success\nThe0 2 send fail\n"},
        {id + " hello 2", {false, true}, 0, 2, "please input num:\nThe0 1 send fail\nThe 2 send success\n"},
        {id + " hello 0", {}, -1, 0, "please input num:\n"},
        {id + " hello 1001", {}, -1, 0, "please input num:\n"},
        {id + " hello x", {}, -1, 0, "please input num:\n"},
        {id + " hello", {}, -1, 0, "please input num:\n"},
        // The id is asked again only while there is input.
        {"nonsense nonsense", {}, -1, 0, "invalid id , please input id:\n"},
        {"", {}, -1, 0, "please input id:\n"},
    };
    for (const auto& c : cases)
    {
        std::istringstream in(c.input);
        std::ostringstream out;
        size_t tries = 0;
        const int ret = net_com::SendOneMessageByInput(in, out, [&](const std::string& to, const PrintMsgReq& req) {
            EXPECT_EQ(to, id);
            EXPECT_EQ(req.data(), "hello");
            EXPECT_EQ(req.type(), 0);
            // The size test comes first, so a send beyond the listed answers reads nothing out of
            // range; it returns failure and would show in the text and the result.
            return tries < c.answers.size() && c.answers[tries++];
        });
        EXPECT_EQ(ret, c.ret) << c.input;
        EXPECT_EQ(tries, c.tries) << c.input;
        const std::string text = out.str();
        // Only the end of the text is compared, since the number of id prompts before it varies by
        // row. The size test guards the subtraction, which would wrap around for a shorter text.
        EXPECT_TRUE(text.size() >= c.tail.size() && text.substr(text.size() - c.tail.size()) == c.tail)
            << c.input << ":\n" << text;
    }
}

TEST(SendDialog, InvalidIdsAreAskedAgain)
{
    const std::string id = GenerateAddr("target");
    std::istringstream in("bad also-bad " + id + " m 1");
    std::ostringstream out;
    EXPECT_EQ(net_com::SendOneMessageByInput(in, out, [](const std::string&, const PrintMsgReq&) { return true; }), 0);
    // The first prompt is plain and each of the two bad words adds one "invalid id" prompt; the
    // message and the count are asked for only after a valid id.
    EXPECT_EQ(out.str(), "please input id:\ninvalid id , please input id:\ninvalid id , please input id:\n"
                         "please input msg:\nplease input num:\nThe 1 send success\n");
}
