// Hex texts of addresses, words and byte strings, as the contract runner and the
// environment read and write them.

#include <gtest/gtest.h>

#include "ca/evm/hex.h"

namespace zvmtest
{
namespace
{
TEST(Hex, AddressTexts)
{
    const std::string digits = "00000000000000000000000000000000000a11ce";
    auto plain = zvm::AddressFromHex(digits);
    auto prefixed = zvm::AddressFromHex("0x" + digits);
    ASSERT_TRUE(plain && prefixed);
    EXPECT_EQ(*plain, *prefixed);
    EXPECT_EQ(zvm::Hex(*plain), digits);
    auto upper = zvm::AddressFromHex("0x00000000000000000000000000000000000A11CE");
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, *plain);
    // Fewer digits are the low end.
    auto shortText = zvm::AddressFromHex("a11ce0");
    ASSERT_TRUE(shortText);
    EXPECT_EQ(zvm::Hex(*shortText), "0000000000000000000000000000000000a11ce0");
    for (const char* bad : {"0x00000000000000000000000000000000000a11ce00", "0a11c", "zz", "0x0g"})
        EXPECT_FALSE(zvm::AddressFromHex(bad)) << bad;
}

TEST(Hex, ByteStringsAndWords)
{
    EXPECT_EQ(zvm::FromHex("")->size(), 0u);
    EXPECT_EQ(zvm::FromHex("0x")->size(), 0u);
    EXPECT_EQ(zvm::Hex(*zvm::FromHex("0xDeadBEEF")), "deadbeef");
    EXPECT_FALSE(zvm::FromHex("abc"));
    EXPECT_FALSE(zvm::FromHex("0xag"));
    auto w = zvm::Bytes32FromHex("0x0102");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->bytes[30], 1);
    EXPECT_EQ(w->bytes[31], 2);
    EXPECT_FALSE(zvm::Bytes32FromHex(std::string(66, '1')));
}
}  // namespace
}  // namespace zvmtest
