/*
 * Turns entropy into a phrase of list words and back, treating both as one bit string, most
 * significant bit first, cut into 11-bit word indexes. Encoding appends checksum bits from the
 * SHA-256 of the entropy. Checking rebuilds the bit string from the words, hashes the entropy part
 * again and compares those bits. The working copy of the bits is wiped on each path that leaves
 * after it has been filled.
 */
#include "utils/bip39.h"

#include <cstring>

#include <openssl/crypto.h>

#include "utils/hash_util.h"

namespace
{
constexpr int kBitsPerWord = 11;

// `word` points into a longer phrase and has no terminator of its own, hence the explicit length.
// Comparing lengths first keeps a mere prefix of a list word from matching.
int FindWord(const char* word, size_t len)
{
    for (int i = 0; i < kBip39WordCount; ++i)
    {
        const char* entry = kBip39EnglishWords[i];
        if (std::strlen(entry) == len && std::memcmp(entry, word, len) == 0)
        {
            return i;
        }
    }
    return -1;
}

// Bit `index` (most significant first) of `bytes`.
int BitAt(const uint8_t* bytes, int index)
{
    return (bytes[index / 8] >> (7 - index % 8)) & 1;
}
}  // namespace

extern "C" int mnemonic_from_data(const uint8_t* data, int len, char* out, size_t outlen)
{
    if (data == nullptr || out == nullptr || len < 16 || len > static_cast<int>(kMnemonicMaxEntropy) || len % 4 != 0)
    {
        return 0;
    }
    std::memset(out, 0, outlen);
    // The entropy followed by the first byte of its SHA-256: the checksum is the first len/4 bits of it.
    uint8_t bits[kMnemonicMaxEntropy + 1];
    std::memcpy(bits, data, static_cast<size_t>(len));
    uint8_t digest[kSha256DigestSize];
    sha256_hash(data, static_cast<unsigned long>(len), digest);
    // A whole byte is stored, but only its first len / 4 bits are read: 16 bytes give 128 + 4 =
    // 132 bits, exactly 12 words of 11.
    bits[len] = digest[0];

    const int words = len * 3 / 4;
    size_t pos = 0;
    for (int w = 0; w < words; ++w)
    {
        int index = 0;
        for (int b = 0; b < kBitsPerWord; ++b)
        {
            index = (index << 1) | BitAt(bits, w * kBitsPerWord + b);
        }
        const char* word = kBip39EnglishWords[index];
        const size_t wordLen = std::strlen(word);
        const size_t need = wordLen + (w > 0 ? 1 : 0);
        // `need` counts the separating space for every word but the first. Passing this test each
        // time also keeps the final out[pos] inside the buffer.
        if (pos + need + 1 > outlen)  // room for the terminating zero too
        {
            // Erases the words written so far, so a failed call leaves no partial phrase in `out`.
            OPENSSL_cleanse(out, outlen);
            OPENSSL_cleanse(bits, sizeof(bits));
            return 0;
        }
        if (w > 0)
        {
            out[pos++] = ' ';
        }
        std::memcpy(out + pos, word, wordLen);
        pos += wordLen;
    }
    out[pos] = '\0';
    OPENSSL_cleanse(bits, sizeof(bits));
    return words;
}

extern "C" int mnemonic_check(const char* phrase, uint8_t* entropy, int* length)
{
    if (phrase == nullptr || entropy == nullptr || length == nullptr)
    {
        return 0;
    }
    // Counts spaces, not words. A doubled or trailing space therefore yields an empty word, which
    // the loop below rejects.
    int words = 1;
    for (const char* p = phrase; *p != '\0'; ++p)
    {
        if (*p == ' ')
        {
            ++words;
        }
    }
    // Phrases of 15 and 21 words, which mnemonic_from_data makes from 20 and 28 bytes, are refused
    // here.
    if (words != 12 && words != 18 && words != 24)
    {
        return 0;
    }
    // 24 words of 11 bits are 33 bytes: 32 of entropy and 8 bits of checksum.
    uint8_t bits[kMnemonicMaxEntropy + 1] = {};
    int bit = 0;
    const char* start = phrase;
    for (int w = 0; w < words; ++w)
    {
        const char* end = std::strchr(start, ' ');
        const size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
        const int index = len == 0 ? -1 : FindWord(start, len);
        if (index < 0)
        {
            OPENSSL_cleanse(bits, sizeof(bits));
            return 0;
        }
        // `bit` runs on across words, so the second word starts at bit 11: byte 1, mask 0x80 >> 3
        // = 0x10. The array starts zeroed, so only one bits need writing.
        for (int b = kBitsPerWord - 1; b >= 0; --b, ++bit)
        {
            if ((index >> b) & 1)
            {
                bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
        }
        start = end ? end + 1 : start + len;
    }
    // 12 words give 16 bytes and 4 checksum bits; 24 words give 32 bytes and 8.
    const int entropyLen = words * 4 / 3;
    const int checksumBits = words / 3;
    std::memcpy(entropy, bits, static_cast<size_t>(entropyLen));
    *length = entropyLen;

    uint8_t digest[kSha256DigestSize];
    sha256_hash(bits, static_cast<unsigned long>(entropyLen), digest);
    // Keeps the top checksumBits bits: 4 give 0xf0, 6 give 0xfc and 8 give 0xff.
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - checksumBits));
    const bool ok = (bits[entropyLen] & mask) == (digest[0] & mask);
    // The wipe has to follow the comparison, which still reads the checksum from `bits`.
    OPENSSL_cleanse(bits, sizeof(bits));
    return ok ? 1 : 0;
}
