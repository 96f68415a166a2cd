#ifndef ZOR_NET_PACK_H
#define ZOR_NET_PACK_H

#include <string>

#include "common/global.h"
#include "include/logging.h"
#include "net/connection_cipher.h"
#include "net/ecdh_key.h"
#include "net/envelope_compress.h"
#include "net/message_cipher.h"
#include "net/net_pack.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"

// Builds and cuts wire frames. Static functions only; all may run on any
// thread at once.
class Pack
{
public:
    // Fills pack from the envelope: data = serialized msg, len = size + 12,
    // checksum = Adler-32 of data, flag = priority & 0xF (16 -> 0, -1 -> 15);
    // end_flag keeps pack's value. Always true.
    static bool PackCommonMsg(const CommonMsg& msg, signed char priority, NetPack& pack);

    // Writes the frame (len, data, checksum, flag, end_flag; little-endian) into
    // buff, which must hold pack.len + 4 bytes (size states that; not checked).
    static void PackagToBuff(const NetPack& pack, char* buff, int size);

    // The frame bytes, pack.len + 4 long.
    static std::string PackagToStr(const NetPack& pack);

    // Cuts a frame body (the frame without its length field, len bytes) into
    // pack without verifying anything. false for a null body or len < 12,
    // with pack untouched.
    static bool ApartPack(NetPack& pack, const char* packPtr, int len);

    // The plain envelope of msg: type = T's schema name, version "3.4", encrypt
    // stored as given (nothing is encrypted), data = the serialized message,
    // compressed when compress is not 0 and that is not longer. Always true.
    template <typename T>
    static bool InitCommonMsg(CommonMsg& commonMsg, const T& msg, int encrypt, int compress);

    // The encrypted envelope: the serialized message is encrypted with the
    // connection key (key.peerKey) into a Ciphertext carrying the token of our
    // own public key, sent raw (compress field 0) whatever compress asks: a
    // ciphertext never deflates shorter, so the compression rule would keep it
    // raw anyway, after a deflate (and a zlib state of ~256 KB) per message.
    // false (logged) when encryption or the token fails; commonMsg must then not
    // be sent.
    template <typename T>
    static bool InitCommonMsg(CommonMsg& commonMsg, const T& msg, const EcdhKey& key, int encrypt, int compress);

    // The same encrypted envelope from a message already serialized, of schema name
    // `type`: one serialization can serve the envelopes of many connections.
    static bool InitEncryptedCommonMsg(CommonMsg& commonMsg, const std::string& type, const std::string& serialized,
                                       const EcdhKey& key, int encrypt);

    // The whole frame of an encrypted message already serialized, of schema name
    // `type`, sealed with the connection's contexts: the same bytes as the encrypted
    // envelope above put through PackCommonMsg and PackagToStr (compress field 0),
    // written into one buffer with the ciphertext in place. A fresh random IV and
    // token salt per frame. false (logged) when the cipher fails or the frame would
    // not fit a length field; frame is then untouched.
    static bool SealFrame(const std::string& type, const std::string& serialized, ConnectionCipher& cipher,
                          int encrypt, signed char priority, std::string& frame);
    // The same with the IV (12 bytes) and token salt (3 bytes) given.
    static bool SealFrameWith(const std::string& type, const std::string& serialized, ConnectionCipher& cipher,
                              int encrypt, signed char priority, const uint8_t* iv, const uint8_t* salt,
                              std::string& frame);

private:
    // body is taken by value so that an uncompressed one moves into the envelope.
    static void _FillEnvelope(CommonMsg& commonMsg, const std::string& type, std::string body, int encrypt,
                              int compress)
    {
        commonMsg.set_type(type);
        commonMsg.set_version(kProtocolVersion);
        commonMsg.set_encrypt(encrypt);
        if (compress == 0)
        {
            commonMsg.set_compress(0);
            commonMsg.set_data(std::move(body));
            return;
        }
        auto [data, compressField] = CompressEnvelopeBody(std::move(body), compress);
        commonMsg.set_compress(compressField);
        commonMsg.set_data(std::move(data));
    }
};

template <typename T>
bool Pack::InitCommonMsg(CommonMsg& commonMsg, const T& msg, int encrypt, int compress)
{
    _FillEnvelope(commonMsg, T::descriptor()->name(), msg.SerializeAsString(), encrypt, compress);
    return true;
}

template <typename T>
bool Pack::InitCommonMsg(CommonMsg& commonMsg, const T& msg, const EcdhKey& key, int encrypt, int /*compress*/)
{
    return InitEncryptedCommonMsg(commonMsg, T::descriptor()->name(), msg.SerializeAsString(), key, encrypt);
}

inline bool Pack::InitEncryptedCommonMsg(CommonMsg& commonMsg, const std::string& type, const std::string& serialized,
                                         const EcdhKey& key, int encrypt)
{
    Ciphertext ciphertext;
    if (!encrypt_plaintext(key.peerKey, serialized, ciphertext))
    {
        ERRORLOG("aes encryption error.");
        return false;
    }
    if (!generate_token(key.ownKey.ec_public_key, *ciphertext.mutable_token()))
    {
        ERRORLOG("token generation error.");
        return false;
    }
    _FillEnvelope(commonMsg, type, ciphertext.SerializeAsString(), encrypt, 0);
    return true;
}

#endif
