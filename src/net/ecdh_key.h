#ifndef ZOR_NET_ECDH_KEY_H
#define ZOR_NET_ECDH_KEY_H

#include <cstddef>

inline constexpr size_t kEcPublicKeySize = 65;   // uncompressed P-256 point: 0x04, X, Y
inline constexpr size_t kEcPrivateKeySize = 32;  // big-endian scalar
inline constexpr size_t kKeySaltSize = 32;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesIvSize = 12;
inline constexpr size_t kAesTagSize = 16;
inline constexpr size_t kTokenSize = 3;

// This end's half of a connection key.
struct ownkey_s
{
    unsigned char ec_public_key[kEcPublicKeySize] = {0};
    unsigned char ec_private_key[kEcPrivateKeySize] = {0};
    unsigned char salt[kKeySaltSize] = {0};
};

// The other end's half and the derived AES-256 key (used for both directions).
struct peerkey_s
{
    unsigned char ec_public_key[kEcPublicKeySize] = {0};
    unsigned char aes_key[kAesKeySize] = {0};
    unsigned char salt[kKeySaltSize] = {0};
};

// The key record of one connection. A stored record is never modified.
struct EcdhKey
{
    ownkey_s ownKey;
    peerkey_s peerKey;
};

#endif
