// The seeded start of the UTXO ring must be the same on every node: the hash and the
// generator are checked against values of independent implementations.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "utils/minstd_random.h"
#include "utils/murmur_hash.h"

TEST(MurmurHash64A, MatchesReferenceValues)
{
    struct Case
    {
        std::string text;
        uint64_t seed;
        uint64_t hash;
    };
    // Every tail length (0 ... 7 bytes after the 8-byte blocks) appears once.
    const Case cases[] = {
        {"", 0, 0x0000000000000000ULL},
        {"", 0xc70f6907, 0x553e93901e462a6eULL},
        {"a", 0, 0x071717d2d36b6b11ULL},
        {"a", 0xc70f6907, 0x454ddee488c1ed6bULL},
        {"abc", 0xc70f6907, 0x32d82bf8ed3dba39ULL},
        {"hello world", 0, 0xd3ba2368a832afceULL},
        {"hello world", 0xc70f6907, 0x4d6686d362067ff9ULL},
        {"0123456789abcdef", 0xc70f6907, 0x934b0d760642ed86ULL},
        {"1vkS46QffeM4sDMBBjuJBiVkMQKY7Z8Tu", 0xc70f6907, 0x67c5af5799e63878ULL},
        {"5d3c2b7a0f9e8d7c6b5a49382716051a2b3c4d5e6f708192a3b4c5d6e7f80910", 0xc70f6907, 0xbaf45fb0eba3739bULL},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MurmurHash64A(c.text, c.seed), c.hash);
    }
}

TEST(MinstdRandom, FollowsTheMinimalStandardSequence)
{
    MinstdRandom generator;
    EXPECT_EQ(generator.Next(), 16807u);
    EXPECT_EQ(generator.Next(), 282475249u);
    for (int i = 3; i < 10000; ++i)
    {
        generator.Next();
    }
    // The 10000th value from the start value 1.
    EXPECT_EQ(generator.Next(), 1043618065u);
}

TEST(MinstdRandom, StartValueIsSeedModuloWithZeroReplacedByOne)
{
    MinstdRandom zero(0);
    MinstdRandom modulus(MinstdRandom::kModulus);
    MinstdRandom one(1);
    MinstdRandom wrapped(MinstdRandom::kModulus + 5);
    MinstdRandom five(5);
    EXPECT_EQ(zero.Next(), 16807u);
    EXPECT_EQ(modulus.Next(), 16807u);
    EXPECT_EQ(one.Next(), 16807u);
    EXPECT_EQ(wrapped.Next(), five.Next());
}

TEST(MinstdRandom, BelowMapsByScalingAndRejectsTheTop)
{
    // From the start value 1, n = 7: scaling 306783377, draws 16806, 282475248, ...
    MinstdRandom seven;
    const uint64_t expected[] = {0, 0, 5, 3, 3};
    for (uint64_t want : expected)
    {
        EXPECT_EQ(seven.Below(7), want);
    }

    // A start whose first draw is 2^31 - 2: with n = 2 the value 2^31 - 3 lies at or
    // above past = 2^31 - 4 and is rejected; the next draw 2147466840 gives 1.
    MinstdRandom rejecting(739806647);
    EXPECT_EQ(rejecting.Below(2), 1u);
    MinstdRandom plain(739806647);
    EXPECT_EQ(plain.Next(), 2147483646u);
    EXPECT_EQ(plain.Next(), 2147466840u);

    MinstdRandom single;
    EXPECT_EQ(single.Below(1), 0u);
}
