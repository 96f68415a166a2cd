/*
 * Pushes envelopes through the process-wide ProtobufDispatcher and checks both the code Handle
 * returns and the callbacks that run afterwards. A message is packed plain, encrypted with the
 * sender's keys or sealed from raw bytes, then framed with a socket number that selects the
 * receiver's key. Callbacks add a label to one shared Recorder, and tests wait on it because a
 * result of 0 does not mean the callback has already run. Dispatcher, keys and recorder outlive
 * the single test, so run counts and registrations carry over. The suite setup must register
 * callbacks and key before the first Handle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../utils/log_capture.h"
#include "ca/contract_intake.h"
#include "ca/contract_packager.h"
#include "ca/contract_prehash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block_answers.h"
#include "common/task_pool.h"
#include "net/connection_cipher.h"
#include "net/envelope_compress.h"
#include "net/key_exchange_manager.h"
#include "net/net_pack.h"
#include "net/pack.h"
#include "net/protobuf_dispatcher.h"
#include "net/wire_bound.h"
#include "proto/block.pb.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/interface.pb.h"
#include "proto/key_exchange.pb.h"
#include "proto/net.pb.h"
#include "proto/sync_block.pb.h"
#include "utils/crypto.h"
#include "utils/magic_singleton.h"

namespace
{
// Counts handler runs by label; tests wait on it with a deadline.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable cond;
    std::map<std::string, int> runs;

    // Wakes every waiter, since each may be waiting for a different label.
    void Add(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++runs[label];
        cond.notify_all();
    }
    // Returns at once if the label has already run often enough, and false after ten seconds.
    // Counts are totals since the process started, so a test that needs a fresh run has to wait
    // for the earlier count plus one.
    bool WaitFor(const std::string& label, int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(10), [&] { return runs[label] >= count; });
    }
    int Count(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs[label];
    }
};

// Built on first use and kept until the process exits, so callbacks that run after their test has
// ended still have a recorder to write to.
Recorder& Runs()
{
    static Recorder recorder;
    return recorder;
}

constexpr int kKeyedFd = 9101;    // the receiving side holds a key for this socket
constexpr int kKeylessFd = 9102;  // and none for this one

// Sender's and receiver's records of one connection.
struct Keys
{
    // Tests encrypt with the sender's record, and only the receiver's record is given to the
    // KeyExchangeManager.
    EcdhKey sender;
    EcdhKey receiver;
};

Keys& ConnectionKeys()
{
    // Made once and shared. New keys for each call would leave the receiver's record registered in
    // the suite setup unable to open what later tests encrypt.
    static Keys keys = [] {
        Keys k;
        crypto::generate_ecdh_keys(k.sender.ownKey.ec_public_key, k.sender.ownKey.ec_private_key);
        crypto::generate_ecdh_keys(k.receiver.ownKey.ec_public_key, k.receiver.ownKey.ec_private_key);
        crypto::rand_salt(k.sender.ownKey.salt, kKeySaltSize);
        crypto::rand_salt(k.receiver.ownKey.salt, kKeySaltSize);
        // Each side's public key and salt become the other side's peer half, as a finished key
        // exchange would leave them.
        std::memcpy(k.sender.peerKey.ec_public_key, k.receiver.ownKey.ec_public_key, kEcPublicKeySize);
        std::memcpy(k.sender.peerKey.salt, k.receiver.ownKey.salt, kKeySaltSize);
        std::memcpy(k.receiver.peerKey.ec_public_key, k.sender.ownKey.ec_public_key, kEcPublicKeySize);
        std::memcpy(k.receiver.peerKey.salt, k.sender.ownKey.salt, kKeySaltSize);
        // Has to follow the copies above, because each side's calculation takes its own half
        // together with the peer's. Run earlier, it would work on a peer half not yet filled in.
        KeyExchangeManager::key_calculate(k.sender.ownKey, k.sender.peerKey);
        KeyExchangeManager::key_calculate(k.receiver.ownKey, k.receiver.peerKey);
        return k;
    }();
    return keys;
}

class DispatcherTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The callbacks capture nothing and reach the
    // recorder through Runs(), so they stay valid for as long as the dispatcher keeps them.
    static void SetUpTestSuite()
    {
        auto d = MagicSingleton<ProtobufDispatcher>::GetInstance();
        d->NetRegisterCallback<KeyExchangeRequest>([](const std::shared_ptr<KeyExchangeRequest>& msg, const MsgData&) {
            // An empty msg_id gets a label of its own, so a test can tell a request that arrived
            // without its content from a full one.
            Runs().Add(msg->msg_id().empty() ? "net:KeyExchangeRequest(empty)" : "net:KeyExchangeRequest");
            return 0;
        });
        d->TxRegisterCallback<TxMsgReq>([](const std::shared_ptr<TxMsgReq>& msg, const MsgData& from) {
            // Version and socket go into the label, so waiting for "tx:TxMsgReq:ok:9101" shows
            // that the body was decoded and that the socket number reached the callback.
            Runs().Add("tx:TxMsgReq:" + msg->version() + ":" + std::to_string(from.fd));
            return 0;
        });
        // The same type is registered for saveBlock here and for broadcast below, so that a test
        // can check that one message reaches both.
        d->SaveBlockRegisterCallback<BuildBlockBroadcastMsg>([](const std::shared_ptr<BuildBlockBroadcastMsg>&, const MsgData&) {
            Runs().Add("saveBlock:BuildBlockBroadcastMsg");
            return 0;
        });
        d->BroadcastRegisterCallback<BuildBlockBroadcastMsg>([](const std::shared_ptr<BuildBlockBroadcastMsg>&, const MsgData&) {
            Runs().Add("broadcast:BuildBlockBroadcastMsg");
            return 0;
        });
        // Registered for saveBlock alone, which is the case where a task runs although the routing
        // finds no handler.
        d->SaveBlockRegisterCallback<ContractTxMsgReq>([](const std::shared_ptr<ContractTxMsgReq>&, const MsgData&) {
            Runs().Add("saveBlock:ContractTxMsgReq");
            return 0;
        });
        // The keyless socket gets no entry, so an encrypted message on it has no key to be opened
        // with.
        MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(kKeyedFd, ConnectionKeys().receiver);
    }

    // Serialises the envelope into a work message as if it had come in on fd. No socket is opened;
    // the number serves to look up the key and is passed on to the callback.
    static MsgData Frame(const CommonMsg& msg, int fd)
    {
        MsgData data;
        data.type = E_WORK;
        data.fd = fd;
        Pack::PackCommonMsg(msg, 0, data.pack);
        return data;
    }

    template <typename T>
    static CommonMsg Plain(const T& msg, int compress = 0)
    {
        CommonMsg common;
        Pack::InitCommonMsg(common, msg, 0, compress);
        return common;
    }

    // Compression is asked for, though a ciphertext normally stays raw. EXPECT is used because a
    // fatal ASSERT can't appear in a function that returns a value.
    template <typename T>
    static CommonMsg Encrypted(const T& msg)
    {
        CommonMsg common;
        EXPECT_TRUE(Pack::InitCommonMsg(common, msg, ConnectionKeys().sender, 1, 1));
        return common;
    }

    static int Handle(const CommonMsg& msg, int fd = kKeyedFd)
    {
        return MagicSingleton<ProtobufDispatcher>::GetInstance()->Handle(Frame(msg, fd));
    }
};

// The msg_id must not be empty, since the callback chooses its label by it.
KeyExchangeRequest ExchangeRequest()
{
    KeyExchangeRequest req;
    req.set_msg_id("wait-1");
    req.mutable_key_info()->set_salt_32bytes(std::string(32, 's'));
    return req;
}

// The version serves as a marker: messages meant to arrive carry "ok" and those meant to be
// refused carry "v", so their labels never mix.
TxMsgReq Tx(const std::string& version)
{
    TxMsgReq tx;
    tx.set_version(version);
    return tx;
}
}  // namespace

// Most cases start from a valid encrypted message and spoil one property, so the code returned can
// be traced to that property alone.
TEST_F(DispatcherTest, ResultCodes)
{
    CommonMsg wrongVersion = Encrypted(Tx("v"));
    wrongVersion.set_version("3.4.1");
    CommonMsg oldVersion = Encrypted(Tx("v"));
    oldVersion.set_version("3.3");
    CommonMsg emptyType = Encrypted(Tx("v"));
    emptyType.set_type("");
    CommonMsg unknownType = Encrypted(Tx("v"));
    unknownType.set_type("NoSuchMessage");

    CommonMsg badToken = Encrypted(Tx("v"));
    {
        Ciphertext c;
        c.ParseFromString(badToken.data());
        // One flipped bit leaves the Ciphertext parseable but its token wrong, so the refusal
        // comes from the token check and not from parsing.
        c.mutable_token()->mutable_hmac_3bytes()->at(0) ^= 0x01;
        badToken.set_data(c.SerializeAsString());
    }
    CommonMsg badCipher = Encrypted(Tx("v"));
    {
        Ciphertext c;
        c.ParseFromString(badCipher.data());
        // The token stays intact here, so the message passes the token check and fails only when
        // it is decrypted.
        c.mutable_ciphertext_nbytes()->at(0) ^= 0x01;
        badCipher.set_data(c.SerializeAsString());
    }
    CommonMsg notTheType = Encrypted(Tx("v"));
    {
        // A correctly encrypted body that is no TxMsgReq.
        Ciphertext c;
        // Three bytes with the high bit set form a varint that never ends, which no message type
        // can parse. Encryption and token are valid, so the failure is left to the parsing of the
        // body.
        ASSERT_TRUE(encrypt_plaintext(ConnectionKeys().sender.peerKey, "\xff\xff\xff", c));
        ASSERT_TRUE(generate_token(ConnectionKeys().sender.ownKey.ec_public_key, *c.mutable_token()));
        notTheType.set_data(c.SerializeAsString());
        // The new data is not compressed, so the flag must say so; with a 1 the case would end in
        // the zlib step with another code.
        notTheType.set_compress(0);
    }
    CommonMsg garbageZlib = Encrypted(Tx("v"));
    garbageZlib.set_compress(1);
    garbageZlib.set_data("definitely not zlib");

    CBlock block;
    block.set_height(5);

    struct Case
    {
        const char* name;
        CommonMsg msg;
        int fd;
        // A set, because a plain message of a type that must be encrypted may be refused with
        // either of two codes. All other cases allow exactly one.
        std::set<int> codes;
    };
    const Case cases[] = {
        {"plain KeyExchangeRequest passes", Plain(ExchangeRequest()), kKeylessFd, {0}},
        {"plain other type is refused", Plain(Tx("v")), kKeyedFd, {-6, -7}},
        {"plain GetHeightReq is refused without key", Plain(GetHeightReq()), kKeylessFd, {-6, -7}},
        {"version 3.4.1", wrongVersion, kKeyedFd, {-2}},
        {"version 3.3", oldVersion, kKeyedFd, {-2}},
        {"empty type", emptyType, kKeyedFd, {-3}},
        {"unknown type", unknownType, kKeyedFd, {-4}},
        {"no key on the socket", Encrypted(Tx("v")), kKeylessFd, {-8}},
        {"token of another key", badToken, kKeyedFd, {-9}},
        {"tampered ciphertext", badCipher, kKeyedFd, {-10}},
        {"body is not the named type", notTheType, kKeyedFd, {-11}},
        {"schema type registered nowhere", Encrypted(block), kKeyedFd, {-12}},
        {"bad zlib of an encrypted type", garbageZlib, kKeyedFd, {-7}},
        {"encrypted registered type", Encrypted(Tx("ok")), kKeyedFd, {0}},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(c.codes.count(Handle(c.msg, c.fd)) == 1) << c.name;
    }

    MsgData garbage;
    // Not even an envelope can be parsed from these bytes, so the result is -1 before type,
    // version or key matter.
    garbage.pack.data = "\xff\xff\xff\xff";
    EXPECT_EQ(MagicSingleton<ProtobufDispatcher>::GetInstance()->Handle(garbage), -1);

    // The results above only show that the messages were accepted; these waits show that their
    // callbacks ran.
    EXPECT_TRUE(Runs().WaitFor("net:KeyExchangeRequest", 1));
    EXPECT_TRUE(Runs().WaitFor("tx:TxMsgReq:ok:" + std::to_string(kKeyedFd), 1));
}

// The same damage gives -7 for an encrypted type. A plain key exchange is still passed on with
// result 0, but with default fields, which the callback shows by its "(empty)" label.
TEST_F(DispatcherTest, PlainKeyExchangeWithBadZlibArrivesEmpty)
{
    CommonMsg msg = Plain(ExchangeRequest());
    msg.set_compress(1);
    msg.set_data("not zlib at all");
    EXPECT_EQ(Handle(msg, kKeylessFd), 0);
    EXPECT_TRUE(Runs().WaitFor("net:KeyExchangeRequest(empty)", 1));
}

TEST_F(DispatcherTest, CompressedEnvelopesRoundTrip)
{
    KeyExchangeRequest req = ExchangeRequest();
    req.set_msg_id(std::string(400, 'a'));  // compresses well
    CommonMsg msg = Plain(req, 1);
    EXPECT_EQ(msg.compress(), 1);
    EXPECT_LT(msg.data().size(), req.ByteSizeLong());
    // Other tests use this label too, so the wait below asks for one run more than there were
    // before.
    const int before = Runs().Count("net:KeyExchangeRequest");
    EXPECT_EQ(Handle(msg, kKeylessFd), 0);
    EXPECT_TRUE(Runs().WaitFor("net:KeyExchangeRequest", before + 1));

    // Ciphertexts do not shrink: the rule keeps them raw.
    CommonMsg enc = Encrypted(Tx("ok"));
    EXPECT_EQ(enc.compress(), 0);
    EXPECT_EQ(enc.encrypt(), 1);
    EXPECT_EQ(enc.version(), "3.4");
    EXPECT_EQ(enc.type(), "TxMsgReq");
}

TEST_F(DispatcherTest, BlockBroadcastRunsBothHandlers)
{
    BuildBlockBroadcastMsg broadcast;
    // An empty protobuf message is a valid one, so no field needs setting for the routing to
    // accept it.
    EXPECT_EQ(Handle(Encrypted(broadcast)), 0);
    EXPECT_TRUE(Runs().WaitFor("saveBlock:BuildBlockBroadcastMsg", 1));
    EXPECT_TRUE(Runs().WaitFor("broadcast:BuildBlockBroadcastMsg", 1));

    // Registered only in saveBlock: its task runs, the routing still answers -12.
    EXPECT_EQ(Handle(Encrypted(ContractTxMsgReq())), -12);
    EXPECT_TRUE(Runs().WaitFor("saveBlock:ContractTxMsgReq", 1));
}

TEST_F(DispatcherTest, OnlyRegisteredTypesAreCounted)
{
    // Looks up with find and returns zeros for a missing type. Indexing with [] would insert an
    // entry, and the end of this test depends on uncounted types having none.
    auto count = [](const std::string& type) {
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        auto it = global::g_reqCntMap.find(type);
        return it == global::g_reqCntMap.end() ? std::pair<uint32_t, uint64_t>{0, 0} : it->second;
    };
    const auto before = count("TxMsgReq");
    CommonMsg tx = Encrypted(Tx("ok"));
    Handle(tx);
    const auto after = count("TxMsgReq");
    EXPECT_EQ(after.first, before.first + 1);
    // The second number grows by the size of the envelope's data as carried, encrypted, and not by
    // the size of the plain message.
    EXPECT_EQ(after.second, before.second + tx.data().size());

    CommonMsg unknown = Encrypted(Tx("v"));
    unknown.set_type("NoSuchMessageAtAll");
    Handle(unknown);
    Handle(Encrypted(CBlock()));
    // Taken only after the last Handle and held to the end of the test. The count lambda locks the
    // same mutex, so calling it from here on would deadlock.
    std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
    EXPECT_EQ(global::g_reqCntMap.count("NoSuchMessageAtAll"), 0u);
    EXPECT_EQ(global::g_reqCntMap.count("CBlock"), 0u);
}

TEST_F(DispatcherTest, CompressionRuleKeepsTheShorterForm)
{
    // A 10-byte body grows under zlib: sent raw with compress 0.
    KeyExchangeRequest small;
    // Eight characters plus one tag byte and one length byte give the ten bytes asserted below.
    small.set_msg_id("12345678");
    ASSERT_EQ(small.ByteSizeLong(), 10u);
    CommonMsg msg = Plain(small, 1);
    EXPECT_EQ(msg.compress(), 0);
    EXPECT_EQ(msg.data(), small.SerializeAsString());

    CommonMsg none = Plain(small, 0);
    EXPECT_EQ(none.compress(), 0);
}

TEST_F(DispatcherTest, TaskInfoListsEveryPool)
{
    std::ostringstream oss;
    MagicSingleton<ProtobufDispatcher>::GetInstance()->TaskInfo(oss);
    const std::string report = oss.str();
    for (const char* pool : {"ca", "net", "broadcast", "tx", "syncBlock", "saveBlock", "block", "work"})
    {
        EXPECT_NE(report.find(std::string(pool) + "_active_task:"), std::string::npos) << pool;
        EXPECT_NE(report.find(std::string(pool) + "_pending_task:"), std::string::npos) << pool;
    }
    size_t lines = 0;
    size_t separators = 0;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
    {
        ++lines;
        separators += line == std::string(34, '=') ? 1 : 0;
    }
    // Each of the eight pools prints three lines: active, pending and a separator of 34 equal
    // signs. A new pool changes both totals and the list of names above.
    EXPECT_EQ(lines, 24u);
    EXPECT_EQ(separators, 8u);
}

// A peer cannot queue block-pool work without end: at the bound the message is
// dropped with a log line; once the queue drains, messages are taken again.
TEST_F(DispatcherTest, BlockPoolQueueRefusesAtItsBound)
{
    LogCapture log;
    auto d = MagicSingleton<ProtobufDispatcher>::GetInstance();
    d->BlockRegisterCallback<BlockMsg>([](const std::shared_ptr<BlockMsg>&, const MsgData&) {
        Runs().Add("block:BlockMsg");
        return 0;
    });
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    // Shared with the jobs: the last of them may still be running when the test ends.
    auto gate = std::make_shared<std::mutex>();
    // Taken before the first job is committed, so no worker can get past the gate. If an ASSERT
    // below ends the test early, the destructor still releases it and the workers go on.
    std::unique_lock<std::mutex> hold(*gate);
    // Every worker waits on the gate; the rest queue up to the bound.
    const uint64_t jobs = TaskPool::kBlockThreads + ProtobufDispatcher::kMaxBlockPoolPending;
    for (uint64_t i = 0; i < jobs; ++i)
    {
        pool->CommitBlockTask([gate] { std::lock_guard<std::mutex> wait(*gate); });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls with a deadline, so that a pool which never fills up fails the ASSERT below instead of
    // hanging the test.
    while (pool->BlockPending() < ProtobufDispatcher::kMaxBlockPoolPending &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(pool->BlockPending(), ProtobufDispatcher::kMaxBlockPoolPending);
    // This has to happen while the gate is held, as the queue starts to drain once it opens.
    EXPECT_EQ(Handle(Encrypted(BlockMsg())), ProtobufDispatcher::kBlockPoolFull);
    bool logged = false;
    for (const auto& line : log.Lines())
    {
        logged = logged || line.find("block pool queue full") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    hold.unlock();
    // Waits for an empty queue, with ten seconds added to the first deadline, before trying the
    // same type again.
    while (pool->BlockPending() != 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Handle(Encrypted(BlockMsg())), 0);
    EXPECT_TRUE(Runs().WaitFor("block:BlockMsg", 1));
    // Exactly one run: the message refused at the full queue was dropped and not kept for later.
    EXPECT_EQ(Runs().Count("block:BlockMsg"), 1);
}

namespace
{
// Every bounded type with the named bound it is judged by.
struct Bounded
{
    std::string type;
    size_t bound;
};

// Written out by hand and not taken from MessageByteBound, so that a changed or lost entry there
// shows up as a difference. A type that gets a new bound must be added here as well.
std::vector<Bounded> BoundedTypes()
{
    std::vector<Bounded> out;
    for (const std::string type : {"FastSyncGetHashReq", "SyncGetSumHashReq", "SyncGetHeightHashReq",
                                   "SyncGetBlockHeightAndHashReq", "SyncFromZeroGetBlockReq", "SyncNodeHashReq",
                                   "GetBlockByUtxoReq", "SeekPreHashByHightReq", "GetCheckSumHashReq", "SyncNodeReq",
                                   "PingReq", "PongReq", "SyncNodeHashAck", "GetCheckSumHashAck",
                                   "CheckContractPreHashAck"})
        out.push_back({type, kSmallMessageMaxBytes});
    for (const std::string type : {"FastSyncGetBlockReq", "SyncGetBlockReq", "SyncFromZeroGetSumHashReq",
                                   "GetBlockByHashReq", "newSeekContractPreHashReq", "CheckContractPreHashReq"})
        out.push_back({type, kRequestListMaxBytes});
    for (const std::string type : {"FastSyncGetHashAck", "SyncGetSumHashAck", "SyncGetHeightHashAck",
                                   "SyncGetBlockHeightAndHashAck", "SyncFromZeroGetSumHashAck",
                                   "SeekPreHashByHightAck"})
        out.push_back({type, kSyncHashAnswerMaxBytes});
    for (const std::string type : {"FastSyncGetBlockAck", "SyncGetBlockAck", "SyncFromZeroGetBlockAck",
                                   "GetBlockByHashAck"})
        out.push_back({type, kSyncBlockAnswerMaxBytes});
    out.push_back({"GetBlockByUtxoAck", kSingleBlockAnswerMaxBytes});
    out.push_back({"newSeekContractPreHashAck", kSeekContractAnswerMaxBytes});
    out.push_back({"ContractTxMsgReq", kMaxContractTxMsgBytes});
    out.push_back({"ContractPackagerMsg", kMaxPackagerBatchBytes});
    return out;
}

// n bytes that no protobuf parser takes: the first tag is a varint of more than ten
// bytes. A refusal of these says the parser never ran; a parse failure says it did.
std::string Unparseable(size_t n) { return std::string(n, '\xff'); }

// A message of exactly n bytes (n >= 8) that every schema parses: one field unknown to
// all of them.
std::string ParseableOf(size_t n)
{
    // The length prefix takes up part of the n bytes, so each prefix width is tried until the
    // remaining length needs exactly that width. For n = 200, one byte leaves 197, which needs
    // two; two bytes leave 196, which fits: 2 + 2 + 196 = 200.
    for (size_t lengthBytes = 1; lengthBytes <= 5; ++lengthBytes)
    {
        // With n of at least 8 the result stays positive even for five length bytes; a smaller n
        // could wrap round.
        const size_t length = n - 2 - lengthBytes;
        std::string out = "\xd2\x3e";  // field 1000, length-delimited
        for (size_t v = length; ; v >>= 7)
        {
            // Writes seven bits at a time, lowest first, with the high bit set while more follow:
            // 196 becomes 0xc4 0x01.
            out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        if (out.size() == 2 + lengthBytes)
        {
            return out + std::string(length, 'p');
        }
    }
    // A few sizes have no encoding. For n = 131 one length byte leaves 128, which needs two, and
    // two leave 127, which needs only one. The test then fails here and does not go on with a
    // message of the wrong size.
    ADD_FAILURE() << "no encoding of " << n << " bytes";
    return std::string();
}

// `n` hex digits: deflate halves them, so a short frame inflates to n bytes.
std::string HexText(size_t n)
{
    std::string out(n, '0');
    // A fixed start value gives the same text, and so the same compressed size, on each run.
    uint32_t x = 12345;
    for (auto& c : out)
    {
        x = x * 1103515245u + 12345u;
        // Takes four bits from the upper half of x, because the lowest bits of such a generator
        // repeat after a short period and would make the text compress too well.
        c = "0123456789abcdef"[(x >> 16) & 0xf];
    }
    return out;
}

// Takes the type name and the body separately, so a test can seal bytes that are no valid message
// of the named type. The envelope is otherwise in order, which leaves size and content of the body
// as the only grounds for refusal.
CommonMsg SealedEnvelope(const std::string& type, const std::string& body)
{
    CommonMsg common;
    EXPECT_TRUE(Pack::InitEncryptedCommonMsg(common, type, body, ConnectionKeys().sender, 1));
    return common;
}
}  // namespace

TEST_F(DispatcherTest, EachBoundedTypeIsRefusedUnparsedPastItsBoundAndParsedAtIt)
{
    for (const auto& [type, bound] : BoundedTypes())
    {
        SCOPED_TRACE(type);
        EXPECT_EQ(MessageByteBound(type), bound);
        LogCapture log;
        // One byte past the bound in plain form. The log check below uses the size of the
        // envelope's data, which is the sealed size and not bound + 1.
        const CommonMsg over = SealedEnvelope(type, Unparseable(bound + 1));
        EXPECT_EQ(Handle(over), ProtobufDispatcher::kOverByteBound);
        bool logged = false;
        for (const auto& line : log.Lines())
        {
            // Both parts must stand in the same log line, so two unrelated lines cannot satisfy
            // the check together.
            logged = logged || (line.find(type + " of " + std::to_string(over.data().size()) + " bytes") !=
                                    std::string::npos &&
                                line.find("bound of " + std::to_string(bound) + " bytes") != std::string::npos);
        }
        EXPECT_TRUE(logged) << "no refusal naming the type, the size and the bound";
        // At the bound the parser does run and fails on these bytes. Parsing comes before the
        // search for a handler, so the types need no callback registered here.
        EXPECT_EQ(Handle(SealedEnvelope(type, Unparseable(bound))), ProtobufDispatcher::kParseMessageFail);
    }
    // Types without an entry keep the frame maximum; the block broadcast is one.
    for (const std::string type : {"BuildBlockBroadcastMsg", "BlockMsg", "NoSuchMessage"})
        EXPECT_EQ(MessageByteBound(type), kFrameMaxLen) << type;
}

TEST_F(DispatcherTest, AMessageAtItsBoundReachesItsHandler)
{
    auto d = MagicSingleton<ProtobufDispatcher>::GetInstance();
    // The unknown field stays in the parsed message and counts in ByteSizeLong, so the size in the
    // label shows that the whole message arrived and not only a part.
    d->SyncBlockRegisterCallback<SyncGetBlockAck>([](const std::shared_ptr<SyncGetBlockAck>& ack, const MsgData&) {
        Runs().Add("syncBlock:SyncGetBlockAck:" + std::to_string(ack->ByteSizeLong()));
        return 0;
    });
    const std::string atBound = ParseableOf(kSyncBlockAnswerMaxBytes);
    ASSERT_EQ(atBound.size(), kSyncBlockAnswerMaxBytes);
    EXPECT_EQ(Handle(SealedEnvelope("SyncGetBlockAck", atBound)), 0);
    EXPECT_TRUE(Runs().WaitFor("syncBlock:SyncGetBlockAck:" + std::to_string(kSyncBlockAnswerMaxBytes), 1));
    // One byte more is refused for its size alone, as this body would parse just as well.
    EXPECT_EQ(Handle(SealedEnvelope("SyncGetBlockAck", ParseableOf(kSyncBlockAnswerMaxBytes + 1))),
              ProtobufDispatcher::kOverByteBound);
}

TEST_F(DispatcherTest, TheBoundHoldsOnWhatArrivesAndOnWhatItInflatesTo)
{
    const std::string type = "SyncNodeHashReq";
    // The bound applies to the plain message, while the data on arrival also carries what sealing
    // adds. The limit for arriving data is therefore the sealed size of a message at the bound.
    const size_t carried = ConnectionCipher::SealedSize(kSmallMessageMaxBytes);
    // Data longer than a sealed message at the bound is not even inflated or opened.
    CommonMsg long_ = SealedEnvelope(type, "");
    // The envelope comes from a real sealing so that its other fields are valid; only the data is
    // replaced.
    long_.set_data(HexText(carried + 1));
    EXPECT_EQ(Handle(long_), ProtobufDispatcher::kOverByteBound);
    long_.set_data(HexText(carried));
    const int atBound = Handle(long_);  // opened, and found no sealed message
    EXPECT_NE(atBound, ProtobufDispatcher::kOverByteBound);
    EXPECT_NE(atBound, 0);

    // A short compressed frame that inflates past it is stopped on the byte past it.
    for (const auto& [inflated, refused] : {std::pair{carried + 1, true}, std::pair{carried, false}})
    {
        auto [packed, compress] = CompressEnvelopeBody(HexText(inflated), 1);
        ASSERT_EQ(compress, 1);
        // The packed data must be clearly shorter than the limit; otherwise the refusal could come
        // from the size on arrival and would say nothing about the inflated size.
        ASSERT_LT(packed.size(), carried * 3 / 4);
        CommonMsg msg = SealedEnvelope(type, "");
        msg.set_compress(1);
        msg.set_data(packed);
        const int ret = Handle(msg);
        EXPECT_EQ(ret == ProtobufDispatcher::kOverByteBound, refused) << inflated << " gave " << ret;
        // Also at the limit the result is an error, since the inflated hex text is no sealed
        // message; it just must not be the size error.
        EXPECT_NE(ret, 0);
    }
}
