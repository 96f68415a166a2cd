/*
 * Moves field elements between plain integers or bytes and Montgomery form, and builds powers and
 * inverses on the header's inline arithmetic. Conversions into that form multiply by a constant
 * computed once on first use; conversion back multiplies by a plain 1.
 */
#include "ca/evm/bn254_field.h"

namespace zvm::bn254
{
namespace
{
// p - 2: the exponent of Fermat's inverse.
constexpr uint64_t kPrimeMinusTwo[4] = {0x3c208c16d87cfd45ull, 0x97816a916871ca8dull, 0xb85045b68181585dull,
                                        0x30644e72e131a029ull};

// 2^512 mod p, which turns a plain value into Montgomery form by one product.
struct MontgomeryConstants
{
    Fp r2;
    Fp one;
    MontgomeryConstants()
    {
        Fp x;
        x.v[0] = 1;
        // Each addition reduces mod p, so 512 doublings of 1 give 2^512 mod p without a wide
        // division.
        for (int i = 0; i < 512; ++i) x = x + x;
        r2 = x;
        Fp plainOne;
        plainOne.v[0] = 1;
        // The product divides by 2^256, so 1 * 2^512 becomes 2^256 mod p, which is 1 in Montgomery
        // form.
        one = plainOne * r2;
    }
};

const MontgomeryConstants& Constants()
{
    static const MontgomeryConstants constants;
    return constants;
}
}  // namespace

Fp FpOne() { return Constants().one; }

Fp FpFromU64(uint64_t value)
{
    Fp plain;
    plain.v[0] = value;
    return plain * Constants().r2;
}

bool FpFromBytes(const uint8_t* bytes, Fp& out)
{
    Fp plain;
    for (int i = 0; i < 4; ++i)
    {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | bytes[i * 8 + j];
        // The first eight bytes are the most significant and land in limb 3.
        plain.v[3 - i] = w;
    }
    if (detail::GreaterOrEqualPrime(plain.v)) return false;
    out = plain * Constants().r2;
    return true;
}

void FpToBytes(const Fp& a, uint8_t* bytes)
{
    Fp plainOne;
    plainOne.v[0] = 1;
    Fp plain = a * plainOne;
    for (int i = 0; i < 4; ++i)
    {
        uint64_t w = plain.v[3 - i];
        for (int j = 7; j >= 0; --j)
        {
            bytes[i * 8 + j] = static_cast<uint8_t>(w);
            w >>= 8;
        }
    }
}

Fp FpPow(const Fp& a, const uint64_t* exponent, int limbs)
{
    Fp result = FpOne();
    for (int i = limbs - 1; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            // Squares for every bit from the top; leading zero bits only square one, and a zero
            // exponent gives one.
            result = result * result;
            if ((exponent[i] >> bit) & 1) result = result * a;
        }
    return result;
}

Fp FpInverse(const Fp& a) { return FpPow(a, kPrimeMinusTwo, 4); }

Fp2 Fp2One() { return {FpOne(), Fp()}; }

Fp2 Fp2Inverse(const Fp2& x)
{
    // (a + bu)(a - bu) = a^2 + b^2 because u^2 = -1, so one inverse in Fp is enough. Zero gives
    // zero.
    Fp norm = x.a * x.a + x.b * x.b;
    Fp inv = FpInverse(norm);
    return {x.a * inv, -(x.b * inv)};
}

Fp2 Fp2Pow(const Fp2& x, const uint64_t* exponent, int limbs)
{
    Fp2 result = Fp2One();
    for (int i = limbs - 1; i >= 0; --i)
        for (int bit = 63; bit >= 0; --bit)
        {
            result = result * result;
            if ((exponent[i] >> bit) & 1) result = result * x;
        }
    return result;
}
}  // namespace zvm::bn254
