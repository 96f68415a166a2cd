// The bounds on what a node-list answer may make this node spend: the entries of one
// SyncNodeAck (refused on the wire before it is parsed, and again by the handler and the
// count), and the learned nodes one registration pass contacts, off the agreement
// thread.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/global_data.h"
#include "net/handle_event.h"
#include "net/key_exchange_manager.h"
#include "net/liveness.h"
#include "net/pack.h"
#include "net/protobuf_dispatcher.h"
#include "net/unregister_node.h"
#include "net/wire_bound.h"
#include "utils/crypto.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "net.pb.h"
#include "node_env.h"

namespace
{
// A SyncNodeAck with `entries` empty entries, written as wire data directly (two bytes
// an entry), so that making it costs no more than the frame itself.
std::string WireSyncNodeAck(size_t entries, const std::string& ids = "peer")
{
    // Example: 3 entries and ids "peer" give 6 bytes of entries, then one tag byte, one length
    // byte and the 4 letters, 12 bytes in all. The reserve covers exactly this as long as ids is
    // under 128 bytes, so a million entries need no regrowth.
    std::string body;
    body.reserve(entries * 2 + ids.size() + 2);
    for (size_t i = 0; i < entries; ++i)
    {
        // The explicit length 2 matters: the second byte is zero, and an append without a length
        // would stop before it and leave a lone tag.
        body.append("\x0a\x00", 2);  // field 1 (nodes), length 0
    }
    // Protobuf lets serialized pieces be joined, so the real message writes ids and the hand-made
    // entries simply stand in front of it.
    SyncNodeAck tail;
    tail.set_ids(ids);
    return body + tail.SerializeAsString();
}

TEST(WireBound, CountsTopLevelFieldsAndStopsPastTheLimit)
{
    SyncNodeAck ack;
    for (int i = 0; i < 5; ++i) ack.add_nodes()->set_addr("n" + std::to_string(i));
    ack.set_ids("peer");
    ack.mutable_sign()->set_sign(std::string(64, 's'));
    const std::string five = ack.SerializeAsString();
    struct Case
    {
        const char* what;
        std::string body;
        size_t limit;
        int64_t count;
    };
    // A count is exact up to the limit and limit + 1 beyond it: with limit 2 the scan ends at the
    // third of five entries. Malformed data gives -1. Fields are written in number order and nodes
    // is field 1, so the three bytes cut off belong to a later field; limit 10 is not reached, so
    // the scan gets as far as the broken end. Eleven 0xff bytes are a varint that does not finish
    // within the ten bytes allowed.
    const Case cases[] = {
        {"five entries among other fields", five, 10, 5},
        {"stops one past the limit", five, 2, 3},
        {"empty message", "", 10, 0},
        {"million empty entries", WireSyncNodeAck(1000000), 4096, 4097},
        {"truncated entry", five.substr(0, five.size() - 3), 10, -1},
        {"not wire data", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), 10, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(CountWireField(c.body, SyncNodeAck::kNodesFieldNumber, c.limit), c.count) << c.what;
    // Both node-list answers carry their entries as field 1; the request has no list.
    for (const char* type : {"SyncNodeAck", "RegisterNodeAck"})
    {
        // The bound itself is still allowed; the first refused count is one more.
        EXPECT_EQ(CheckEntryBound(type, WireSyncNodeAck(kMaxSyncNodeEntries)), 0) << type;
        EXPECT_EQ(CheckEntryBound(type, WireSyncNodeAck(kMaxSyncNodeEntries + 1)), -1) << type;
    }
    // The same oversized body passes under this name, so the check goes by the message type and
    // not by the bytes alone.
    EXPECT_EQ(CheckEntryBound("SyncNodeReq", WireSyncNodeAck(kMaxSyncNodeEntries + 1)), 0);  // no bound there
}

// Both ends of one connection key.
struct Keys
{
    EcdhKey sender;
    EcdhKey receiver;
};

// Plays both sides of a key exchange in one process: each end makes its own pair and salt,
// receives the other's public half, and then computes. What `sender` encrypts, `receiver` can then
// open.
Keys MakeKeys()
{
    Keys k;
    crypto::generate_ecdh_keys(k.sender.ownKey.ec_public_key, k.sender.ownKey.ec_private_key);
    crypto::generate_ecdh_keys(k.receiver.ownKey.ec_public_key, k.receiver.ownKey.ec_private_key);
    crypto::rand_salt(k.sender.ownKey.salt, kKeySaltSize);
    crypto::rand_salt(k.receiver.ownKey.salt, kKeySaltSize);
    // Public key and salt are what each end learns of the other; the private keys stay where they
    // were made.
    std::memcpy(k.sender.peerKey.ec_public_key, k.receiver.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(k.sender.peerKey.salt, k.receiver.ownKey.salt, kKeySaltSize);
    std::memcpy(k.receiver.peerKey.ec_public_key, k.sender.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(k.receiver.peerKey.salt, k.sender.ownKey.salt, kKeySaltSize);
    // Runs after the copies above, since each end's calculation takes its peer's public key and
    // salt as input.
    KeyExchangeManager::key_calculate(k.sender.ownKey, k.sender.peerKey);
    KeyExchangeManager::key_calculate(k.receiver.ownKey, k.receiver.peerKey);
    return k;
}

// No socket is opened under this number. It links a frame's fd to the key that
// RegisterCountingHandler stores.
constexpr int kBoundFd = 9301;

// The frame of a message of `type` whose serialized form is `body`, as a peer sends it.
MsgData SyncAckFrame(const std::string& body, const EcdhKey& sender,
                     const std::string& type = SyncNodeAck::descriptor()->name())
{
    CommonMsg comm;
    // The body goes in already serialized, so an oversized list is never built as a message here.
    // EXPECT is used because an ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(Pack::InitEncryptedCommonMsg(comm, type, body, sender, 1));
    MsgData data;
    data.type = E_WORK;
    data.fd = kBoundFd;
    Pack::PackCommonMsg(comm, 15, data.pack);
    return data;
}

// Shared by both counting handlers and never reset, so a test must compare with the value it read
// beforehand. It is atomic because a handler may run on another thread than the one that reads the
// count.
std::atomic<int>& HandlerRuns()
{
    static std::atomic<int> runs{0};
    return runs;
}

// Makes an accepted frame visible: if a node-list answer of either type gets through Handle, the
// count rises by one. A frame refused earlier leaves it as it was.
void RegisterCountingHandler(const Keys& keys)
{
    MagicSingleton<ProtobufDispatcher>::GetInstance()->NetRegisterCallback<SyncNodeAck>(
        [](const std::shared_ptr<SyncNodeAck>&, const MsgData&) {
            ++HandlerRuns();
            return 0;
        });
    MagicSingleton<ProtobufDispatcher>::GetInstance()->NetRegisterCallback<RegisterNodeAck>(
        [](const std::shared_ptr<RegisterNodeAck>&, const MsgData&) {
            ++HandlerRuns();
            return 0;
        });
    // The receiving end's key is stored, as this process plays the node that gets the frames. The
    // key stays in the singleton until removeKey is called for the same fd.
    MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(kBoundFd, keys.receiver);
}

TEST(SyncNodeBound, AnAnswerOverTheBoundNeverReachesTheHandler)
{
    const Keys keys = MakeKeys();
    RegisterCountingHandler(keys);
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    for (const std::string& type : {SyncNodeAck::descriptor()->name(), RegisterNodeAck::descriptor()->name()})
    {
        SCOPED_TRACE(type);
        // Read anew for each type, because the second round starts with the count the first one
        // left.
        const int before = HandlerRuns();
        // Both a huge answer and one just a single entry over must give the same refusal code; the
        // frame at the bound then shows that the key and the frame format were right all along.
        EXPECT_EQ(dispatcher->Handle(SyncAckFrame(WireSyncNodeAck(1000000), keys.sender, type)),
                  ProtobufDispatcher::kTooManyEntries);
        EXPECT_EQ(dispatcher->Handle(SyncAckFrame(WireSyncNodeAck(kMaxSyncNodeEntries + 1), keys.sender, type)),
                  ProtobufDispatcher::kTooManyEntries);
        EXPECT_EQ(dispatcher->Handle(SyncAckFrame(WireSyncNodeAck(kMaxSyncNodeEntries), keys.sender, type)), 0);
        // Handle may return before the handler has run, so the count is polled for up to 200 x 10
        // ms = 2 s, ending as soon as it moves.
        for (int i = 0; i < 200 && HandlerRuns() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A late second run, from one of the refused frames, gets this time to show up before the
        // count is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(HandlerRuns(), before + 1);  // only the answer at the bound
    }
    MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(kBoundFd);
}

// The handler is called directly with a parsed message, past the dispatcher and its wire check, so
// the refusal can only come from the handler's own test of the entry count.
TEST(SyncNodeBound, ARegisterAnswerOverTheBoundIsRefusedByItsHandlerToo)
{
    MsgData from;
    from.ip = inet_addr("198.18.0.7");
    from.port = 41516;
    from.fd = kBoundFd;
    // One entry over the bound must give -2, and exactly the bound 0. The entries are left empty,
    // since their number is what matters.
    for (const auto& [entries, code] : {std::pair{kMaxSyncNodeEntries + 1, -2}, std::pair{kMaxSyncNodeEntries, 0}})
    {
        auto ack = std::make_shared<RegisterNodeAck>();
        ack->set_msg_id("bound-" + std::to_string(entries));
        for (int i = 0; i < entries; ++i) ack->add_nodes();
        EXPECT_EQ(HandleRegisterNodeAck(ack, from), code) << entries;
    }
}

// Peak resident memory of this process, in KiB.
long PeakRssKb()
{
    rusage usage{};
    // This is a high-water mark that never falls: a difference of two readings shows only growth
    // beyond the earlier peak, and a higher peak reached before would hide it.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Decides which of the next two cases does its work: set, the measuring case runs; unset, the case
// that starts the child does. The other one skips itself.
constexpr const char* kChildEnv = "ZOR_SYNC_BOUND_CHILD";

// Run only in a process of its own (started by the next case), whose peak memory is not
// raised yet by earlier cases.
TEST(SyncNodeBound, MillionEntryAnswerMeasuredInAFreshProcess)
{
    if (std::getenv(kChildEnv) == nullptr)
    {
        GTEST_SKIP() << "runs in the process the next case starts";
    }
    const Keys keys = MakeKeys();
    RegisterCountingHandler(keys);
    // Built before the first memory reading, so that the frame's own bytes do not count as growth.
    const MsgData frame = SyncAckFrame(WireSyncNodeAck(1000000), keys.sender);
    const long before = PeakRssKb();
    const auto start = std::chrono::steady_clock::now();
    // Time and memory are both read right after Handle returns, before any check can add to them.
    const int ret = MagicSingleton<ProtobufDispatcher>::GetInstance()->Handle(frame);
    const auto took = std::chrono::steady_clock::now() - start;
    const long grown = PeakRssKb() - before;
    EXPECT_EQ(ret, ProtobufDispatcher::kTooManyEntries);
    // The frame is 2 MB; parsing its million entries would take well over 50 MB.
    EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(SyncNodeBound, MillionEntryAnswerIsRefusedInBoundedTimeAndMemory)
{
    if (std::getenv(kChildEnv) != nullptr)
    {
        GTEST_SKIP() << "the measuring process itself";
    }
    // The path names this process by its number. With /proc/self the shell that std::system starts
    // would find itself, or the program it runs, instead of the test binary.
    const std::string command = std::string(kChildEnv) +
                                "=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=SyncNodeBound.MillionEntryAnswerMeasuredInAFreshProcess";
    const int status = std::system(command.c_str());
    // std::system answers a wait status, not an exit code. A child killed by a signal has no exit
    // code to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Adds nothing to NodeEnvTest but a suite name of its own for the cases that need that
// environment.
class SyncNodeHandling : public NodeEnvTest
{
};

// A SyncNodeAck of `signer` listing `entries` addresses on distinct IPs.
SyncNodeAck SignedAnswer(Account& signer, int entries)
{
    SyncNodeAck ack;
    ack.set_ids(signer.GetAddr());
    ack.set_msg_id("bound-wait");
    for (int i = 0; i < entries; ++i)
    {
        NodeInfo* info = ack.add_nodes();
        info->set_addr("node" + std::to_string(i));
        // Starts at 0x0c000001 and rises by one, so no two entries share an IP and each can be
        // counted separately.
        info->set_public_ip(0x0c000000 + static_cast<uint32_t>(i) + 1);
    }
    std::string signature;
    // The signature covers the answer as it is without its sign field, so every other field is set
    // before this and the sign field only after it.
    EXPECT_TRUE(signer.Sign(Getsha256hash(ack.SerializeAsString()), signature));
    ack.mutable_sign()->set_sign(signature);
    ack.mutable_sign()->set_pub(signer.GetPubStr());
    return ack;
}

TEST_F(SyncNodeHandling, HandlerAndCountRefuseAnAnswerOverTheBoundWhole)
{
    Account peer(true);
    Connection conn("198.51.100.140", 51040);
    Node node(peer.GetAddr());
    node.fd = conn.from.fd;
    node.publicIp = conn.from.ip;
    node.publicPort = conn.from.port;
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    // The peer is made known under the same fd, IP and port that the answer comes from, so that
    // being a stranger is not what gets it refused.
    ASSERT_TRUE(peerNode->AddOrUpdate(node));

    auto& waits = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    // A wait is open for this id and expects this peer. An accepted answer would therefore have
    // somewhere to go, and the empty result below speaks for the refusal.
    ASSERT_TRUE(waits.CreateWait(1, 1, msgId));
    ASSERT_TRUE(waits.AddResNode(msgId, peer.GetAddr()));
    auto over = std::make_shared<SyncNodeAck>(SignedAnswer(peer, kMaxSyncNodeEntries + 1));
    over->set_msg_id(msgId);
    EXPECT_EQ(HandleSyncNodeAck(over, conn.from), -3);
    std::vector<std::string> answers;
    EXPECT_FALSE(waits.WaitData(msgId, answers));  // nothing arrived
    EXPECT_TRUE(answers.empty());

    // The count skips an oversized answer whole, even when its signature holds.
    std::map<uint32_t, Node> learned;
    const auto counts = UnregisterNode::CountSyncAnswers(
        {SignedAnswer(peer, kMaxSyncNodeEntries + 1).SerializeAsString()}, "self", 0, 41516, learned);
    EXPECT_TRUE(counts.empty());
    EXPECT_TRUE(learned.empty());
    // The same signer and form with one entry fewer is counted, which shows that size alone made
    // the difference. Since the IPs are distinct, each entry yields its own count.
    const auto atBound = UnregisterNode::CountSyncAnswers({SignedAnswer(peer, kMaxSyncNodeEntries).SerializeAsString()},
                                                          "self", 0, 41516, learned);
    EXPECT_EQ(atBound.size(), static_cast<size_t>(kMaxSyncNodeEntries));
    // PeerNode is a singleton, so the peer would otherwise still be listed in later cases.
    peerNode->DeleteNode(peer.GetAddr());
}

TEST(SyncNodeBound, OnePassContactsTheLowestUnheldLearnedIps)
{
    constexpr uint32_t kLearned = 1000;
    std::map<uint32_t, Node> learned;
    for (uint32_t ip = 1; ip <= kLearned; ++ip) learned[ip].publicIp = ip;
    std::vector<Node> held(3);
    // Held IPs 1 and 4 lie among the learned ones and must be left out; 1001 was never learned and
    // must change nothing.
    held[0].publicIp = 1;
    held[1].publicIp = 4;
    held[2].publicIp = kLearned + 1;
    const auto bounded = UnregisterNode::BoundLearned(learned, held);
    std::vector<uint32_t> ips;
    for (const auto& [ip, node] : bounded) ips.push_back(ip);
    std::vector<uint32_t> expected;
    // Builds 2, 3, 5, 6 and so on until the pass is full: a held IP is passed over without using
    // up a place.
    for (uint32_t ip = 2; expected.size() < UnregisterNode::kMaxRegistrationsPerPass; ++ip)
        if (ip != 4) expected.push_back(ip);
    EXPECT_EQ(ips, expected);

    // Leaves 1 to 10 in the map; without the held 1 and 4 that makes 8, so the result may be
    // shorter than the limit.
    learned.erase(learned.upper_bound(10), learned.end());
    EXPECT_EQ(UnregisterNode::BoundLearned(learned, held).size(), 8u);  // all unheld ones below the bound
}

TEST_F(SyncNodeHandling, RegistrationRunsOffTheCallingThreadOnePassAtATime)
{
    auto passes = std::make_shared<UnregisterNode>();
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    std::vector<std::thread::id> callers;
    // Stands in for the network: it notes the calling thread, then blocks until `release` is set,
    // which holds the pass open for the checks below. It uses this function's locals by reference,
    // so the pass must end before they go.
    passes->SetRegisterSender([&](Node&, const std::string&, bool) {
        std::unique_lock<std::mutex> lock(mutex);
        callers.push_back(std::this_thread::get_id());
        cond.notify_all();
        cond.wait(lock, [&] { return release; });
        return -5;  // no connection made
    });
    // Ten more nodes than one pass may contact, so that the final count of calls shows the limit
    // at work.
    std::map<uint32_t, Node> learned;
    for (uint32_t i = 1; i <= UnregisterNode::kMaxRegistrationsPerPass + 10; ++i)
        learned[0x0d000000 + i].publicIp = 0x0d000000 + i;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(passes->StartRegistrationPass(learned));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // did not wait for the pass
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a sender that ran before this wait began; its notification
        // alone would have been missed.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return !callers.empty(); }));
        EXPECT_NE(callers[0], std::this_thread::get_id());
    }
    // Certain at this point, because the sender is still blocked on `release`.
    EXPECT_TRUE(passes->RegistrationRunning());
    EXPECT_FALSE(passes->StartRegistrationPass(learned));  // the running pass is not doubled
    {
        // Changed under the mutex, so a sender cannot test the old value and then go to sleep past
        // the notification.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    // Nobody answers: the pass ends after its wait.
    for (int i = 0; i < 150 && passes->RegistrationRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(passes->RegistrationRunning());
    // `callers` is filled by another thread under this mutex, so it is read under it too.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(callers.size(), UnregisterNode::kMaxRegistrationsPerPass);

    // An instance not held by a shared pointer could not outlive its thread: refused.
    UnregisterNode unshared;
    EXPECT_FALSE(unshared.StartRegistrationPass(learned));
}

}  // namespace
