#ifndef ZOR_NET_CONNECTION_CIPHER_H
#define ZOR_NET_CONNECTION_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/ecdh_key.h"
#include "proto/key_exchange.pb.h"

// The sealed form of a message is the serialized Ciphertext: cipher_version 1, a
// 12-byte IV, the AES-256-GCM ciphertext (as long as the plaintext), the 16-byte
// tag and the token (3 salt bytes, the first 3 bytes of HMAC-SHA256(salt, sender's
// public key)), in field order as the protobuf serializer writes them.

// The parts of a sealed message, read without copying the ciphertext. Views point
// into the bytes given to ParseSealed, or into `_owned` when those bytes were not in
// the form a sealer writes. Not copyable (the views would dangle).
class SealedParts
{
public:
    SealedParts() = default;
    SealedParts(const SealedParts&) = delete;
    SealedParts& operator=(const SealedParts&) = delete;

    std::string_view iv;
    std::string_view ciphertext;
    std::string_view tag;
    std::string_view salt;
    std::string_view mac;

private:
    friend int ParseSealed(std::string_view bytes, SealedParts& parts);
    std::unique_ptr<Ciphertext> _owned;
};

// Reads a sealed message with the protobuf rules of Ciphertext (any valid encoding
// is taken as the parser would take it). 0; -1 not a Ciphertext; -2 the IV is not
// 12 bytes or the tag not 16. Pure; any thread.
int ParseSealed(std::string_view bytes, SealedParts& parts);

// The keyed contexts of one connection: AES-256-GCM keyed once per direction with
// the connection key; the tokens' HMAC-SHA256 is computed on the stack. Per message
// only the IV (and the token's salt) are set. Sealing and opening each hold their own lock,
// so any thread may call either at once. Made and freed with the connection's key
// record (KeyExchangeManager).
class ConnectionCipher
{
public:
    // Keys the contexts from the record: its AES key, our own public key for the
    // tokens we send, the peer's for the tokens we check. Ready() says whether
    // every context could be made and keyed (logged when not).
    explicit ConnectionCipher(const EcdhKey& key);
    ~ConnectionCipher();
    ConnectionCipher(const ConnectionCipher&) = delete;
    ConnectionCipher& operator=(const ConnectionCipher&) = delete;

    bool Ready() const { return _ready; }

    // Size of the sealed form of a plaintext of n bytes.
    static size_t SealedSize(size_t n);

    // A fresh random IV (12 bytes) and token salt (3 bytes) for one message, drawn
    // from the connection's pool of random bytes (refilled from the process's
    // random source). false when the random source fails.
    bool DrawNonce(uint8_t* iv, uint8_t* salt);

    // Writes the sealed form of plain (n bytes) with the IV and token salt given
    // into out, which holds SealedSize(n) bytes. false when the cipher fails (out
    // is then not to be used).
    bool SealInto(const char* plain, size_t n, const uint8_t* iv, const uint8_t* salt, char* out);

    // The plaintext of the parts: 0, out replaced; -3 the token is not that of the
    // peer's public key; -4 wrong key, IV, tag or ciphertext. out is untouched on a
    // failure.
    int Open(const SealedParts& parts, std::string& out);

private:
    struct Side;  // one direction's contexts with their lock
    std::unique_ptr<Side> _seal;
    std::unique_ptr<Side> _open;
    unsigned char _ownPublic[kEcPublicKeySize] = {0};
    unsigned char _peerPublic[kEcPublicKeySize] = {0};
    bool _ready = false;
};

#endif
