#ifndef ZOR_UTILS_HEX_CODE_H
#define ZOR_UTILS_HEX_CODE_H

#include <cstddef>
#include <string>

// Bytes to lower-case hex text and back. Stateless: any thread, at the same time.

// Two lower-case hex digits per byte, high nibble first; "" for "".
// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);

std::string Str2Hex(const std::string& bytes);

// The bytes of a hex text (an optional lower-case "0x" prefix allowed); "" for ""
// and for text that is not hex of even length.
std::string Hex2Str(const std::string& hex);

// Writes 2*n lower-case hex digits and a NUL into `out` (at least 2*n+1 chars).
void encode_hex(char* out, const unsigned char* in, size_t n);

// Decodes the NUL-terminated `hex` (optional lower-case "0x") into `out` of
// `capacity` bytes: true when the whole text was decoded, the byte count then
// written to `written` when given. false for a missing buffer or text, a text
// longer than 2*capacity (nothing written), or a pair that is not two hex digits
// (the bytes before it stay written; `written` untouched).
bool decode_hex(unsigned char* out, size_t capacity, const char* hex, size_t* written);

// Writes min(hex.size()/2, n) bytes, byte i being strtol of the pair at 2i in base
// 16 (a pair that is not hex gives the value of its leading hex digits, or 0).
void string_to_hex_array(const std::string& hex, unsigned char* out, size_t n);

#endif
