/*
 * Converts between bytes and lower-case hex for tests, two digits per byte with the high half
 * first.
 */
#ifndef ZOR_TESTS_UTILS_TEST_HEX_H
#define ZOR_TESTS_UTILS_TEST_HEX_H

#include <string>

// Hex of test vectors, kept apart from the product's helpers on purpose.
inline std::string TestToHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    return out;
}

inline std::string TestFromHex(const std::string& hex)
{
    std::string out;
    // The bound skips an odd last digit: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

#endif
