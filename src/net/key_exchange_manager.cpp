/*
 * Keeps one record per socket, the key together with its cipher contexts, in a map guarded by a
 * shared mutex. Lookups return shared pointers, so a caller can go on using a record after it has
 * been replaced or removed. Derivation works only on its arguments and takes no lock.
 */
#include "net/key_exchange_manager.h"

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

#include "include/logging.h"
#include "utils/crypto.h"

void KeyExchangeManager::addKey(int fd, const EcdhKey& key)
{
    // The key bytes are wiped when the last holder lets the record go, as the
    // contexts cleanse their key schedules.
    std::shared_ptr<EcdhKey> stored(new EcdhKey(key), [](EcdhKey* k) {
        OPENSSL_cleanse(k, sizeof(*k));
        delete k;
    });
    // Built before the lock is taken, so readers do not wait while the contexts are set up.
    Record record{std::move(stored), std::make_shared<ConnectionCipher>(key)};
    if (!record.cipher->Ready())
    {
        ERRORLOG("no cipher contexts for fd {}", fd);
        // The key is still stored: hasKey then says true while getCipher returns empty.
        record.cipher.reset();
    }
    // The replaced record and its contexts are freed after the lock is released.
    Record old;
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        // For a new socket the index operator first creates an empty record, so old simply ends up
        // empty.
        old = std::exchange(_keys[fd], std::move(record));
    }
}

void KeyExchangeManager::removeKey(int fd)
{
    // Declared outside the locked block so that the key is wiped and freed after the lock is
    // released, unless another holder remains.
    Record old;
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        auto it = _keys.find(fd);
        if (it == _keys.end())
        {
            return;
        }
        old = std::move(it->second);
        _keys.erase(it);
    }
}

std::shared_ptr<EcdhKey> KeyExchangeManager::getKey(int fd)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _keys.find(fd);
    // The pointer is copied while the lock is held, which secures the caller's share before a
    // writer can drop the record.
    return it == _keys.end() ? nullptr : it->second.key;
}

std::shared_ptr<ConnectionCipher> KeyExchangeManager::getCipher(int fd)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _keys.find(fd);
    return it == _keys.end() ? nullptr : it->second.cipher;
}

bool KeyExchangeManager::hasKey(int fd)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _keys.count(fd) != 0;
}

bool KeyExchangeManager::key_calculate(const ownkey_s& own, peerkey_s& peer)
{
    uint8_t salt[kKeySaltSize] = {0};
    // XOR gives the same result in either order, so both ends reach one salt: 0x0F with 0xF0 is
    // 0xFF from either side.
    if (!crypto::bytes_xor(own.salt, kKeySaltSize, peer.salt, kKeySaltSize, salt))
    {
        ERRORLOG("xor calculation error.");
        return false;
    }
    uint8_t shared[crypto::kEcdhSharedKeySize] = {0};
    if (!crypto::calc_ecdh_shared_key(own.ec_public_key, own.ec_private_key, peer.ec_public_key, shared))
    {
        ERRORLOG("shared key calculation error.");
        return false;
    }
    // The result lands in the peer half of the record, next to the public key and salt it came
    // from.
    if (!crypto::generate_hkdf_bytes(shared, salt, reinterpret_cast<const uint8_t*>(kKeyDerivationLabel.data()),
                                     kKeyDerivationLabel.size(), peer.aes_key))
    {
        ERRORLOG("hkdf calculation error.");
        return false;
    }
    return true;
}
