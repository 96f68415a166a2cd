// Database start-up: the genesis write, later starts, refusals, the genesis
// comparison, and the committed development network data.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "db_fixture.h"
#include "db/db_api.h"
#include "db/db_init.h"
#include "db/genesis_block.h"
#include "db/genesis_check.h"
#include "proto/block.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"

namespace
{
// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed parse is recorded but does not stop the test; the caller then gets whatever the block
// holds.
CBlock BuiltIn()
{
    CBlock block;
    EXPECT_TRUE(ParseBuiltInGenesisBlock(block));
    return block;
}

// A start-up on the directory, with the store released afterwards.
int StartOnce(const std::string& path, const std::string& genesisHex = kGenesisBlockHex)
{
    // The result is kept while the store is closed, on failure too. RocksDB locks an open
    // database, so the next start on the same directory depends on this.
    int ret = InitRocksDb(path, genesisHex);
    DBDestory();
    return ret;
}
}  // namespace

class GenesisTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = std::filesystem::temp_directory_path() /
               ("zor_genesis_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir);
        // Only the parent directory is created. The store path does not exist yet, so a first
        // start has to make it, and a test can put something else there.
        _path = (_dir / "data.db").string();
    }
    void TearDown() override
    {
        // Covers tests that end with the store open after DBInit; after StartOnce it is already
        // closed.
        DBDestory();
        std::filesystem::remove_all(_dir);
    }

    std::filesystem::path _dir;
    std::string _path;
};

TEST_F(GenesisTest, FirstStartWritesEveryGenesisRecord)
{
    ASSERT_EQ(StartOnce(_path), 0);
    ASSERT_TRUE(std::filesystem::is_directory(_path));

    const CBlock block = BuiltIn();
    const CTransaction& tx = block.txs(0);
    // The complete content of a new store, not a selection: the maps are compared as a whole, so
    // an extra record fails the test just as a missing one does.
    std::map<std::string, std::string> expected = {
        {"blkhs2blkht_" + block.hash(), "0"},
        {"blkht2blkhs_0", block.hash()},
        {"blkhs2blkraw_" + block.hash(), block.SerializeAsString()},
        {"blktop_", "0"},
        {"txhs2txraw_" + tx.hash(), tx.SerializeAsString()},
        {"txhs2blkhs_" + tx.hash(), block.hash()},
        {"M2_", "7000000000000000"},
        {"initver_", kNodeVersion},
    };
    // Each output leaves three records: the transaction hash in the address's list, the value
    // under address and hash, and the balance.
    for (const auto& out : tx.utxo().vout())
    {
        ASSERT_TRUE(isValidAddress(out.addr())) << out.addr();
        expected["addr2utxo_" + out.addr()] = tx.hash();
        expected[out.addr() + "_" + tx.hash()] = std::to_string(out.value());
        expected["addr2bal_" + out.addr()] = std::to_string(out.value());
    }
    // Output 0 pays 0 to this address, so a balance record of "0" must be present, not left out.
    expected["addr2bal_" + kGenesisAddress] = std::to_string(tx.utxo().vout(0).value());
    EXPECT_EQ(DumpClosedStore(_path), expected);

    // The same through the accessors.
    ASSERT_TRUE(DBInit(_path));
    DBReader reader;
    // The 99 makes a height of 0 that was read distinct from a variable left untouched.
    uint64_t top = 99, circulation = 0;
    EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 0u);
    EXPECT_EQ(reader.GetM2(circulation), DB_SUCCESS);
    EXPECT_EQ(circulation, kGenesisTotalCirculation);
    std::string version;
    EXPECT_EQ(reader.GetInitVer(version), DB_SUCCESS);
    EXPECT_EQ(version, kNodeVersion);
    // Output 1 is the first with a value above 0, which makes it a useful balance to read back.
    const CTxOutput& funded = tx.utxo().vout(1);
    int64_t balance = 0;
    std::vector<std::string> utxos;
    EXPECT_EQ(reader.GetBalanceByAddress(funded.addr(), balance), DB_SUCCESS);
    EXPECT_EQ(balance, funded.value());
    EXPECT_EQ(reader.GetUtxoHashsByAddress(funded.addr(), utxos), DB_SUCCESS);
    EXPECT_EQ(utxos, std::vector<std::string>{tx.hash()});
    EXPECT_TRUE(CheckGenesisBlock());
}

TEST_F(GenesisTest, LaterStartsRewriteOnlyTheVersion)
{
    ASSERT_EQ(StartOnce(_path), 0);
    ASSERT_TRUE(DBInit(_path));
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.SetInitVer("1_3.0.0_p"), DB_SUCCESS);
        // The genesis would set this balance to 0, so 12345 surviving the next start shows that it
        // was not written a second time.
        ASSERT_EQ(writer.SetBalanceByAddress(kGenesisAddress, 12345), DB_SUCCESS);  // chain moved on
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    DBDestory();
    auto before = DumpClosedStore(_path);
    ASSERT_EQ(StartOnce(_path), 0);
    auto after = DumpClosedStore(_path);
    ASSERT_EQ(before.size(), after.size());
    std::set<std::string> changed;
    // The sizes are equal, so going through the later keys is enough: a key that is new here has
    // an empty value in the earlier map and is listed as changed.
    for (const auto& [key, value] : after)
    {
        if (before[key] != value)
        {
            changed.insert(key);
        }
    }
    EXPECT_EQ(changed, std::set<std::string>{"initver_"});
    EXPECT_EQ(after["initver_"], kNodeVersion);
}

TEST_F(GenesisTest, AStoreWithoutChainTopReceivesTheGenesisAgain)
{
    ASSERT_EQ(StartOnce(_path), 0);
    auto complete = DumpClosedStore(_path);
    const CTxOutput funded = BuiltIn().txs(0).utxo().vout(1);
    ASSERT_TRUE(DBInit(_path));
    {
        DBReadWriter writer;
        // The missing chain top alone makes the start write the genesis again. The deleted balance
        // shows that the records really are written, as it has to come back.
        ASSERT_EQ(writer.DeleteData("blktop_"), DB_SUCCESS);
        ASSERT_EQ(writer.DeleteBalanceByAddress(funded.addr()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    DBDestory();
    ASSERT_EQ(StartOnce(_path), 0);
    auto again = DumpClosedStore(_path);
    ASSERT_EQ(again.size(), complete.size());
    for (const auto& [key, value] : complete)
    {
        // List values that existed are rewritten in their normalised form.
        const bool list = key.rfind("addr2utxo_", 0) == 0 || key == "blkht2blkhs_0";
        // The first start stores a one-entry list as the bare hash. Adding the same hash again
        // leaves one entry but with a separator, so "abc" comes back as "abc_". The other values
        // must be identical.
        EXPECT_EQ(again[key], list ? value + "_" : value) << key;
    }
}

TEST_F(GenesisTest, AnUnreadableChainTopIsNeverOverwritten)
{
    ASSERT_EQ(StartOnce(_path), 0);
    ASSERT_TRUE(DBInit(_path));
    {
        DBReadWriter writer;
        // Present but not a number, which is a different case from a missing top: the start stops
        // with -6.
        ASSERT_EQ(writer.WriteData("blktop_", "not a height"), DB_SUCCESS);
        // A genesis write would bring this record back, so the unchanged dump at the end proves
        // that none happened.
        ASSERT_EQ(writer.DeleteData("blkht2blkhs_0"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    DBDestory();
    auto before = DumpClosedStore(_path);
    EXPECT_EQ(StartOnce(_path), -6);
    EXPECT_EQ(DumpClosedStore(_path), before);
}

TEST_F(GenesisTest, BadGenesisDataOrAFailedWriteLeavesTheStoreEmpty)
{
    CBlock noTx = BuiltIn();
    noTx.clear_txs();
    CBlock noOutput = BuiltIn();
    noOutput.mutable_txs(0)->mutable_utxo()->clear_vout();
    CBlock noHash = BuiltIn();
    noHash.clear_hash();  // its hash list entry cannot be written
    // "ffff" is valid hex, but both bytes announce a further one, so no protobuf field can be
    // read: -2. A block without transactions gives -3 and one whose transaction has no outputs
    // gives -4. The block without a hash parses and has both, and fails with -7 when it is
    // written.
    const std::vector<std::pair<std::string, int>> cases = {
        {"ffff", -2},
        {Str2Hex(noHash.SerializeAsString()), -7},
        {Str2Hex(noTx.SerializeAsString()), -3},
        {Str2Hex(noOutput.SerializeAsString()), -4},
    };
    for (const auto& [hex, code] : cases)
    {
        std::filesystem::remove_all(_path);
        EXPECT_EQ(StartOnce(_path, hex), code);
        // The database itself exists, as the dump expects it to open, but it holds no key: records
        // staged before the failure are not kept.
        EXPECT_TRUE(DumpClosedStore(_path).empty()) << code;
    }
}

TEST_F(GenesisTest, OpenFailureAnswersMinusOne)
{
    // A regular file at the store path prevents RocksDB from creating its directory there.
    std::ofstream(_path) << "not a directory";
    EXPECT_EQ(StartOnce(_path), -1);
}

TEST_F(GenesisTest, GenesisComparison)
{
    ASSERT_EQ(StartOnce(_path), 0);
    ASSERT_TRUE(DBInit(_path));

    CBlock other = BuiltIn();
    // Only the hash differs from the stored block; the other fields stay equal.
    other.set_hash(std::string(64, 'a'));
    const std::string otherHex = Str2Hex(other.SerializeAsString());

    struct Case
    {
        std::string builtInHex;
        bool ok;
        // The exact standard output, so a match must print nothing.
        std::string printed;
    };
    // The store holds the real genesis block throughout these cases; only the built-in side
    // changes. An unparsable one is reported just like a different one.
    const std::vector<Case> cases = {
        {kGenesisBlockHex, true, ""},
        {otherHex, false, kGenesisMismatchMessage + "\n"},
        {"ffff", false, kGenesisMismatchMessage + "\n"},
    };
    for (const auto& c : cases)
    {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(CheckGenesisBlock(c.builtInHex), c.ok);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    }

    // A stored genesis block with another time.
    CBlock stored = BuiltIn();
    // The hash field is left as it was, so the record replaces the real block under the same key
    // and the difference lies outside the hash.
    stored.set_time(kGenesisBlockTime + 1);
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.SetBlockByBlockHash(stored.hash(), stored.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckGenesisBlock());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kGenesisMismatchMessage + "\n");

    // Nothing stored at height 0: false without a message.
    {
        DBReadWriter writer;
        // The block record stays in the store; only the way from height 0 to its hash is gone.
        ASSERT_EQ(writer.RemoveBlockHashByBlockHeight(0, stored.hash()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckGenesisBlock());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- the committed development network ----

TEST(DevNetworkTest, RegeneratingGivesTheCommittedBytes)
{
    const std::string tool = std::string(ZOR_BINARY_DIR) + "/bin/zor_genesis";
    const std::string accounts = std::string(ZOR_SOURCE_DIR) + "/tests/data/dev_accounts.json";
    const std::string source = std::string(ZOR_SOURCE_DIR) + "/src/db/genesis_data.cpp";
    const auto dir = std::filesystem::temp_directory_path() / ("zor_regen_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string newAccounts = (dir / "dev_accounts.json").string();
    const std::string newSource = (dir / "genesis_data.cpp").string();

    // Paths are quoted for the shell, and std::system gives 0 only if the tool ran and exited with
    // 0.
    ASSERT_EQ(std::system((tool + " accounts '" + newAccounts + "'").c_str()), 0);
    // Uses the committed accounts, not the file just generated, so a difference in one output does
    // not carry over into the other.
    ASSERT_EQ(std::system((tool + " genesis '" + accounts + "' '" + newSource + "'").c_str()), 0);
    // Byte equality requires a repeatable generator: a random seed or the current time in the
    // output would fail here.
    EXPECT_EQ(ReadFile(newAccounts), ReadFile(accounts));
    EXPECT_EQ(ReadFile(newSource), ReadFile(source));
    std::filesystem::remove_all(dir);
}

TEST(DevNetworkTest, GenesisBlockFundsEveryDevelopmentAccount)
{
    const auto doc = nlohmann::json::parse(ReadFile(std::string(ZOR_SOURCE_DIR) + "/tests/data/dev_accounts.json"));
    ASSERT_EQ(doc["nodes"].size(), 64u);
    ASSERT_EQ(doc["investors"].size(), 64u);
    EXPECT_EQ(doc["genesis"]["address"], kGenesisAddress);

    const CBlock block = BuiltIn();
    EXPECT_EQ(kGenesisBlockHex.substr(0, 8), "108080f8");
    EXPECT_EQ(block.time(), kGenesisBlockTime);
    EXPECT_EQ(block.height(), 0);
    EXPECT_EQ(block.prevhash(), std::string(64, '0'));
    // A hash cannot cover itself, so the hash and the signatures are cleared before serializing.
    // Changing any other field of the block changes the expected hash.
    CBlock unhashed = block;
    unhashed.clear_hash();
    unhashed.clear_sign();
    EXPECT_EQ(block.hash(), Getsha256hash(unhashed.SerializeAsString()));

    ASSERT_EQ(block.txs_size(), 1);
    const CTransaction& tx = block.txs(0);
    EXPECT_EQ(tx.type(), "Genesis");
    EXPECT_EQ(tx.txtype(), 4294967295u);
    EXPECT_EQ(tx.identity(), kGenesisAddress);
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), kGenesisAddress);
    // The same rule as for the block, with verifysign in the place of sign.
    CTransaction unhashedTx = tx;
    unhashedTx.clear_hash();
    unhashedTx.clear_verifysign();
    EXPECT_EQ(tx.hash(), Getsha256hash(unhashedTx.SerializeAsString()));
    // With a single transaction the root is that transaction's hash itself, not a hash over it.
    EXPECT_EQ(block.merkleroot(), tx.hash());

    // One output for the genesis address, 64 for the nodes and 64 for the investors: 129.
    ASSERT_EQ(tx.utxo().vout_size(), 1 + 64 + 64);
    EXPECT_EQ(tx.utxo().vout(0).addr(), kGenesisAddress);
    EXPECT_EQ(tx.utxo().vout(0).value(), 0);
    std::map<std::string, int64_t> paid;
    int64_t total = 0;
    for (int i = 1; i < tx.utxo().vout_size(); ++i)
    {
        // Keyed by address, so two outputs to one address would leave fewer than 128 entries; the
        // total adds up each output regardless.
        paid[tx.utxo().vout(i).addr()] = tx.utxo().vout(i).value();
        total += tx.utxo().vout(i).value();
    }
    EXPECT_EQ(paid.size(), 128u);  // all distinct
    // The minimum amounts below come to 64 * 4000000000000 + 64 * 52000000000000 =
    // 3584000000000000, which leaves room under the circulation of 7000000000000000.
    EXPECT_LE(static_cast<uint64_t>(total), kGenesisTotalCirculation);
    constexpr int64_t kCoin = 100000000;
    // Looking up an address that was not paid yields 0, which fails the comparison, so this also
    // checks that each node has an output.
    for (const auto& node : doc["nodes"])
    {
        // Stake of 20000 coins plus gas.
        EXPECT_GT(paid[node["address"].get<std::string>()], 20000 * kCoin * 2);
    }
    for (const auto& investor : doc["investors"])
    {
        // Investment of 500000 coins (520000 with the stake) plus gas.
        EXPECT_GT(paid[investor["address"].get<std::string>()], 520000 * kCoin);
    }
}

TEST(DevNetworkTest, KeyFilesOfTheSeedsGiveTheirAddresses)
{
    const auto doc = nlohmann::json::parse(ReadFile(std::string(ZOR_SOURCE_DIR) + "/tests/data/dev_accounts.json"));
    const auto dir = std::filesystem::temp_directory_path() / ("zor_cert_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "cert");
    const auto previous = std::filesystem::current_path();
    // Account is given only an address and finds its key file under cert in the working directory.
    // That directory is shared by the whole process, so it is set back before the temporary one is
    // removed.
    std::filesystem::current_path(dir);
    // The genesis account plus the first and last of each group stand for the whole list.
    std::vector<nlohmann::json> sample = {doc["genesis"], doc["nodes"][0], doc["nodes"][63], doc["investors"][0],
                                          doc["investors"][63]};
    for (const auto& account : sample)
    {
        const std::string address = account["address"];
        const std::string seedHex = account["seed"];
        // 32 hex digits are a seed of 16 bytes, the form in which it is written to the key file.
        ASSERT_EQ(seedHex.size(), 32u);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Account reads it.
        std::ofstream(dir / "cert" / address, std::ios::binary) << Hex2Str(seedHex);
        EXPECT_TRUE(isValidAddress(address)) << address;
        EXPECT_EQ(Account(address).GetAddr(), address);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}
