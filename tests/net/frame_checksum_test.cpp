// The frame checksum: the blockwise Adler-32 gives the one-byte-at-a-time value at
// every length around its block and run boundaries and on the worst-case bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/adler32_fast.h"
#include "utils/util.h"

TEST(FrameChecksum, BlockwiseSumEqualsTheDefinition)
{
    std::mt19937 rng(17);
    std::string random(3 * 5552 + 100, '\0');
    for (auto& c : random)
    {
        c = static_cast<char>(rng());
    }
    // All 0xFF bytes make the largest sums: the overflow bound of a run.
    const std::string ones(3 * 5552 + 100, '\xff');
    const std::vector<size_t> lengths = {0, 1, 15, 16, 31, 32, 33, 63, 64, 5535, 5536, 5551, 5552, 5553, 5568,
                                         11104, 11137, 3 * 5552 + 100};
    const std::string* texts[] = {&random, &ones};
    for (const std::string* text : texts)
    {
        const auto* data = reinterpret_cast<const unsigned char*>(text->data());
        for (size_t len : lengths)
        {
            SCOPED_TRACE("length " + std::to_string(len) + (text == &ones ? " of 0xFF" : " random"));
            EXPECT_EQ(Adler32(data, len), Adler32Bytewise(data, len));
            // An unaligned start.
            if (len > 0)
            {
                EXPECT_EQ(Adler32(data + 1, len - 1), Adler32Bytewise(data + 1, len - 1));
            }
        }
    }
    EXPECT_EQ(Util::adler32(reinterpret_cast<const unsigned char*>("Wikipedia"), 9), 0x11E60398u);
}
