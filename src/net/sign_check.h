#ifndef ZOR_NET_SIGN_CHECK_H
#define ZOR_NET_SIGN_CHECK_H

#include <string>

// Does `sign` verify, under the Ed25519 key in DER form `pub`, over the text `digest`
// (a SHA-256 hex digest)? 0; -1 no key can be made from `pub` ("Get public key from
// bytes failed!"), -2 the signature does not verify ("Public key verify sign failed!").
// Both failures are logged here, in red. Pure; any thread.
int VerifyDigestSign(const std::string& pub, const std::string& digest, const std::string& sign);

#endif
