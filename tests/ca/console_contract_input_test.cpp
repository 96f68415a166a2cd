// The contract tools' value and JSON file inputs: the amount scanner against the
// pattern it stands for (the regular expression lives only here, on the test's own
// texts), the re-asking dialogue with its answers, and the JSON file's outcomes.
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/console_contract.h"
#include "ca/console_contract_input.h"

namespace
{
namespace fs = std::filesystem;

// The pattern's source text and its hand-written scanner are compared on the same inputs, so
// changing one without the other fails here.
TEST(AmountPatternScanner, AcceptsExactlyWhatThePatternAccepts)
{
    const std::regex pattern(kAmountPattern.source);
    // The fixed texts cover leading zeros, missing digits on either side of the point, signs,
    // exponents, blanks and bytes outside ASCII. The last one needs its explicit length of 2, or
    // the string would end before the NUL.
    std::vector<std::string> texts = {
        "0", "7", "12", "007", "0.0", "00.00", "1.5", "123456789012345678901234567890.000000001",
        "", ".", "1.", ".5", "1..2", "1.2.3", "-1", "+1", "1e3", "1E3", " 1", "1 ", "\t1", "1\n", "\n1",
        "1,5", "0x10", "abc", "1a", "a1", "1.5a", "\xd9\xa1", "1.\xd9\xa1", "12.34.", std::string("1\0", 2),
    };
    // Generated texts over the pattern's alphabet and its near misses.
    std::mt19937 random(59);
    // The point is listed twice to be drawn more often, which yields more texts with a fraction or
    // with too many points.
    const std::string alphabet = "0123456789..-+e \n";
    for (int i = 0; i < 5000; ++i)
    {
        // Lengths run from 0 to 8. The fixed seed and the plain remainder, instead of a library
        // distribution, give the same texts on every platform.
        std::string text(random() % 9, ' ');
        for (char& c : text)
        {
            c = alphabet[random() % alphabet.size()];
        }
        texts.push_back(text);
    }
    size_t accepted = 0;
    for (const std::string& text : texts)
    {
        // The search may match anywhere in a text, so whether the whole text has to fit depends on
        // the anchors in the pattern's source.
        const bool matches = std::regex_search(text, pattern);
        EXPECT_EQ(kAmountPattern.accepts(text), matches) << "[" << text << "]";
        accepted += matches ? 1 : 0;
    }
    // The two bounds keep the comparison meaningful: more than 100 texts must be accepted and more
    // than 100 refused, so a scanner and pattern that agree on one answer for everything would not
    // pass.
    EXPECT_GT(accepted, 100u);
    EXPECT_LT(accepted, texts.size() - 100);
    // The cap's own edge: the longest value the dialogue judges is read in one pass.
    EXPECT_TRUE(kAmountPattern.accepts(std::string(kMaxContractInputLength - 2, '9') + ".5"));
}

// The value passed in is judged first, and words are read from the input once it has failed.
TEST(CheckInput, AsksAgainUntilTheValueMatchesOrTheOperatorSkipsOrLeaves)
{
    const std::string again = "invalid tip, please enter again :(0 to skip, 1 to exit)\n";
    // The number is written out, so changing the length limit also fails this text.
    const std::string tooLong = "Input cannot exceed 500000 characters\n";
    struct Case
    {
        std::string value;
        std::string typed;
        int code;
        // What the variable holds afterwards: skipping and leaving both empty it, and the return
        // code tells them apart.
        std::string after;
        std::string shown;
    };
    // For an overlong answer the reader stops one character past the limit: of 500007 typed
    // characters 500001 are kept, enough to know that it is too long.
    const std::vector<Case> cases = {
        {"1.25", "", 0, "1.25", ""},
        {"0", "", 0, "", ""},  // skipped at once
        {"abc", "2.5", 0, "2.5", again},
        {"-1", "1e3 0.5", 0, "0.5", again + again},
        {"abc", "0", 0, "", again},
        {"abc", "1", -1, "", again},
        {"abc", "", -1, "", again},  // the input ended
        {std::string(kMaxContractInputLength, '1'), "", 0, std::string(kMaxContractInputLength, '1'), ""},
        {std::string(kMaxContractInputLength + 1, '1'), "", -2, std::string(kMaxContractInputLength + 1, '1'),
         tooLong},
        {"x", std::string(kMaxContractInputLength + 7, '1'), -2, std::string(kMaxContractInputLength + 1, '1'),
         again + tooLong},
    };
    for (const Case& c : cases)
    {
        // The texts are cut to 20 characters because some cases hold half a million.
        SCOPED_TRACE(c.value.substr(0, 20) + " / " + c.typed.substr(0, 20));
        std::istringstream in(c.typed);
        std::ostringstream out;
        std::string value = c.value;
        EXPECT_EQ(checkInputWithRegex(kAmountPattern, "tip", value, in, out), c.code);
        EXPECT_EQ(value, c.after);
        EXPECT_EQ(out.str(), c.shown);
    }
}

class JsonFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = fs::temp_directory_path() /
               ("zor_json_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        // Files left by an earlier run with the same seed are removed first, so the missing file
        // really is missing.
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string Write(const std::string& name, const std::string& content)
    {
        const fs::path path = _dir / name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path _dir;
};

TEST_F(JsonFile, ParsesSkipsAndLeavesAsTheOperatorAnswers)
{
    const std::string good = Write("good.json", R"({"abi":[1,2],"name":"c"})");
    const std::string bad = Write("bad.json", R"({"abi":)");
    // This is valid JSON, yet 200 nested arrays are expected to be treated as a parse failure.
    const std::string deep = Write("deep.json", std::string(200, '[') + std::string(200, ']'));
    // The two quotes bring the file to the limit plus 2 characters, so it is refused for its
    // length although it would parse.
    const std::string huge = Write("huge.json", "\"" + std::string(kMaxContractInputLength, 'x') + "\"");
    const std::string missing = (_dir / "missing.json").string();
    const std::string failLine = "json parse fail, enter 0 to skip : (other key to exit)\n";
    const std::string missingLine = "\"" + missing + "\" doesn't exist! please enter again: (0 to skip, 1 to exit)\n";
    struct Case
    {
        std::string path;
        std::string typed;
        int code;
        // Null means the reader left the variable untouched, while a skip stores an empty JSON
        // string.
        nlohmann::json json;
        std::string shown;
    };
    // An answer to the missing-file question other than 0 or 1 is taken as the next path, as the
    // case that types the good file shows.
    const std::vector<Case> cases = {
        {good, "", 0, {{"abi", {1, 2}}, {"name", "c"}}, ""},
        {bad, "0", 0, "", failLine},
        {bad, "x", -1, nullptr, failLine},
        {bad, "", -1, nullptr, failLine},
        {deep, "0", 0, "", failLine},
        {missing, "0", 0, "", missingLine},       // skipped: the empty text
        {missing, "1", -1, nullptr, missingLine},  // left
        {missing, good, 0, {{"abi", {1, 2}}, {"name", "c"}}, missingLine},
        {huge, "", -1, nullptr, "Input cannot exceed 500000 characters\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path + " / " + c.typed);
        std::istringstream in(c.typed);
        std::ostringstream out;
        nlohmann::json json;
        EXPECT_EQ(readJsonFile(c.path, json, "contract", in, out), c.code);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(out.str(), c.shown);
    }
}
}  // namespace
