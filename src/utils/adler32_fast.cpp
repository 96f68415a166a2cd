/*
 * Computes Adler-32 as two running sums, a over the bytes and b over the successive values of a,
 * both modulo 65521. Where SSSE3 is available, whole 32-byte blocks go through the vector loop
 * first, and the scalar loop then continues from the same a and b over the remaining bytes. Both
 * loops put off the modulo for as long as 32 bits allow, so each needs a and b already reduced on
 * entry and hands them back reduced. The bytewise variant reduces at every step instead.
 */
#include "utils/adler32_fast.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZOR_ADLER32_SSSE3 1
#endif

namespace
{
constexpr uint32_t kModulus = 65521;
// Most bytes whose sums cannot overflow 32 bits before the modulo is taken.
constexpr size_t kMaxRun = 5552;
constexpr size_t kBlock = 32;

// With a and b at most 65520 on entry, a full run of 5552 bytes of 255 brings b to 4294690200,
// just under 2^32. A longer run could wrap and change the result.
void Scalar(uint32_t& a, uint32_t& b, const unsigned char* data, size_t len)
{
    while (len > 0)
    {
        size_t run = len < kMaxRun ? len : kMaxRun;
        len -= run;
        while (run-- > 0)
        {
            a += *data++;
            b += a;
        }
        a %= kModulus;
        b %= kModulus;
    }
}

#ifdef ZOR_ADLER32_SSSE3
// 32 bytes per step: the plain sum with SAD, the weighted sum (32 down to 1) with
// multiply-add; the earlier blocks' sums enter b 32 times each.
__attribute__((target("ssse3"))) size_t Blocks(uint32_t& a, uint32_t& b, const unsigned char* data, size_t len)
{
    const __m128i weightsHigh = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weightsLow = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    size_t blocks = len / kBlock;
    const size_t done = blocks * kBlock;
    while (blocks > 0)
    {
        // 5552 / 32 gives 173 blocks, or 5536 bytes, between two modulo steps.
        size_t n = kMaxRun / kBlock;
        if (n > blocks)
        {
            n = blocks;
        }
        blocks -= n;
        // The incoming a counts 32 times in b for each of the n blocks. It enters here as a * n,
        // and the shift by 5 after the loop supplies the factor 32.
        __m128i prior = _mm_set_epi32(0, 0, 0, static_cast<int>(a * static_cast<uint32_t>(n)));
        __m128i weighted = _mm_set_epi32(0, 0, 0, static_cast<int>(b));
        __m128i sums = _mm_setzero_si128();
        do
        {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
            // Must come before this block's bytes join sums: prior collects the totals of earlier
            // blocks only, while the weights account for the block's own bytes.
            prior = _mm_add_epi32(prior, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(first, zero));
            // maddubs takes its first operand as unsigned and its second as signed, so data and
            // weights cannot be swapped. The largest pair, 255 * (32 + 31) = 16065, stays clear of
            // 16-bit saturation.
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(first, weightsHigh), ones));
            sums = _mm_add_epi32(sums, _mm_sad_epu8(second, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(second, weightsLow), ones));
            data += kBlock;
        } while (--n > 0);
        weighted = _mm_add_epi32(weighted, _mm_slli_epi32(prior, 5));
        // Two shuffle-and-add steps fold the four lanes into lane 0, which is then read out.
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
        a += static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
        weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(2, 3, 0, 1)));
        weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(1, 0, 3, 2)));
        b = static_cast<uint32_t>(_mm_cvtsi128_si32(weighted));
        a %= kModulus;
        b %= kModulus;
    }
    return done;
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif
}  // namespace

uint32_t Adler32(const unsigned char* data, size_t len)
{
    uint32_t a = 1;
    uint32_t b = 0;
#ifdef ZOR_ADLER32_SSSE3
    if (HasSsse3())
    {
        // For 100 bytes this handles 96 and leaves 4 to Scalar. Blocks is compiled for SSSE3, so
        // it may run only behind this check.
        const size_t done = Blocks(a, b, data, len);
        data += done;
        len -= done;
    }
#endif
    Scalar(a, b, data, len);
    // Both sums are below 65521 and fit 16 bits each. The single byte 97 gives a = b = 98, hence
    // 0x00620062.
    return (b << 16) | a;
}

uint32_t Adler32Bytewise(const unsigned char* data, size_t len)
{
    uint32_t a = 1;
    uint32_t b = 0;
    for (size_t i = 0; i < len; ++i)
    {
        a = (a + data[i]) % kModulus;
        b = (b + a) % kModulus;
    }
    return (b << 16) | a;
}
