// The opening of a received envelope (ProtobufDispatcher::Handle up to the routing):
// CommonMsg parsing, the version and type checks, the schema lookup, inflation, the
// token and AES-GCM checks and the parse of the message. The dispatcher here has no
// handler, so nothing runs after the parse. The first byte picks how the rest is used:
//   0: the rest is the CommonMsg bytes as a peer sends them;
//   1: the rest is the data field of an envelope of a known type, compressed flag set
//      (the inflation input);
//   2: the rest is a Ciphertext (serialized) of an encrypted envelope;
//   3: the rest is the plaintext of a well-encrypted envelope (the message parse).
// For 1-3 the second byte picks the message type among every generated schema type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


#include "common/global.h"
#include "fuzz_env.h"
#include "net/envelope_compress.h"
#include "net/envelope_view.h"
#include "net/message_cipher.h"
#include "net/net_pack.h"
#include "net/protobuf_dispatcher.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz_env::Connection connection;
    static ProtobufDispatcher dispatcher;
    if (size < 2)
    {
        return 0;
    }
    const MsgData from = connection.Ensure();
    const int mode = data[0] % 4;
    const std::string& type = fuzz_env::SchemaTypeNames()[data[1] % fuzz_env::SchemaTypeNames().size()];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

    CommonMsg msg;
    msg.set_version(kProtocolVersion);
    msg.set_type(type);
    if (mode == 1)
    {
        msg.set_compress(1);
        msg.set_data(rest);
        // The inflation cap: whatever the stream, no result above the frame maximum.
        FUZZ_EXPECT(InflateEnvelopeData(rest).size() <= kFrameMaxLen);
    }
    else if (mode == 2)
    {
        msg.set_encrypt(1);
        msg.set_data(rest);
    }
    else if (mode == 3)
    {
        const EcdhKey key = fuzz_env::PeerKey();
        Ciphertext ciphertext;
        FUZZ_EXPECT(encrypt_plaintext(key.peerKey, rest, ciphertext));
        FUZZ_EXPECT(generate_token(key.peerKey.ec_public_key, *ciphertext.mutable_token()));
        msg.set_encrypt(1);
        auto [body, compress] = CompressEnvelopeBody(ciphertext.SerializeAsString(), data[1] & 1);
        msg.set_compress(compress);
        msg.set_data(std::move(body));
    }

    MsgData in = from;
    if (mode == 0)
    {
        in.pack.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        // The in-place reader takes exactly what the parser takes, with the same fields.
        CommonMsg parsed;
        const bool parses = parsed.ParseFromString(in.pack.data);
        EnvelopeView view;
        FUZZ_EXPECT((ParseEnvelope(in.pack.data, view) == 0) == parses);
        if (parses)
        {
            FUZZ_EXPECT(std::string(view.data) == parsed.data());
            CommonMsg fields = view.Fields();
            fields.set_data(parsed.data());
            FUZZ_EXPECT(fields.SerializeAsString() == parsed.SerializeAsString());
        }
    }
    else
    {
        in.pack.data = msg.SerializeAsString();
    }
    const int rc = dispatcher.Handle(in);
    // Nothing is registered here: no input may reach a handler.
    FUZZ_EXPECT(rc < 0);
    return 0;
}
