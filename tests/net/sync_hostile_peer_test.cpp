// A hostile sync peer for the lab scenarios, skipped unless ZOR_HOSTILE_PEER_SECONDS is
// set. Run in a lab node's namespaces and working directory (config.json, ./cert and a
// fed data.db), it brings up the node's network layer and registers with its seeds,
// announcing its store's top. It answers every sync request from that store through
// the node's own answer handlers, then, in its role (ZOR_SYNC_PEER_ROLE), treats the
// answer on its way out.
// "hostile" (the default) falsifies it:
//   - every block it serves is altered under its genuine hash, signatures and merkle
//     root (the first payment raised by kRaise, or the data changed);
//   - every hash or sum-hash entry it lists is followed by kRepeats copies of a forged
//     one, and every hash list repeats each hash kRepeats times (within the answers'
//     bounds, so that the answer is counted and only the repetition is at stake);
//   - once it has served altered from-zero blocks to a peer, its sum hashes to that
//     peer are the forged ones only, so that it stops vouching for the genuine range.
// Two roles let a scenario shape the vote of sync from zero without a node of its own:
// "empty" answers every sum-hash question of sync from zero with "found" and no entry
// (an answer that counts and names nothing), "late" sends those answers kLateSeconds
// late; every other answer of theirs goes out as the store made it. A "plain" peer
// sends every answer as its store made it. Every role answers the fetches of a block
// by hash or by transaction unchanged (one differing answer fails such a fetch
// whole, which would hide what a scenario is after).
// Each treated answer is reported on stdout ("LAB altered|empty|late <kind> to <id>").
// It ends after ZOR_HOSTILE_PEER_SECONDS seconds ("LAB done") with _exit, so that no
// singleton is torn down under the running network threads.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ca/sync_answers.h"
#include "ca/sync_block_answers.h"
#include "ca/sync_requests.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "main/main.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/liveness.h"
#include "net/net_callback.h"
#include "net/net_services.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "block.pb.h"
#include "sync_block.pb.h"

namespace
{
// Copies of each forged or repeated entry: one peer that counted once per entry would
// outvote twenty honest ones with them.
constexpr int kRepeats = 30;
// Added to a served block's first payment, in units of 10^-8 coin (1000 coins).
constexpr int64_t kRaise = 100000000000LL;
// Delay of a "late" peer's from-zero sum hashes: far beyond the time the others take.
constexpr int kLateSeconds = 20;

enum class Role
{
    Hostile,
    Empty,
    Late,
    Plain,
};

Role TheRole()
{
    const char* role = std::getenv("ZOR_SYNC_PEER_ROLE");
    const std::string name = role == nullptr ? "hostile" : role;
    if (name == "empty")
    {
        return Role::Empty;
    }
    if (name == "late")
    {
        return Role::Late;
    }
    return name == "plain" ? Role::Plain : Role::Hostile;
}

const Role kRole = TheRole();

// Peers that were served altered from-zero blocks.
std::mutex servedMutex;
std::set<std::string> servedAltered;

bool ServedAltered(const std::string& id)
{
    std::lock_guard lock(servedMutex);
    return servedAltered.count(id) != 0;
}

void Say(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << "LAB " << line << std::endl;
}

// Reported once per kind and peer, so stdout stays short.
void Told(const std::string& what, const std::string& kind, const std::string& id)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(mutex);
        if (!told.insert(what + " " + kind + " " + id).second)
        {
            return;
        }
    }
    Say(what + " " + kind + " to " + id);
}

void Altered(const std::string& kind, const std::string& id) { Told("altered", kind, id); }

std::string Forged(const std::string& hash) { return Getsha256hash("forged " + hash); }

// The block under its genuine hash fields with other content.
std::string AlteredBlock(const std::string& raw)
{
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        return raw;
    }
    if (block.txs_size() > 0 && block.txs(0).utxo().vout_size() > 0)
    {
        auto* out = block.mutable_txs(0)->mutable_utxo()->mutable_vout(0);
        out->set_value(out->value() + kRaise);
    }
    else
    {
        block.set_data(block.data() + " altered");
    }
    return block.SerializeAsString();
}

template <typename T>
void Send(const std::string& id, const T& msg, net_com::Compress compress)
{
    NetSendMessage<T>(id, msg, compress, net_com::kEncrypt_False, static_cast<net_com::Priority>(kSyncMessagePriority));
}

// Every answer the node's handlers make passes here instead of the network.
void Falsify(const std::string& id, const google::protobuf::Message& msg, net_com::Compress compress)
{
    if (const auto* m = dynamic_cast<const SyncFromZeroGetSumHashAck*>(&msg))
    {
        SyncFromZeroGetSumHashAck ack = *m;
        if (ServedAltered(id))
        {
            ack.clear_sum_hashes();
        }
        for (const auto& entry : m->sum_hashes())
        {
            for (int i = 0; i < kRepeats; ++i)
            {
                auto* forged = ack.add_sum_hashes();
                forged->set_height(entry.height());
                forged->set_hash(Forged(entry.hash()));
            }
        }
        Altered("from-zero sum hashes", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncGetSumHashAck*>(&msg))
    {
        SyncGetSumHashAck ack = *m;
        for (const auto& entry : m->sync_sum_hashes())
        {
            for (int i = 0; i < kRepeats; ++i)
            {
                auto* forged = ack.add_sync_sum_hashes();
                *forged = entry;
                forged->set_hash(Forged(entry.hash()));
            }
        }
        Altered("sum hashes", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const FastSyncGetHashAck*>(&msg))
    {
        FastSyncGetHashAck ack = *m;
        for (auto& entry : *ack.mutable_hashs())
        {
            const auto genuine = entry.hashs();
            for (const auto& hash : genuine)
            {
                for (int i = 0; i < kRepeats; ++i)
                {
                    entry.add_hashs(hash);
                }
            }
        }
        Altered("fast sync hashes", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncGetHeightHashAck*>(&msg))
    {
        SyncGetHeightHashAck ack = *m;
        for (const auto& hash : m->block_hashes())
        {
            for (int i = 0; i < kRepeats; ++i)
            {
                ack.add_block_hashes(hash);
            }
        }
        Altered("height hashes", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncFromZeroGetBlockAck*>(&msg))
    {
        SyncFromZeroGetBlockAck ack = *m;
        for (auto& raw : *ack.mutable_blocks())
        {
            raw = AlteredBlock(raw);
        }
        {
            std::lock_guard lock(servedMutex);
            servedAltered.insert(id);
        }
        Altered("from-zero blocks", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncGetBlockAck*>(&msg))
    {
        SyncGetBlockAck ack = *m;
        for (auto& raw : *ack.mutable_blocks())
        {
            raw = AlteredBlock(raw);
        }
        Altered("new sync blocks", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const FastSyncGetBlockAck*>(&msg))
    {
        FastSyncGetBlockAck ack = *m;
        for (auto& entry : *ack.mutable_blocks())
        {
            for (auto& raw : *entry.mutable_blocks())
            {
                raw = AlteredBlock(raw);
            }
        }
        Altered("fast sync blocks", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncGetBlockHeightAndHashAck*>(&msg))
    {
        // Entries "height_hash": each genuine one repeated, and a forged one as often.
        SyncGetBlockHeightAndHashAck ack = *m;
        for (const auto& entry : m->block_hashes())
        {
            const auto cut = entry.find('_');
            const std::string forged =
                cut == std::string::npos ? entry : entry.substr(0, cut + 1) + Forged(entry.substr(cut + 1));
            for (int i = 0; i < kRepeats; ++i)
            {
                ack.add_block_hashes(entry);
                ack.add_block_hashes(forged);
            }
        }
        Altered("height and hash list", id);
        return Send(id, ack, compress);
    }
    if (const auto* m = dynamic_cast<const SyncNodeHashAck*>(&msg))
    {
        return Send(id, *m, compress);
    }
    if (const auto* m = dynamic_cast<const GetBlockByUtxoAck*>(&msg))
    {
        return Send(id, *m, compress);
    }
    if (const auto* m = dynamic_cast<const GetBlockByHashAck*>(&msg))
    {
        return Send(id, *m, compress);
    }
    Say("unsent " + msg.GetTypeName() + " to " + id);
}

// Sends `msg` unchanged when it is a T; false when it is not.
template <typename T>
bool PassOnAs(const std::string& id, const google::protobuf::Message& msg, net_com::Compress compress)
{
    const auto* m = dynamic_cast<const T*>(&msg);
    if (m == nullptr)
    {
        return false;
    }
    Send(id, *m, compress);
    return true;
}

// The answers of the other roles: only the from-zero sum hashes of "empty" and "late"
// differ from the store's.
void Shape(const std::string& id, const google::protobuf::Message& msg, net_com::Compress compress)
{
    if (const auto* m = dynamic_cast<const SyncFromZeroGetSumHashAck*>(&msg); m != nullptr && kRole != Role::Plain)
    {
        SyncFromZeroGetSumHashAck ack = *m;
        if (kRole == Role::Empty)
        {
            ack.clear_sum_hashes();
            ack.set_code(1);
            Told("empty", "from-zero sum hashes", id);
        }
        else
        {
            Told("late", "from-zero sum hashes", id);
            std::this_thread::sleep_for(std::chrono::seconds(kLateSeconds));
        }
        return Send(id, ack, compress);
    }
    if (PassOnAs<SyncGetSumHashAck>(id, msg, compress) || PassOnAs<FastSyncGetHashAck>(id, msg, compress) ||
        PassOnAs<SyncGetHeightHashAck>(id, msg, compress) || PassOnAs<SyncFromZeroGetBlockAck>(id, msg, compress) ||
        PassOnAs<SyncGetBlockAck>(id, msg, compress) || PassOnAs<FastSyncGetBlockAck>(id, msg, compress) ||
        PassOnAs<SyncGetBlockHeightAndHashAck>(id, msg, compress) || PassOnAs<SyncNodeHashAck>(id, msg, compress) ||
        PassOnAs<SyncFromZeroGetSumHashAck>(id, msg, compress) || PassOnAs<GetBlockByUtxoAck>(id, msg, compress) ||
        PassOnAs<GetBlockByHashAck>(id, msg, compress))
    {
        return;
    }
    Say("unsent " + msg.GetTypeName() + " to " + id);
}
}  // namespace

TEST(HostileSyncPeer, Run)
{
    const char* seconds = std::getenv("ZOR_HOSTILE_PEER_SECONDS");
    if (seconds == nullptr)
    {
        GTEST_SKIP() << "only in the lab";
    }
    const int lifetime = std::atoi(seconds);
    const auto started = std::chrono::steady_clock::now();

    ASSERT_TRUE(Init());
    net_callback::RegisterChainHeightCallback([](uint32_t& height) {
        uint64_t top = 0;
        if (DBReader().GetBlockTop(top) != DBStatus::DB_SUCCESS)
        {
            return -1;
        }
        height = static_cast<uint32_t>(top);
        return 0;
    });
    MagicSingleton<TaskPool>::GetInstance()->TaskPoolInit();
    SetSyncSendHook(kRole == Role::Hostile ? SyncSendHook(Falsify) : SyncSendHook(Shape));
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->NetRegisterCallback<RegisterNodeReq>(HandleRegisterNodeReq);
    dispatcher->NetRegisterCallback<RegisterNodeAck>(HandleRegisterNodeAck);
    dispatcher->NetRegisterCallback<KeyExchangeRequest>(HandleKeyExchangeReq);
    dispatcher->NetRegisterCallback<KeyExchangeResponse>(HandleKeyExchangeAck);
    dispatcher->NetRegisterCallback<PingReq>(HandlePingReq);
    dispatcher->NetRegisterCallback<PongReq>(HandlePongReq);
    dispatcher->NetRegisterCallback<EchoReq>(HandleEchoReq);
    dispatcher->NetRegisterCallback<EchoAck>(HandleEchoAck);
    dispatcher->NetRegisterCallback<SyncNodeReq>(HandleSyncNodeReq);
    dispatcher->NetRegisterCallback<SyncNodeAck>(HandleSyncNodeAck);
    dispatcher->NetRegisterCallback<NodeHeightChangedReq>(HandleNodeHeightChangedReq);
    dispatcher->SyncBlockRegisterCallback<FastSyncGetHashReq>(HandleFastSyncGetHashReq);
    dispatcher->SyncBlockRegisterCallback<FastSyncGetBlockReq>(HandleFastSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetSumHashReq>(HandleSyncGetSumHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetHeightHashReq>(HandleSyncGetHeightHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockHeightAndHashReq>(HandleSyncGetBlockHeightAndHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockReq>(HandleSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetSumHashReq>(HandleFromZeroSyncGetSumHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetBlockReq>(HandleFromZeroSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<SyncNodeHashReq>(HandleSyncNodeHashReq);
    dispatcher->SyncBlockRegisterCallback<GetBlockByUtxoReq>(HandleBlockByUtxoReq);
    dispatcher->SyncBlockRegisterCallback<GetBlockByHashReq>(HandleBlockByHashReq);
    ASSERT_TRUE(net_com::InitializeNetwork());
    Say("up as " + MagicSingleton<PeerNode>::GetInstance()->GetSelfId());

    const auto end = started + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Say("done");
    std::cout.flush();
    _exit(0);
}
