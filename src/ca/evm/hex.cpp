#include "ca/evm/hex.h"

#include <cstring>

namespace zvm
{
namespace
{
int Digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view StripPrefix(std::string_view text)
{
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

// Decodes into the tail of `out` (size `capacity`); false for bad text or too many digits.
bool DecodeRightAligned(std::string_view text, uint8_t* out, size_t capacity)
{
    text = StripPrefix(text);
    if (text.size() % 2 != 0 || text.size() / 2 > capacity) return false;
    size_t n = text.size() / 2;
    std::memset(out, 0, capacity);
    for (size_t i = 0; i < n; ++i)
    {
        int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[capacity - n + i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}
}  // namespace

std::string Hex(std::span<const uint8_t> bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text)
{
    text = StripPrefix(text);
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
    {
        int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::optional<Address> AddressFromHex(std::string_view text)
{
    Address a;
    if (!DecodeRightAligned(text, a.bytes.data(), a.bytes.size())) return std::nullopt;
    return a;
}

std::optional<Bytes32> Bytes32FromHex(std::string_view text)
{
    Bytes32 b;
    if (!DecodeRightAligned(text, b.bytes.data(), b.bytes.size())) return std::nullopt;
    return b;
}
}  // namespace zvm
