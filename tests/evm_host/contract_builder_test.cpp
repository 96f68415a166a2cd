// The contract transaction builders on a scratch chain: the Token of the shared
// scenarios deployed and called through TxHelper (fixtures in
// contract_builder_fixture.h).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract_builder_fixture.h"

using namespace evmtest;

// Checks what the deploy, call and RPC call builders return and what they leave behind: the return
// code, the TxInfo, the hash and signatures, the RPC error and the holds on addresses. On the
// plain fixture kNoManager stands for a run that got as far as it can, so the TxInfo is inspected
// after that code; the two tests on the managed fixture reach 0 and can also check hash and
// signatures. Calls need StoreToken first, while deploys start from the code string. The clock,
// the pending deploys and the call queue are process-wide, and the fixture resets them between
// tests.
TEST_F(ContractBuilderTest, DeployCodeLosesItsWhiteSpaceAndOnlyWhiteSpaceIsRefused)
{
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;

    // Nothing is left once the white space is gone, so the builder must stop with -2, a code
    // without the filler's offsets of 1000 and 10000.
    std::string blank = " \n\t \r\n";
    CTransaction none;
    EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, none, touched, agent, vrf, blank, Me(), _contract, "",
                                                           false, false),
              -2);

    // The code broken by spaces and line breaks at odd places.
    std::string spaced;
    for (size_t i = 0; i < _deployCode.size(); ++i)
    {
        spaced += _deployCode[i];
        // Breaks fall after indexes 3, 10, 17 and so on; the step of 7 is odd, so they alternate
        // between a space (3, 17) and a line break with a tab (10, 24). Some therefore split the
        // two digits of a byte.
        if (i % 7 == 3) spaced += i % 2 ? " " : "\n\t";
    }
    CTransaction tx;
    ASSERT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, tx, touched, agent, vrf, spaced, Me(), _contract, "d",
                                                           false, false),
              kNoManager);
    EXPECT_EQ(spaced, _deployCode);  // cleaned in place
    const nlohmann::json info = TxInfoOf(tx);
    EXPECT_EQ(info.at("input"), NoPrefix(_deployCode));
    EXPECT_EQ(info.at("recipient"), _contract);
    EXPECT_EQ(info.at("sender"), Me());
    EXPECT_EQ(info.at("virtualMachine"), 0);
    EXPECT_FALSE(info.contains("output"));
    EXPECT_FALSE(info.contains("donation"));
    EXPECT_EQ(tx.time(), _now);
    EXPECT_NE(std::find(touched.begin(), touched.end(), _contract), touched.end());
}

// The hold is placed by hand, as if an earlier deploy by the same account to the same address were
// still waiting for its block. The builder must refuse with kDeployPending and also set RPC error
// -6, whose text lets a client tell this refusal from others.
TEST_F(ContractBuilderTest, ASecondDeployWhileTheFirstIsPendingIsRefusedAndSaysSo)
{
    ASSERT_EQ(MagicSingleton<PendingDeploys>::GetInstance()->Hold(Me(), _contract, _now), 0);
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    std::string code = _deployCode;
    CTransaction tx;
    EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, tx, touched, agent, vrf, code, Me(), _contract, "",
                                                           false, false),
              TxHelper::kDeployPending);
    EXPECT_EQ(GetRpcError().first, "-6");
    EXPECT_NE(GetRpcError().second.find("pending"), std::string::npos);

    // A deploy that failed after its hold gives the address back: the next one runs.
    MagicSingleton<PendingDeploys>::GetInstance()->Release(Me(), _contract);
    // This run takes the hold itself and then fails at the manager choice, ending in -11201. The
    // size of 0 below shows that the builder releases the hold on a late failure; otherwise the
    // address would stay blocked for a deploy that never came about.
    ASSERT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, tx, touched, agent, vrf, code, Me(), _contract, "",
                                                           false, false),
              kNoManager);
    EXPECT_EQ(MagicSingleton<PendingDeploys>::GetInstance()->Size(), 0u);
}

TEST_F(ContractBuilderTest, ADeployInTheBlackoutWaitsAndTakesItsTimeAfterIt)
{
    const uint64_t eight = txtest::kTxTime + 8 * kSecondUs;
    const uint64_t ten = txtest::kTxTime + 10 * kSecondUs;
    // Readings at seconds 8, 9 and 10 of the cycle: the first two fall in the blackout, the third
    // is past it. Time moves on by one entry per reading, not by real time.
    std::vector<uint64_t> clock = {eight, eight + kSecondUs, ten};
    size_t read = 0;
    // The index stops at the last entry, so however often the builder reads the clock later it
    // gets second 10. The lambda refers to locals of this test, so nothing may read the clock
    // between the end of the body and TearDown, which removes it.
    TxHelper::contractClock = [&] { return clock[std::min(read++, clock.size() - 1)]; };
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    std::string code = _deployCode;
    CTransaction tx;
    ASSERT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, tx, touched, agent, vrf, code, Me(), _contract, "",
                                                           false, false),
              kNoManager);
    // The time must come from the reading that ended the wait; a stamp taken on entry would be
    // second 8, inside the blackout.
    EXPECT_EQ(tx.time(), ten);
}

TEST_F(ContractBuilderTest, CallCallerCheckTxInfoAndFillerFailure)
{
    StoreToken(Me(), _contract);
    struct Case
    {
        const char* name;
        std::string from;
        std::string deployer;
        uint64_t tip;
        bool isUnsigned;
        int want;
        bool hasOutput;
    };
    // Both accounts are funded by the fixture, so the -1 for the foreign signed call is about who
    // may sign, not about coins. The same caller passes when unsigned. The last case shows how
    // codes add up: the filler's -3 becomes -1003 in the inner builder and -11003 here.
    const Case cases[] = {
        {"foreign caller, signed", Addr("0a11ce"), Me(), 0, false, -1, false},
        {"foreign caller, unsigned", Addr("0a11ce"), Me(), 0, true, kNoManager, true},
        {"own caller, signed", Me(), Addr("0a11ce"), txtest::kCoin, false, kNoManager, false},
        // The filler refuses a tip paid by its own receiver with -3.
        {"caller tips itself", Me(), Me(), 5, false, -3 - 1000 - 10000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx;
        EXPECT_EQ(Call(c.from, c.deployer, _balanceOfInput, c.tip, tx, c.isUnsigned), c.want);
        EXPECT_TRUE(tx.hash().empty());
        // A refused caller leaves no TxInfo worth reading. For the other cases the record is
        // fetched first, and its fields are compared only where the run got as far as the manager
        // choice.
        if (c.want == -1) continue;
        const nlohmann::json info = TxInfoOf(tx);
        if (c.want != kNoManager) continue;
        // Only the unsigned transaction keeps the run's output in its TxInfo; the signed one goes
        // without it.
        EXPECT_EQ(info.contains("output"), c.hasOutput);
        EXPECT_EQ(info.at("input"), _balanceOfInput);
        EXPECT_EQ(info.at("donation"), c.tip);
        EXPECT_EQ(info.at("contractDeployer"), c.deployer);
        EXPECT_EQ(info.at("recipient"), _contract);
    }
}

// Enters one layer below the Create function, so the filler's code is lowered by 1000 only,
// without the further 10000 seen in kNoManager: -3 gives -1003 and -1 gives -1001.
TEST_F(ContractBuilderTest, MakeCallGivesTheFillerCodeLessAThousand)
{
    StoreToken(Me(), _contract);
    EvmHost host;
    ASSERT_EQ(evm_utils::GetContractCode(_contract, host.code), 0);
    zvm::Message m;
    uint64_t amount = 0;
    // The inner builder does not run the contract itself: it takes the host and message of a
    // finished run, so the call must succeed here before they are passed on.
    ASSERT_EQ(ZorEvm::CallContract(Me(), _transferInput, host, amount, _contract, m, 1, 1, 4), 0);
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    CTransaction tx;
    tx.set_time(_now);
    EXPECT_EQ(TxHelper::MakeEvmCallContractTransaction(4, tx, touched, agent, vrf, host, m, _transferInput, 5, 0, Me(),
                                                       false, "", SigTx),
              -1003);
    EXPECT_EQ(TxHelper::MakeEvmCallContractTransaction(4, tx, touched, agent, vrf, host, m, _transferInput, 0, 0,
                                                       "not an address", false, "", SigTx),
              -1001);
}

// Unlike a deploy, which waits the blackout out, a call returns -99 at once and leaves one entry
// in the processor's queue. The time of 0 shows that the transaction was given back before it was
// stamped.
TEST_F(ContractBuilderTest, ACallInTheBlackoutIsQueuedForResubmission)
{
    StoreToken(Me(), _contract);
    // The fixture's clock reads this member on every call, so changing it is enough to move the
    // builder to 8.4 seconds into the cycle.
    _now = txtest::kTxTime + 8 * kSecondUs + 400000;
    CTransaction tx;
    EXPECT_EQ(Call(Me(), Addr("0a11ce"), _transferInput, 0, tx, false), -99);
    EXPECT_EQ(MagicSingleton<TransactionProcessor>::GetInstance()->QueuedCount(), 1u);
    EXPECT_EQ(tx.time(), 0u);
}

TEST_F(ContractBuilderTest, RpcCallWritesOnlyTheTxInfoAndLeavesItsErrors)
{
    StoreToken(Me(), _contract);
    TxHelper helper;
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    // balanceOf(a11ce) asked by an unfunded caller, no UTXO is read for it.
    const std::string balanceOf = NoPrefix(ReadShared("contracts/cases.json").at(0).at("steps").at(2).at("data"));
    CTransaction tx;
    // Returns 0 even on this chain without a distribution manager, where the other builders end in
    // kNoManager, because this path takes no UTXO and leaves inputs, outputs, identity and hash
    // empty. The tip of 3 is still recorded as the donation.
    ASSERT_EQ(helper.RPC_CreateEvmCallContractTransaction(Addr("0b0b"), Me(), balanceOf, 4, tx, agent, vrf, 3, 0,
                                                          touched, _contract, false, false, ZorEvm::kMaxRunGas),
              0);
    EXPECT_EQ(tx.utxo().vin_size(), 0);
    EXPECT_EQ(tx.utxo().vout_size(), 0);
    EXPECT_TRUE(tx.hash().empty());
    EXPECT_TRUE(tx.identity().empty());
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_EQ(tx.time(), _now);
    const nlohmann::json info = TxInfoOf(tx);
    EXPECT_EQ(info.at("blockPrevRandao"), 64);
    EXPECT_EQ(info.at("donation"), 3);
    EXPECT_EQ(info.at("output").get<std::string>().size(), 64u);  // one word

    struct Case
    {
        const char* name;
        std::string contract;
        std::string input;
        uint64_t height;
        int want;
        std::string code;
        std::string messageStart;
    };
    // The height of 2^63 is one more than the largest int64, so it must be refused rather than
    // turn negative. In the reverting case the return value and the RPC code are both -300, and
    // the run's own code is found only in the message text.
    const Case cases[] = {
        {"no code", Addr("dead"), balanceOf, 4, -1, "-9", "fail to get contract code"},
        {"height past int64", _contract, balanceOf, uint64_t{1} << 63, -4, "-13", "height"},
        // An unknown selector reverts: the run's -34 reaches the client as -134.
        {"reverting call", _contract, "deadbeef", 4, -300, "-300", "Evm failed to call contract! error:-134 , output:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without this a case that set no error would be compared with the one left by the case
        // before.
        RpcErrorClear();
        CTransaction failed;
        EXPECT_EQ(helper.RPC_CreateEvmCallContractTransaction(Addr("0b0b"), Me(), c.input, c.height, failed, agent, vrf,
                                                              0, 0, touched, c.contract, false, false,
                                                              ZorEvm::kMaxRunGas),
                  c.want);
        EXPECT_EQ(GetRpcError().first, c.code);
        // A reverse search limited to position 0 matches only at the start, so the text after the
        // expected beginning may vary.
        EXPECT_EQ(GetRpcError().second.rfind(c.messageStart, 0), 0u) << GetRpcError().second;
    }
}

TEST_F(ContractBuilderManagedTest, ASignedCallIsHashedWithoutOutputAndAnUnsignedOneIsNot)
{
    StoreToken(Me(), _contract);
    struct Case
    {
        const char* name;
        std::string from;
        bool isUnsigned;
    };
    // The cases spend from different accounts, so outputs held for the first transaction cannot
    // get in the way of the second.
    const Case cases[] = {{"signed", Me(), false}, {"unsigned, foreign caller", Addr("0a11ce"), true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
        Vrf vrf;
        std::vector<std::string> touched;
        CTransaction tx;
        ASSERT_EQ(TxHelper::CreateEvmCallContractTransaction(c.from, Addr("0b0b"), _balanceOfInput, "call", 4, tx, agent,
                                                             vrf, txtest::kCoin, 0, touched, _contract, false,
                                                             c.isUnsigned),
                  0);
        EXPECT_EQ(agent, TxHelper::vrfAgentType::Vrf);
        EXPECT_FALSE(tx.identity().empty());
        EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeCallContract));
        EXPECT_NE(std::find(touched.begin(), touched.end(), _contract), touched.end());
        ASSERT_GT(tx.utxo().vin_size(), 0);
        EXPECT_EQ(TxInfoOf(tx).contains("output"), c.isUnsigned);
        if (c.isUnsigned)
        {
            EXPECT_TRUE(tx.hash().empty());
            EXPECT_FALSE(tx.utxo().vin(0).has_vinsign());
            EXPECT_EQ(tx.utxo().multisign_size(), 0);
        }
        else
        {
            // The hash covers the record with its signatures in place, so it has to be computed
            // last; any field changed afterwards would break this equality.
            EXPECT_EQ(tx.hash(), HashWithout(tx));
            EXPECT_FALSE(tx.utxo().vin(0).vinsign().sign().empty());
            // One multi-signature for each owner of the spent outputs.
            EXPECT_EQ(tx.utxo().multisign_size(), tx.utxo().owner_size());
        }
    }
}

// A deploy that succeeds keeps its hold, where a failed one gives it back, so the second attempt
// is refused although the chain itself has not changed.
TEST_F(ContractBuilderManagedTest, ASignedDeployIsHashedAndHoldsItsAddressAsPending)
{
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    std::vector<std::string> touched;
    std::string code = _deployCode;
    CTransaction tx;
    ASSERT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, tx, touched, agent, vrf, code, Me(), _contract, "d",
                                                           false, false),
              0);
    EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeDeployContract));
    EXPECT_EQ(tx.hash(), HashWithout(tx));
    EXPECT_FALSE(tx.utxo().vin(0).vinsign().sign().empty());

    // The same deployer again before the block holding the first is saved.
    code = _deployCode;
    CTransaction second;
    EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(4, second, touched, agent, vrf, code, Me(), _contract, "d",
                                                           false, false),
              TxHelper::kDeployPending);
    EXPECT_NE(GetRpcError().second.find("pending"), std::string::npos);
}
