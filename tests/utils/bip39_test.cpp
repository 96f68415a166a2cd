/*
 * Tests mnemonics in both directions: mnemonic_from_data turns entropy bytes into words, and
 * mnemonic_check turns a phrase back into entropy and compares its checksum. Phrase and Check wrap
 * these buffer-based calls so that tests can compare strings and vectors. Each word stands for 11
 * bits, its index in the list, so twelve words carry 128 bits of entropy and 4 of checksum. One
 * list entry differs from the published list, and phrases that use it differ with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "utils/bip39.h"

namespace
{
// Gives an empty string when no words were made, so the buffer is not read after a refusal.
std::string Phrase(const std::vector<uint8_t>& entropy)
{
    char out[kMnemonicBufferSize];
    const int words = mnemonic_from_data(entropy.data(), static_cast<int>(entropy.size()), out, sizeof(out));
    return words == 0 ? "" : std::string(out);
}

// Hands back the decoded bytes even when the answer is 0, which the wrong-checksum test relies on.
// As len starts at 0, a check that never sets it yields an empty vector.
int Check(const std::string& phrase, std::vector<uint8_t>* entropy = nullptr)
{
    uint8_t buf[kMnemonicMaxEntropy] = {};
    int len = 0;
    const int ok = mnemonic_check(phrase.c_str(), buf, &len);
    if (entropy)
    {
        entropy->assign(buf, buf + len);
    }
    return ok;
}

std::string Repeat(const std::string& word, int n, const std::string& last)
{
    std::string text;
    for (int i = 0; i < n; ++i)
    {
        text += word + " ";
    }
    return text + last;
}
}  // namespace

TEST(Bip39WordList, PublishedListWithOneChangedEntry)
{
    EXPECT_STREQ(kBip39EnglishWords[0], "abandon");
    EXPECT_STREQ(kBip39EnglishWords[2047], "zoo");
    // A null pointer closes the list, so it can be walked without knowing the count.
    EXPECT_EQ(kBip39EnglishWords[2048], nullptr);
    EXPECT_STREQ(kBip39EnglishWords[947], "IsLand");
    for (int i = 1; i < kBip39WordCount; ++i)
    {
        ASSERT_NE(kBip39EnglishWords[i], nullptr);
        // The published list is sorted; "IsLand" sorts like "island".
        if (i != 947 && i != 948)
        {
            // Both pairs that involve entry 947 are left out, because strcmp puts upper-case
            // letters before lower-case ones.
            EXPECT_LT(std::strcmp(kBip39EnglishWords[i - 1], kBip39EnglishWords[i]), 0) << i;
        }
    }
}

TEST(Bip39, PublishedVectors)
{
    struct Case { std::vector<uint8_t> entropy; std::string phrase; };
    // The last word mixes leftover entropy with the checksum, so it differs from the repeated one:
    // 7 + 4 bits for 16 bytes, 5 + 6 for 24 and 3 + 8 for 32.
    const Case cases[] = {
        {std::vector<uint8_t>(16, 0x00), Repeat("abandon", 11, "about")},
        {std::vector<uint8_t>(16, 0x7f), "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {std::vector<uint8_t>(16, 0x80), "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {std::vector<uint8_t>(16, 0xff), Repeat("zoo", 11, "wrong")},
        {std::vector<uint8_t>(24, 0x00), Repeat("abandon", 17, "agent")},
        {std::vector<uint8_t>(32, 0x00), Repeat("abandon", 23, "art")},
        {std::vector<uint8_t>(32, 0xff), Repeat("zoo", 23, "vote")},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Phrase(c.entropy), c.phrase);
        std::vector<uint8_t> back;
        EXPECT_EQ(Check(c.phrase, &back), 1) << c.phrase;
        EXPECT_EQ(back, c.entropy);
    }
}

TEST(Bip39, EntropyLengthsAndBufferSize)
{
    char out[kMnemonicBufferSize];
    const std::vector<uint8_t> bytes(36, 0x11);
    // Empty, two lengths that are not multiples of four, and one above the BIP-39 maximum of 32
    // bytes.
    for (int len : {0, 15, 18, 36})
    {
        EXPECT_EQ(mnemonic_from_data(bytes.data(), len, out, sizeof(out)), 0) << len;
    }
    // 160 bits plus 5 of checksum are 165, which is 15 * 11.
    EXPECT_EQ(mnemonic_from_data(bytes.data(), 20, out, sizeof(out)), 15);
    // "abandon" x11 + "about" with spaces is 93 characters: 94 bytes are needed.
    const std::vector<uint8_t> zeros(16, 0);
    EXPECT_EQ(mnemonic_from_data(zeros.data(), 16, out, 93), 0);
    EXPECT_EQ(mnemonic_from_data(zeros.data(), 16, out, 94), 12);
    // A 15-word phrase is made but not accepted back.
    EXPECT_EQ(Check(Phrase(std::vector<uint8_t>(20, 0x11))), 0);
}

TEST(Bip39, MalformedPhrasesAreRefused)
{
    const std::string valid = Phrase(std::vector<uint8_t>(16, 0x7f));
    ASSERT_EQ(Check(valid), 1);
    // The leading-space case also drops the last word, which leaves eleven spaces; code that only
    // counted spaces would take it for twelve words.
    const std::string cases[] = {
        valid.substr(0, valid.rfind(' ')),          // 11 words
        valid + " yellow",                          // 13 words
        "legal  winner" + valid.substr(12),         // doubled space
        valid + " ",                                // trailing space
        " " + valid.substr(0, valid.rfind(' ')),    // leading space
        valid.substr(0, valid.rfind(' ')) + " yelloww",
        valid.substr(0, valid.rfind(' ')) + " Yellow",
    };
    for (const auto& phrase : cases)
    {
        EXPECT_EQ(Check(phrase), 0) << phrase;
    }
    uint8_t buf[32];
    int len = 0;
    EXPECT_EQ(mnemonic_check(nullptr, buf, &len), 0);
}

TEST(Bip39, WrongChecksumIsRefused)
{
    // "yellow" is entry 2040; entries 2032..2047 share its upper 7 bits, the entropy part.
    const std::string valid = Phrase(std::vector<uint8_t>(16, 0x7f));
    const std::string head = valid.substr(0, valid.rfind(' ') + 1);
    // 2040 is 0b11111111000: entropy part 1111111, checksum 1000. The other fifteen entries keep
    // the entropy and change only the checksum.
    for (int index = 2032; index < 2048; ++index)
    {
        if (index == 2040)
        {
            continue;
        }
        std::vector<uint8_t> entropy;
        EXPECT_EQ(Check(head + kBip39EnglishWords[index], &entropy), 0) << kBip39EnglishWords[index];
        // The entropy is filled in even for a refused phrase, so callers must look at the return
        // value before they use it.
        EXPECT_EQ(entropy, std::vector<uint8_t>(16, 0x7f));
    }
}

TEST(Bip39, EntryIsLandMustKeepItsCase)
{
    // 947 = 0b01110110011: entropy starting with those 11 bits starts the phrase.
    std::vector<uint8_t> entropy(16, 0x00);
    // 0x76 0x60 is 01110110 01100000, whose first 11 bits are the index above.
    entropy[0] = 0x76;
    entropy[1] = 0x60;
    const std::string phrase = Phrase(entropy);
    ASSERT_EQ(phrase.rfind("IsLand ", 0), 0u) << phrase;
    EXPECT_EQ(Check(phrase), 1);
    // "IsLand" has six characters, so the rest of the phrase stays the same and only the case
    // differs.
    EXPECT_EQ(Check("island" + phrase.substr(6)), 0);
}

TEST(Bip39, AnySixteenBytesRoundTrip)
{
    for (int seed = 1; seed < 40; ++seed)
    {
        std::vector<uint8_t> entropy(16);
        for (int i = 0; i < 16; ++i)
        {
            // The cast keeps the low byte. 101 is odd, so the sixteen bytes of one seed all
            // differ.
            entropy[i] = static_cast<uint8_t>(seed * 37 + i * 101);
        }
        const std::string phrase = Phrase(entropy);
        std::istringstream words(phrase);
        int count = 0;
        for (std::string w; words >> w;)
        {
            ++count;
        }
        EXPECT_EQ(count, 12);
        std::vector<uint8_t> back;
        EXPECT_EQ(Check(phrase, &back), 1);
        EXPECT_EQ(back, entropy);
    }
}
