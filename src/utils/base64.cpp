/*
 * Converts between bytes and Base64 text in two ways. The free functions work on whole strings
 * through OpenSSL's block routines, and decoding there is strict: one bad character or length
 * rejects the text. The class shares the encoder, but its decoder is a separate bit-by-bit loop
 * that skips what it does not know, so the two decoders can differ on malformed text.
 */
#include "utils/base64.h"

#include <openssl/evp.h>

#include <vector>

#include "include/logging.h"

namespace
{
bool IsBase64Space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
}  // namespace

std::string Base64Encode(const std::string& data)
{
    if (data.empty())
    {
        return std::string();
    }
    const size_t expected = 4 * ((data.size() + 2) / 3);
    // One byte more than the text needs, because EVP_EncodeBlock also writes a terminating zero.
    std::vector<unsigned char> out(expected + 1);
    const int written = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    if (written < 0 || static_cast<size_t>(written) != expected)
    {
        ERRORLOG("Base64Encode error");
        if (written < 0)
        {
            return std::string();
        }
    }
    return std::string(reinterpret_cast<char*>(out.data()), written);
}

std::string Base64Decode(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // Trimming comes first because both the multiple-of-4 test and the padding count rely on the
    // true ends of the text.
    while (begin < end && IsBase64Space(text[begin]))
    {
        ++begin;
    }
    while (end > begin && IsBase64Space(text[end - 1]))
    {
        --end;
    }
    const size_t len = end - begin;
    if (len == 0)
    {
        return std::string();
    }
    std::vector<unsigned char> out(len / 4 * 3 + 3);
    const int decoded = len % 4 != 0 ? -1
                                     : EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data() + begin),
                                                       static_cast<int>(len));
    // EVP_DecodeBlock reports three bytes for every four characters and decodes "=" as zero bits,
    // so padding is still included in the count here.
    if (decoded < 0 || static_cast<size_t>(decoded) != len / 4 * 3)
    {
        ERRORLOG("Base64Decode error");
        return std::string();
    }
    // "TWE=" decodes to 3 bytes less 1 for padding, giving "Ma"; "TQ==" leaves only "M".
    size_t padding = 0;
    if (text[end - 1] == '=')
    {
        ++padding;
        if (len >= 2 && text[end - 2] == '=')
        {
            ++padding;
        }
    }
    return std::string(reinterpret_cast<char*>(out.data()), decoded - padding);
}

std::string Base64::Encode(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0)
    {
        return std::string();
    }
    return Base64Encode(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
}

std::string Base64::Decode(const char* text, int len)
{
    std::string out;
    if (text == nullptr)
    {
        return out;
    }
    unsigned int bits = 0;
    int bitCount = 0;
    int inGroup = 0;  // alphabet characters taken in the current four-character group
    for (int i = 0; i < len && text[i] != '\0'; ++i)
    {
        const char c = text[i];
        if (c == '=')
        {
            const bool followedByPad = i + 1 < len && text[i + 1] == '=';
            // One character carries just 6 bits, too few for a byte. This return also discards
            // bytes already decoded: "TWFuT=" gives the empty text although "Man" was complete.
            if (inGroup == 1 && !followedByPad)
            {
                return std::string();
            }
            continue;
        }
        const size_t value = _alphabet.find(c);
        if (value == std::string::npos)
        {
            continue;
        }
        // Only the low bitCount bits are still pending; older ones drift upward and are masked off
        // or shifted out. For "TWE=", T and W (19, 22) make 12 bits: 'M' is emitted and 4 bits
        // stay. E (4) makes 10: 'a' is emitted and the last 2 bits are never written.
        bits = (bits << 6) | static_cast<unsigned int>(value);
        bitCount += 6;
        inGroup = (inGroup + 1) % 4;
        if (bitCount >= 8)
        {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xff));
        }
    }
    return out;
}
