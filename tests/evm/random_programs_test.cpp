// Seeded random programs (arithmetic, memory, storage, transient storage, jumps,
// LOG, calls to itself) run on the own interpreter and on the independent EVM
// through "node oracle.mjs run", field by field. Count and seed are settings:
// ZOR_EVM_RANDOM_COUNT (default kDefaultCount) and ZOR_EVM_RANDOM_SEED. A
// disagreement prints the case as an oracle case file to replay.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/hex.h"
#include "case_runner.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
constexpr int kDefaultCount = 300;
constexpr uint64_t kDefaultSeed = 20240613;
const char* const kSelf = "0x00000000000000000000000000000000000c0de5";

// An unset or empty variable gives the fallback. strtoull reads decimal digits up to the first
// other character, so "50x" counts as 50 and text without a leading number as 0.
uint64_t Setting(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

// Writes byte code that can run to its end: apart from the STATICCALL form in case 10, a fragment
// leaves the stack at the height it found, so fragments can follow one another in any order.
// Choices and operands come from the one _rng, so adding, removing or moving a draw changes the
// programs that a seed gives from there on.
class ProgramWriter
{
public:
    explicit ProgramWriter(uint64_t seed) : _rng(seed) {}

    std::vector<uint8_t> Program()
    {
        _code.clear();
        // 3 to 14 fragments, then an ending: STOP and REVERT one time in four each, RETURN the
        // other half. REVERT undoes the storage writes of its frame, so such a program is compared
        // on its output and status.
        int fragments = 3 + static_cast<int>(_rng() % 12);
        for (int i = 0; i < fragments; ++i) Fragment();
        switch (_rng() % 4)
        {
        case 0:
            Op(0x00);
            break;
        case 1:  // REVERT(0, 32)
            Push(32), Push(0), Op(0xfd);
            break;
        default:  // RETURN(0, 64)
            Push(64), Push(0), Op(0xf3);
        }
        return _code;
    }

    // 0 to 69 bytes, while the programs read call data at offsets up to 79, so reads partly or
    // wholly past the end, which must give zeros, occur too.
    std::vector<uint8_t> Data()
    {
        std::vector<uint8_t> d(_rng() % 70);
        for (auto& b : d) b = static_cast<uint8_t>(_rng());
        return d;
    }

private:
    void Op(uint8_t op) { _code.push_back(op); }
    void Push(uint64_t v)
    {
        if (v == 0)
        {
            Op(0x5f);
            return;
        }
        zvm::Word w(v);
        PushWord(w);
    }
    void PushWord(const zvm::Word& w)
    {
        // The opcode carries the size: n = 1 gives 0x60 (PUSH1), n = 32 gives 0x7f (PUSH32). At
        // least one byte is written, so a zero operand goes out as PUSH1 0 here, while Push uses
        // PUSH0 for it.
        unsigned n = std::max(1u, w.ByteLength());
        zvm::Bytes32 b = w.ToBytes32();
        Op(static_cast<uint8_t>(0x5f + n));
        _code.insert(_code.end(), b.bytes.end() - n, b.bytes.end());
    }
    // Mixes the sizes on purpose. Uniform 256-bit words alone would make nearly every shift count
    // exceed 255 and hardly ever meet a zero divisor. The powers of two include 2^255, the most
    // negative signed word.
    zvm::Word Operand()
    {
        switch (_rng() % 6)
        {
        case 0:
            return zvm::Word(_rng() % 40);
        case 1:
            return zvm::Word(_rng());
        case 2:
            return ~zvm::Word(_rng() % 4);  // -1 ... -4
        case 3:
            return zvm::ShiftLeft(zvm::Word(1), _rng() % 256);
        default:
            return zvm::Word(_rng(), _rng(), _rng(), _rng());
        }
    }
    uint64_t Small(uint64_t bound) { return _rng() % bound; }
    // Takes the result on the stack somewhere: a slot, memory, or away.
    void Sink()
    {
        switch (_rng() % 3)
        {
        case 0:
            Push(Small(8)), Op(0x55);  // SSTORE(slot, result)
            break;
        case 1:
            Push(Small(4) * 32), Op(0x52);  // MSTORE(offset, result)
            break;
        default:
            Op(0x50);
        }
    }

    void Fragment()
    {
        // Two operands and one result each. 0x08 and 0x09 take three and 0x15 and 0x19 one, so
        // they belong to case 3; listed here they would upset the stack height.
        static const uint8_t kBinary[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0a, 0x0b, 0x10, 0x11, 0x12,
                                          0x13, 0x14, 0x16, 0x17, 0x18, 0x1a, 0x1b, 0x1c, 0x1d};
        switch (_rng() % 12)
        {
        case 0:
        case 1:
        case 2:  // binary arithmetic
            PushWord(Operand()), PushWord(Operand()), Op(kBinary[_rng() % sizeof(kBinary)]), Sink();
            break;
        case 3:  // ADDMOD / MULMOD / ISZERO / NOT
            PushWord(Operand()), PushWord(Operand()), PushWord(Operand()), Op(_rng() % 2 ? 0x08 : 0x09), Sink();
            PushWord(Operand()), Op(_rng() % 2 ? 0x15 : 0x19), Sink();
            break;
        case 4:  // memory: MSTORE8, MLOAD, MCOPY, KECCAK256, MSIZE
            // The comma operator fixes the order, so the last push is the top argument: MCOPY
            // takes target, source, length. The ranges overlap often, which tests a copy onto
            // itself. Memory grows in 32-byte words: an MLOAD at 99 touches byte 130 and makes
            // MSIZE at least 160.
            PushWord(Operand()), Push(Small(100)), Op(0x53);
            Push(Small(40)), Push(Small(90)), Push(Small(70)), Op(0x5e);
            Push(Small(100)), Op(0x51), Sink();
            Push(Small(64)), Push(Small(64)), Op(0x20), Sink();
            Op(0x59), Sink();
            break;
        case 5:  // storage read back
            Push(Small(8)), Op(0x54), Sink();
            break;
        case 6:  // transient storage
            PushWord(Operand()), Push(Small(4)), Op(0x5d);
            // Only four slots, so a read has a fair chance of meeting an earlier write.
            Push(Small(4)), Op(0x5c), Sink();
            break;
        case 7:  // LOG0..LOG2 of a small memory range
        {
            unsigned topics = static_cast<unsigned>(_rng() % 3);
            for (unsigned i = 0; i < topics; ++i) PushWord(Operand());
            Push(Small(48)), Push(Small(48)), Op(static_cast<uint8_t>(0xa0 + topics));
            break;
        }
        case 8:  // a forward jump over junk, conditional or not
        {
            // With a condition of 0 the jump is not taken and 0xfe ends the frame as a failure,
            // using up its gas.
            bool conditional = _rng() % 2;
            if (conditional) Push(Small(2));
            // PUSH2 has a fixed width, so the target can be filled in once known. With at = 10 the
            // address bytes are 11 and 12, the jump is 13, 0xfe is 14 and the JUMPDEST, the
            // target, is 15.
            size_t at = _code.size();
            Op(0x61), Op(0), Op(0);  // PUSH2 target, patched below
            Op(conditional ? 0x57 : 0x56);
            Op(0xfe);  // never reached when the jump is taken
            size_t target = _code.size();
            Op(0x5b);
            _code[at + 1] = static_cast<uint8_t>(target >> 8);
            _code[at + 2] = static_cast<uint8_t>(target);
            break;
        }
        case 9:  // environment
        {
            static const uint8_t kEnv[] = {0x30, 0x32, 0x33, 0x34, 0x36, 0x38, 0x3a, 0x3d, 0x41, 0x42, 0x43,
                                           0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x58, 0x5a};
            Op(kEnv[_rng() % sizeof(kEnv)]);
            if (_code.back() == 0x5a)
                Op(0x50);  // GAS differs with nothing but itself; keep it off the answers
            else
                Sink();
            Push(Small(80)), Op(0x35), Sink();  // CALLDATALOAD
            Push(Small(40)), Push(Small(80)), Push(Small(64)), Op(0x37);  // CALLDATACOPY
            break;
        }
        case 10:  // a call to itself with a little gas; its output lands in memory
            // Seven pushes fit CALL: gas, address, value 0, input offset and size, output offset
            // and size 32. STATICCALL takes no value, so the 0 becomes its input offset, the three
            // small numbers become input size, output offset and output size, and the 32 stays on
            // the stack. In the static frame an SSTORE, TSTORE or LOG fails, and the caller sees a
            // 0.
            Push(32), Push(Small(64)), Push(Small(64)), Push(Small(64)), Push(0), Op(0x30), Push(20000 + Small(40000));
            Op(_rng() % 2 ? 0xf1 : 0xfa), Sink();
            Op(0x3d), Sink();
            break;
        default:  // SIGNEXTEND and BYTE with small positions
            PushWord(Operand()), Push(Small(34)), Op(_rng() % 2 ? 0x0b : 0x1a), Sink();
        }
    }

    std::mt19937_64 _rng;
    std::vector<uint8_t> _code;
};

nlohmann::json MakeCase(ProgramWriter& writer)
{
    // The program is drawn before the call data; swapping the two would change the cases of a
    // given seed.
    std::vector<uint8_t> code = writer.Program();
    nlohmann::json steps = nlohmann::json::array();
    for (int i = 0; i < 2; ++i)
        steps.push_back({{"kind", "call"}, {"to", kSelf}, {"data", HexPrefixed(writer.Data())}, {"gas", 3000000}});
    return {{"block", {{"number", 100}, {"timestamp", 1700000005}, {"chainId", 424}, {"prevRandao", 7}, {"baseFee", 1}}},
            {"accounts", {{kSelf, {{"code", HexPrefixed(code)}}}}},
            {"steps", steps}};
}

TEST(RandomPrograms, AgreeWithTheIndependentEvm)
{
    const std::string oracleDir = ZOR_EVM_ORACLE_DIR;
    if (!std::filesystem::exists(oracleDir + "/node_modules/.installed"))
        GTEST_SKIP() << "the oracle is not installed in " << oracleDir << " (run scripts/evm-oracle)";
    const uint64_t count = Setting("ZOR_EVM_RANDOM_COUNT", kDefaultCount);
    const uint64_t seed = Setting("ZOR_EVM_RANDOM_SEED", kDefaultSeed);
    ProgramWriter writer(seed);
    nlohmann::json cases = nlohmann::json::array();
    for (uint64_t i = 0; i < count; ++i) cases.push_back(MakeCase(writer));

    const std::string input = (std::filesystem::temp_directory_path() / ("zvm-random-" + std::to_string(seed) + ".json")).string();
    const std::string output = input + ".out";
    {
        // The inner scope closes the stream, so the whole file is on disk before node reads it.
        std::ofstream out(input);
        out << cases.dump();
    }
    std::string command = "cd '" + oracleDir + "' && node oracle.mjs run - < '" + input + "' > '" + output + "'";
    // Stops before the files are removed, so after a failed command they remain for a look.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    nlohmann::json answers = LoadJson(output);
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    // An answer that is no array is wrapped, so that a lone case is compared like the others.
    if (!answers.is_array()) answers = nlohmann::json::array({answers});
    ASSERT_EQ(answers.size(), cases.size());

    int disagreements = 0;
    // With the default 300 cases of two steps, more than 150 of the 600 steps must succeed.
    size_t steps = 0, succeeded = 0, withStorage = 0;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        nlohmann::json own = RunCase(cases[i]);
        for (const auto& step : own.at("steps"))
        {
            ++steps;
            succeeded += step.at("status") == "success";
        }
        withStorage += !own.at("accounts").at(kSelf).at("storage").empty();
        auto diffs = CompareAnswers(own, answers[i]);
        if (diffs.empty()) continue;
        ++disagreements;
        std::string text;
        for (const auto& d : diffs) text += "  " + d + "\n";
        ADD_FAILURE() << "case " << i << " (seed " << seed << ") disagrees:\n" << text << "case file:\n" << cases[i].dump(1);
        // Five printed cases are enough; the totals below then cover only the cases run so far.
        if (disagreements >= 5) break;
    }
    std::printf("%zu steps, %zu succeeded; %zu programs left storage\n", steps, succeeded, withStorage);
    // Programs that all fail early would compare nothing.
    EXPECT_GT(succeeded, steps / 4);
}
}  // namespace
}  // namespace zvmtest
