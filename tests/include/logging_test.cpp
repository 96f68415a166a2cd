#include <gtest/gtest.h>

#include "include/logging.h"

TEST(LogSourcePath, StripsRootAndExtension)
{
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"/home/a/zor/src/utils/compress.cpp", "utils/compress"},
        {"src/include/logging.h", "include/logging"},
        {"/x/src/ca/evm/host.cpp", "ca/evm/host"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(LogSourcePath(c.in), c.out) << c.in;
    }
}
