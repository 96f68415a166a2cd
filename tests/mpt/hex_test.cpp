// Hex text, big-endian integers, byte views and the error base.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpt/common.h"
#include "mpt/commondata.h"
#include "mpt/exceptions.h"

using namespace dev;

TEST(Hex, FromHexReadsPrefixOddLengthAndCase)
{
    struct Case
    {
        std::string text;
        bytes expected;
    };
    // With an odd number of digits the first one makes a byte alone, so "abc" gives 0a bc and not
    // ab 0c. A bad digit anywhere empties the whole result.
    const std::vector<Case> cases = {
        {"0x", {}},
        {"", {}},
        {"0", {0x00}},
        {"abc", {0x0a, 0xbc}},
        {"0xabc", {0x0a, 0xbc}},
        {"AbCd", {0xab, 0xcd}},
        {"0x00ff", {0x00, 0xff}},
        {"0X12", {}},  // a capital X is not a digit
        {"1g", {}},
        {"x", {}},
        {"0xg", {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(fromHex(c.text, WhenError::Quiet), c.expected) << c.text;
    }
}

TEST(Hex, FromHexRaisesOnlyWhenAsked)
{
    for (const std::string text : {"0X12", "1g", "g1", "0xzz"})
    {
        EXPECT_THROW(fromHex(text, WhenError::Raise), BadHexCharacter) << text;
        // The default is quiet, so a caller cannot tell bad text from "0x" by the result; only
        // Raise makes the difference visible.
        EXPECT_TRUE(fromHex(text).empty()) << text;
    }
    EXPECT_EQ(fromHex("0xabc", WhenError::Raise), (bytes{0x0a, 0xbc}));
}

TEST(Hex, DigitValues)
{
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // These include the neighbours of the digit ranges: '/' and ':' around 0 to 9, '@' before 'A'
    // and '`' before 'a', where an off-by-one range check would show.
    for (char c : {'g', 'G', 'x', 'z', ' ', '\0', '/', ':', '@', '`'})
    {
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
    }
}

TEST(Hex, ToHexIsLowerCaseWithoutPrefix)
{
    EXPECT_EQ(toHex(bytes{0x00, 0xff}), "00ff");
    EXPECT_EQ(toHex(bytes{0xab, 0x0c, 0x7f}), "ab0c7f");
    EXPECT_EQ(toHex(bytes{}), "");
    EXPECT_EQ(toHex(bytesConstRef()), "");
    // Every byte value survives the round trip.
    bytes all;
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would never end.
    for (int i = 0; i < 256; ++i)
    {
        all.push_back(static_cast<byte>(i));
    }
    EXPECT_EQ(fromHex(toHex(all)), all);
}

TEST(Hex, CompactHexOfIntegers)
{
    struct Case
    {
        Uint256 value;
        unsigned minBytes;
        std::string expected;
    };
    // minBytes only pads on the left and never cuts: 0x1234 with 4 gives 00001234, and 2^255 keeps
    // its 32 bytes with 0. Zero has no bytes of its own, so with 0 it gives an empty text.
    const std::vector<Case> cases = {
        {0, 32, std::string(64, '0')},
        {0, 0, ""},
        {1, 0, "01"},
        {0x1234, 0, "1234"},
        {0x1234, 4, "00001234"},
        {Uint256(1) << 255, 32, "8" + std::string(63, '0')},
        {Uint256(1) << 255, 0, "8" + std::string(63, '0')},
        {~Uint256(0), 0, std::string(64, 'f')},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(toCompactHex(c.value, c.minBytes), c.expected) << c.value << " " << c.minBytes;
    }
}

TEST(Hex, BigEndianConversions)
{
    // Wrap-around arithmetic: all ones plus one is zero.
    EXPECT_EQ(~Uint256(0) + 1, Uint256(0));
    // Only the low 64 bits are kept: 2^64 + 5 gives 5, with no error for the lost part.
    EXPECT_EQ(toUint64((Uint256(1) << 64) + 5), 5u);
    EXPECT_EQ(toUint64(~Uint256(0)), UINT64_MAX);

    // A fixed buffer keeps the lowest bytes at its end and zeros in front.
    std::vector<byte> four(4, 0xee);
    // The buffer starts as ee bytes, so the zeros in front prove that the conversion overwrites
    // the unused bytes too.
    toBigEndian(Uint256(0x0102), four);
    EXPECT_EQ(four, (bytes{0x00, 0x00, 0x01, 0x02}));
    std::vector<byte> two(2, 0);
    toBigEndian(Uint256(0x01020304), two);
    EXPECT_EQ(two, (bytes{0x03, 0x04}));

    EXPECT_EQ(fromBigEndian(bytes{0x01, 0x02, 0x03}), Uint256(0x010203));
    EXPECT_EQ(fromBigEndian(bytes{}), Uint256(0));
    // 33 bytes: the first is shifted out.
    bytes long33(33, 0);
    // The ff would be worth 255 * 2^256, which a 256-bit integer cannot hold, so only the trailing
    // 07 remains.
    long33[0] = 0xff;
    long33[32] = 0x07;
    EXPECT_EQ(fromBigEndian(long33), Uint256(7));

    bytes compact = toCompactBigEndian(Uint256(0x0a0b), 0);
    EXPECT_EQ(compact, (bytes{0x0a, 0x0b}));
    // 2^200 needs 26 bytes, so padding to 32 puts six zeros in front; reading them back does not
    // change the value.
    EXPECT_EQ(fromBigEndian(toCompactBigEndian(Uint256(1) << 200, 32)), Uint256(1) << 200);
}

TEST(Hex, ViewCroppingStaysInside)
{
    const bytes data = {1, 2, 3, 4};
    bytesConstRef view(data);
    ASSERT_EQ(view.size(), 4u);

    // The arguments are an offset and a count, not a first and last index: 1 and 2 give the bytes
    // 2 and 3.
    bytesConstRef middle = view.cropped(1, 2);
    EXPECT_EQ(middle.toVector(), (bytes{2, 3}));

    // 3 + 2 runs past the end.
    bytesConstRef past = view.cropped(3, 2);
    EXPECT_EQ(past.size(), 0u);
    EXPECT_EQ(past.data(), nullptr);

    // Cropping at the end keeps a pointer there, with nothing in it.
    bytesConstRef atEnd = view.cropped(4);
    EXPECT_EQ(atEnd.size(), 0u);
    EXPECT_EQ(atEnd.data(), data.data() + 4);

    EXPECT_EQ(view.cropped(5).data(), nullptr);
    // A range that is too long is not shortened to the four bytes present; it gives an empty view.
    EXPECT_EQ(view.cropped(0, 5).size(), 0u);
    EXPECT_EQ(view.cropped(2).toVector(), (bytes{3, 4}));
    // A null view stays null even for a crop at offset 0, which is its own end.
    EXPECT_EQ(bytesConstRef().cropped(0).data(), nullptr);
    EXPECT_EQ(bytesConstRef().cropped(0, 0).data(), nullptr);

    EXPECT_EQ(view[3], 4);
    bytesConstRef copy = view;
    copy.reset();
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.data(), nullptr);

    const std::string text = "ab\0c";
    EXPECT_EQ(bytesConstRef(text).toString(), text);
}

TEST(Hex, ExceptionCarriesWhereAndInfos)
{
    try
    {
        // The macro records the source file and line in the exception, which is why the text below
        // can be searched for this file's name.
        BOOST_THROW_EXCEPTION(Exception() << errinfo_comment("the comment") << errinfo_required(bigint(7))
                                          << errinfo_got(bigint(9)));
        FAIL() << "not raised";
    }
    catch (const std::exception& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("hex_test.cpp"), std::string::npos) << what;
        EXPECT_NE(what.find("the comment"), std::string::npos) << what;
        // The cast goes sideways from std::exception to boost::exception, which are unrelated
        // bases of the raised object, so it has to be a dynamic_cast.
        const auto* b = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(CommentOf(*b), "the comment");
        ASSERT_NE(boost::get_error_info<errinfo_got>(*b), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo_got>(*b), 9);
        EXPECT_EQ(*boost::get_error_info<errinfo_required>(*b), 7);
    }
    // BadHexCharacter is caught as the common base.
    EXPECT_THROW(fromHex("zz", WhenError::Raise), Exception);
}
