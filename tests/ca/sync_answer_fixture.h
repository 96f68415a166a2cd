#ifndef ZOR_TESTS_CA_SYNC_ANSWER_FIXTURE_H
#define ZOR_TESTS_CA_SYNC_ANSWER_FIXTURE_H

// Test support for the synchronisation answers: one saved chain per test suite
// (heights 1 to 250, a second block at 150), a node map with two peers on made-up
// sockets, and the messages the handlers send, caught through the send hook.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/sync_requests.h"
#include "common/global_data.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace syncanswertest
{
using Heights = std::map<uint64_t, std::vector<std::string>>;

inline constexpr uint64_t kTop = 250;
inline constexpr uint64_t kForkHeight = 150;
inline const std::string kSelf = "selfNode";
inline const std::string kPeerA = "peerA";
inline const std::string kPeerB = "peerB";
inline constexpr int kFdA = 9001;
inline constexpr int kFdB = 9002;

inline MsgData From(int fd)
{
    MsgData from;
    from.fd = fd;
    return from;
}

using savetest::Digest;

struct Sent
{
    std::string to;
    std::string type;
    std::string bytes;
    net_com::Compress compress = net_com::kCompress_True;
};

// Holds the send hook for its life and keeps every message sent through it;
// `_onSend` (when set) sees each one as it goes.
// Names this node kSelf and puts peers A and B, connected and at `height`, into the
// node map.
inline void AddTwoPeers(uint64_t height)
{
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    peers->SetSelfId(kSelf);
    for (const auto& [address, fd] : std::vector<std::pair<std::string, int>>{{kPeerA, kFdA}, {kPeerB, kFdB}})
    {
        Node node(address);
        node.fd = fd;
        node.height = height;
        peers->AddOrUpdate(node);
    }
}

class SendCatcher
{
public:
    SendCatcher()
    {
        SetSyncSendHook([this](const std::string& id, const google::protobuf::Message& msg, net_com::Compress c) {
            _sent.push_back({id, msg.GetDescriptor()->name(), msg.SerializeAsString(), c});
            if (_onSend)
            {
                _onSend(_sent.back());
            }
        });
    }
    ~SendCatcher() { SetSyncSendHook({}); }
    SendCatcher(const SendCatcher&) = delete;
    SendCatcher& operator=(const SendCatcher&) = delete;

    // The one message sent, parsed as T, after checking its receiver and type; the
    // list is empty again afterwards and `_lastCompress` holds its compression flag.
    template <typename T>
    T Only(const std::string& to)
    {
        T msg;
        EXPECT_EQ(_sent.size(), 1u);
        if (_sent.size() == 1)
        {
            EXPECT_EQ(_sent[0].to, to);
            EXPECT_EQ(_sent[0].type, T::descriptor()->name());
            EXPECT_TRUE(msg.ParseFromString(_sent[0].bytes));
            _lastCompress = _sent[0].compress;
        }
        _sent.clear();
        return msg;
    }

    std::vector<Sent> _sent;
    std::function<void(const Sent&)> _onSend;
    net_com::Compress _lastCompress = net_com::kCompress_True;
};

class SyncChainTest : public ::testing::Test, public SendCatcher
{
public:
    static void SetUpTestSuite()
    {
        _chain = new savetest::SaveChain();
        _heights.clear();
        _blocks.clear();
        _heights[0].push_back(_chain->Genesis().hash());
        _blocks[0] = {_chain->Genesis()};
        // Block times one second apart after the fixed block time.
        while (static_cast<uint64_t>(_chain->Tip().height()) < kTop)
        {
            Keep(_chain->MakeBlock({}, BlockTime(_chain->Tip().height() + 1)));
        }
        Keep(_chain->MakeBlock({}, BlockTime(kForkHeight) + 500, &_blocks.at(kForkHeight - 1).front()));
    }
    static void TearDownTestSuite()
    {
        delete _chain;
        _chain = nullptr;
    }

    static uint64_t BlockTime(uint64_t height) { return savetest::kBlockTime + height * 1000000ULL; }

protected:
    void SetUp() override
    {
        AddTwoPeers(kTop);
    }
    void TearDown() override { MagicSingleton<PeerNode>::DesInstance(); }

    static std::vector<std::string> HashesOf(uint64_t from, uint64_t to)
    {
        std::vector<std::string> out;
        for (uint64_t h = from; h <= to; ++h)
        {
            out.insert(out.end(), _heights.at(h).begin(), _heights.at(h).end());
        }
        return out;
    }
    static std::string SumOf(uint64_t from, uint64_t to)
    {
        std::vector<std::string> perHeight;
        for (uint64_t h = from; h <= to; ++h)
        {
            perHeight.push_back(Digest(_heights.at(h)));
        }
        return Digest(perHeight);
    }
    static std::string Raw(const std::string& hash)
    {
        DBReader reader;
        std::string raw;
        EXPECT_EQ(reader.GetBlockByBlockHash(hash, raw), DB_SUCCESS);
        return raw;
    }

    static savetest::SaveChain* _chain;
    static Heights _heights;                           // in stored order
    static std::map<uint64_t, std::vector<CBlock>> _blocks;

private:
    static void Keep(const CBlock& block)
    {
        ASSERT_EQ(_chain->Save(block), 0);
        _heights[block.height()].push_back(block.hash());
        _blocks[block.height()].push_back(block);
    }
};

inline savetest::SaveChain* SyncChainTest::_chain = nullptr;
inline Heights SyncChainTest::_heights;
inline std::map<uint64_t, std::vector<CBlock>> SyncChainTest::_blocks;

// Opens a one-answer wait expecting `sender`; Collect gives what arrived.
class OneWait
{
public:
    explicit OneWait(const std::string& sender)
    {
        auto& registry = GlobalDataManager::GetGlobalDataManager();
        registry.CreateWait(1, 1, _msgId);
        registry.AddResNode(_msgId, sender);
    }
    const std::string& Id() const { return _msgId; }
    std::vector<std::string> Collect()
    {
        std::vector<std::string> out;
        GlobalDataManager::GetGlobalDataManager().WaitData(_msgId, out);
        return out;
    }

private:
    std::string _msgId;
};
}  // namespace syncanswertest

#endif
