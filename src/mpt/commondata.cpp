/*
 * Converts between hex text and bytes. The reader deals with the prefix and an odd first digit up
 * front, so its main loop sees whole pairs only and never reads past the end of the text.
 */
#include "mpt/commondata.h"

#include "utils/hex_code.h"

namespace dev
{
int hexDigitValue(char c)
{
    return HexDigitValue(c);
}

bytes fromHex(const std::string& text, WhenError whenError)
{
    size_t pos = (text.size() >= 2 && text[0] == '0' && text[1] == 'x') ? 2 : 0;
    bytes out;
    // Rounds up to leave room for a lone first digit: "0xabc" has 3 digits and gives the 2 bytes
    // 0a and bc.
    out.reserve((text.size() - pos + 1) / 2);
    auto fail = [&]() {
        if (whenError == WhenError::Raise)
        {
            BOOST_THROW_EXCEPTION(BadHexCharacter() << errinfo_comment("not a hexadecimal digit"));
        }
        // A new empty buffer, so bytes decoded before the bad character are not handed out.
        return bytes();
    };
    if ((text.size() - pos) % 2 != 0)
    {
        int digit = hexDigitValue(text[pos]);
        if (digit < 0)
        {
            return fail();
        }
        out.push_back(static_cast<byte>(digit));
        ++pos;
    }
    for (; pos < text.size(); pos += 2)
    {
        int high = hexDigitValue(text[pos]);
        int low = hexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0)
        {
            return fail();
        }
        out.push_back(static_cast<byte>(high * 16 + low));
    }
    return out;
}

std::string toHex(bytesConstRef data)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (byte b : data)
    {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string toCompactHex(const Uint256& value, unsigned minBytes)
{
    return toHex(toCompactBigEndian(value, minBytes));
}
}  // namespace dev
