#ifndef ZOR_NET_KEY_EXCHANGE_MANAGER_H
#define ZOR_NET_KEY_EXCHANGE_MANAGER_H

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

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
    // Stores a copy of key under the socket, replacing any earlier record.
    void addKey(int fd, const EcdhKey& key);
    // Removes the socket's record; a socket without one is ignored.
    void removeKey(int fd);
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
    std::map<int, std::shared_ptr<EcdhKey>> _keys;
};

#endif
