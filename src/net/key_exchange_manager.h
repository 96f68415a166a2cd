#ifndef ZOR_NET_KEY_EXCHANGE_MANAGER_H
#define ZOR_NET_KEY_EXCHANGE_MANAGER_H

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "net/connection_cipher.h"
#include "net/ecdh_key.h"

// HKDF info of the connection-key derivation; every node of a network uses the
// same word.
inline const std::string kKeyDerivationLabel = "ZORCONNKEY";

// The process-wide store of connection keys, keyed by socket, in memory only.
// Reached as MagicSingleton<KeyExchangeManager>; every call may run on any
// thread (writers exclusive, readers shared).
class KeyExchangeManager
{
public:
    // Stores a copy of key under the socket with the connection's cipher contexts
    // keyed from it, replacing any earlier record (and its contexts).
    void addKey(int fd, const EcdhKey& key);
    // Removes the socket's record with its contexts; a socket without one is ignored.
    void removeKey(int fd);
    // The cipher contexts of the socket's record, shared with the caller as getKey
    // shares the key; empty when the socket has no record or its contexts could not
    // be made.
    std::shared_ptr<ConnectionCipher> getCipher(int fd);
    // The socket's record, shared with the caller (it stays valid while another
    // thread replaces or removes it); empty when the socket has none.
    std::shared_ptr<EcdhKey> getKey(int fd);
    bool hasKey(int fd);

    // Derives the AES key into peer.aes_key from own and the peer's public key
    // and salt: HKDF-SHA256(ECDH secret, own salt XOR peer salt, label). Both ends
    // get the same key. false (logged) when a step fails; peer.aes_key is then
    // not to be used. Pure: callable from any thread.
    static bool key_calculate(const ownkey_s& own, peerkey_s& peer);

private:
    std::shared_mutex _mutex;
    struct Record
    {
        std::shared_ptr<EcdhKey> key;
        std::shared_ptr<ConnectionCipher> cipher;
    };
    std::map<int, Record> _keys;
};

#endif
