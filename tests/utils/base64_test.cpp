/*
 * Checks two Base64 decoders: the free function trims white space at the ends and refuses other
 * irregular text, while the class member skips line breaks inside the text and obeys a length.
 * Both answer refused input with an empty string, which is also the result for empty text.
 */
#include <gtest/gtest.h>

#include "utils/base64.h"

TEST(Base64, Rfc4648Vectors)
{
    struct Case { std::string bytes; std::string text; };
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    Base64 codec;
    for (const auto& c : cases)
    {
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(codec.Encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
        EXPECT_EQ(codec.Decode(c.text.c_str(), c.text.size()), c.bytes) << c.text;
    }
}

TEST(Base64, DecodeKeepsZeroBytes)
{
    std::string pub("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    // 12 + 32 = 44 bytes leave two over after groups of three, so the padded ending is covered
    // too.
    pub += std::string(32, '\x7f');
    const std::string decoded = Base64Decode(Base64Encode(pub));
    ASSERT_EQ(decoded.size(), 44u);
    EXPECT_EQ(decoded, pub);
    EXPECT_EQ(decoded[11], '\0');
}

TEST(Base64, DecodeRefusesTextThatIsNotBase64)
{
    EXPECT_EQ(Base64Decode(" \tZm9v\r\n"), "foo");
    // Two incomplete groups, a character outside the alphabet, and a space inside the text.
    for (const std::string text : {"Zm9", "Zm9vY", "Zm9*", "Zm 9v"})
    {
        EXPECT_EQ(Base64Decode(text), "") << text;
    }
}

TEST(Base64, LenientDecoder)
{
    Base64 codec;
    const std::string wrapped = "Zm9v\nYmFy\r\n";
    EXPECT_EQ(codec.Decode(wrapped.c_str(), wrapped.size()), "foobar");
    // "=" right after the first character of a group, followed by an alphabet character.
    EXPECT_EQ(codec.Decode("Z=m9v", 5), "");
    // Decoding stops at `len` and at a zero character.
    EXPECT_EQ(codec.Decode("Zm9vYmFy", 4), "foo");
    EXPECT_EQ(codec.Decode("Zm9v\0YmFy", 9), "foo");
    EXPECT_EQ(codec.Decode(nullptr, 3), "");
}
