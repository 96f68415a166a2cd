#ifndef ZOR_MPT_COMMONDATA_H
#define ZOR_MPT_COMMONDATA_H

#include <string>

#include "mpt/common.h"
#include "mpt/exceptions.h"

// Hexadecimal text of byte strings and of 256-bit integers. Stateless: any thread.
namespace dev
{
// A character that is not a hexadecimal digit, raised by fromHex with Raise.
struct BadHexCharacter : virtual Exception
{
};

// How fromHex reacts to a character that is not a hexadecimal digit.
enum class WhenError
{
    Quiet = 0,  // no bytes at all
    Raise = 1,  // BadHexCharacter
};

// 0..9 for "0".."9", 10..15 for "a".."f" and "A".."F", -1 for any other character.
int hexDigitValue(char c);

// The bytes of a hex text: a leading lower-case "0x" is skipped; with an odd number
// of digits the first digit alone gives the first byte; then one byte per pair, high
// digit first. Any other character: no bytes (Quiet) or BadHexCharacter (Raise).
bytes fromHex(const std::string& text, WhenError whenError = WhenError::Quiet);

// Two lower-case digits per byte, high digit first, no prefix; "" for no bytes.
std::string toHex(bytesConstRef data);
inline std::string toHex(const bytes& data)
{
    return toHex(bytesConstRef(data));
}
inline std::string toHex(const std::string& data)
{
    return toHex(bytesConstRef(data));
}

// toHex(toCompactBigEndian(value, minBytes)).
std::string toCompactHex(const Uint256& value, unsigned minBytes = 0);

// The bytes of a text, one per character.
inline bytes asBytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}
}  // namespace dev

#endif
