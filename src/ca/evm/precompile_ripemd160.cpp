/*
 * Hashes the input with OpenSSL's RIPEMD-160 and returns the digest as one word, priced per
 * started 32-byte word.
 */
#include <openssl/evp.h>

#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"
#include "include/logging.h"

namespace zvm
{
namespace
{
constexpr uint64_t kRipemd160BaseGas = 600;
constexpr uint64_t kRipemd160WordGas = 120;

// The digest from the crypto library's default provider, fetched once.
const EVP_MD* Ripemd160()
{
    static EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    return md;
}
}  // namespace

Result RunRipemd160(std::span<const uint8_t> input, int64_t gas)
{
    // For 33 bytes, two words: 600 + 120 * 2 = 840.
    uint64_t cost = WordPrice(input.size(), kRipemd160BaseGas, kRipemd160WordGas);
    if (cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    // The 20-byte digest, left-padded to a word.
    std::vector<uint8_t> out(32, 0);
    unsigned int size = 0;
    const EVP_MD* md = Ripemd160();
    // Writing from byte 12 leaves room for exactly 20 bytes, the size then confirmed.
    if (md == nullptr || EVP_Digest(input.data(), input.size(), out.data() + 12, &size, md, nullptr) != 1 ||
        size != 20)
    {
        ERRORLOG("RIPEMD-160 of {} bytes failed in the crypto library", input.size());
        // A library failure isn't the input's fault, so it gets its own status instead of
        // kPrecompileFailure.
        return Result(StatusCode::kInternalError, 0);
    }
    return PrecompileDone(gas, cost, std::move(out));
}
}  // namespace zvm
