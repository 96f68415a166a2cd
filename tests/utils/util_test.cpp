/*
 * Checks the version gate, the Adler-32 checksum and the conversion from unsigned to signed 64-bit
 * numbers. The gate is tested three ways: by the code IsVersionCompatible returns, by the log
 * records it writes, which LogCapture collects, and by direct calls to the two checks behind it.
 * The returned codes and the codes in the log texts are separate sets, so a change to one does not
 * carry over to the other.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "log_capture.h"
#include "utils/util.h"

TEST(VersionGate, TableOfTexts)
{
    struct Case
    {
        const char* version;
        int code;
    };
    // The number before the first underscore selects the rule. With 1, the version must have three
    // parts starting with 3.4, and a "p" must follow. With 3 the lowest accepted version is 4.0.4,
    // with 4 it is 3.1.0. The rows pin text order, not numeric order: 4.0.10 and 10.0.0 are
    // refused because "1" sorts before "4".
    const Case cases[] = {
        {"3.4", 0}, {"3.4.1", -3}, {"", -1}, {"_3.4", 0}, {"1_3.4.1_p_x", -2}, {"_", -2}, {"3.5", -3},
        {"1_3.4.1_p", 0}, {"1_3.4.9_p", 0}, {"1_3.4.10_p", 0}, {"1_3.5.1_p", -5}, {"1_4.4.1_p", -5},
        {"1_3.4.1", -5}, {"1_3.4.1_q", -5}, {"1_3.4_p", -5}, {"1_3.4.1.2_p", -5}, {" 1_3.4.1_p", 0},
        {"2_3.4.1_p", -6},
        {"3_4.0.4", 0}, {"3_4.0.3", -7}, {"3_4.0.10", -7}, {"3_10.0.0", -7}, {"3_5.0.0", 0},
        {"3_4.0.4_anything", 0}, {"3_4.1", -7},
        {"4_3.1.0", 0}, {"4_3.0.9", -8}, {"4_3.1", -8}, {"4_3.2.0", 0}, {"+4_3.1.0", 0},
        {"0_1.0.0", -4}, {"5_1.0.0", -4}, {"x_1.0.0", -4}, {"-1_1.0.0", -4}, {"99999999999_1.0.0", -4},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Util::IsVersionCompatible(c.version), c.code) << '"' << c.version << '"';
    }
}

TEST(VersionGate, RefusalsAreLoggedWithTheirTexts)
{
    struct Case
    {
        const char* version;
        std::vector<std::string> messages;
    };
    // The logged number belongs to the inner check: "1_3.4.1" logs -1 here but returns -5 in the
    // table above.
    const Case cases[] = {
        {"", {"[error]: version error: -1"}},
        {"a_b_c_d", {"[error]: version error: -2"}},
        {"3.3", {"[error]: version error: -3"}},
        {"1_3.4.1", {"[error]:(linux) version error: -1"}},
        {"1_3.4.1_q", {"[error]:(linux) version error: -2"}},
        {"1_3.4_p", {"[error]:(linux) version error: -7"}},
        {"1_4.4.1_p", {"[error]:(linux) version error: -8"}},
        {"1_3.5.1_p", {"[error]:(linux) version error: -9"}},
        {"2_3.4.1_p", {}},
        {"4_3.1", {"[error]:(other)  version error: -2"}},
        {"3_4.0.3",
         {"[error]:(other)  version error: -3", "[error]:(other) receive version: 4.0.3",
          "[error]:(other) local version: 4.0.4"}},
        {"1_3.4.1_p", {}},
    };
    for (const auto& c : cases)
    {
        // A new capture for each row keeps records apart. It works at debug level, so an
        // unexpected extra record of a lower level fails the comparison too.
        LogCapture log;
        Util::IsVersionCompatible(c.version);
        EXPECT_EQ(log.Messages(), c.messages) << '"' << c.version << '"';
    }
    LogCapture log;
    Util::IsVersionCompatible("9_1.0.0");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("[utils/util:"), std::string::npos) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(":IsVersionCompatible][error]:"), std::string::npos) << log.Lines()[0];
}

TEST(VersionGate, SubChecksDirectly)
{
    EXPECT_EQ(Util::IsOtherVersionCompatible("", true), -1);
    EXPECT_EQ(Util::IsOtherVersionCompatible("3.1.0.1", true), -2);
    // The flag chooses the minimum: the same 3.1.0 is too old with false and accepted with true.
    EXPECT_EQ(Util::IsOtherVersionCompatible("3.1.0", false), -3);
    EXPECT_EQ(Util::IsOtherVersionCompatible("3.1.0", true), 0);
    EXPECT_EQ(Util::IsLinuxVersionCompatible({"1", "3.4.0", "p"}), 0);
    EXPECT_EQ(Util::IsLinuxVersionCompatible({"1", "3.4.0"}), -1);
}

TEST(Adler32, KnownSums)
{
    struct Case
    {
        std::string data;
        uint32_t sum;
    };
    // Empty data leaves the start values a = 1 and b = 0. For "abc", a = 1 + 97 + 98 + 99 = 295 =
    // 0x127 and b = 98 + 196 + 295 = 589 = 0x24D.
    const Case cases[] = {
        {"", 1u},
        {"abc", 0x024D0127u},
        {"Wikipedia", 0x11E60398u},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Util::adler32(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()), c.sum)
            << c.data;
    }
    // Long runs of 0xFF overflow a sum reduced too late; compare with a slow
    // reference that reduces after every byte in 64-bit arithmetic.
    const std::string ones(100000, '\xff');
    uint64_t a = 1;
    uint64_t b = 0;
    for (unsigned char byte : ones)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(Util::adler32(reinterpret_cast<const unsigned char*>(ones.data()), ones.size()),
              static_cast<uint32_t>(b << 16 | a));
}

TEST(Unsign64toSign64, LimitAndOverflow)
{
    EXPECT_EQ(Util::Unsign64toSign64(0), 0);
    EXPECT_EQ(Util::Unsign64toSign64(9223372036854775807ULL), 9223372036854775807LL);
    try
    {
        // One more than the largest signed value. A normal return reaches FAIL, and an exception
        // of another type passes the catch and fails the test as well.
        Util::Unsign64toSign64(9223372036854775808ULL);
        FAIL() << "no exception";
    }
    catch (const std::overflow_error& e)
    {
        EXPECT_STREQ(e.what(), "uint64_t value 9223372036854775808 cannot be stored in a variable of type int.");
    }
}
