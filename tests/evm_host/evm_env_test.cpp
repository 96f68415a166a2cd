// The execution environment and the address and byte conversions of contract runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/hex.h"
#include "ca/transaction.h"
#include "evm_store_fixture.h"

using namespace evmtest;

// Checks the pieces from which a contract run is set up: address and word conversions, block
// values, the transaction context, the call message and the hosts for calls and deploys. The
// EvmEnvUtils tests compute from literals alone, while the EvmEnvStore tests put balances,
// contracts or deployer records into the fixture's store and then ask the environment functions
// what they make of them. The chain id tests bring their own scratch stores, because they need to
// control when the genesis hash appears.
TEST(EvmEnvUtils, StringToEvmAddrTakesOnlyEvenDigitsUpToForty)
{
    const std::string forty = "00000000000000000000000000000000000a11ce";
    const zvm::Address alice = *zvm::AddressFromHex(forty);
    zvm::Address short2;
    short2.bytes[19] = 0xce;
    struct Case
    {
        std::string text;
        zvm::Address want;
    };
    // Rejected text gives the zero address and no error, so a caller cannot tell it from a real
    // zero address. Short text fills from the right: "ce" lands in byte 19.
    const Case cases[] = {
        {forty, alice},
        {"0x" + forty, alice},
        {"00" + forty, zvm::Address{}},   // 42 digits
        {forty.substr(1), zvm::Address{}},  // odd
        {"ce", short2},                    // right-aligned
        {"zz", zvm::Address{}},
    };
    for (const auto& c : cases) EXPECT_EQ(evm_utils::StringToEvmAddr(c.text), c.want) << c.text;
    // The text form comes back in checksum casing, so the lowercase input itself would not be a
    // fair comparison.
    EXPECT_EQ(evm_utils::EvmAddrToString(alice), evm_utils::ToChecksumAddress(forty));
}

TEST(EvmEnvUtils, Uint32WordRoundTrip)
{
    // Four bytes are eight hex digits, which leaves 56 leading zeros in the 64-digit word.
    const zvm::Bytes32 w = evm_utils::Uint32ToEvmcUint256be(0x01020304);
    EXPECT_EQ(zvm::Hex(w), std::string(56, '0') + "01020304");
    EXPECT_EQ(evm_utils::EvmcUint256beToUint32(w), 0x01020304u);
    zvm::Bytes32 high = w;
    high.bytes[0] = 0xff;  // bytes before the last four do not count
    EXPECT_EQ(evm_utils::EvmcUint256beToUint32(high), 0x01020304u);
}

TEST(EvmEnvUtils, BlockTimestampOnTheFiveSecondGrid)
{
    // Microseconds go in and whole seconds come out, rounded down to a multiple of five: 9999999
    // is 9 s and gives 5. The last input is 2^63, one more than int64_t can hold, and gives -1.
    const std::pair<uint64_t, int64_t> cases[] = {
        {0, 0},
        {4999999, 0},
        {5000000, 5},
        {9999999, 5},
        {1700000005000000ULL, 1700000005},
        {1700000009999999ULL, 1700000005},
        {9223372036854775808ULL, -1},
    };
    for (const auto& [us, want] : cases) EXPECT_EQ(evm_environment::CalculateBlockTimestamp(us), want) << us;
}

class EvmEnvStore : public EvmStoreTest
{
};

TEST_F(EvmEnvStore, TxContextIsTheSameOnEveryNode)
{
    zvm::TxContext ctx;
    ASSERT_EQ(evm_environment::MakeTxContext(Addr("a11ce"), ctx, 1700000005, 4294967297LL, 100), 0);
    // The value passed is 2^32 + 1 and only its low 32 bits reach the word, hence 1.
    EXPECT_EQ(ctx.prevRandao, evm_utils::Uint32ToEvmcUint256be(1));
    EXPECT_EQ(ctx.chainId, evm_utils::Uint32ToEvmcUint256be(424));
    EXPECT_TRUE(ctx.coinbase.IsZero());
    EXPECT_EQ(ctx.origin, evm_utils::StringToEvmAddr("a11ce"));
    EXPECT_EQ(ctx.blockNumber, 100);
    EXPECT_EQ(ctx.blockTimestamp, 1700000005);
    EXPECT_EQ(ctx.gasPrice, evm_utils::Uint32ToEvmcUint256be(1));
    EXPECT_EQ(ctx.baseFee, evm_utils::Uint32ToEvmcUint256be(1));
}

TEST_F(EvmEnvStore, CallMessageGasIsTheBalanceCappedAndValueBigEndian)
{
    const std::string rich = Addr("0a11ce"), poor = Addr("0b0b");
    // One balance lies above the gas cap and one below it, so both sides of the limit are hit. The
    // amount is not taken off first: the poor sender transfers 5 of 1000 and still gets 1000 gas.
    Fund({{rich, 2 * ZorEvm::kMaxRunGas}, {poor, 1000}});
    const std::vector<uint8_t> input{1, 2, 3};
    struct Case
    {
        std::string from;
        uint64_t amount;
        int64_t gas;
        std::string value;
    };
    const Case cases[] = {
        {rich, 0, ZorEvm::kMaxRunGas, std::string(64, '0')},
        {poor, 5, 1000, std::string(62, '0') + "05"},
    };
    for (const auto& c : cases)
    {
        zvm::Message m;
        ASSERT_EQ(evm_environment::MakeCallMessage(evm_utils::StringToEvmAddr(c.from), evm_utils::StringToEvmAddr("c0de"),
                                                   input, c.amount, m),
                  0);
        EXPECT_EQ(m.gas, c.gas) << c.from;
        EXPECT_EQ(zvm::Hex(m.value), c.value) << c.from;
        EXPECT_EQ(m.kind, zvm::CallKind::kCall);
        EXPECT_EQ(m.input.size(), 3u);
        // The RPC variant ignores the balance: even the sender with 1000 gets the full cap.
        zvm::Message rpc;
        ASSERT_EQ(evm_environment::RPC_MakeCallMessage(evm_utils::StringToEvmAddr(c.from),
                                                       evm_utils::StringToEvmAddr("c0de"), input, c.amount, rpc),
                  0);
        EXPECT_EQ(rpc.gas, ZorEvm::kMaxRunGas);
    }
    // This sender was never funded. The 7 is a marker which shows that a failed call leaves the
    // message as it was.
    zvm::Message untouched;
    untouched.gas = 7;
    EXPECT_EQ(evm_environment::MakeCallMessage(evm_utils::StringToEvmAddr("dead"), evm_utils::StringToEvmAddr("c0de"),
                                               input, 0, untouched),
              -1);
    EXPECT_EQ(untouched.gas, 7);
}

TEST_F(EvmEnvStore, NonceCountsDeployedContracts)
{
    const std::string deployer = Addr("d0"), other = Addr("d1");
    DBReadWriter w("evm nonce");
    ASSERT_EQ(w.SetContractAddrByDeployerAddr(deployer, Addr("c1")), DB_SUCCESS);
    ASSERT_EQ(w.SetContractAddrByDeployerAddr(deployer, Addr("c2")), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
    // The nonce is the number of contracts recorded for the deployer, so an address without
    // records starts at 0 and its next nonce is 1.
    EXPECT_EQ(evm_environment::GetNonce(other), 0);
    EXPECT_EQ(evm_environment::GetNextNonce(other), 1);
    EXPECT_EQ(evm_environment::GetNonce(deployer), 2);
    EXPECT_EQ(evm_environment::GetNextNonce(deployer), 3);
}

TEST_F(EvmEnvStore, DeployHostHasAnEmptyTrieAndAZeroFirstTransfer)
{
    EvmHost host;
    const std::string from = Addr("a11ce"), to = Addr("c0de01");
    ASSERT_EQ(evm_environment::MakeDeployHost(from, to, host, 1700000005, 7, 100, 0), 0);
    ASSERT_EQ(host.transfers.size(), 1u);
    EXPECT_EQ(host.transfers[0].from, from);
    EXPECT_EQ(host.transfers[0].to, to);
    EXPECT_EQ(host.transfers[0].amount, 0u);
    // The lookup with at() throws unless the host has already entered an account for the new
    // contract.
    ZorAccount& account = host.accounts.at(evm_utils::StringToEvmAddr(to));
    EXPECT_EQ(account.trie->Get(std::string(64, '1')), "");
    EXPECT_EQ(host.createNonce, 0);
}

TEST_F(EvmEnvStore, CallHostFailsWithoutARootHashRecord)
{
    EvmHost host;
    // Unlike a deploy, a call needs the contract's storage root to be on record, and nothing was
    // stored for this address.
    EXPECT_EQ(evm_environment::MakeCallHost(Addr("a11ce"), Addr("c0de77"), 0, {0x00}, host, 1, 1, 1), -3);
}

TEST_F(EvmEnvStore, BlockValuesComeBackFromTheTransaction)
{
    CTransaction tx;
    // The second number exceeds 32 bits and must come back whole; the cut happens only when the
    // context word is built.
    tx.set_data(MakeTxInfoData({{"blockTimestamp", 1700000005}, {"blockPrevRandao", 4294967297LL}}));
    EXPECT_EQ(evm_environment::GetBlockTimestamp(tx), 1700000005);
    EXPECT_EQ(evm_environment::GetBlockPrevRandao(tx), 4294967297LL);
    // Text that does not parse, a number given as a string, and a missing key all end in -1. The
    // second entry also lacks blockPrevRandao altogether.
    const std::string bad[] = {"not json", MakeTxInfoData({{"blockTimestamp", "5"}}), "{}"};
    for (const std::string& data : bad)
    {
        CTransaction other;
        other.set_data(data);
        EXPECT_EQ(evm_environment::GetBlockTimestamp(other), -1) << data;
        EXPECT_EQ(evm_environment::GetBlockPrevRandao(other), -1) << data;
    }
}

TEST_F(EvmEnvStore, PrevRandaoSumsTheHashesOfTheOutputs)
{
    const std::string a = Addr("a11ce");
    // Must run before the funding below, since it expects an address without outputs.
    EXPECT_EQ(evm_environment::CalculateBlockPrevRandao(a), -1);
    Fund({{a, 1000}});
    std::vector<std::string> hashes;
    DBReader reader;
    ASSERT_EQ(reader.GetUtxoHashsByAddress(a, hashes), DB_SUCCESS);
    ASSERT_EQ(hashes.size(), 1u);
    int64_t sum = 0;
    // The sum is over character codes, not digit values: "a1" would add 97 + 49. The cast keeps
    // the result equal on platforms where plain char is unsigned.
    for (char ch : hashes[0]) sum += static_cast<signed char>(ch);
    EXPECT_EQ(evm_environment::CalculateBlockPrevRandao(a), sum);
}

TEST_F(EvmEnvStore, ContractCodeReadsStoredHex)
{
    StoreContract(Addr("c1"), "6001", nullptr);
    StoreContract(Addr("c2"), "zz", nullptr);
    struct Case
    {
        std::string addr;
        int ret;
        std::vector<uint8_t> code;
    };
    // The 0xaa already in the buffer must survive both failures. A contract that is not stored
    // answers with a positive 1, so a check for negative codes alone would miss it.
    const Case cases[] = {{Addr("c1"), 0, {0x60, 0x01}}, {Addr("c2"), -4, {0xaa}}, {Addr("c3"), 1, {0xaa}}};
    for (const auto& c : cases)
    {
        std::vector<uint8_t> code{0xaa};
        EXPECT_EQ(evm_utils::GetContractCode(c.addr, code), c.ret) << c.addr;
        EXPECT_EQ(code, c.code) << c.addr;
    }
}

// Runs in a process of its own (see CMakeLists.txt): the id is kept once computed.
TEST(EvmEnvChainId, FollowsTheGenesisHashAndWaitsForIt)
{
    txtest::ScratchStore first{3};
    // A failed lookup must not be kept, or the later calls in this test could not reach 424.
    EXPECT_EQ(evm_environment::GetChainId(), -1);
    zvm::TxContext ctx;
    EXPECT_EQ(evm_environment::MakeTxContext(Addr("a11ce"), ctx, 1, 1, 1), -2);
    {
        DBReadWriter w("genesis");
        ASSERT_EQ(w.SetBlockHashByBlockHeight(0, kGenesisHash, true), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(evm_environment::GetChainId(), 424);
    EXPECT_EQ(evm_environment::GetChainId(), 424);
}

// Shows something only where no id was computed before; otherwise the kept value would answer
// without this store being read.
TEST(EvmEnvChainId, SameGenesisGivesTheSameIdOnAnotherStore)
{
    txtest::ScratchStore second{3};
    DBReadWriter w("genesis");
    ASSERT_EQ(w.SetBlockHashByBlockHeight(0, kGenesisHash, true), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
    EXPECT_EQ(evm_environment::GetChainId(), 424);
}
