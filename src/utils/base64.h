#ifndef ZOR_UTILS_BASE64_H
#define ZOR_UTILS_BASE64_H

#include <string>

// Standard Base64 (RFC 4648 alphabet, "=" padding). Every function here keeps no
// state of its own and may be called from any thread.

// The Base64 text of every byte of `data`: 4 * ceil(n / 3) characters, no line
// breaks; the empty text for no bytes. A length mismatch logs "Base64Encode error".
std::string Base64Encode(const std::string& data);

// The bytes that `text` encodes, zero bytes included, one fewer per trailing "=".
// Whitespace before and after the text is ignored. Text that is not Base64 (length
// not a multiple of 4, a character outside the alphabet) gives the empty text and
// logs "Base64Decode error".
std::string Base64Decode(const std::string& text);

// The codec object of the HTTP contract-call path.
class Base64
{
public:
    // Same text as Base64Encode for the same bytes.
    std::string Encode(const unsigned char* data, int len);

    // Lenient decoding of at most `len` characters (stopping early at a zero
    // character): characters outside the alphabet and "=" are skipped, except that a
    // "=" right after the first character of a four-character group and not followed
    // by another "=" gives the empty result; left-over bits at the end are dropped.
    std::string Decode(const char* text, int len);

private:
    const std::string _alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
};

#endif
