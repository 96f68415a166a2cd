/*
 * Builds an OpenSSL key from the DER bytes for a single check of the signature over the digest
 * text.
 */
#include "net/sign_check.h"

#include <openssl/evp.h>

#include "include/logging.h"
#include "utils/account_manager.h"

int VerifyDigestSign(const std::string& pub, const std::string& digest, const std::string& sign)
{
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pub, key))
    {
        ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
        return -1;
    }
    const bool ok = ED25519VerifyMessage(digest, key, sign);
    // Freed before the result is tested, so neither return below leaks it.
    EVP_PKEY_free(key);
    if (!ok)
    {
        ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
        return -2;
    }
    return 0;
}
