// The public VM tests: every test of vmtests/ runs as one frame on the in-memory
// host and must give the file's output, storage of exec.address, logs and success
// or failure, and the gas left the index gives under the Cancun rules (caller,
// origin, exec.address and the built-ins warm; the value not transferred).

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/hex.h"
#include "memory_host.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
const char* const kCategories[] = {"vmArithmeticTest", "vmBitwiseLogicOperation", "vmPushDupSwapTest",
                                   "vmIOandFlowOperations", "vmSha3Test", "vmLogTest",
                                   "vmEnvironmentalInfo", "vmBlockInfoTest"};

struct VmCase
{
    std::string category;
    std::string name;
};

// Runs while the tests are being registered, before any of them starts. It keeps only the names;
// the test body looks its data up again through Category.
std::vector<VmCase> AllCases()
{
    std::vector<VmCase> cases;
    for (const char* category : kCategories)
    {
        auto tests = LoadJson(EvmTestsDir() + "/vmtests/" + category + ".json");
        for (auto it = tests.begin(); it != tests.end(); ++it) cases.push_back({category, it.key()});
    }
    return cases;
}

const nlohmann::json& Category(const std::string& category)
{
    // Each file is parsed once per process, however many of its tests run. A std::map does not
    // move its elements, so references handed out earlier stay valid when another category is
    // added.
    static std::map<std::string, nlohmann::json> loaded;
    auto it = loaded.find(category);
    if (it == loaded.end()) it = loaded.emplace(category, LoadJson(EvmTestsDir() + "/vmtests/" + category + ".json")).first;
    return it->second;
}

const nlohmann::json& Index()
{
    static const nlohmann::json index = LoadJson(EvmTestsDir() + "/vmtests/index.json");
    return index;
}

class VmTests : public ::testing::TestWithParam<VmCase>
{
};

TEST_P(VmTests, MatchesTheFile)
{
    const VmCase& c = GetParam();
    const nlohmann::json& t = Category(c.category).at(c.name);
    const nlohmann::json& indexEntry = Index().at("tests").at(c.name);
    // Two names occur in two files each; the index holds the later one only, so the
    // earlier one has no Cancun gas figure to compare against.
    const bool haveCancunGas = indexEntry.at("category") == c.category;

    MemoryHost host;
    for (auto it = t.at("pre").begin(); it != t.at("pre").end(); ++it)
    {
        Account& a = host.accounts[ParseAddress(it.key())];
        a.balance = ParseWord(it.value().at("balance"));
        a.nonce = ParseWord(it.value().at("nonce")).limb[0];
        a.code = ParseBytes(it.value().at("code"));
        // Keys pass through ParseWord to a full 32 bytes, so "0x1" and "0x01" name the same slot.
        for (auto s = it.value().at("storage").begin(); s != it.value().at("storage").end(); ++s)
            a.storage[ParseWord(s.key()).ToBytes32()] = Slot{{}, ParseWord(s.value()).ToBytes32()};
    }
    const nlohmann::json& exec = t.at("exec");
    const nlohmann::json& env = t.at("env");
    host.context.gasPrice = ParseWord(exec.at("gasPrice")).ToBytes32();
    host.context.origin = ParseAddress(exec.at("origin"));
    host.context.coinbase = ParseAddress(env.at("currentCoinbase"));
    host.context.blockNumber = static_cast<int64_t>(ParseWord(env.at("currentNumber")).limb[0]);
    host.context.blockTimestamp = static_cast<int64_t>(ParseWord(env.at("currentTimestamp")).limb[0]);
    host.context.blockGasLimit = static_cast<int64_t>(ParseWord(env.at("currentGasLimit")).limb[0]);
    // Opcode 0x44 gave the block difficulty when these tests were made and gives prevRandao under
    // the Cancun rules, so the file's difficulty goes in here.
    host.context.prevRandao = ParseWord(env.at("currentDifficulty")).ToBytes32();

    zvm::Message m;
    m.sender = ParseAddress(exec.at("caller"));
    m.recipient = m.codeAddress = ParseAddress(exec.at("address"));
    m.gas = static_cast<int64_t>(ParseWord(exec.at("gas")).limb[0]);
    m.value = ParseWord(exec.at("value")).ToBytes32();
    std::vector<uint8_t> input = ParseBytes(exec.at("data"));
    m.input = input;
    std::vector<uint8_t> code = ParseBytes(exec.at("code"));
    // Must come before the run. An address left out here would be cold at its first access, which
    // costs 2600 gas instead of 100, and the gas left would no longer match the index.
    host.BeginTransaction({m.sender, host.context.origin, m.recipient});

    zvm::Result r = host.RunTop(m, code, false);

    // No "post" means the frame must halt exceptionally. REVERT is ruled out as well: it also
    // undoes the state, but it hands back the remaining gas. There is nothing further to compare,
    // hence the return.
    if (!t.contains("post"))
    {
        EXPECT_NE(r.status, zvm::StatusCode::kSuccess) << "the test expects the frame to fail";
        EXPECT_NE(r.status, zvm::StatusCode::kRevert);
        return;
    }
    ASSERT_EQ(r.status, zvm::StatusCode::kSuccess) << zvm::StatusText(r.status);
    EXPECT_EQ(HexPrefixed(r.output), t.at("out").get<std::string>());
    EXPECT_EQ("0x" + zvm::Hex(LogsHash(host.logs)), t.at("logs").get<std::string>());
    if (haveCancunGas)
    {
        // Both sides become 64-digit hex, so it does not matter how the index writes the number.
        EXPECT_EQ(WordHex(zvm::Word(static_cast<uint64_t>(r.gasLeft))),
                  WordHex(ParseWord(indexEntry.at("cancun").at("gasLeft"))));
    }

    // Both maps hold full-width hex and leave out zero values, since a slot set to zero equals one
    // never written. Comparing whole maps catches a slot written by mistake as well as a missing
    // one.
    std::map<std::string, std::string> want, got;
    const nlohmann::json& post = t.at("post");
    for (auto it = post.begin(); it != post.end(); ++it)
    {
        // Only the storage of the executed account is compared; other accounts in "post" are
        // passed over.
        if (ParseAddress(it.key()) != m.recipient) continue;
        for (auto s = it.value().at("storage").begin(); s != it.value().at("storage").end(); ++s)
            if (!ParseWord(s.value()).IsZero()) want[WordHex(ParseWord(s.key()))] = WordHex(ParseWord(s.value()));
    }
    for (const auto& [key, slot] : host.accounts[m.recipient].storage)
        if (!slot.current.IsZero()) got[WordHex(zvm::Word::FromBytes32(key))] = WordHex(zvm::Word::FromBytes32(slot.current));
    EXPECT_EQ(got, want);
}

// GoogleTest takes only letters, digits and underscores in a name, and no duplicates. The category
// in front keeps apart the names that occur in two files. For example, "a-b" in vmLogTest becomes
// vmLogTest_a_b, so within one file names must differ in more than punctuation.
std::string CaseName(const ::testing::TestParamInfo<VmCase>& info)
{
    std::string name = info.param.category + "_" + info.param.name;
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Public, VmTests, ::testing::ValuesIn(AllCases()), CaseName);
}  // namespace
}  // namespace zvmtest
