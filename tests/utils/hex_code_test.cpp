/*
 * Checks the hex helpers in both directions, above all what each leaves in its output when the
 * text is invalid. decode_hex reports failure by its return value, Hex2Str by an empty string, and
 * string_to_hex_array gives no sign at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/hex_code.h"

TEST(Hex, EncodeLowerCaseHighNibbleFirst)
{
    EXPECT_EQ(Str2Hex(""), "");
    EXPECT_EQ(Str2Hex(std::string("\x00\x0a\xff\x7f", 4)), "000aff7f");
    const unsigned char bytes[] = {0xAB, 0x01};
    // Filled with x so that the comparison passes only if encode_hex adds the terminator: 2 bytes
    // need 2 * 2 + 1 = 5 characters.
    char out[5] = {'x', 'x', 'x', 'x', 'x'};
    encode_hex(out, bytes, 2);
    EXPECT_STREQ(out, "ab01");
}

TEST(Hex, DecodeHexCases)
{
    unsigned char out[4] = {};
    size_t written = 99;
    EXPECT_TRUE(decode_hex(out, sizeof(out), "0x0aFF", &written));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    std::memset(out, 0, sizeof(out));
    written = 99;
    EXPECT_FALSE(decode_hex(out, sizeof(out), "abc", &written));  // odd length
    // The pair "ab" is stored before the lone "c" is refused, so a failed call can leave partial
    // output, while written keeps its 99.
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(written, 99u);

    std::memset(out, 0, sizeof(out));
    EXPECT_FALSE(decode_hex(out, 1, "0a0b", &written));  // too long for the buffer
    // Here nothing is stored: "0a0b" needs 2 bytes and is refused before the first one is written.
    EXPECT_EQ(out[0], 0);

    EXPECT_FALSE(decode_hex(out, sizeof(out), "0X0a", &written));  // only a lower-case prefix
    EXPECT_FALSE(decode_hex(out, sizeof(out), "zz", &written));
    EXPECT_FALSE(decode_hex(nullptr, 4, "00", &written));
    EXPECT_FALSE(decode_hex(out, 4, nullptr, &written));
    EXPECT_TRUE(decode_hex(out, sizeof(out), "", nullptr));
    EXPECT_TRUE(decode_hex(out, 2, "0x0a0b", nullptr));  // the prefix does not count
}

TEST(Hex, RoundTripAndInvalidText)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
    {
        bytes.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(Hex2Str(Str2Hex(bytes)), bytes);
    EXPECT_EQ(Hex2Str("0x00ff"), std::string("\x00\xff", 2));
    EXPECT_EQ(Hex2Str(""), "");
    // Invalid text gives the same empty string as empty text, so callers cannot tell the two apart
    // by the result.
    EXPECT_EQ(Hex2Str("abc"), "");
    EXPECT_EQ(Hex2Str("zz"), "");
}

TEST(Hex, StringToHexArray)
{
    unsigned char out[3] = {0x11, 0x11, 0x11};
    string_to_hex_array("0aFf", out, sizeof(out));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x11);  // only min(length/2, capacity) bytes

    unsigned char small[1] = {};
    string_to_hex_array("1234", small, 1);
    EXPECT_EQ(small[0], 0x12);

    unsigned char odd[2] = {0x11, 0x11};
    string_to_hex_array("a?zz", odd, 2);
    EXPECT_EQ(odd[0], 0x0A);  // leading hex digits only
    EXPECT_EQ(odd[1], 0x00);
}
