// The two registration passes of the asking side: the seed pass and the pass over
// learned nodes. The remote nodes are played by the test: the passes' sender opens a
// keyed connection over a socket pair (registered under the remote's IP address as the
// connect would leave it), registers the expected answerer as the real send does, and
// hands the remote's answer to the real answer handler on that connection.
#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/global_data.h"
#include "net/handle_event.h"
#include "net/ip_port.h"
#include "net/net_global.h"
#include "net/peer_node.h"
#include "net/unregister_node.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

#include "net.pb.h"
#include "node_env.h"

namespace
{
// How a played remote node answers a request that came over `conn`.
using Answer = std::function<void(Connection& conn, const std::string& msgId)>;

struct Call
{
    std::string ip;
    bool getNodelist = false;
};

// The remote nodes of one pass, keyed by IP text. A remote without an answer stays
// silent. The connections opened go to `connections`, which the test keeps until it has
// emptied the node map.
class Remotes
{
public:
    explicit Remotes(std::vector<std::unique_ptr<Connection>>& connections) : _connections(connections) {}

    void Set(const std::string& ip, Answer answer) { _answers[ip] = std::move(answer); }

    // Local port of the next connection; 0 gives the connection a zero port.
    void SetPort(const std::string& ip, uint16_t port) { _ports[ip] = port; }

    UnregisterNode::RegisterSender Sender()
    {
        return [this](Node& dest, const std::string& msgId, bool getNodelist) {
            const std::string ip = IpPort::IpSz(dest.publicIp);
            _calls.push_back({ip, getNodelist});
            const uint16_t port = _ports.count(ip) != 0 ? _ports[ip] : _nextPort++;
            _connections.push_back(std::make_unique<Connection>(ip.c_str(), port));
            Connection& conn = *_connections.back();
            _opened.push_back(&conn);
            dest.fd = conn.from.fd;
            dest.publicPort = conn.from.port;
            const std::string peerId = std::to_string(conn.from.ip) + ":" + std::to_string(conn.from.port);
            if (!GlobalDataManager::GetGlobalDataManager().AddResNode(msgId, peerId))
            {
                return -6;
            }
            auto it = _answers.find(ip);
            if (it != _answers.end())
            {
                it->second(conn, msgId);
            }
            return 0;
        };
    }

    const std::vector<Call>& Calls() const { return _calls; }

    // The last connection this pass opened to `ip` (nullptr when none).
    Connection* Last(const std::string& ip)
    {
        for (auto it = _opened.rbegin(); it != _opened.rend(); ++it)
        {
            if ((*it)->from.ip == inet_addr(ip.c_str()))
            {
                return *it;
            }
        }
        return nullptr;
    }

private:
    std::map<std::string, Answer> _answers;
    std::map<std::string, uint16_t> _ports;
    std::vector<Call> _calls;
    std::vector<std::unique_ptr<Connection>>& _connections;
    std::vector<Connection*> _opened;
    static inline uint16_t _nextPort = 51000;  // distinct across passes: one buffer per address
};

// An answer listing `entries`, delivered to the answer handler on the connection.
Answer AnswerWith(std::vector<NodeInfo> entries)
{
    return [entries = std::move(entries)](Connection& conn, const std::string& msgId) {
        auto ack = std::make_shared<RegisterNodeAck>();
        ack->set_msg_id(msgId);
        for (const auto& entry : entries)
        {
            *ack->add_nodes() = entry;
        }
        EXPECT_EQ(HandleRegisterNodeAck(ack, conn.from), 0);
    };
}

NodeInfo ListedAt(Account& account, const char* publicIp)
{
    NodeInfo info = SignedInfo(account);
    info.set_public_ip(inet_addr(publicIp));
    info.set_public_port(41516);
    return info;
}

NodeInfo SelfEntry()
{
    Account self;
    EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self), 0);
    return ListedAt(self, "198.51.100.1");
}

bool InMap(const std::string& address, Node* out = nullptr)
{
    Node node;
    const bool found = MagicSingleton<PeerNode>::GetInstance()->FindNode(address, node);
    if (out != nullptr)
    {
        *out = node;
    }
    return found;
}

std::vector<std::string> CalledIps(const Remotes& remotes, bool getNodelist)
{
    std::vector<std::string> ips;
    for (const auto& call : remotes.Calls())
    {
        if (call.getNodelist == getNodelist)
        {
            ips.push_back(call.ip);
        }
    }
    return ips;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RegisterPasses : public NodeEnvTest
{
protected:
    void TearDown() override
    {
        for (const auto& address : _added)
        {
            MagicSingleton<PeerNode>::GetInstance()->DeleteNode(address);
        }
        _connections.clear();
    }
    // Takes `address` out of the node map after the test.
    void Forget(const std::string& address) { _added.push_back(address); }

    std::vector<std::string> _added;
    std::vector<std::unique_ptr<Connection>> _connections;
};
}  // namespace

TEST_F(RegisterPasses, SeedPassAdmitsTheSeedsAndRegistersWithTheNodesTheyList)
{
    Account seedA(true), seedB(true), other(true), learnedX(true), secondX(true), learnedY(true), listedAtY(true);
    for (Account* a : {&seedA, &seedB, &learnedX, &secondX, &learnedY, &listedAtY}) Forget(a->GetAddr());

    NodeInfo forgedB = SignedInfo(seedB);
    std::string signature;
    other.Sign(Getsha256hash(seedB.GetAddr()), signature);
    forgedB.set_sign(signature);

    Remotes remotes(_connections);
    // Seed A lists this node itself, two nodes at one IP address and one more.
    remotes.Set("198.51.100.101", AnswerWith({SignedInfo(seedA), SelfEntry(), ListedAt(learnedX, "198.51.100.111"),
                                              ListedAt(secondX, "198.51.100.111"),
                                              ListedAt(learnedY, "198.51.100.112")}));
    // Seed B's own entry carries another key's signature.
    remotes.Set("198.51.100.102", AnswerWith({forgedB}));
    // The learned nodes: X answers its own entry alone, Y an entry more than that.
    remotes.Set("198.51.100.111", AnswerWith({SignedInfo(learnedX)}));
    remotes.Set("198.51.100.112", AnswerWith({SignedInfo(learnedY), ListedAt(listedAtY, "198.51.100.113")}));

    UnregisterNode passes;
    passes.SetRegisterSender(remotes.Sender());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(passes.StartRegisterNode({{"198.51.100.102", 41516}, {"198.51.100.101", 41516}}));
    // Every expected answer came: neither pass waited out its time.
    EXPECT_LT(SecondsSince(start), UnregisterNode::kRegisterWaitSeconds);

    // Seeds in text order asking for lists; learned IPs once each, without.
    EXPECT_EQ(CalledIps(remotes, true), (std::vector<std::string>{"198.51.100.101", "198.51.100.102"}));
    EXPECT_EQ(CalledIps(remotes, false), (std::vector<std::string>{"198.51.100.111", "198.51.100.112"}));

    Node stored;
    ASSERT_TRUE(InMap(seedA.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, remotes.Last("198.51.100.101")->from.fd);
    EXPECT_EQ(static_cast<int>(stored.connKind), 1);
    EXPECT_TRUE(remotes.Last("198.51.100.101")->IsOpen());

    // The forged seed is not admitted and its connection is closed.
    EXPECT_FALSE(InMap(seedB.GetAddr()));
    EXPECT_FALSE(remotes.Last("198.51.100.102")->IsOpen());

    // A listed node enters the map only through its own answer of one entry.
    ASSERT_TRUE(InMap(learnedX.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, remotes.Last("198.51.100.111")->from.fd);
    EXPECT_TRUE(remotes.Last("198.51.100.111")->IsOpen());
    EXPECT_FALSE(InMap(secondX.GetAddr()));
    EXPECT_FALSE(InMap(learnedY.GetAddr()));
    EXPECT_FALSE(InMap(listedAtY.GetAddr()));
}

TEST_F(RegisterPasses, LearnedPassSkipsHeldIpsRefusesPortZeroAndClosesTheSilent)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Account held(true), portZero(true), silent(true), valid(true);
    for (Account* a : {&held, &portZero, &silent, &valid}) Forget(a->GetAddr());

    Node heldRecord(held.GetAddr());
    heldRecord.publicIp = inet_addr("198.51.100.120");
    ASSERT_TRUE(peerNode->AddOrUpdate(heldRecord));

    Remotes remotes(_connections);
    remotes.Set("198.51.100.121", AnswerWith({SignedInfo(portZero)}));
    remotes.SetPort("198.51.100.121", 0);
    remotes.Set("198.51.100.123", AnswerWith({SignedInfo(valid)}));

    std::map<uint32_t, Node> learned;
    for (const char* ip : {"198.51.100.120", "198.51.100.121", "198.51.100.122", "198.51.100.123"})
    {
        Node record;
        record.publicIp = inet_addr(ip);
        learned.emplace(record.publicIp, record);
    }
    UnregisterNode passes;
    passes.SetRegisterSender(remotes.Sender());
    // Partial answers: the pass waits its time out, then goes on with them.
    EXPECT_TRUE(passes.Register(learned));

    EXPECT_EQ(CalledIps(remotes, false),
              (std::vector<std::string>{"198.51.100.121", "198.51.100.122", "198.51.100.123"}));
    Node stored;
    ASSERT_TRUE(InMap(valid.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, remotes.Last("198.51.100.123")->from.fd);
    EXPECT_TRUE(remotes.Last("198.51.100.123")->IsOpen());
    // An answer without a port counts as none: not admitted, its socket closed.
    EXPECT_FALSE(InMap(portZero.GetAddr()));
    EXPECT_FALSE(remotes.Last("198.51.100.121")->IsOpen());
    EXPECT_FALSE(remotes.Last("198.51.100.122")->IsOpen());

    // Nobody answers at all: false, and the connections opened are closed.
    Remotes quiet(_connections);
    passes.SetRegisterSender(quiet.Sender());
    std::map<uint32_t, Node> silentOnly;
    Node record;
    record.publicIp = inet_addr("198.51.100.124");
    silentOnly.emplace(record.publicIp, record);
    EXPECT_FALSE(passes.Register(silentOnly));
    ASSERT_NE(quiet.Last("198.51.100.124"), nullptr);
    EXPECT_FALSE(quiet.Last("198.51.100.124")->IsOpen());
}

// A remote that hangs up during the wait frees its descriptor, and the next connect
// of the same pass is given that number: closing the silent remote's remembered
// descriptor afterwards would cut the answering node's link while its record stays.
TEST_F(RegisterPasses, ASilentLinkWhoseDescriptorWasReusedLeavesTheNewLinkOpen)
{
    Account answering(true);
    Forget(answering.GetAddr());
    Remotes remotes(_connections);
    remotes.Set("198.51.100.131", AnswerWith({SignedInfo(answering)}));
    auto send = remotes.Sender();
    int hungUpFd = -1;
    UnregisterNode passes;
    passes.SetRegisterSender([&](Node& dest, const std::string& msgId, bool getNodelist) {
        const int ret = send(dest, msgId, getNodelist);
        if (std::string(IpPort::IpSz(dest.publicIp)) == "198.51.100.130")
        {
            // The remote closes at once, as the event loop sees it.
            Connection* hungUp = remotes.Last("198.51.100.130");
            hungUpFd = hungUp->from.fd;
            MagicSingleton<PeerNode>::GetInstance()->CloseFd(hungUpFd);
            hungUp->from.fd = -1;
        }
        return ret;
    });
    std::map<uint32_t, Node> learned;
    for (const char* ip : {"198.51.100.130", "198.51.100.131"})
    {
        Node record;
        record.publicIp = inet_addr(ip);
        learned.emplace(record.publicIp, record);
    }
    EXPECT_TRUE(passes.Register(learned));

    Connection* answered = remotes.Last("198.51.100.131");
    ASSERT_NE(answered, nullptr);
    ASSERT_EQ(answered->from.fd, hungUpFd) << "the second connect did not reuse the number";
    Node stored;
    ASSERT_TRUE(InMap(answering.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, answered->from.fd);
    EXPECT_TRUE(answered->IsOpen());
    EXPECT_FALSE(remotes.Last("198.51.100.130")->IsOpen());
}

TEST_F(RegisterPasses, OwnIpAmongTheSeedsIsCountedButNotContacted)
{
    Account seed(true);
    Forget(seed.GetAddr());
    const std::string oldLocal = global::g_localIp;
    global::g_localIp = "198.51.100.1";

    Remotes remotes(_connections);
    remotes.Set("198.51.100.130", AnswerWith({SignedInfo(seed)}));
    UnregisterNode passes;
    passes.SetRegisterSender(remotes.Sender());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(passes.StartRegisterNode({{"198.51.100.1", 41516}, {"198.51.100.130", 41516}}));
    // The own IP's answer never comes: the pass waits its whole time.
    EXPECT_GE(SecondsSince(start), UnregisterNode::kSeedWaitSeconds - 0.5);
    EXPECT_EQ(CalledIps(remotes, true), (std::vector<std::string>{"198.51.100.130"}));
    EXPECT_TRUE(InMap(seed.GetAddr()));
    global::g_localIp = oldLocal;
}

TEST_F(RegisterPasses, ARepeatedSeedPassIsRefusedWhileTheOldLinksStay)
{
    Account seed(true);
    Forget(seed.GetAddr());
    Remotes first(_connections);
    first.Set("198.51.100.140", AnswerWith({SignedInfo(seed)}));
    UnregisterNode passes;
    passes.SetRegisterSender(first.Sender());
    ASSERT_TRUE(passes.StartRegisterNode({{"198.51.100.140", 41516}}));
    Node before;
    ASSERT_TRUE(InMap(seed.GetAddr(), &before));

    // Again: the seed already holds this node's IP address, so it refuses the new
    // connection without an answer.
    Remotes again(_connections);
    passes.SetRegisterSender(again.Sender());
    EXPECT_FALSE(passes.StartRegisterNode({{"198.51.100.140", 41516}}));
    EXPECT_EQ(CalledIps(again, true), (std::vector<std::string>{"198.51.100.140"}));

    Node after;
    ASSERT_TRUE(InMap(seed.GetAddr(), &after));
    EXPECT_EQ(after.fd, before.fd);
    EXPECT_EQ(after.fd, first.Last("198.51.100.140")->from.fd);
    EXPECT_TRUE(first.Last("198.51.100.140")->IsOpen());
    EXPECT_NE(again.Last("198.51.100.140")->from.fd, after.fd);
}
