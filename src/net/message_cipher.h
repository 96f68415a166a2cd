#ifndef ZOR_NET_MESSAGE_CIPHER_H
#define ZOR_NET_MESSAGE_CIPHER_H

#include <string>

#include "net/ecdh_key.h"
#include "proto/key_exchange.pb.h"

// Per-message protection of a connection. Pure functions: any thread may call
// them at once. None throws.

// AES-256-GCM of plaintext under key.aes_key with a fresh random 12-byte IV into
// out (cipher_version 1, IV, ciphertext as long as plaintext, 16-byte tag; the
// token is left to the caller). false when the random source or cipher fails.
bool encrypt_plaintext(const peerkey_s& key, const std::string& plaintext, Ciphertext& out);

// The plaintext of in under key.aes_key. false for a wrong key, IV, tag or
// ciphertext, and then out is untouched. Expects a 12-byte IV and a 16-byte tag.
bool decrypt_ciphertext(const peerkey_s& key, const Ciphertext& in, std::string& out);

// Token of the sender's own 65-byte public key: 3 random salt bytes and the first
// 3 bytes of HMAC-SHA256(salt, publicKey). false (logged) on failure.
bool generate_token(const unsigned char* publicKey, Token& token);

// true when token's hmac_3bytes holds exactly the first 3 bytes of
// HMAC-SHA256(token.salt_3bytes, publicKey); false (logged) otherwise.
bool verify_token(const unsigned char* publicKey, const Token& token);

#endif
