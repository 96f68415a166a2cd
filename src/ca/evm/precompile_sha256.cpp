/*
 * Answers a SHA-256 call: it prices the input by its length, refuses the call when the gas falls
 * short, and only then hashes, so an unpaid call costs no hashing.
 */
#include <openssl/evp.h>

#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"
#include "include/logging.h"

namespace zvm
{
namespace
{
constexpr uint64_t kSha256BaseGas = 60;
constexpr uint64_t kSha256WordGas = 12;
}  // namespace

Result RunSha256(std::span<const uint8_t> input, int64_t gas)
{
    uint64_t cost = WordPrice(input.size(), kSha256BaseGas, kSha256WordGas);
    // Compared unsigned, so that a price above INT64_MAX cannot turn negative and pass as cheap.
    if (cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    std::vector<uint8_t> out(32);
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
    {
        ERRORLOG("SHA-256 of {} bytes failed in the crypto library", input.size());
        return Result(StatusCode::kInternalError, 0);
    }
    return PrecompileDone(gas, cost, std::move(out));
}
}  // namespace zvm
