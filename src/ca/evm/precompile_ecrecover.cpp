/*
 * Recovers the signer's address from a hash and a secp256k1 signature. RunEcrecover charges a flat
 * price, checks v, r and s, has the library recover the public key, and hashes that key with
 * Keccak-256. Malformed or unrecoverable signatures still cost the full price.
 */
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "ca/evm/keccak.h"
#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"

namespace zvm
{
namespace
{
constexpr uint64_t kEcrecoverGas = 3000;
constexpr size_t kEcrecoverInputSize = 128;  // hash, v, r, s: one word each

// The order n of secp256k1, big-endian.
constexpr uint8_t kCurveOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                     0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// 0 < value < n for a big-endian word.
bool InScalarRange(const uint8_t* value)
{
    bool zero = true;
    for (int i = 0; i < 32; ++i) zero = zero && value[i] == 0;
    if (zero) return false;
    // The first differing byte decides, as both numbers are big-endian. A value equal to n has
    // none and falls through to false.
    for (int i = 0; i < 32; ++i)
        if (value[i] != kCurveOrder[i]) return value[i] < kCurveOrder[i];
    return false;
}

// The verification context, made once; recovery does not change it.
const secp256k1_context* Context()
{
    // A function-local static is initialised once even when several threads arrive together.
    static const secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    return context;
}
}  // namespace

Result RunEcrecover(std::span<const uint8_t> input, int64_t gas)
{
    if (kEcrecoverGas > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    uint8_t in[kEcrecoverInputSize];
    // Short input is padded with zeros and bytes past 128 are ignored, so the fixed offsets below
    // stay within the buffer.
    CopyPadded(input, 0, in, sizeof in);
    const uint8_t* hash = in;
    const uint8_t* v = in + 32;
    const uint8_t* rs = in + 64;
    // Any malformed signature answers no address: an empty output, not a failure.
    for (int i = 0; i < 31; ++i)
        if (v[i] != 0) return PrecompileDone(gas, kEcrecoverGas, {});
    if ((v[31] != 27 && v[31] != 28) || !InScalarRange(rs) || !InScalarRange(rs + 32))
        return PrecompileDone(gas, kEcrecoverGas, {});

    const secp256k1_context* ctx = Context();
    secp256k1_ecdsa_recoverable_signature signature;
    secp256k1_pubkey key;
    // The recovery id is v minus 27, so 27 gives 0 and 28 gives 1. Recovery can still fail with r
    // and s in range, as not every r belongs to a curve point.
    if (ctx == nullptr || secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &signature, rs, v[31] - 27) != 1 ||
        secp256k1_ecdsa_recover(ctx, &key, &signature, hash) != 1)
        return PrecompileDone(gas, kEcrecoverGas, {});
    uint8_t serialized[65];
    size_t size = sizeof serialized;
    secp256k1_ec_pubkey_serialize(ctx, serialized, &size, &key, SECP256K1_EC_UNCOMPRESSED);
    // Skips the leading format byte of the uncompressed key and hashes just the 64 bytes of x and
    // y.
    Bytes32 digest = Keccak256(std::span<const uint8_t>(serialized + 1, 64));
    std::vector<uint8_t> out(32, 0);
    // The address is the digest's last 20 bytes, placed at 12 to 31 of the output word.
    std::copy(digest.bytes.begin() + 12, digest.bytes.end(), out.begin() + 12);
    return PrecompileDone(gas, kEcrecoverGas, std::move(out));
}
}  // namespace zvm
