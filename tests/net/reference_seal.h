#ifndef ZOR_TESTS_NET_REFERENCE_SEAL_H
#define ZOR_TESTS_NET_REFERENCE_SEAL_H

// The sealing and opening of encrypted frames as the node did them before each
// connection kept its cipher contexts: the envelope built through Pack's encrypted
// envelope, PackCommonMsg and PackagToStr; opened with the dispatcher's former
// steps (envelope parsed, data copied, Ciphertext parsed, IV and tag lengths,
// token, decrypt_ciphertext). Kept only as the reference the wire bytes of the
// connection cipher are checked against.

#include <string>
#include <string_view>

#include "net/connection_cipher.h"
#include "net/envelope_compress.h"
#include "net/envelope_view.h"
#include "net/message_cipher.h"
#include "net/pack.h"
#include "net/protobuf_dispatcher.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"

namespace refseal
{
// A frame's payload (the envelope bytes) once the socket layer cut the frame.
inline std::string Payload(const std::string& frame)
{
    return frame.size() < 4 + kFrameMinLen ? std::string() : frame.substr(4, frame.size() - 4 - kFrameMinLen);
}

inline std::string OldSeal(const EcdhKey& key, const std::string& type, const std::string& serialized,
                           signed char priority)
{
    CommonMsg comm;
    if (!Pack::InitEncryptedCommonMsg(comm, type, serialized, key, 1))
    {
        return std::string();
    }
    NetPack pack;
    Pack::PackCommonMsg(comm, priority, pack);
    return Pack::PackagToStr(pack);
}

// The dispatcher's codes; 1 when the envelope itself does not parse.
inline int OldOpen(const EcdhKey& key, const std::string& payload, std::string& plain)
{
    CommonMsg comm;
    if (!comm.ParseFromString(payload))
    {
        return 1;
    }
    std::string body = comm.data();
    if (comm.compress() != 0)
    {
        body = InflateEnvelopeData(comm.data());
    }
    Ciphertext ciphertext;
    if (!ciphertext.ParseFromString(body))
    {
        return ProtobufDispatcher::kParseCiphertextFail;
    }
    if (ciphertext.aes_iv_12bytes().size() != kAesIvSize || ciphertext.aes_tag_16bytes().size() != kAesTagSize)
    {
        return ProtobufDispatcher::kBadIvOrTag;
    }
    if (!verify_token(key.peerKey.ec_public_key, ciphertext.token()))
    {
        return ProtobufDispatcher::kBadToken;
    }
    if (!decrypt_ciphertext(key.peerKey, ciphertext, plain))
    {
        return ProtobufDispatcher::kDecryptFail;
    }
    return 0;
}

// The same steps through the connection's contexts, as the dispatcher now takes them.
inline int NewOpen(ConnectionCipher& cipher, const std::string& payload, std::string& plain)
{
    EnvelopeView envelope;
    if (ParseEnvelope(payload, envelope) != 0)
    {
        return 1;
    }
    std::string inflated;
    std::string_view body = envelope.data;
    if (envelope.Compress() != 0)
    {
        inflated = InflateEnvelopeData(envelope.data);
        body = inflated;
    }
    SealedParts parts;
    const int parsed = ParseSealed(body, parts);
    if (parsed != 0)
    {
        return parsed == -1 ? ProtobufDispatcher::kParseCiphertextFail : ProtobufDispatcher::kBadIvOrTag;
    }
    const int opened = cipher.Open(parts, plain);
    if (opened != 0)
    {
        return opened == -3 ? ProtobufDispatcher::kBadToken : ProtobufDispatcher::kDecryptFail;
    }
    return 0;
}
}  // namespace refseal

#endif
