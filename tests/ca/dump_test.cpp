// The labelled block and transaction dumps: golden texts of both forms, the data
// section's all-or-nothing rule, the time line and the range dump from a store.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "ca/algorithm.h"
#include "ca/test.h"
#include "db/db_api.h"
#include "tx_fixture.h"
#include "utils/address_util.h"

namespace
{
// Compares the printed forms of transactions and blocks, character by character where a golden
// text is given, with expectations put together from the colour codes below. Transfer() and
// Block() supply fixed messages that tests adjust before printing, and TxText() renders a
// transaction so its text can also be reused inside the expected block dump. Addresses in the
// expectations come from GenerateAddr() on the same one-byte keys that sign the messages.
// RangeDumpTest adds a scratch store: Store() fills it, and Dump() returns the dump, the result
// and the progress output separately.
const std::string kGreen = "\033[1m\033[40;32m";
const std::string kRed = "\033[1m\033[40;31m";
const std::string kYellow = "\033[1m\033[40;33m";
const std::string kBlue = "\033[1m\033[40;34m";
const std::string kWhite = "\033[1m\033[40;37m";
// Ends every attribute the sequences above switch on (bold, black background, text colour), so
// each coloured piece in an expectation closes with it.
const std::string kReset = "\033[0m";

bool Logged(const LogCapture& log, const std::string& text)
{
    for (const auto& line : log.Lines())
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// 2025-06-15 15:06:40 UTC.
constexpr uint64_t kTime = txtest::kTxTime;

class DumpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The expected times are written in UTC, so a machine's own zone must not shift them. The
        // last argument overwrites a TZ that is already set, and tzset() makes the C library take
        // it up. The setting belongs to the process and stays in force after the test.
        setenv("TZ", "Universal", 1);
        tzset();
    }
};

// Both parameters are strings of raw bytes, so swapping them would compile; the dumps show the
// signature first and the key second, as in "0102 : aa".
CSign Sign(const std::string& sign, const std::string& pub)
{
    CSign out;
    out.set_sign(sign);
    out.set_pub(pub);
    return out;
}

// A transfer with one signer, one input with one previous output, two outputs, two
// owners and one multi-signature.
CTransaction Transfer()
{
    CTransaction tx;
    tx.set_version(0);
    tx.set_time(kTime);
    tx.set_n(2);
    // Plain words instead of real addresses and hashes: the dump prints them as they stand and
    // only puts 0x in front.
    tx.set_identity("idaddr");
    tx.set_hash("abcd");
    tx.set_type("Tx");
    tx.set_consensus(7);
    // Type 1 keeps the data section empty; tests of that section replace the number.
    tx.set_txtype(1);
    tx.set_data("{\"x\":1}");
    *tx.add_verifysign() = Sign("\x01\x02", "\xaa");
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner("ownerA");
    utxo->add_owner("ownerB");
    CTxInput* vin = utxo->add_vin();
    vin->set_sequence(0);
    *vin->mutable_vinsign() = Sign("\x03", "\xbb");
    CTxPrevOutput* prev = vin->add_prevout();
    prev->set_hash("prevhash");
    prev->set_n(1);
    CTxOutput* out = utxo->add_vout();
    out->set_addr("toaddr");
    out->set_value(29000000);
    out = utxo->add_vout();
    out->set_addr("VirtualBurnGas");
    // Negative on purpose: the dumps must show it as -5 and not as a huge unsigned number.
    out->set_value(-5);
    *utxo->add_multisign() = Sign("\x04", "\xcc");
    return tx;
}

std::string TxText(const CTransaction& tx, bool colour)
{
    std::ostringstream out;
    // Checked here, so each text a test asks for also proves that printing returned 0.
    EXPECT_EQ(PrintTx(tx, colour, out), 0);
    return out.str();
}

TEST_F(DumpTest, TransferGoldenInBothForms)
{
    // Three different keys for the signer, the input and the multi-signature, so an address
    // printed in the wrong place shows up.
    const std::string a = GenerateAddr("\xaa");
    const std::string b = GenerateAddr("\xbb");
    const std::string c = GenerateAddr("\xcc");
    // Signatures and keys appear in hex, so the bytes 01 02 become 0102. Nothing stands between
    // "data ->" and "version" for a transfer, while its raw data still follows the dashed line. In
    // this form the multi-signature address has no brackets.
    const std::string plain =
        "TxHash -> 0xabcd\n"
        "n -> 2\n"
        "identity -> 0xidaddr\n"
        "type -> Tx\n"
        "verifySign[1]\n"
        "Verify Sign 0102 : aa[0x" + a + "]\n"
        "Transaction signer -> [0x" + a + "]\n"
        "Owner -> [0xownerA][0xownerB]\n"
        "vin[0] sequence -> 0\n"
        "vin[0] sign -> 03 : bb[0x" + b + "]\n"
        "vin[0] Prev Output Hash -> 1 : 0xprevhash\n"
        "vout[0] public key -> [0xtoaddr]\n"
        "vout[0] value -> [29000000]\n"
        "vout[1] public key -> [0xVirtualBurnGas]\n"
        "vout[1] value -> [-5]\n"
        "multiSign[0] -> 04 : cc0x" + c + "\n"
        "Time -> 2025/06/15 15:06:40\n"
        "(1750000000000000)\n"
        "data -> \n"
        "version -> 0\n"
        "----------------------------\n"
        "{\"x\":1}\n";
    EXPECT_EQ(TxText(Transfer(), false), plain);

    const auto g = [](const std::string& text) { return kGreen + text + kReset; };
    // More than escapes differs from the plain form: the identity gains brackets and a trailing
    // space, and the multi-signature address gains brackets. The hash is red and the values are
    // yellow, but the previous output hash stays uncoloured.
    const std::string colour =
        "TxHash -> " + kRed + "0xabcd" + kReset + "\n"
        "n -> 2\n"
        "identity -> [" + g("0xidaddr") + "] \n"
        "type -> Tx\n"
        "verifySign[1]\n"
        "Verify Sign 0102 : aa[" + g("0x" + a) + "]\n"
        "Transaction signer -> [" + g("0x" + a) + "]\n"
        "Owner -> [" + g("0xownerA") + "][" + g("0xownerB") + "]\n"
        "vin[0] sequence -> 0\n"
        "vin[0] sign -> 03 : bb[" + g("0x" + b) + "]\n"
        "vin[0] Prev Output Hash -> 1 : 0xprevhash\n"
        "vout[0] public key -> [" + g("0xtoaddr") + "]\n"
        "vout[0] value -> [" + kYellow + "29000000" + kReset + "]\n"
        "vout[1] public key -> [" + g("0xVirtualBurnGas") + "]\n"
        "vout[1] value -> [" + kYellow + "-5" + kReset + "]\n"
        "multiSign[0] -> 04 : cc[" + g("0x" + c) + "]\n"
        "Time -> 2025/06/15 15:06:40\n"
        "(1750000000000000)\n"
        "data -> \n"
        "version -> 0\n"
        "----------------------------\n"
        "{\"x\":1}\n";
    EXPECT_EQ(TxText(Transfer(), true), colour);
}

TEST_F(DumpTest, EmptyIdentityInBothForms)
{
    CTransaction tx = Transfer();
    tx.clear_identity();
    // An empty identity must not leave a lone 0x behind. The coloured form still writes its
    // brackets around an empty green piece.
    EXPECT_NE(TxText(tx, false).find("\nidentity -> \ntype -> "), std::string::npos);
    EXPECT_NE(TxText(tx, true).find("\nidentity -> [" + kGreen + kReset + "] \ntype -> "), std::string::npos);
}

// The text between "data -> \n" and "version -> ".
std::string Section(const CTransaction& tx)
{
    const std::string text = TxText(tx, false);
    // 9 is the length of the marker including its newline. The search relies on the marker being
    // in the text, which the golden tests check.
    const size_t from = text.find("data -> \n") + 9;
    // The raw data is printed after the version line, so nothing in it can be taken for the end of
    // the section. An empty section gives length 0.
    return text.substr(from, text.find("version -> ") - from);
}

TEST_F(DumpTest, DataSectionIsWholeOrEmpty)
{
    struct Case
    {
        const char* name;
        uint32_t txType;
        std::string data;
        std::string section;
    };
    // Consensus 7 comes from Transfer(); only the type number differs between the three heads.
    const std::string head4 = "  TxType : 4\n  Consensus : 7\n  Gas : 0\n  Cost : 0\n";
    const std::string head2 = "  TxType : 2\n  Consensus : 7\n  Gas : 0\n  Cost : 0\n";
    const std::string head3 = "  TxType : 3\n  Consensus : 7\n  Gas : 0\n  Cost : 0\n";
    // One unusable field empties the whole section, head included: a stake amount of -1 also
    // removes the lines that could have been printed. The good stake amount, 200000000000, does
    // not fit in 32 bits, and its rate of 0.05 is printed with six decimals. The 200 nested
    // brackets are well-formed JSON and are still refused because of their depth.
    const Case cases[] = {
        {"invest", 4, R"({"TxInfo":{}})", head4},
        {"stake", 2, R"({"TxInfo":{"StakeType":"Node","StakeAmount":200000000000,"CommissionRate":0.05}})",
         head2 + "  StakeType : Node\n  StakeAmount : 200000000000\n  CommissionRate : 0.050000\n"},
        {"unstake", 3, R"({"TxInfo":{"UnstakeUtxo":"ab12"}})", head3 + "  UnstakeUtxo : 0xab12\n"},
        {"stake without TxInfo", 2, R"({"Other":1})", ""},
        {"stake amount negative", 2, R"({"TxInfo":{"StakeType":"Node","StakeAmount":-1,"CommissionRate":0.05}})", ""},
        {"stake type not text", 2, R"({"TxInfo":{"StakeType":1,"StakeAmount":1,"CommissionRate":0.05}})", ""},
        {"unstake utxo not text", 3, R"({"TxInfo":{"UnstakeUtxo":5}})", ""},
        {"not JSON", 4, "not json", ""},
        {"nested too deep", 4, std::string(200, '[') + std::string(200, ']'), ""},
        {"transfer", 1, R"({"TxInfo":{}})", ""},
    };
    for (const auto& c : cases)
    {
        CTransaction tx = Transfer();
        // Only the number changes while the type text stays "Tx", so the section must be chosen by
        // the number.
        tx.set_txtype(c.txType);
        tx.set_data(c.data);
        EXPECT_EQ(Section(tx), c.section) << c.name;
    }
}

TEST_F(DumpTest, TimeLine)
{
    struct Case
    {
        uint64_t time;
        bool colour;
        std::string text;
    };
    // Months, days and clock fields are not padded here, unlike the time line of a transaction.
    // Fractions of a second are cut off, not rounded: 1750000000999999 still reads 15:6:40, and
    // the full count follows in brackets.
    const Case cases[] = {
        {0, false, "1970-1-1 0:0:0(0)\n"},
        {1721088000000000, false, "2024-7-16 0:0:0(1721088000000000)\n"},
        {kTime + 999999, false, "2025-6-15 15:6:40(1750000000999999)\n"},
        {0, true, kWhite + "1970-1-1 0:0:0(0)" + kReset + "\n"},
    };
    for (const auto& c : cases)
    {
        std::ostringstream out;
        EXPECT_EQ(PrintFormatTime(c.time, c.colour, out), 0);
        EXPECT_EQ(out.str(), c.text) << c.time;
    }
}

// Signed with a key that Transfer() does not use and without transactions, which each test adds as
// it needs. Time 0 gives the 1970 date in the expected texts.
CBlock Block()
{
    CBlock block;
    block.set_height(3);
    block.set_merkleroot("merkle");
    block.set_prevhash("prev");
    block.set_hash("bhash");
    block.set_time(0);
    block.set_data("bdata");
    *block.add_sign() = Sign("\x05", "\xdd");
    return block;
}

TEST_F(DumpTest, BlockGoldenSignersGreenInBothForms)
{
    CBlock block = Block();
    *block.add_txs() = Transfer();
    // Block signers are green even in the plain form and have no 0x in front, unlike the addresses
    // of a transaction.
    const std::string d = kGreen + GenerateAddr("\xdd") + kReset;
    // Only the hash and the time depend on the colour setting, so they are the parameters and the
    // rest is shared by both forms.
    const auto head = [&](const std::string& hash, const std::string& time) {
        return "\n"
               "BlockInfo ---------------------- > height [3]\n"
               "HashMerkleRoot -> merkle\n"
               "HashPrevBlock -> prev\n"
               "BlockHash -> " + hash + "\n"
               "blockverifySign[1]\n"
               "block Verify Sign 05 : dd[" + d + "]\n"
               "block signer -> [" + d + "]\n"
               "Time-> " + time + "\n"
               "TX_INFO -----------> index[0]\n";
    };
    for (const bool colour : {false, true})
    {
        const std::string expected =
            colour ? head(kBlue + "bhash" + kReset, kWhite + "1970-1-1 0:0:0(0)" + kReset)
                   : head("bhash", "1970-1-1 0:0:0(0)");
        std::ostringstream out;
        EXPECT_EQ(PrintBlock(block, colour, out), 0);
        // The transaction part must equal what PrintTx writes on its own, so a change there
        // carries over to the block dump.
        EXPECT_EQ(out.str(), expected + TxText(Transfer(), colour) + "Block data ------->bdata\n") << colour;
    }
}

TEST_F(DumpTest, BareBlockAndContractBlocks)
{
    CBlock bare = Block();
    bare.clear_sign();
    std::ostringstream out;
    PrintBlock(bare, false, out);
    // Without signatures and transactions the time line directly follows the count, and the data
    // line directly follows the time.
    EXPECT_NE(out.str().find("blockverifySign[0]\nTime-> 1970-1-1 0:0:0(0)\nBlock data ------->bdata\n"),
              std::string::npos);

    struct Case
    {
        std::vector<uint32_t> types;
        int result;
    };
    // The first transaction decides: {1, 8} is refused although a contract type follows, and {7,
    // 1} is accepted although a transfer follows. A block without transactions is refused too.
    const Case cases[] = {{{}, -1}, {{1, 8}, -1}, {{8}, 0}, {{7, 1}, 0}};
    for (const auto& c : cases)
    {
        CBlock block = Block();
        for (const uint32_t type : c.types)
        {
            block.add_txs()->set_txtype(type);
        }
        std::ostringstream contract;
        EXPECT_EQ(PrintContractBlock(block, false, contract), c.result);
        if (c.result != 0)
        {
            // A refusal must leave the stream untouched, not stop after a partial head.
            EXPECT_EQ(contract.str(), "");
            continue;
        }
        std::ostringstream full;
        PrintBlock(block, false, full);
        // The contract form is the full dump without its last line, the block data.
        EXPECT_EQ(contract.str() + "Block data ------->bdata\n", full.str());
    }
}

TEST_F(DumpTest, ShortDumpsToStandardOutput)
{
    CBlock block = Block();
    block.set_version(0);
    block.set_info("binfo");
    *block.add_txs() = Transfer();
    CTransaction contract = Transfer();
    // An input without a signature but with a contract address, so that the contractaddr line is
    // expected where the other input shows scriptSig.addr.
    contract.mutable_utxo()->mutable_vin(0)->clear_vinsign();
    contract.mutable_utxo()->mutable_vin(0)->set_contractaddr("caddr");
    *block.add_txs() = contract;
    // This dump takes no stream and writes to standard output, so the text has to be captured.
    testing::internal::CaptureStdout();
    ca_algorithm::PrintBlock(block);
    const std::string text = testing::internal::GetCapturedStdout();
    const std::string rule(120, '=');
    // rfind() with position 0 can match only at the start, so this checks how the text begins.
    EXPECT_EQ(text.rfind("version:0\nhash:bhash\nprevhash:prev\nheight:3\nmerkleroot:merkle\n" + rule + "\n", 0), 0u);
    EXPECT_NE(text.find("\t\tsign_pre_hash.addr:" + GenerateAddr("\xaa") + "\n"), std::string::npos);
    EXPECT_NE(text.find("\t\tvin.sequence:0\n\t\t\tprevout.hash:prevhash\n\t\t\tprevout.n:1\n\t\t\tscriptSig.addr:" +
                        GenerateAddr("\xbb") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t\t\tprevout.n:1\n\t\t\tcontractaddr:caddr\n"), std::string::npos);
    EXPECT_NE(text.find("\t\tvout.scriptpubkey:toaddr\n\t\tvout.value:29000000\n"), std::string::npos);
    // Every owner is followed by a comma and a space, the last one included. Hashes and addresses
    // have no 0x in this form.
    EXPECT_NE(text.find("\ttx.owner:ownerA, ownerB, \n\ttx.n:2\n\ttx.identity:idaddr\n\ttx.hash:abcd\n"),
              std::string::npos);
    const std::string tail = "data:bdata\ninfo:binfo\ntime:0\n" + rule + "\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

class RangeDumpTest : public DumpTest
{
protected:
    // The hash is always entered at its height, but an empty raw leaves out the block itself. That
    // produces a height that names a block the store does not hold.
    static void Store(uint64_t height, const std::string& hash, const std::string& raw)
    {
        DBReadWriter writer("dump test");
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(static_cast<unsigned int>(height), hash), 0);
        if (!raw.empty())
        {
            ASSERT_EQ(writer.SetBlockByBlockHash(hash, raw), 0);
        }
        // Each call commits its own writer, so the entry is in place before the next call and
        // before the dump reads it.
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    static CBlock At(uint64_t height, const std::string& hash, uint64_t time)
    {
        CBlock block;
        block.set_height(static_cast<int64_t>(height));
        block.set_hash(hash);
        block.set_time(time);
        return block;
    }
    static std::string Dump(uint64_t start, uint64_t end, int& result, std::string& progress)
    {
        std::ostringstream out;
        // Progress goes to standard output while the dump goes to the stream, so the two can be
        // compared separately. Reading the captured text also ends the capture, which has to
        // happen before the next one starts.
        testing::internal::CaptureStdout();
        result = PrintRocksdb(start, end, false, out);
        progress = testing::internal::GetCapturedStdout();
        return out.str();
    }
    // GoogleTest creates a new fixture object for each test, so this member is built before the
    // test body and destroyed after it.
    txtest::ScratchStore _store{0};
};

TEST_F(RangeDumpTest, HeightsDownwardBlocksByTime)
{
    Store(0, "g0", At(0, "g0", 1).SerializeAsString());
    // The later block has the smaller hash: ordering by hash would put aaaa first, ordering by
    // time puts zzzz (10) before aaaa (20).
    Store(1, "aaaa", At(1, "aaaa", 20).SerializeAsString());
    Store(1, "zzzz", At(1, "zzzz", 10).SerializeAsString());
    int result = 1;
    std::string progress;
    const std::string text = Dump(0, 1, result, progress);
    EXPECT_EQ(result, 0);
    // Progress counts heights, not blocks: three stored blocks give two lines.
    EXPECT_EQ(progress, "rate of progress------>1/1\nrate of progress------>2/1\n");
    const size_t z = text.find("BlockHash -> zzzz");
    const size_t a = text.find("BlockHash -> aaaa");
    const size_t g = text.find("BlockHash -> g0");
    // npos is the largest possible position, so once g0 is known to be found, the two comparisons
    // below also prove that the other blocks were found.
    ASSERT_NE(g, std::string::npos);
    EXPECT_LT(z, a);
    EXPECT_LT(a, g);

    // Both ends belong to the range, so 0 to 0 still dumps one height.
    const std::string one = Dump(0, 0, result, progress);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(progress, "rate of progress------>1/0\n");
    EXPECT_NE(one.find("BlockHash -> g0"), std::string::npos);
    EXPECT_EQ(one.find("BlockHash -> aaaa"), std::string::npos);
}

TEST_F(RangeDumpTest, StartAboveEndWritesNothing)
{
    LogCapture log;
    int result = 0;
    std::string progress;
    EXPECT_EQ(Dump(5, 3, result, progress), "");
    EXPECT_EQ(result, -1);
    // The range is refused before any progress is reported.
    EXPECT_EQ(progress, "");
    EXPECT_TRUE(Logged(log, "start > end"));
}

TEST_F(RangeDumpTest, BadBlocksAreLoggedAndMarkedNotShownEmpty)
{
    Store(2, "good", At(2, "good", 5).SerializeAsString());
    Store(2, "gone", "");
    // Every 0xff byte announces that another one follows, so the first number never ends and
    // protobuf cannot parse the block.
    Store(2, "junk", std::string("\xff\xff\xff\xff", 4));
    LogCapture log;
    int result = 1;
    std::string progress;
    const std::string text = Dump(2, 2, result, progress);
    // Bad blocks do not fail the dump: the result stays 0 and the good block at the same height is
    // still printed.
    EXPECT_EQ(result, 0);
    EXPECT_NE(text.find("Block gone at height 2 cannot be read\n"), std::string::npos);
    EXPECT_NE(text.find("Block junk at height 2 does not parse\n"), std::string::npos);
    // Only the good block is dumped: no empty block stands in for a bad one.
    EXPECT_EQ(text.find("BlockInfo"), text.rfind("BlockInfo"));
    EXPECT_NE(text.find("BlockHash -> good"), std::string::npos);
    // Each bad block is reported twice, in the dump for its reader and in the log, with its hash
    // and height in both.
    EXPECT_TRUE(Logged(log, "gone at height 2 cannot be read"));
    EXPECT_TRUE(Logged(log, "junk at height 2 does not parse"));
}
}  // namespace
