/*
 * Pins the hash helpers to known digests, so a change of algorithm, letter case or length handling
 * fails here. Getsha256hash gives lower-case hex, Keccak256Crypt upper-case hex and sha256_hash
 * the raw bytes.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "test_hex.h"
#include "utils/hash_util.h"

TEST(Sha256, KnownDigestsInLowerCase)
{
    struct Case { std::string in; const char* digest; };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Getsha256hash(c.in), c.digest) << c.in;
    }
}

TEST(Sha256, ZeroBytesInsideTheDataCount)
{
    // The length 3 is needed: built from the literal alone, the string would end at the zero byte
    // and hold just "a".
    const std::string withZero("a\0b", 3);
    EXPECT_NE(Getsha256hash(withZero), Getsha256hash("a"));
    EXPECT_NE(Getsha256hash(withZero), Getsha256hash("ab"));
    unsigned char raw[kSha256DigestSize];
    sha256_hash(reinterpret_cast<const unsigned char*>(withZero.data()), withZero.size(), raw);
    // Ties the raw digest to the text form through a separate hex routine.
    EXPECT_EQ(TestToHex(std::string(reinterpret_cast<char*>(raw), sizeof(raw))), Getsha256hash(withZero));
}

TEST(Keccak256, IsEthereumKeccakInUpperCaseNotSha3)
{
    // The hash of empty code on Ethereum; SHA3-256 of no bytes is a7ffc6f8bf1ed766....
    EXPECT_EQ(Keccak256Crypt(""), "C5D2460186F7233C927E7DB2DCC703C0E500B653CA82273B7BFAD8045D85A470");
    EXPECT_EQ(Keccak256Crypt(std::string("\0", 1)),
              "BC36789E7A1E281436464229828F817D6612F7B477D66591FF96A9E064BCC98A");
    const std::string text = Keccak256Crypt("zor");
    ASSERT_EQ(text.size(), 64u);
    for (char c : text)
    {
        // The cast matters because isdigit is undefined for negative char values.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << text;
    }
}
