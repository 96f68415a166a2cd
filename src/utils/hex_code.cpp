/*
 * Turns bytes into hex text by indexing a digit string with each nibble, and turns text back by
 * looking up two digits per byte. Hex2Str sizes a buffer and leaves the checking to decode_hex,
 * which refuses odd lengths and foreign characters with the help of HexDigitValue.
 * string_to_hex_array goes its own way through strtol and reports no failure.
 */
#include "utils/hex_code.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
constexpr const char* kHexDigits = "0123456789abcdef";
}  // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

void encode_hex(char* out, const unsigned char* in, size_t n)
{
    for (size_t i = 0; i < n; ++i)
    {
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

std::string Str2Hex(const std::string& bytes)
{
    std::string hex(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // Without the cast a byte of 0x80 or more could be a negative index where char is signed;
        // 0xAB gives 10 and 11, so "ab".
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex[2 * i] = kHexDigits[b >> 4];
        hex[2 * i + 1] = kHexDigits[b & 0x0F];
    }
    return hex;
}

bool decode_hex(unsigned char* out, size_t capacity, const char* hex, size_t* written)
{
    if (out == nullptr || hex == nullptr)
    {
        return false;
    }
    if (hex[0] == '0' && hex[1] == 'x')
    {
        hex += 2;
    }
    const size_t len = std::strlen(hex);
    // 2 * capacity < len, without the overflow of the product.
    if (capacity < (len + 1) / 2)
    {
        return false;
    }
    size_t count = 0;
    for (size_t i = 0; i < len; i += 2)
    {
        const int high = HexDigitValue(hex[i]);
        // An odd last digit has no partner and gets -1, so "abc" stores 0xab and is then refused
        // at 'c'.
        const int low = (i + 1 < len) ? HexDigitValue(hex[i + 1]) : -1;
        if (high < 0 || low < 0)
        {
            return false;
        }
        out[count++] = static_cast<unsigned char>((high << 4) | low);
    }
    if (written != nullptr)
    {
        *written = count;
    }
    return true;
}

std::string Hex2Str(const std::string& hex)
{
    if (hex.empty())
    {
        return "";
    }
    // Half the length plus two is above what decode_hex asks for, so its capacity test never
    // refuses a text here.
    std::vector<unsigned char> buf(hex.size() / 2 + 2);
    size_t count = 0;
    if (!decode_hex(buf.data(), buf.size(), hex.c_str(), &count))
    {
        return "";
    }
    // The explicit count keeps zero bytes inside the result.
    return std::string(reinterpret_cast<const char*>(buf.data()), count);
}

void string_to_hex_array(const std::string& hex, unsigned char* out, size_t n)
{
    const size_t count = std::min(hex.size() / 2, n);
    for (size_t i = 0; i < count; ++i)
    {
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        out[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16));
    }
}
