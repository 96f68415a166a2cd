// The console's contract items over streams on a scratch chain with a distribution
// manager: the real builders deploy and call the Token; only the height and the
// hand-over are the test's.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/console_contract.h"
#include "ca/console_tx.h"
#include "contract_builder_fixture.h"
#include "utils/address_util.h"

using namespace evmtest;

namespace
{
// The stubbed discoverHeight reports this height, and the deploy test expects it back as the
// nodeheight of the request handed over.
constexpr uint64_t kBaseHeight = 3;

// Gives the value as one 32-byte argument word: lower-case hex without prefix, padded on the left
// with zeros to 64 digits. For 1000000 the digits are f4240, so 59 zeros go in front. A uint64_t
// has at most 16 hex digits, so the padding length cannot go below zero.
std::string Word(uint64_t value)
{
    std::ostringstream hex;
    hex << std::hex << value;
    return std::string(64 - hex.str().size(), '0') + hex.str();
}

// A working directory of the test's own for the file prompts, left at the end.
class ScratchDir
{
public:
    // The old directory is read in the initialiser, before the body changes it, because the
    // destructor has to return there. The change itself is what makes the relative default path
    // ./contract/contract resolve inside the scratch directory.
    ScratchDir() : _before(std::filesystem::current_path())
    {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zor_console_contract_XXXXXX";
        _dir = mkdtemp(pattern);
        std::filesystem::current_path(_dir);
    }
    ~ScratchDir()
    {
        // The process steps out before the tree is removed, so that it is not left in a deleted
        // working directory. The error_code overload of remove_all reports a failed removal
        // without throwing out of the destructor.
        std::filesystem::current_path(_before);
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const auto path = _dir / name;
        // Lets a nested name such as "contract/contract" be written without preparing its folder
        // first.
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written out before the path is returned. Binary mode keeps newlines as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // Only builds the name and creates nothing, which is how the tests get a path that is known to
    // be missing.
    std::string Path(const std::string& name) const { return (_dir / name).string(); }

private:
    std::filesystem::path _before;
    std::filesystem::path _dir;
};

// Holds copies of both arguments of one ship call, so a test can inspect them after the handler
// has returned and dropped its own.
struct Shipped
{
    ContractTxMsgReq request;
    CTransaction tx;
};
}  // namespace

class ConsoleContractTest : public ContractBuilderManagedTest
{
protected:
    void SetUp() override
    {
        ContractBuilderManagedTest::SetUp();
        _services = ConsoleContractServices::Default();
        _services.discoverHeight = [](uint64_t& height) {
            height = kBaseHeight;
            return 0;
        };
        // Stands in for the hand-over: it records the pair and answers 0, which the handlers' own
        // result of 0 in the tests relies on. The lambda captures the fixture, so _services must
        // not be used beyond it.
        _services.ship = [this](const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx) {
            _shipped.push_back({*msg, tx});
            return 0;
        };
        const nlohmann::json token = ReadShared("contracts/compiled.json").at("contracts").at("Token");
        _tokenCode = NoPrefix(token.at("bytecode").get<std::string>());
    }

    // Plays one whole console session. `typed` holds every answer in prompt order, one per line,
    // and `shown` receives all the output, also when the deploy is refused.
    int Deploy(const std::string& typed, std::string& shown)
    {
        std::istringstream in(typed);
        std::ostringstream out;
        const int ret = HandleDeployContract(in, out, _services);
        shown = out.str();
        return ret;
    }

    ConsoleContractServices _services;
    std::vector<Shipped> _shipped;
    std::string _tokenCode;
    // Built with the fixture, so the working directory has already changed when SetUp runs; a path
    // relative to the original directory no longer resolves there.
    ScratchDir _dir;
};

TEST_F(ConsoleContractTest, ConstructorInputWithOrWithoutPrefixIsDeployedAndOtherTextDeploysNothing)
{
    // The file ends in a newline on purpose: the transaction input is expected to be the code
    // directly followed by the constructor digits, so the newline must not get into it.
    const std::string file = _dir.Write("token.hex", _tokenCode + "\n");
    const std::string supply = Word(1000000);
    struct Case
    {
        std::string data;
        int want;
        std::string appended;
    };
    const Case cases[] = {
        {"0x" + supply, 0, supply},
        {supply, 0, supply},  // the same digits without "0x"
        // No input: the Token's constructor finds no supply and reverts.
        {"0", kConsoleNotBuilt, ""},
        {"zz" + supply, kConsoleBadInputData, ""},
        {"0x", kConsoleBadInputData, ""},
        {supply.substr(1), kConsoleBadInputData, ""},  // odd number of digits
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.data);
        // Each deploy spends the same outputs and holds the same address: start afresh.
        MagicSingleton<PendingDeploys>::DesInstance();
        // The old cache's timer is stopped before its instance is destroyed, and _pending is then
        // fetched again because it still refers to the discarded one.
        _pending->StopTimer();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        _pending = MagicSingleton<DoubleSpendCache>::GetInstance();
        _shipped.clear();
        std::string shown;
        // The fourth answer is the path of the code file and the fifth the constructor input, the
        // only one that varies between cases.
        const int ret = Deploy("0x" + Me() + "\n0\ndeploy the token\n" + file + "\n" + c.data + "\n", shown);
        EXPECT_EQ(ret, c.want) << shown;
        if (c.want != 0)
        {
            // Two codes are involved in a failed build: the handler returns kConsoleNotBuilt,
            // while the builder's own -300 appears only in the printed text.
            const char* line = c.want == kConsoleBadInputData ? "Input data is not hexadecimal: nothing deployed"
                                                               : "it could not be built (code -300)";
            EXPECT_NE(shown.find(line), std::string::npos) << shown;
            EXPECT_TRUE(_shipped.empty());
            // A refused deploy must not keep its contract address held.
            EXPECT_EQ(MagicSingleton<PendingDeploys>::GetInstance()->Size(), 0u);
            continue;
        }
        ASSERT_EQ(ret, 0) << shown;
        EXPECT_NE(shown.find("Please enter contract path : (enter 0 use default path ./contract/contract) "),
                  std::string::npos);
        EXPECT_NE(shown.find("code :" + _tokenCode), std::string::npos);
        ASSERT_EQ(_shipped.size(), 1u);
        const Shipped& s = _shipped[0];
        EXPECT_NE(shown.find("Transaction handed over, hash: " + s.tx.hash()), std::string::npos);
        EXPECT_EQ(TxInfoOf(s.tx).at("input"), _tokenCode + c.appended);
        EXPECT_EQ(TxInfoOf(s.tx).at("recipient"), GenerateAddr(Me() + "1"));
        EXPECT_FALSE(s.tx.hash().empty());
        const TxMsgInfo& info = s.request.txmsgreq().txmsginfo();
        EXPECT_EQ(s.request.version(), kNodeVersion);
        EXPECT_EQ(info.nodeheight(), kBaseHeight);
        // The request carries the transaction as serialized bytes; comparing them shows that both
        // arguments of ship describe the same transaction.
        EXPECT_EQ(info.tx(), s.tx.SerializeAsString());
        EXPECT_TRUE(s.request.txmsgreq().has_vrfinfo());
        EXPECT_NE(std::find(info.contractstoragelist().begin(), info.contractstoragelist().end(),
                            GenerateAddr(Me() + "1")),
                  info.contractstoragelist().end());
    }
}

TEST_F(ConsoleContractTest, TheCodeFileIsResolvedAskedAgainAndBounded)
{
    const std::string exact = _dir.Write("exact", std::string(kMaxContractInputLength, 'a'));
    const std::string over = _dir.Write("over", std::string(kMaxContractInputLength + 1, 'a'));
    const std::string missing = _dir.Path("missing");
    const std::string again = "\"" + missing + "\" doesn't exist! please enter again: (0 to skip, 1 to exit)";
    struct Case
    {
        const char* name;
        std::string typed;
        std::string answers;
        int want;
        size_t contentSize;
        size_t asked;  // times the path was asked again
        bool tooLong;
    };
    // A result of 0 means the file was read, 1 that it was skipped, -1 that the user left or the
    // input ended, and -2 that it was too long. In "missing twice, then found" the typed path
    // causes the first repeat and the first answer the second, so asked is 2 before the
    // exact-length file is accepted.
    const Case cases[] = {
        {"default missing", "0", "", 1, 0, 0, false},
        {"missing, then skipped", missing, "0\n", 1, 0, 1, false},
        {"missing, then left", missing, "1\n", -1, 0, 1, false},
        {"missing, then the input ends", missing, "", -1, 0, 1, false},
        {"missing twice, then found", missing, missing + "\n" + exact + "\n", 0, kMaxContractInputLength, 2, false},
        {"one character too many", over, "", -2, 0, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.answers);
        std::ostringstream out;
        std::string content;
        EXPECT_EQ(readContractFile(c.typed, content, kDefaultContractFile, in, out), c.want);
        EXPECT_EQ(content.size(), c.contentSize);
        size_t asked = 0;
        // Counts the repeated prompts by searching on from one character past each match until
        // none is left.
        for (size_t at = out.str().find(again); at != std::string::npos; at = out.str().find(again, at + 1)) ++asked;
        EXPECT_EQ(asked, c.asked) << out.str();
        EXPECT_EQ(out.str().find("Input cannot exceed 500000 characters") != std::string::npos, c.tooLong);
    }
    _dir.Write("contract/contract", "6080");
    // An empty input stream shows that the default file is read without another question.
    std::istringstream none;
    std::ostringstream out;
    std::string content;
    EXPECT_EQ(readContractFile("0", content, kDefaultContractFile, none, out), 0);
    EXPECT_EQ(content, "6080");

    // Typing 0 with no default file ends the deploy without a word and builds nothing.
    std::filesystem::remove(_dir.Path("contract/contract"));
    std::string shown;
    EXPECT_EQ(Deploy("0x" + Me() + "\n0\nd\n0\n", shown), kConsoleNoCode);
    // The text "./contract/contract) " is 21 characters long, so the substring is whatever follows
    // the last path prompt, and that must be a lone newline.
    EXPECT_EQ(shown.substr(shown.rfind("./contract/contract) ") + 21), "\n");
    EXPECT_TRUE(_shipped.empty());
}

TEST_F(ConsoleContractTest, ACallListsDeployersAndContractsAndIsHandedOver)
{
    StoreToken(Me(), _contract);
    {
        DBReadWriter w("console deployer");
        ASSERT_EQ(w.SetEvmDeployerAddr(Me()), DB_SUCCESS);
        ASSERT_EQ(w.SetContractAddrByDeployerAddr(Me(), _contract), DB_SUCCESS);
        ASSERT_EQ(w.SetContractAddrByDeployerAddr(Me(), Addr("c0de99")), DB_SUCCESS);  // no code: not listed
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    // The answers go in prompt order: caller, deployer, contract, call data, tip, transfer amount,
    // then "0" and "call".
    auto call = [&](const std::string& caller, const std::string& args, const std::string& tip,
                    const std::string& transfer, std::string& shown) {
        std::istringstream in("0x" + caller + "\n0x" + Me() + "\n0x" + _contract + "\n" + args + "\n" + tip + "\n" +
                              transfer + "\n0\ncall\n");
        std::ostringstream out;
        const int ret = HandleCallContract(in, out, _services);
        shown = out.str();
        return ret;
    };
    const std::string transfer = "0x" + _transferInput;
    struct Case
    {
        const char* name;
        std::string tip;
        std::string amount;
        int want;
        const char* line;
    };
    // Each refused case spoils one amount and leaves the other at 0, so the message can be tied to
    // its field. Exponent notation is refused as well as a negative number.
    const Case cases[] = {
        {"tip 1e3", "1e3", "0", kConsoleBadAmount, "input contract tip error ! "},
        {"tip -1", "-1", "0", kConsoleBadAmount, "input contract tip error ! "},
        {"transfer 1e3", "0", "1e3", kConsoleBadAmount, "input contract transfer error ! "},
        {"both 0", "0", "0", 0, "Transaction handed over, hash: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _shipped.clear();
        std::string shown;
        EXPECT_EQ(call(Me(), transfer, c.tip, c.amount, shown), c.want);
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
        // The closing banner must follow the single deployer line directly, which rules out
        // further entries. The lists are expected in the refused cases too.
        EXPECT_NE(shown.find("=====================deployers======================\ndeployer: 0x" + Me() +
                             "\n=====================deployers======================"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("=====================contract addresses=====================\ncontract address: 0x" +
                             _contract + "\n=====================contract addresses====================="),
                  std::string::npos)
            << shown;
        EXPECT_EQ(_shipped.size(), c.want == 0 ? 1u : 0u);
    }
    // The handed-over call: signed, its storage list printed and carried.
    ASSERT_EQ(_shipped.size(), 1u);
    // This relies on the successful case being last in the table, since every round clears
    // _shipped.
    const Shipped& s = _shipped[0];
    EXPECT_EQ(s.tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeCallContract));
    EXPECT_EQ(TxInfoOf(s.tx).at("input"), _transferInput);
    const auto& list = s.request.txmsgreq().txmsginfo().contractstoragelist();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], _contract);

    // In the blackout the builder keeps the call for later: nothing leaves the console.
    _shipped.clear();
    // Moves the clock 8.4 seconds past kTxTime, into the blackout.
    _now = txtest::kTxTime + 8 * kSecondUs + 400000;
    std::string shown;
    EXPECT_EQ(call(Me(), transfer, "0", "0", shown), kConsoleNotBuilt);
    EXPECT_NE(shown.find("(code -99)"), std::string::npos) << shown;
    EXPECT_TRUE(_shipped.empty());

    // Call data that is not hex calls nothing.
    _now = txtest::kTxTime;
    // The clock is back at kTxTime by now, so the refusal comes from the call data and not from
    // the blackout.
    EXPECT_EQ(call(Me(), "0xnothex", "0", "0", shown), kConsoleBadInputData);
    EXPECT_TRUE(_shipped.empty());
}
