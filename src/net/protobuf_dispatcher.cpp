/*
 * Turns one received frame into a typed protobuf message and commits it, with its handler, to a
 * task pool. Handle works in stages: envelope, version and type, size checks, inflation, opening
 * of a sealed body, then parsing; a check that fails ends the call with an error code. Through
 * these stages one view, the body, moves from the envelope's data to the inflated buffer and the
 * plaintext. _Route then chooses the pool by the callback map that holds the type's name.
 */
#include "net/protobuf_dispatcher.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/envelope_compress.h"
#include "net/envelope_view.h"
#include "net/key_exchange_manager.h"
#include "net/connection_cipher.h"
#include "net/net_pack.h"
#include "net/wire_bound.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"
#include "utils/magic_singleton.h"

// Looks the name up in a table of pointers, so no callbacks are copied. An unknown name gives an
// empty list, just as a map without entries does. Sorting makes the answer independent of the
// order in which CallbackMap keeps its keys.
std::vector<std::string> ProtobufDispatcher::RegisteredTypes(const std::string& mapName) const
{
    const std::map<std::string, const CallbackMap*> maps = {
        {"ca", &_caProtocbs},         {"net", &_netProtocbs},     {"broadcast", &_broadcastProtocbs},
        {"tx", &_txProtocbs},         {"syncBlock", &_syncBlockProtocbs},
        {"saveBlock", &_saveBlockProtocbs}, {"block", &_blockProtocbs}};
    std::vector<std::string> out;
    auto it = maps.find(mapName);
    if (it == maps.end())
    {
        return out;
    }
    for (const auto& [type, cb] : *it->second)
    {
        out.push_back(type);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The list must name every map that _Route searches: types of a map left out here would still be
// routed, but their requests would go uncounted.
bool ProtobufDispatcher::_IsRegistered(const std::string& type) const
{
    for (const CallbackMap* map : {&_caProtocbs, &_netProtocbs, &_broadcastProtocbs, &_txProtocbs, &_syncBlockProtocbs,
                                   &_saveBlockProtocbs, &_blockProtocbs})
    {
        if (map->count(type) != 0)
        {
            return true;
        }
    }
    return false;
}

int ProtobufDispatcher::Handle(const MsgData& data)
{
    // The envelope's data is read where the frame holds it: the plaintext is the one
    // buffer of the message's size an encrypted frame is opened with.
    EnvelopeView envelope;
    if (ParseEnvelope(data.pack.data, envelope) != 0)
    {
        ERRORLOG("parse CommonMsg error");
        return kParseCommonMsgFail;
    }
    const std::string type(envelope.Type());
    // Only names that have a handler are counted, so arbitrary names sent by a
    // peer cannot grow the table.
    if (_IsRegistered(type))
    {
        // The lock covers creating the entry as well as both additions. The first number counts
        // messages, the second adds up their data sizes as they arrived, before inflation or
        // opening. Counting comes ahead of the version check, so messages refused further down are
        // included.
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        auto& counter = global::g_reqCntMap[type];
        counter.first += 1;
        counter.second += envelope.data.size();
    }

    if (envelope.Version() != kProtocolVersion)
    {
        ERRORLOG("commonMsg.version() {}", envelope.Version());
        return kBadVersion;
    }
    if (type.empty())
    {
        ERRORLOG("handle type is empty");
        return kEmptyType;
    }

    // The lookup is by full protobuf name among the message types compiled into the program.
    // Whether the type has a handler is not asked here; that is settled in _Route, after parsing.
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr)
    {
        ERRORLOG("cannot create Descriptor for {}", type);
        return kNoDescriptor;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr)
    {
        ERRORLOG("cannot create Message for {}", type);
        return kNoPrototype;
    }

    // The type's byte bound is checked on the data as it arrived, on what it inflates
    // to and on the plaintext, each before any more is spent on it. A sealed body is
    // the plaintext and a fixed overhead; a sender never deflates it to more.
    const size_t bound = MessageByteBound(type);
    // The two key exchange messages are the ones read without a cipher, since they have to pass
    // before the connection has a key.
    const bool isSealed =
        type != KeyExchangeRequest::descriptor()->name() && type != KeyExchangeResponse::descriptor()->name();
    // As an example, with a bound of 1000 bytes and a sealing overhead of 50, a sealed body may
    // arrive with 1050 bytes, an unsealed one with 1000.
    const size_t carried = isSealed ? ConnectionCipher::SealedSize(bound) : bound;
    if (envelope.data.size() > carried)
    {
        ERRORLOG("{} of {} bytes as it arrived refused unparsed: within its bound of {} bytes it would be at most {}",
                 type, envelope.data.size(), bound, carried);
        return kOverByteBound;
    }
    // A failed inflation leaves an empty body. An uncompressed body is read where it
    // lies.
    std::string inflated;
    // This is only a view, so what it points at must live until parsing is done. That is why the
    // inflated and plaintext buffers are declared outside the branches that fill them.
    std::string_view body = envelope.data;
    if (envelope.Compress() != 0)
    {
        // The frame limit also caps types whose own bound is larger: if carried were 5000 and the
        // frame limit 3000, inflation would be refused past 3000.
        const size_t limit = std::min<size_t>(carried, kFrameMaxLen);
        if (InflateEnvelopeWithin(envelope.data, limit, inflated) == kInflateOverLimit)
        {
            ERRORLOG("{} of {} compressed bytes refused unparsed: it inflates past {} bytes, its bound being {}",
                     type, envelope.data.size(), limit, bound);
            return kOverByteBound;
        }
        body = inflated;
    }

    std::string plaintext;
    if (isSealed)
    {
        SealedParts sealed;
        const int parsed = ParseSealed(body, sealed);
        if (parsed == -1)
        {
            ERRORLOG("ParseFromString Ciphertext fail!!!");
            return kParseCiphertextFail;
        }
        if (parsed != 0)
        {
            ERRORLOG("the length of aes iv or tag does not match.");
            return kBadIvOrTag;
        }
        // The cipher is chosen by the socket the frame came on, not by anything the message says.
        // Holding the shared_ptr keeps the cipher alive until Open has finished, even if another
        // thread drops the connection's key meanwhile.
        std::shared_ptr<ConnectionCipher> cipher = MagicSingleton<KeyExchangeManager>::GetInstance()->getCipher(data.fd);
        if (!cipher)
        {
            ERRORLOG("null key");
            return kNoKey;
        }
        const int opened = cipher->Open(sealed, plaintext);
        if (opened == -3)
        {
            ERRORLOG("token check failed.");
            return kBadToken;
        }
        if (opened != 0)
        {
            ERRORLOG("aes decryption error.");
            return kDecryptFail;
        }
        body = plaintext;
    }

    // For a sealed body the earlier checks allowed the sealing overhead on top, so only here is
    // the plaintext itself held to the bound.
    if (CheckByteBound(type, body.size(), bound) != 0)
    {
        return kOverByteBound;
    }
    // This reads the serialized bytes because parsing is what would create an object for each
    // entry. A body within its byte bound can still hold a great many tiny entries.
    if (CheckEntryBound(type, body) != 0)
    {
        return kTooManyEntries;
    }
    std::shared_ptr<google::protobuf::Message> msg(prototype->New());
    // ParseFromArray takes an int length, so the size is compared with INT_MAX before the cast
    // could change its value.
    if (body.size() > INT_MAX || !msg->ParseFromArray(body.data(), static_cast<int>(body.size())))
    {
        ERRORLOG("bad msg for protobuf for {}", type);
        return kParseMessageFail;
    }
    return _Route(msg->GetDescriptor()->name(), msg, data);
}

// The order of the searches matters: a type present in several maps goes to the first one that
// returns. The raw data travels with the message, so a handler can still tell which socket it came
// on.
int ProtobufDispatcher::_Route(const std::string& type, const std::shared_ptr<google::protobuf::Message>& msg,
                               const MsgData& data)
{
    auto pool = MagicSingleton<TaskPool>::GetInstance();

    if (auto it = _blockProtocbs.find(type); it != _blockProtocbs.end())
    {
        // A full queue drops the message instead of making the caller wait. With a limit of 100, a
        // message is taken while 99 are pending and dropped at 100.
        if (const uint64_t pending = pool->BlockPending(); pending >= kMaxBlockPoolPending)
        {
            ERRORLOG("block pool queue full ({} pending, bound {}), {} from fd {} dropped", pending,
                     kMaxBlockPoolPending, type, data.fd);
            return kBlockPoolFull;
        }
        pool->CommitBlockTask<MsgData>(it->second, msg, data);
        return 0;
    }
    // A block broadcast is both saved and relayed: this map does not end the routing.
    if (auto it = _saveBlockProtocbs.find(type); it != _saveBlockProtocbs.end())
    {
        // When the type is also in the broadcast map, the commit below is passed this same message
        // object, so neither handler should count on being its sole user.
        pool->CommitSaveBlockTask<MsgData>(it->second, msg, data);
    }
    if (auto it = _broadcastProtocbs.find(type); it != _broadcastProtocbs.end())
    {
        pool->CommitBroadcastTask<MsgData>(it->second, msg, data);
        return 0;
    }
    if (auto it = _caProtocbs.find(type); it != _caProtocbs.end())
    {
        pool->CommitCaTask<MsgData>(it->second, msg, data);
        return 0;
    }
    if (auto it = _netProtocbs.find(type); it != _netProtocbs.end())
    {
        pool->CommitNetTask<MsgData>(it->second, msg, data);
        return 0;
    }
    if (auto it = _txProtocbs.find(type); it != _txProtocbs.end())
    {
        pool->CommitTxTask<MsgData>(it->second, msg, data);
        return 0;
    }
    if (auto it = _syncBlockProtocbs.find(type); it != _syncBlockProtocbs.end())
    {
        pool->CommitSyncBlockTask<MsgData>(it->second, msg, data);
        return 0;
    }
    // A type found in none of the maps that end the routing arrives here.
    return kNotRegistered;
}

// Appends two counter lines and a separator for each pool, for example "ca_active_task:3". The
// counters are read one after another while tasks may be running, so the report is not a snapshot
// of one instant. It also covers the work pool, which _Route does not feed.
void ProtobufDispatcher::TaskInfo(std::ostringstream& oss)
{
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    const std::string separator(34, '=');
    auto write = [&](const char* name, uint64_t active, uint64_t pending) {
        oss << name << "_active_task:" << active << "\n";
        oss << name << "_pending_task:" << pending << "\n";
        oss << separator << "\n";
    };
    write("ca", pool->CaActive(), pool->CaPending());
    write("net", pool->NetActive(), pool->NetPending());
    write("broadcast", pool->BroadcastActive(), pool->BroadcastPending());
    write("tx", pool->TxActive(), pool->TxPending());
    write("syncBlock", pool->SyncBlockActive(), pool->SyncBlockPending());
    write("saveBlock", pool->SaveBlockActive(), pool->SaveBlockPending());
    write("block", pool->BlockActive(), pool->BlockPending());
    write("work", pool->WorkActive(), pool->WorkPending());
}
