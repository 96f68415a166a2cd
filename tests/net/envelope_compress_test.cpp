#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net/envelope_compress.h"
#include "net/net_pack.h"
#include "utils/compress.h"

namespace
{
// n bytes whose first 3 MB are random and the rest zeros: deflates to a little
// over 3 MB, so the dispatcher's first output size (ten times that) times four
// reaches past the frame maximum and only the cap can stop the inflation.
std::string Payload(size_t n)
{
    std::string raw(n, '\0');
    std::mt19937 gen(7);
    for (size_t i = 0; i < 3 * 1000 * 1000 && i < n; ++i)
    {
        raw[i] = static_cast<char>(gen());
    }
    return raw;
}
}  // namespace

TEST(EnvelopeCompress, InflationIsCappedAtTheFrameMaximum)
{
    const std::string overCap = Payload(kFrameMaxLen + 1);
    const std::string packedOverCap = Compress(overCap).CompressedText();
    ASSERT_FALSE(packedOverCap.empty());
    EXPECT_TRUE(InflateEnvelopeData(packedOverCap).empty());
}

TEST(EnvelopeCompress, RatioBeyondFortyFoldIsRefused)
{
    // 1000 equal bytes deflate to a handful: more than forty times the data is
    // not inflated.
    auto [data, field] = CompressEnvelopeBody(std::string(1000, 'z'), 1);
    ASSERT_EQ(field, 1);
    EXPECT_TRUE(InflateEnvelopeData(data).empty());
}

TEST(EnvelopeCompress, KeepsTheShorterForm)
{
    EXPECT_EQ(CompressEnvelopeBody("abc", 0), std::make_pair(std::string("abc"), 0));
    // Three bytes grow under zlib: raw, compress field 0.
    EXPECT_EQ(CompressEnvelopeBody("abc", 1), std::make_pair(std::string("abc"), 0));

    // Shrinks, but by far less than the forty-fold that one inflation allows.
    std::string repetitive;
    for (int i = 0; repetitive.size() < 1000; ++i)
    {
        repetitive += std::to_string(i * 7919 % 1000) + ",";
    }
    auto [data, field] = CompressEnvelopeBody(repetitive, 1);
    EXPECT_EQ(field, 1);
    EXPECT_LT(data.size(), repetitive.size());
    EXPECT_EQ(InflateEnvelopeData(data), repetitive);

    // The requested value is what the field carries.
    EXPECT_EQ(CompressEnvelopeBody(repetitive, 5).second, 5);

    EXPECT_TRUE(InflateEnvelopeData("not a zlib stream").empty());
}

TEST(EnvelopeCompress, BoundedInflationStopsOnTheBytePastItsLimit)
{
    // Random digits: deflated to about half, well inside the forty-fold ratio.
    std::string digits(200000, '0');
    std::mt19937 gen(11);
    for (auto& c : digits) c = static_cast<char>('0' + gen() % 10);
    const std::string packed = Compress(digits).CompressedText();
    ASSERT_LT(packed.size(), digits.size());
    struct Case
    {
        const char* what;
        std::string data;
        size_t limit;
        int code;
    };
    const Case cases[] = {
        {"at the limit", packed, digits.size(), 0},
        {"well within", packed, kFrameMaxLen, 0},
        {"one byte past", packed, digits.size() - 1, kInflateOverLimit},
        {"far past", packed, 1000, kInflateOverLimit},
        {"no stream", "not a zlib stream", kFrameMaxLen, -1},
        {"truncated stream", packed.substr(0, packed.size() / 2), kFrameMaxLen, -1},
        {"past the ratio", Compress(std::string(100000, 'z')).CompressedText(), kFrameMaxLen, -1},
    };
    for (const auto& c : cases)
    {
        std::string out = "stale";
        EXPECT_EQ(InflateEnvelopeWithin(c.data, c.limit, out), c.code) << c.what;
        EXPECT_EQ(out, c.code == 0 ? digits : std::string()) << c.what;
    }
}
