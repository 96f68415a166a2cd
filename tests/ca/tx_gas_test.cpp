// The fee of a transaction: its size in units times the price.
#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"

namespace
{
// A transaction of `owners` owner entries spending `prevOuts` outputs in all (spread
// over one input per owner), with `vouts` outputs.
CTransaction Shaped(int owners, int prevOuts, int vouts, const std::string& type = "Tx")
{
    CTransaction tx;
    tx.set_type(type);
    for (int i = 0; i < owners; ++i)
    {
        // The owner texts are 6 bytes long here, yet the expected figures below charge 34 units
        // per owner whatever the length.
        tx.mutable_utxo()->add_owner("owner" + std::to_string(i));
        tx.mutable_utxo()->add_vin();
    }
    for (int i = 0; i < prevOuts; ++i)
    {
        // The first loop must have made the inputs already, and `owners` must be above 0 if
        // anything is spent. Shaped(2, 3, 4) gives input 0 two outputs and input 1 one. The
        // one-byte hash still counts as a flat 64 units.
        tx.mutable_utxo()->mutable_vin(i % owners)->add_prevout()->set_hash("h");
    }
    for (int i = 0; i < vouts; ++i)
    {
        // Values differ per output, while the expected fee depends only on how many outputs there
        // are.
        tx.mutable_utxo()->add_vout()->set_value(i);
    }
    return tx;
}
}  // namespace

TEST(TxGas, FiguresOfSizeAndTexts)
{
    struct Case
    {
        const char* what;
        CTransaction tx;
        uint64_t gas;
    };
    CTransaction withInfo = Shaped(1, 1, 3);
    withInfo.set_info("twelve bytes");
    CTransaction allTexts = Shaped(2, 3, 4);
    allTexts.set_data("{\"TxInfo\":{}}");  // 13 bytes
    allTexts.set_info("abc");
    allTexts.set_reserve0("r");
    allTexts.set_reserve1("rr");
    // Signatures, identity, hash and numbers do not count.
    CTransaction signedOne = Shaped(1, 1, 3);
    signedOne.set_identity("identity");
    signedOne.set_hash(std::string(64, 'a'));
    signedOne.set_time(123);
    signedOne.add_verifysign()->set_sign(std::string(64, 's'));
    signedOne.mutable_utxo()->add_multisign()->set_pub(std::string(44, 'p'));
    signedOne.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_sign("x");
    CTransaction genesis = Shaped(1, 1, 1, "Genesis");
    // Units are 34 per owner, 64 per spent output, 34 per output, plus the byte length of type,
    // data, info and both reserves; the price is 100. The first case is 34 + 64 + 3 * 34 + 2 = 202
    // units, so 20200.
    const std::vector<Case> cases = {
        {"transfer of one owner, one spent output, three outputs", Shaped(1, 1, 3), 20200},
        {"the same with an info of 12 bytes", withInfo, 21400},
        {"two owners, three spent outputs, four outputs", Shaped(2, 3, 4), (68 + 192 + 136 + 2) * 100},
        {"the same with every text", allTexts, (68 + 192 + 136 + 2 + 13 + 3 + 1 + 2) * 100},
        {"signatures and numbers", signedOne, 20200},
        {"genesis kind", genesis, (34 + 64 + 34 + 7) * 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        uint64_t gas = 0;
        EXPECT_EQ(CalculateGas(c.tx, gas), 0);
        EXPECT_EQ(gas, c.gas);
    }
}

TEST(TxGas, CreatingSideAgreesWithTheVerifyingSide)
{
    CTransaction tx = Shaped(1, 2, 0);
    tx.set_info("desc");
    uint64_t planned = 0;
    // The output count is passed in because a builder needs the fee before its outputs exist: the
    // burn output carries the fee as its value.
    ASSERT_EQ(GenerateGas(tx, 3, planned), 0);
    for (int i = 0; i < 3; ++i)
    {
        // Empty outputs are enough, since neither address nor value enters the fee.
        tx.mutable_utxo()->add_vout();
    }
    uint64_t finished = 0;
    ASSERT_EQ(CalculateGas(tx, finished), 0);
    EXPECT_EQ(planned, finished);
}

TEST(TxGas, OtherTypeTextsHaveNoGas)
{
    LogCapture log;
    // The type match is case-sensitive: "tx" is not "Tx".
    const CTransaction other = Shaped(1, 1, 3, "tx");
    uint64_t gas = 0;
    EXPECT_EQ(CalculateGas(other, gas), -1);
    EXPECT_EQ(gas, 0u);
    EXPECT_EQ(GenerateGas(other, 3, gas), -1);
    uint64_t count = 500;
    // Unlike the two calls above, this one returns 0 for an unknown type and shows it only by
    // leaving the count as it was.
    EXPECT_EQ(TestGenerateGas(other, 2, count), 0);
    EXPECT_EQ(count, 500u);
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "[error]: gas = 0 !"), 2);
}

TEST(TxGas, TestCountAddsOutputsAndTextsWithoutPrice)
{
    CTransaction tx = Shaped(3, 5, 9);  // owners, inputs and own outputs do not count
    uint64_t count = 500;
    // 500 + 2 * 34 for the outputs + 2 for "Tx" = 570.
    EXPECT_EQ(TestGenerateGas(tx, 2, count), 0);
    EXPECT_EQ(count, 570u);
    tx.set_info("1234");
    // The count accumulates across calls: 570 + 2 for the type + 4 for the info = 576.
    EXPECT_EQ(TestGenerateGas(tx, 0, count), 0);
    EXPECT_EQ(count, 576u);
}

TEST(TxAmounts, SumsRefuseOverflowInsteadOfWrapping)
{
    int64_t total = INT64_MAX - 1;
    EXPECT_TRUE(AddAmount(total, 1));
    EXPECT_EQ(total, INT64_MAX);
    // A refused addition must leave the total as it was.
    EXPECT_FALSE(AddAmount(total, 1));
    EXPECT_EQ(total, INT64_MAX);
    int64_t low = INT64_MIN;
    EXPECT_FALSE(AddAmount(low, -1));
    EXPECT_EQ(low, INT64_MIN);

    CTxUtxo utxo;
    for (int i = 0; i < 1000; ++i)
    {
        utxo.add_vout()->set_value(INT64_MAX / 1000);
    }
    int64_t sum = 0;
    EXPECT_TRUE(SumVoutValues(utxo, sum));
    EXPECT_EQ(sum, INT64_MAX / 1000 * 1000);
    // The first 1000 values end 807 below INT64_MAX, so one more cannot fit.
    utxo.add_vout()->set_value(INT64_MAX / 1000);
    int64_t start = 7;
    EXPECT_FALSE(SumVoutValues(utxo, start));
    EXPECT_EQ(start, 7);
}
