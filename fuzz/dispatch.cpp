// Every message type the node registers, handled as a peer's message is: the first byte
// picks the type among all registered ones (so a newly registered handler is fuzzed
// without an edit here), the second byte's low bit asks for compression, the rest is
// the message's serialized bytes. The harness wraps them as a peer with the connection
// key would (encrypted, token, compressed when asked; the key exchange messages plain),
// hands the frame to ProtobufDispatcher::Handle and waits until the handler's pool is
// idle again. Handlers run against a store holding the genesis block, a configured own
// node and a connection over a socket pair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/global.h"
#include "fuzz_env.h"
#include "net/envelope_compress.h"
#include "net/message_cipher.h"
#include "net/protobuf_dispatcher.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"
#include "utils/magic_singleton.h"

namespace
{
const std::vector<std::string>& RegisteredTypes()
{
    static const std::vector<std::string>& types = [] () -> const std::vector<std::string>& {
        fuzz_env::OpenStore();
        fuzz_env::SelfNode();
        fuzz_env::StartPools();
        return fuzz_env::RegisteredTypeNames();
    }();
    return types;
}

bool IsPlain(const std::string& type)
{
    return type == KeyExchangeRequest::descriptor()->name() || type == KeyExchangeResponse::descriptor()->name();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FUZZ_EXPECT(!RegisteredTypes().empty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz_env::Connection connection;
    if (size < 2)
    {
        return 0;
    }
    const std::vector<std::string>& types = RegisteredTypes();
    const std::string& type = types[data[0] % types.size()];
    const int compress = data[1] & 1;
    std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    MsgData from = connection.Ensure();
    if (!IsPlain(type))
    {
        const EcdhKey key = fuzz_env::PeerKey();
        Ciphertext ciphertext;
        FUZZ_EXPECT(encrypt_plaintext(key.peerKey, body, ciphertext));
        FUZZ_EXPECT(generate_token(key.peerKey.ec_public_key, *ciphertext.mutable_token()));
        body = ciphertext.SerializeAsString();
    }
    CommonMsg msg;
    msg.set_version(kProtocolVersion);
    msg.set_type(type);
    msg.set_encrypt(IsPlain(type) ? 0 : 1);
    auto [payload, compressField] = CompressEnvelopeBody(body, compress);
    msg.set_compress(compressField);
    msg.set_data(std::move(payload));
    from.pack.data = msg.SerializeAsString();

    MagicSingleton<ProtobufDispatcher>::GetInstance()->Handle(from);
    fuzz_env::WaitPoolsIdle();
    return 0;
}
