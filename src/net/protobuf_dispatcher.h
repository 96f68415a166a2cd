#ifndef ZOR_NET_PROTOBUF_DISPATCHER_H
#define ZOR_NET_PROTOBUF_DISPATCHER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "net/msg_data.h"

// Receive counters by message type name: (messages, bytes as received). Only
// registered types are counted.
namespace global
{
inline std::map<std::string, std::pair<uint32_t, uint64_t>> g_reqCntMap;
inline std::mutex g_mutexReqCntMap;
}  // namespace global

using ProtoCallBack = std::function<int(const std::shared_ptr<google::protobuf::Message>&, const MsgData&)>;

// Opens received envelopes and routes each message by its type name to the
// handler registered for it, on the task pool of the map that holds it.
// Reached as MagicSingleton<ProtobufDispatcher>. Registration happens at
// start-up before the network threads run; Handle then runs on all work
// threads at once.
class ProtobufDispatcher
{
public:
    // Result codes of Handle.
    static constexpr int kParseCommonMsgFail = -1;
    static constexpr int kBadVersion = -2;
    static constexpr int kEmptyType = -3;
    static constexpr int kNoDescriptor = -4;
    static constexpr int kNoPrototype = -5;
    static constexpr int kParseCiphertextFail = -6;
    static constexpr int kBadIvOrTag = -7;
    static constexpr int kNoKey = -8;
    static constexpr int kBadToken = -9;
    static constexpr int kDecryptFail = -10;
    static constexpr int kParseMessageFail = -11;
    static constexpr int kNotRegistered = -12;
    // The block pool already holds kMaxBlockPoolPending queued jobs: the message is
    // dropped (logged) rather than queued without end.
    static constexpr int kBlockPoolFull = -13;
    static constexpr uint64_t kMaxBlockPoolPending = 1000;
    // An answer lists more entries than its bound: refused before it is parsed.
    static constexpr int kTooManyEntries = -14;
    // The message passes the byte bound of its type (MessageByteBound): dropped, logged,
    // before it is inflated, opened or parsed as far as the bound is already passed.
    static constexpr int kOverByteBound = -15;

    // Opens the envelope in data.pack.data and commits its handler: 0 when a
    // handler task was committed, else the code of the first failed check
    // (version, type, schema lookup, the type's byte bound on the data as it arrived,
    // inflation within that bound, decryption for every type but
    // KeyExchangeRequest/KeyExchangeResponse, the byte bound on the plaintext and the
    // entry bound of CheckEntryBound checked before the parse, parse, routing).
    int Handle(const MsgData& data);

    // Writes the active and pending task counts of every pool (ca, net,
    // broadcast, tx, syncBlock, saveBlock, block, work), each pool's pair
    // followed by a line of 34 "=".
    void TaskInfo(std::ostringstream& oss);

    // Each stores, under T's schema name, a handler for T in its map (replacing an
    // earlier one of that map). Start-up only.
    template <typename T>
    using Handler = std::function<int(const std::shared_ptr<T>&, const MsgData&)>;

    template <typename T>
    void CaRegisterCallback(Handler<T> cb) { _Register<T>(_caProtocbs, std::move(cb)); }
    template <typename T>
    void NetRegisterCallback(Handler<T> cb) { _Register<T>(_netProtocbs, std::move(cb)); }
    template <typename T>
    void BroadcastRegisterCallback(Handler<T> cb) { _Register<T>(_broadcastProtocbs, std::move(cb)); }
    template <typename T>
    void TxRegisterCallback(Handler<T> cb) { _Register<T>(_txProtocbs, std::move(cb)); }
    template <typename T>
    void SyncBlockRegisterCallback(Handler<T> cb) { _Register<T>(_syncBlockProtocbs, std::move(cb)); }
    template <typename T>
    void SaveBlockRegisterCallback(Handler<T> cb) { _Register<T>(_saveBlockProtocbs, std::move(cb)); }
    template <typename T>
    void BlockRegisterCallback(Handler<T> cb) { _Register<T>(_blockProtocbs, std::move(cb)); }

    // The type names registered in the map named `mapName` ("ca", "net", "broadcast",
    // "tx", "syncBlock", "saveBlock", "block"), sorted; empty for another name. For
    // diagnostics and tests; not while registrations run.
    std::vector<std::string> RegisteredTypes(const std::string& mapName) const;

private:
    using CallbackMap = std::unordered_map<std::string, ProtoCallBack>;

    template <typename T>
    static void _Register(CallbackMap& map, Handler<T> cb)
    {
        map[T::descriptor()->name()] = [cb = std::move(cb)](const std::shared_ptr<google::protobuf::Message>& msg,
                                                            const MsgData& from) {
            return cb(std::static_pointer_cast<T>(msg), from);
        };
    }

    bool _IsRegistered(const std::string& type) const;
    int _Route(const std::string& type, const std::shared_ptr<google::protobuf::Message>& msg, const MsgData& data);

    CallbackMap _caProtocbs;
    CallbackMap _netProtocbs;
    CallbackMap _broadcastProtocbs;
    CallbackMap _txProtocbs;
    CallbackMap _syncBlockProtocbs;
    CallbackMap _saveBlockProtocbs;
    CallbackMap _blockProtocbs;
};

#endif
