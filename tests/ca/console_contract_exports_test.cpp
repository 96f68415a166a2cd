/*
 * Runs the deployment export and the circulation print on a store the tests fill themselves. A
 * test writes its blocks and then the top height, and the export walks the chain from that state,
 * asks for an arg on the given streams and writes a JSON file into the temporary directory. What
 * counts is the return code, the exact text shown to the operator and the exact file content. The
 * order matters: blocks and top must be committed before the export or print is called, because
 * both read them back from the store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "../db/db_fixture.h"
#include "../utils/temp_cwd.h"
#include "ca/console_contract_exports.h"
#include "ca/tx_constants.h"
#include "proto/block.pb.h"

namespace
{
namespace gca = global::ca;

// An empty owner leaves the transaction without any owner. Otherwise a second owner is added
// behind the first, so an export that took the wrong one as deployer would show "second owner" in
// its entries.
CTransaction Tx(uint32_t type, const std::string& hash, const std::string& owner, const std::string& data)
{
    CTransaction tx;
    tx.set_txtype(type);
    tx.set_hash(hash);
    if (!owner.empty())
    {
        tx.mutable_utxo()->add_owner(owner);
        tx.mutable_utxo()->add_owner("second owner");
    }
    tx.set_data(data);
    return tx;
}

// The contract address is put into the JSON text as it is, so it must not contain quotes or
// backslashes. The fields beside it show that the export picks TxInfo.recipient out of larger
// data.
CTransaction Deploy(const std::string& hash, const std::string& deployer, const std::string& contract)
{
    return Tx(gca::kTxTypeDeployContract, hash, deployer,
              R"({"TxInfo":{"recipient":")" + contract + R"(","output":"00"},"other":1})");
}

// A store holding the blocks a test writes, height by height, and an export directory.
class ExportTest : public StoreTest
{
protected:
    TempCwd _cwd;

    // Each call is one committed transaction. A fatal assertion inside the callback leaves just
    // the callback, so the commit below is still tried and the test itself runs on.
    static void Write(const std::function<void(DBReadWriter&)>& writes)
    {
        DBReadWriter writer("export test");
        writes(writer);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    // Calling this twice with one height lists both hashes there, which is how a height gets two
    // blocks. The top is not moved, so a test has to call Top as well.
    static void Block(unsigned height, const std::string& hash, const std::vector<CTransaction>& txs)
    {
        CBlock block;
        block.set_height(height);
        block.set_hash(hash);
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetBlockHashByBlockHeight(height, hash), DB_SUCCESS);
            ASSERT_EQ(w.SetBlockByBlockHash(hash, block.SerializeAsString()), DB_SUCCESS);
        });
    }

    static void Top(unsigned top)
    {
        Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetBlockTop(top), DB_SUCCESS); });
    }

    // A chain of heights 0 ... 3: B deploys at 1, A at 2, B again in a second block at
    // 2, A again at 3, beside transfers and a call.
    void DeployChain()
    {
        // B deploys before A, so chain order and deployer order differ and a test can tell which
        // one the export sorts by.
        Block(0, "genesis", {Tx(gca::kTxTypeUnknown, "g", "G", "")});
        Block(1, "h1", {Tx(gca::kTxTypeTx, "t1", "A", ""), Deploy("d1", "B", "b-first")});
        Block(2, "h2", {Deploy("d2", "A", "a-first")});
        Block(2, "h2bis", {Deploy("d3", "B", "b-second"), Tx(gca::kTxTypeCallContract, "c1", "A", "{}")});
        Block(3, "h3", {Deploy("d4", "A", "a-second")});
        Top(3);
    }

    // Without owners the optional is empty and all deployers are exported to the general file; a
    // given set selects the on-premise file instead.
    int Export(const std::string& input, std::string& shown, const std::optional<std::set<std::string>>& owners = {})
    {
        std::istringstream in(input);
        std::ostringstream out;
        const int ret = ExportContractDeployments(in, out, _cwd.Dir(), owners);
        shown = out.str();
        return ret;
    }

    // The tests rely on a file that was not written reading as "", the same as an emptied one.
    std::string File(bool onPremise) const
    {
        return ReadFile((_cwd.Dir() / (onPremise ? kDeployExportOnPremiseFile : kDeployExportFile)).string());
    }
};

// The keys stand in alphabetical order without spaces because the file is compared as one whole
// string.
std::string Entry(const std::string& arg, const std::string& contract, const std::string& deployer)
{
    return R"({"arg":")" + arg + R"(","contractAddresses":")" + contract + R"(","deployer":")" + deployer +
           R"(","money":"0"})";
}
}  // namespace

TEST_F(ExportTest, EntriesOrderedByDeployerThenChainOrder)
{
    DeployChain();
    std::string shown;
    // The arg is the first word of the input, so "tag rest" gives "tag" and the remainder goes
    // unused.
    ASSERT_EQ(Export("tag rest", shown), 0);
    EXPECT_EQ(shown, "print arg :\n");
    EXPECT_EQ(File(false), R"({"addr_utxo":[)" + Entry("tag", "a-first", "A") + "," + Entry("tag", "a-second", "A") +
                               "," + Entry("tag", "b-first", "B") + "," + Entry("tag", "b-second", "B") + "]}");
}

TEST_F(ExportTest, OnPremiseKeepsOnlyTheNodesDeployersAndWritesNullWithoutThem)
{
    DeployChain();
    std::string shown;
    // Z deployed nothing and adds no entry, while A's two deployments are left out for not being
    // in the set.
    ASSERT_EQ(Export("x", shown, std::set<std::string>{"B", "Z"}), 0);
    EXPECT_EQ(File(true), R"({"addr_utxo":[)" + Entry("x", "b-first", "B") + "," + Entry("x", "b-second", "B") + "]}");
    EXPECT_EQ(File(false), "");  // the other export's file is not touched

    // The second run replaces the longer text of the first, so "null" has to be the whole content.
    ASSERT_EQ(Export("x", shown, std::set<std::string>{"Z"}), 0);
    EXPECT_EQ(File(true), "null");
}

TEST_F(ExportTest, ChainWithoutDeploymentsGivesNull)
{
    Block(0, "genesis", {Tx(gca::kTxTypeUnknown, "g", "G", "")});
    Block(1, "h1", {Tx(gca::kTxTypeTx, "t1", "A", ""), Tx(gca::kTxTypeCallContract, "c1", "A", "{}")});
    Top(1);
    std::string shown;
    ASSERT_EQ(Export("", shown), 0);  // the input's end gives an empty arg
    EXPECT_EQ(File(false), "null");
}

TEST_F(ExportTest, DeploymentsWithoutReadableAddressAreReportedAndSkipped)
{
    // Each text fails at a different step: parsing, the outer object, TxInfo missing or not an
    // object, recipient missing or not a string, and no data at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notjson", "not json {"},
        {"array", R"([1,2])"},
        {"noinfo", R"({"recipient":"x"})"},
        {"infotext", R"({"TxInfo":"recipient"})"},
        {"norecipient", R"({"TxInfo":{"to":"x"}})"},
        {"number", R"({"TxInfo":{"recipient":12}})"},
        {"empty", ""},
    };
    std::vector<CTransaction> txs;
    for (const auto& [hash, data] : cases)
    {
        txs.push_back(Tx(gca::kTxTypeDeployContract, hash, "A", data));
    }
    // The data here is readable, so the missing owner alone causes the skip.
    txs.push_back(Tx(gca::kTxTypeDeployContract, "noowner", "", R"({"TxInfo":{"recipient":"x"}})"));
    txs.push_back(Deploy("good", "A", "kept"));
    Block(0, "genesis", txs);
    Top(0);

    std::string shown;
    ASSERT_EQ(Export("a", shown), 0);
    std::string expected;
    for (const auto& [hash, data] : cases)
    {
        expected += "\033[31mfail to parse contract address of tx " + hash + "\033[0m\n";
    }
    // The reports follow the transaction order and come before the prompt, which shows that the
    // chain is read before the arg is asked for.
    expected += "\033[31mfail to parse contract address of tx noowner\033[0m\n";
    EXPECT_EQ(shown, expected + "print arg :\n");
    EXPECT_EQ(File(false), R"({"addr_utxo":[)" + Entry("a", "kept", "A") + "]}");
}

TEST_F(ExportTest, ChainFailuresLeaveAnEmptyFileAndAskNothing)
{
    struct Case
    {
        const char* name;
        std::function<void()> chain;
        int code;
    };
    const std::vector<Case> cases = {
        {"no top", [] {}, kExportNoTop},
        {"height without hashes",
         [] {
             // Just height 0 has a block while the top says 1, so the walk fails on reaching
             // height 1.
             Block(0, "genesis", {});
             Top(1);
         },
         kExportNoHashes},
        {"listed block missing",
         [] {
             Write([](DBReadWriter& w) { ASSERT_EQ(w.SetBlockHashByBlockHeight(0, "ghost"), DB_SUCCESS); });
             Top(0);
         },
         kExportNoBlock},
        {"block bytes not a block",
         [] {
             Write([](DBReadWriter& w) {
                 // The hash is listed and its bytes are found, so the failure comes from parsing:
                 // four 0xff bytes are a protobuf tag that never ends.
                 ASSERT_EQ(w.SetBlockHashByBlockHeight(0, "junk"), DB_SUCCESS);
                 ASSERT_EQ(w.SetBlockByBlockHash("junk", "\xff\xff\xff\xff"), DB_SUCCESS);
             });
             Top(0);
         },
         kExportBadBlock},
    };
    for (const auto& c : cases)
    {
        // Each case needs a fresh store. The calls stay paired with those the framework makes
        // before and after the test body, while the temporary directory is kept through all cases.
        TearDown();
        SetUp();
        c.chain();
        // Old content makes the difference visible between a file that was emptied and one that
        // was left alone.
        WriteFile((_cwd.Dir() / kDeployExportFile).string(), "an old export");
        std::string shown;
        EXPECT_EQ(Export("arg", shown), c.code) << c.name;
        EXPECT_EQ(shown, "") << c.name;
        EXPECT_EQ(File(false), "") << c.name;
    }
}

TEST_F(ExportTest, OverlongArgAndUnwritableDirectoryWriteNothing)
{
    DeployChain();
    std::string shown;
    // The limit is inclusive: one character more is refused before anything is written, and
    // exactly the limit is exported in full.
    EXPECT_EQ(Export(std::string(kMaxExportArgLength + 1, 'w'), shown), kExportArgTooLong);
    EXPECT_EQ(File(false), "");
    ASSERT_EQ(Export(std::string(kMaxExportArgLength, 'w'), shown), 0);
    EXPECT_NE(File(false).find(std::string(kMaxExportArgLength, 'w')), std::string::npos);

    std::istringstream in("arg");
    std::ostringstream out;
    // The directory is not created on demand, and the open failure comes before the prompt, so the
    // message is the entire output.
    EXPECT_EQ(ExportContractDeployments(in, out, _cwd.Dir() / "missing", std::nullopt), kExportOpenFailed);
    EXPECT_EQ(out.str(), "Open file failed!\n");
}

TEST_F(ExportTest, ArgThatIsNotUtf8IsReplacedNotThrownOn)
{
    Block(0, "genesis", {Deploy("d", "A", "c")});
    Top(0);
    std::string shown;
    // The byte 0xfe cannot occur in UTF-8 and comes out as the three bytes of the replacement
    // character. The letter g also ends the hex escape; a letter from a to f there would become
    // part of it.
    ASSERT_EQ(Export("ar\xfeg", shown), 0);
    EXPECT_EQ(File(false), R"({"addr_utxo":[)" + Entry("ar\xef\xbf\xbdg", "c", "A") + "]}");
}

TEST_F(ExportTest, CirculationPrint)
{
    struct Case
    {
        // An empty optional means the value is not stored at all, which differs from storing 0.
        std::optional<uint64_t> m2, flag;
        int code;
        const char* shown;
    };
    const Case cases[] = {
        {std::nullopt, 7, kPrintNoM2, "db get M2 failed!!\n"},
        {5, std::nullopt, kPrintNoM2Flag, "M2 = 5\ndb get M2Flag failed!!, ret = 3\n"},
        {5, 7, 0, "M2 = 5\nM2Flag = 7\n\n"},
    };
    for (const auto& c : cases)
    {
        // Without a new store the flag 7 of the first case would still be there in the second,
        // which expects it to be missing.
        TearDown();
        SetUp();
        Write([&](DBReadWriter& w) {
            if (c.m2)
            {
                ASSERT_EQ(w.SetTotalCirculation(*c.m2), DB_SUCCESS);
            }
            if (c.flag)
            {
                ASSERT_EQ(w.SetKM2FlagTime(*c.flag), DB_SUCCESS);
            }
        });
        DBReader reader;
        std::ostringstream out;
        EXPECT_EQ(PrintDBM2(reader, out), c.code) << c.shown;
        EXPECT_EQ(out.str(), c.shown);
    }
}
