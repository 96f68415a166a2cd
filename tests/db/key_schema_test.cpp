// The key texts and value forms of every accessor, and the readers' edge cases.
#include <functional>
#include <vector>

#include "db_fixture.h"
#include "db/db_api.h"

namespace
{
// Folds status and value into one text, so a single comparison checks both: a found value comes
// back as is, a failed read as its numeric status, such as "<3>". Each call uses a fresh reader
// and therefore answers from committed data.
std::string Raw(const std::string& key)
{
    std::string value;
    DBStatus ret = DBReader().ReadData(key, value);
    return ret == DB_SUCCESS ? value : "<" + std::to_string(ret) + ">";
}

// None of the three holds an underscore, the separator of stored lists, so each stays one piece
// when a list is read back. The mixed case of A and B makes a key or value whose letter case was
// changed fail the comparison.
const std::string A = "1A2b3C4d5E6f7A8b9C0d1E2f3A4b5C6d7E8f9A0b";
const std::string B = "0000000000000000000000000000000000000bBb";
const std::string H = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
}  // namespace

using KeySchemaTest = StoreTest;

// All writers share one transaction and one store, so no two cases may use the same key: a later
// one would overwrite or extend the earlier value. A list writer's single item is stored bare,
// which is why those values have no trailing "_".
TEST_F(KeySchemaTest, EveryWriterUsesItsKeyAndValueForm)
{
    struct Case
    {
        // Receives the writer by reference, so each case defers its call until the shared
        // transaction exists.
        std::function<DBStatus(DBReadWriter&)> write;
        // The full key text, spelled out by hand: a changed prefix or separator then shows up as
        // an absent key.
        std::string key;
        // The exact stored bytes. Numbers are decimal text; the raw block is built with an
        // explicit length of 4 because its leading zero byte would otherwise end the string.
        std::string value;
    };
    // Some forms are easy to get wrong: the sign number key joins period and address without a
    // separator, the UTXO value key puts the address before the hash although the call takes the
    // hash first, and the top-thousand height is the value of a fixed key. The values 4294967295
    // and 18446744073709551615 are the 32- and 64-bit unsigned maxima, so a narrower or signed
    // conversion would show.
    const std::vector<Case> cases = {
        {[](DBReadWriter& w) { return w.SetBlockHeightByBlockHash(H, 123456); }, "blkhs2blkht_" + H, "123456"},
        {[](DBReadWriter& w) { return w.SetBlockHashByBlockHeight(100, H, false); }, "blkht2blkhs_100", H},
        {[](DBReadWriter& w) { return w.SetBlockByBlockHash(H, std::string("\0raw", 4)); }, "blkhs2blkraw_" + H, std::string("\0raw", 4)},
        {[](DBReadWriter& w) { return w.SetSumHashByHeight(300, "sum"); }, "blkht2sumhs_300", "sum"},
        {[](DBReadWriter& w) { return w.SetCheckBlockHashsByBlockHeight(2000, "chk"); }, "thousandsblkht2sumhs_2000", "chk"},
        {[](DBReadWriter& w) { return w.SetTopThousandSumhash(2000); }, "topthousandsumhs_", "2000"},
        {[](DBReadWriter& w) { return w.SetBlockTop(4294967295u); }, "blktop_", "4294967295"},
        {[](DBReadWriter& w) { return w.SetTransactionByHash(H, "tx"); }, "txhs2txraw_" + H, "tx"},
        {[](DBReadWriter& w) { return w.SetBlockHashByTransactionHash(H, "blk"); }, "txhs2blkhs_" + H, "blk"},
        {[](DBReadWriter& w) { return w.SetUtxoHashsByAddress(A, H); }, "addr2utxo_" + A, H},
        {[](DBReadWriter& w) { return w.SetUtxoValueByUtxoHashs(H, A, "5000"); }, A + "_" + H, "5000"},
        {[](DBReadWriter& w) { return w.SetBalanceByAddress(A, -5); }, "addr2bal_" + A, "-5"},
        {[](DBReadWriter& w) { return w.SetStakeAddresses(A); }, "stakeaddr_", A},
        {[](DBReadWriter& w) { return w.SetStakeAddressUtxo(A, H); }, "stakeaddr_" + A, H},
        {[](DBReadWriter& w) { return w.SetMutliSignAddresses(A); }, "mutlisign_", A},
        {[](DBReadWriter& w) { return w.SetMutliSignAddressUtxo(A, H); }, "mutlisign_" + A, H},
        {[](DBReadWriter& w) { return w.SetBonusAddr(B); }, "bonusaddr_", B},
        {[](DBReadWriter& w) { return w.SetInvestAddrByBonusAddr(B, A); }, "bonusaddr2investaddr_" + B, A},
        {[](DBReadWriter& w) { return w.SetBonusAddrByInvestAddr(A, B); }, "investaddr2bonusaddr_" + A, B},
        {[](DBReadWriter& w) { return w.SetBonusAddrInvestAddrUtxoByBonusAddr(B, A, H); }, "invest_nodeaddr2investaddrutxo_" + B + "_" + A, H},
        {[](DBReadWriter& w) { return w.SetBonusUtxoByPeriod(7, H); }, "bonusutxo_7", H},
        {[](DBReadWriter& w) { return w.SetInvestUtxoByPeriod(7, H); }, "investutxo_7", H},
        {[](DBReadWriter& w) { return w.SetSignNumberByPeriod(150, A, 3); }, "signnumber_150" + A, "3"},
        {[](DBReadWriter& w) { return w.SetBlockNumberByPeriod(150, 9); }, "blocknumber_150", "9"},
        {[](DBReadWriter& w) { return w.SetSignAddrByPeriod(150, A); }, "signaddr_150", A},
        {[](DBReadWriter& w) { return w.SetburnAmountByPeriod(150, 11); }, "burnamount_150", "11"},
        {[](DBReadWriter& w) { return w.SetDM(18446744073709551615ULL); }, "DM_", "18446744073709551615"},
        {[](DBReadWriter& w) { return w.SetTotalInvestAmount(12); }, "totalinvestamount_", "12"},
        {[](DBReadWriter& w) { return w.SetTotalCirculation(7000000000000000ULL); }, "M2_", "7000000000000000"},
        {[](DBReadWriter& w) { return w.SetKM2FlagTime(1721088000000000ULL); }, "M2flag_", "1721088000000000"},
        {[](DBReadWriter& w) { return w.SetInitVer("1_3.4.1_p"); }, "initver_", "1_3.4.1_p"},
        {[](DBReadWriter& w) { return w.SetEvmDeployerAddr(A); }, "allevmdeployeraddr_", A},
        {[](DBReadWriter& w) { return w.SetContractAddrByDeployerAddr(A, B); }, "deployeraddr2contractaddr_" + A, B},
        {[](DBReadWriter& w) { return w.SetContractCodeByContractAddr(B, "6080"); }, "contractaddr2contractcode_" + B, "6080"},
        {[](DBReadWriter& w) { return w.SetContractDeployUtxoByContractAddr(B, H); }, "contractaddr2deployutxo_" + B, H},
        {[](DBReadWriter& w) { return w.SetLatestUtxoByContractAddr(B, H); }, "contractaddr2latestutxo_" + B, H},
        {[](DBReadWriter& w) { return w.SetMptValueByMptKey(B + "_node", "n"); }, "contractmpt_" + B + "_node", "n"},
    };
    DBReadWriter writer;
    for (const auto& c : cases)
    {
        ASSERT_EQ(c.write(writer), DB_SUCCESS) << c.key;
    }
    // Raw reads outside this transaction, so nothing is visible to it before the commit.
    ASSERT_EQ(writer.TransactionCommit(), 0);
    // A separate pass with EXPECT rather than ASSERT, so one run reports each key that differs.
    for (const auto& c : cases)
    {
        EXPECT_EQ(Raw(c.key), c.value) << c.key;
    }
}

TEST_F(KeySchemaTest, ReadersParseWhatTheWritersStored)
{
    {
        DBReadWriter w;
        ASSERT_EQ(w.SetBlockHeightByBlockHash(H, 77), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockTop(77), DB_SUCCESS);
        ASSERT_EQ(w.SetBalanceByAddress(A, -5), DB_SUCCESS);
        ASSERT_EQ(w.SetSignNumberByPeriod(150, A, 3), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddresses(A), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(A, H), DB_SUCCESS);
        // Written as raw text because the typed writer takes a number and could not store this.
        ASSERT_EQ(w.WriteData("M2_", "12x"), DB_SUCCESS);  // not a decimal
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    DBReader r;
    unsigned int height = 0;
    EXPECT_EQ(r.GetBlockHeightByBlockHash(H, height), DB_SUCCESS);
    EXPECT_EQ(height, 77u);
    // An empty hash is refused; it is not looked up as the bare prefix.
    EXPECT_EQ(r.GetBlockHeightByBlockHash("", height), DB_EMPTY_KEY);
    uint64_t top = 0;
    EXPECT_EQ(r.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 77u);
    int64_t balance = 0;
    EXPECT_EQ(r.GetBalanceByAddress(A, balance), DB_SUCCESS);
    EXPECT_EQ(balance, -5);
    uint64_t signs = 0;
    EXPECT_EQ(r.GetSignNumberByPeriod(150, A, signs), DB_SUCCESS);
    EXPECT_EQ(signs, 3u);

    // One marker serves both failing reads, since neither may touch its output: "12x" is refused
    // as a whole instead of being read as 12, and the absent key does not yield 0. Starting from
    // 42 makes a reset to zero visible.
    uint64_t untouched = 42;
    EXPECT_EQ(r.GetM2(untouched), DB_ERROR);
    EXPECT_EQ(r.GetDM(untouched), DB_NOT_FOUND);
    EXPECT_EQ(untouched, 42u);

    // "stakeaddr_" and "stakeaddr_" + address never mix; lists append.
    std::vector<std::string> list = {"earlier"};
    // The list starts non-empty to prove that the reader appends; callers reusing a vector must
    // clear it themselves, as is done below.
    EXPECT_EQ(r.GetStakeAddress(list), DB_SUCCESS);
    EXPECT_EQ(list, (std::vector<std::string>{"earlier", A}));
    list.clear();
    EXPECT_EQ(r.GetStakeAddressUtxo(A, list), DB_SUCCESS);
    EXPECT_EQ(list, (std::vector<std::string>{H}));
    list.clear();
    // An absent list is reported by status and adds no empty item.
    EXPECT_EQ(r.GetBonusaddr(list), DB_NOT_FOUND);
    EXPECT_TRUE(list.empty());
}

TEST_F(KeySchemaTest, HeightListsAndRanges)
{
    {
        DBReadWriter w;
        ASSERT_EQ(w.SetBlockHashByBlockHeight(1, "A"), DB_SUCCESS);
        // The last argument puts "C" in front of the "A" already stored, which gives "C_A_" below.
        // Without it new hashes go to the end, as with "E" and "F".
        ASSERT_EQ(w.SetBlockHashByBlockHeight(1, "C", true), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(2, "D"), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(3, "E"), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(3, "F"), DB_SUCCESS);
        ASSERT_EQ(w.SetSumHashByHeight(300, "s300"), DB_SUCCESS);
        ASSERT_EQ(w.SetCheckBlockHashsByBlockHeight(1000, "c1000"), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(Raw("blkht2blkhs_1"), "C_A_");
    DBReader r;
    std::string hash;
    // The single-hash reader answers the first item of the list, so the front flag decides which
    // hash of a height it returns.
    EXPECT_EQ(r.GetBlockHashByBlockHeight(1, hash), DB_SUCCESS);
    EXPECT_EQ(hash, "C");

    std::vector<std::string> hashes = {"stale"};
    // Both ends are included: heights ascend, and within a height the stored order is kept, so 1
    // to 3 gives C, A, then D, then E, F. Unlike the address lists, the output is cleared first
    // and "stale" disappears.
    EXPECT_EQ(r.GetBlockHashesByBlockHeight(1, 3, hashes), DB_SUCCESS);
    EXPECT_EQ(hashes, (std::vector<std::string>{"C", "A", "D", "E", "F"}));
    hashes = {"stale"};
    // Missing heights change the status but not the result: the hashes of heights 2 and 3 are
    // still delivered.
    EXPECT_EQ(r.GetBlockHashesByBlockHeight(2, 9, hashes), DB_NOT_FOUND);  // past the top
    EXPECT_EQ(hashes, (std::vector<std::string>{"D", "E", "F"}));
    hashes.clear();
    // A start above the end is refused as an invalid request.
    EXPECT_EQ(r.GetBlockHashesByBlockHeight(5, 3, hashes), DB_EMPTY_KEY);
    EXPECT_TRUE(hashes.empty());

    std::string text;
    // Sum hashes exist for positive multiples of 100. 250 and 1050 both leave a remainder of 50,
    // and 0 is refused although it divides evenly. 400 below is a valid height that was not
    // stored, hence the different status.
    for (uint64_t height : {0ULL, 250ULL, 1050ULL})
    {
        EXPECT_EQ(r.GetSumHashByHeight(height, text), DB_EMPTY_KEY) << height;
    }
    EXPECT_EQ(r.GetSumHashByHeight(300, text), DB_SUCCESS);
    EXPECT_EQ(text, "s300");
    EXPECT_EQ(r.GetSumHashByHeight(400, text), DB_NOT_FOUND);
    // Check hashes use steps of 1000, so 500 is refused here although it would be valid for a sum
    // hash.
    EXPECT_EQ(r.GetCheckBlockHashsByBlockHeight(500, text), DB_EMPTY_KEY);
    EXPECT_EQ(r.GetCheckBlockHashsByBlockHeight(0, text), DB_EMPTY_KEY);
    EXPECT_EQ(r.GetCheckBlockHashsByBlockHeight(1000, text), DB_SUCCESS);
    EXPECT_EQ(text, "c1000");

    std::vector<std::string> blocks;
    {
        DBReadWriter w;
        ASSERT_EQ(w.SetBlockByBlockHash("C", "blockC"), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    // Results stay aligned with the requested hashes: "A" has no block, so its place holds an
    // empty string. The reader was created before this block was committed and still sees it.
    EXPECT_EQ(r.GetBlocksByBlockHash({"C", "A"}, blocks), DB_NOT_FOUND);
    EXPECT_EQ(blocks, (std::vector<std::string>{"blockC", ""}));
}

TEST_F(KeySchemaTest, RemoversUndoTheWriters)
{
    {
        // Committed first, so the removers work on stored records and not on pending writes of
        // their own transaction.
        DBReadWriter w;
        ASSERT_EQ(w.SetUtxoHashsByAddress(A, H), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs(H, A, "5"), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(4, "X"), DB_SUCCESS);
        ASSERT_EQ(w.SetTopThousandSumhash(1000), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    {
        DBReadWriter w;
        ASSERT_EQ(w.RemoveUtxoHashsByAddress(A, H), DB_SUCCESS);
        // The value passed differs from the stored "5", yet the record goes: the key alone
        // decides.
        ASSERT_EQ(w.RemoveUtxoValueByUtxoHashs(H, A, "ignored"), DB_SUCCESS);
        ASSERT_EQ(w.RemoveBlockHashByBlockHeight(4, "X"), DB_SUCCESS);
        // The height passed does not have to match the stored 1000, because the key is fixed.
        ASSERT_EQ(w.RemoveTopThousandSumhash(0), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    // The literals are wrapped in std::string because a braced list in a range-for needs elements
    // of one type. Both list keys held a single item, so removing it must delete the key and not
    // leave an empty value.
    for (const std::string& key : {"addr2utxo_" + A, A + "_" + H, std::string("blkht2blkhs_4"), std::string("topthousandsumhs_")})
    {
        EXPECT_EQ(Raw(key), "<3>") << key;
    }
}
