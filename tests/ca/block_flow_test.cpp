// The flow signing of a block: the build start, the verifier's checks and reply, the
// builder's handling of a reply; and BuildBlock, which starts it.
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../utils/temp_cwd.h"
#include "ca/algorithm.h"
#include "ca/algorithm_block.h"
#include "ca/block_build.h"
#include "ca/block_helper.h"
#include "ca/block_flow.h"
#include "ca/block_sign.h"
#include "ca/reference_wait.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "tx_fixture.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/zor_benchmark.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
constexpr uint64_t kT0 = 1'800'000'000'000'000;

CSign SignBlockBy(const std::string& addr, const CBlock& block)
{
    std::string sig, pub;
    EXPECT_EQ(TxHelper::Sign(addr, CalcBlockSignText(block), sig, pub), 0) << addr;
    CSign sign;
    sign.set_sign(sig);
    sign.set_pub(pub);
    return sign;
}

CTransaction IssuedBy(const std::string& identity, const std::string& label, uint32_t txType = gca::kTxTypeTx,
                      uint64_t time = kT0)
{
    CTransaction tx;
    tx.set_type(gca::kTxSign);
    tx.set_txtype(txType);
    tx.set_time(time);
    tx.set_identity(identity);
    tx.set_hash(Getsha256hash(label));
    return tx;
}

// What the fake services saw.
struct Seen
{
    int flowed = 0;
    int flowedCalls = 0;  // full block verifications run
    int reports = 0;
    int add = 0;
    int update = 0;
    int storeAdd = 0;
    int storeUpdate = 0;
    int send = 0;
    int vrf = 0;
    std::vector<std::string> verifiers;
    int stored = 0;      // BlockMsg handed to the store (its block's signature count)
    int sent = 0;        // signatures of the block sent to the verifiers
    std::string backTo;  // the reply's destination
    int backSigns = 0;
    std::string reportTo;
    int reportStatus = 0;
    // The blocks the records name that the store lacks, and the wait's answer.
    std::set<std::string> unstored;
    int waitAnswer = 0;
    int waits = 0;
    std::vector<std::function<void()>> retries;
};

BlockFlowServices Fake(Seen& seen)
{
    BlockFlowServices s;
    s.now = [] { return kT0 + 1000000; };
    s.selfId = [] { return std::string("selfid"); };
    s.verifyFlowed = [&seen](const CBlock&, BlockStatus*, BlockMsg*) {
        ++seen.flowedCalls;
        return seen.flowed;
    };
    s.storeAdd = [&seen](const BlockMsg& msg) {
        CBlock b;
        b.ParseFromString(msg.block());
        seen.stored = b.sign_size();
        return seen.storeAdd;
    };
    s.storeUpdate = [&seen](const BlockMsg& msg) {
        ++seen.update;
        return seen.storeUpdate;
    };
    s.verifyNodes = [&seen](const std::string&) { return seen.verifiers; };
    s.sendToVerifiers = [&seen](const BlockMsg& msg) {
        CBlock b;
        b.ParseFromString(msg.block());
        seen.sent = b.sign_size();
        return seen.send;
    };
    s.sendBack = [&seen](const std::string& to, const BlockMsg& msg) {
        CBlock b;
        b.ParseFromString(msg.block());
        seen.backTo = to;
        seen.backSigns = b.sign_size();
    };
    s.report = [&seen](const BlockStatus& status, const std::string& to) {
        seen.reportTo = to;
        seen.reportStatus = status.status();
        ++seen.reports;
    };
    s.vrfChecks = [&seen](const BlockMsg&, const CBlock&) { return seen.vrf; };
    s.refused = std::make_shared<FlowRefusals>(kFlowRefusedMemory);
    s.unstored = [&seen](const BlockMsg&, const CBlock&) { return seen.unstored; };
    s.wait = [&seen](const std::string&, std::set<std::string>, size_t, std::function<void()> retry,
                     std::function<void()>) {
        ++seen.waits;
        if (seen.waitAnswer == 0)
        {
            seen.retries.push_back(std::move(retry));
        }
        return seen.waitAnswer;
    };
    s.later = [](std::function<void()> job) { job(); };
    return s;
}

class FlowTest : public ::testing::Test
{
protected:
    std::string Self() const { return _accounts.Genesis(); }
    std::string Builder() const { return _accounts.Node(0); }
    std::string Verifier() const { return _accounts.Node(1); }

    static CBlock Unsigned(std::vector<CTransaction> txs)
    {
        CBlock block;
        block.set_height(5);
        block.set_time(kT0);
        block.set_prevhash(Getsha256hash("prev"));
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        block.set_data("null");
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        return block;
    }

    // The builder's message for `block` (already carrying its signatures), signed by
    // `msgSigner`, with one signer-choice record.
    static std::shared_ptr<BlockMsg> Msg(const CBlock& block, const std::string& msgSigner)
    {
        auto msg = std::make_shared<BlockMsg>();
        msg->set_version(kNodeVersion);
        msg->set_time(kT0);
        msg->add_vrfinfo()->mutable_vrfdata()->set_hash("record");
        std::string sig, pub;
        EXPECT_EQ(TxHelper::Sign(msgSigner, CalcBlockMsgSignText(*msg), sig, pub), 0);
        msg->mutable_sign()->set_sign(sig);
        msg->mutable_sign()->set_pub(pub);
        msg->set_block(block.SerializeAsString());
        return msg;
    }

    // A block to co-sign: built and signed by the builder, over one of its transactions.
    CBlock FromBuilder(std::vector<CTransaction> txs = {}) const
    {
        if (txs.empty())
        {
            txs.push_back(IssuedBy(Builder(), "t1"));
        }
        CBlock block = Unsigned(txs);
        *block.add_sign() = SignBlockBy(Builder(), block);
        return block;
    }

    DevAccountsHeld _accounts{4};
};
}  // namespace

// One row per role and refusal: what arrives, from whom, what the node's services
// answer, and the code.
TEST_F(FlowTest, RolesAndCodes)
{
    struct Row
    {
        const char* what;
        std::function<std::shared_ptr<BlockMsg>()> msg;
        std::function<void(Seen&)> setup;
        std::string sender;  // empty: the builder's own call
        int code;
    };
    const std::string builder = Builder();
    const std::string verifier = Verifier();
    const std::string self = Self();
    auto own = [&] {
        CBlock b = Unsigned({IssuedBy(self, "own")});
        *b.add_sign() = SignBlockBy(self, b);
        return b;
    };
    auto reply = [&](const std::string& by) {
        CBlock b = own();
        CBlock clean = b;
        *b.add_sign() = SignBlockBy(by, clean);
        return Msg(b, self);
    };
    auto none = [](Seen&) {};
    const std::vector<Row> rows = {
        {"incompatible version", [&] { auto m = Msg(FromBuilder(), builder); m->set_version("0_0.0.1_t"); return m; },
         none, builder, kFlowBadVersion},
        {"unparsable block", [&] { auto m = Msg(FromBuilder(), builder); m->set_block("\xff\xff"); return m; }, none,
         builder, kFlowBadBlock},
        {"reply not from its signer", [&] { return reply(verifier); },
         [&](Seen& s) { s.verifiers = {verifier}; }, _accounts.Node(2), kFlowReplyNotFromSigner},
        {"reply from no chosen verifier", [&] { return reply(verifier); },
         [&](Seen& s) { s.verifiers = {_accounts.Node(2)}; }, verifier, kFlowReplyNotAVerifier},
        {"reply refused by the store", [&] { return reply(verifier); },
         [&](Seen& s) { s.verifiers = {verifier}; s.storeUpdate = -2; }, verifier, kFlowReplyRefused},
        {"reply taken", [&] { return reply(verifier); }, [&](Seen& s) { s.verifiers = {verifier}; }, verifier, 0},
        {"bad block signature", [&] {
             CBlock b = FromBuilder();
             std::string sig = b.sign(0).sign();
             sig[3] = static_cast<char>(sig[3] ^ 1);
             b.mutable_sign(0)->set_sign(sig);
             return Msg(b, builder);
         },
         none, builder, kFlowBadBlockSign},
        {"start: block check fails", [&] { return Msg(Unsigned({IssuedBy(self, "s")}), self); },
         [](Seen& s) { s.flowed = -13; }, "", kFlowCheckFailed},
        {"verifier: block check fails", [&] { return Msg(FromBuilder(), builder); }, [](Seen& s) { s.flowed = -12; },
         builder, kFlowCheckFailed},
        {"start: store refuses", [&] { return Msg(Unsigned({IssuedBy(self, "s")}), self); },
         [](Seen& s) { s.storeAdd = -1; }, "", kFlowStoreFailed},
        {"start: no verifiers", [&] { return Msg(Unsigned({IssuedBy(self, "s")}), self); },
         [](Seen& s) { s.send = -3; }, "", kFlowSendFailed},
        {"start", [&] { return Msg(Unsigned({IssuedBy(self, "s")}), self); }, none, "", 0},
        {"verifier: relayed by another node", [&] { return Msg(FromBuilder(), builder); }, none, verifier,
         kFlowNotFromCreator},
        {"verifier: message signature broken", [&] {
             auto m = Msg(FromBuilder(), builder);
             m->set_time(kT0 + 1);  // signed content changed
             return m;
         },
         none, builder, kFlowBadMsgSign},
        {"verifier: message signed by another", [&] { return Msg(FromBuilder(), verifier); }, none, builder,
         kFlowMsgSignerNotCreator},
        {"verifier: transaction of another issuer", [&] { return Msg(FromBuilder({IssuedBy(verifier, "x")}), builder); },
         none, builder, kFlowForeignIssuer},
        {"verifier: contract of another issuer passes",
         [&] { return Msg(FromBuilder({IssuedBy(verifier, "c", gca::kTxTypeCallContract)}), builder); }, none, builder,
         0},
        {"verifier: transaction timed out",
         [&] { return Msg(FromBuilder({IssuedBy(builder, "old", gca::kTxTypeTx, kT0 - 10000000)}), builder); }, none,
         builder, kFlowTxTimedOut},
        {"verifier: no signer-choice records", [&] {
             auto m = Msg(FromBuilder(), builder);
             m->clear_vrfinfo();  // the records are signed content: sign again
             std::string sig, pub;
             EXPECT_EQ(TxHelper::Sign(builder, CalcBlockMsgSignText(*m), sig, pub), 0);
             m->mutable_sign()->set_sign(sig);
             return m;
         },
         none, builder, kFlowNoVrfInfo},
        {"verifier: a VRF record fails", [&] { return Msg(FromBuilder(), builder); }, [](Seen& s) { s.vrf = -4; },
         builder, kFlowVrfFailed},
        {"verifier", [&] { return Msg(FromBuilder(), builder); }, none, builder, 0},
        {"two signatures of another builder", [&] {
             CBlock b = FromBuilder();
             CBlock clean = b;
             *b.add_sign() = SignBlockBy(verifier, clean);
             return Msg(b, builder);
         },
         none, builder, kFlowUnknownRole},
    };
    for (const auto& row : rows)
    {
        Seen seen;
        row.setup(seen);
        Node sender(row.sender);
        EXPECT_EQ(DoHandleBlock(row.msg(), row.sender.empty() ? nullptr : &sender, Fake(seen)), row.code) << row.what;
    }
}

TEST_F(FlowTest, WhatEachRoleHandsOn)
{
    // The start records and sends the block with exactly the builder's signature.
    Seen start;
    auto msg = Msg(Unsigned({IssuedBy(Self(), "s")}), Self());
    ASSERT_EQ(DoHandleBlock(msg, nullptr, Fake(start)), 0);
    EXPECT_EQ(start.stored, 1);
    EXPECT_EQ(start.sent, 1);
    CBlock signedBlock;
    ASSERT_TRUE(signedBlock.ParseFromString(msg->block()));
    EXPECT_EQ(GenerateAddr(signedBlock.sign(0).pub()), Self());
    EXPECT_EQ(VerifyBlockSign(signedBlock), 0);
    // A failing start check reports nothing (no creator to tell).
    Seen failing;
    failing.flowed = -13;
    EXPECT_EQ(DoHandleBlock(Msg(Unsigned({IssuedBy(Self(), "s")}), Self()), nullptr, Fake(failing)), kFlowCheckFailed);
    EXPECT_TRUE(failing.reportTo.empty());

    // The verifier co-signs and answers its builder; a failing check is reported to it.
    Seen verify;
    Node builder(Builder());
    ASSERT_EQ(DoHandleBlock(Msg(FromBuilder(), Builder()), &builder, Fake(verify)), 0);
    EXPECT_EQ(verify.backTo, Builder());
    EXPECT_EQ(verify.backSigns, 2);
    Seen refused;
    refused.flowed = -12;
    EXPECT_EQ(DoHandleBlock(Msg(FromBuilder(), Builder()), &builder, Fake(refused)), kFlowCheckFailed);
    EXPECT_EQ(refused.reportTo, Builder());
    EXPECT_EQ(refused.reportStatus, -12);
    EXPECT_TRUE(refused.backTo.empty());
}

// A verifier spends a full verification on a block once: the cheap checks come first
// and a refused block's replay is dropped at once.
TEST_F(FlowTest, AReplayedLargeBlockCostsOneVerification)
{
    std::vector<CTransaction> txs;
    for (int i = 0; i < 2000; ++i)
    {
        txs.push_back(IssuedBy(Builder(), "large" + std::to_string(i)));
    }
    const CBlock large = FromBuilder(txs);
    Node builder(Builder());
    Node relay(Verifier());
    struct Refusal
    {
        const char* what;
        std::function<void(Seen&)> setup;
        int code;
    };
    const std::vector<Refusal> refusals = {
        {"the block rules", [](Seen& s) { s.flowed = -13; }, kFlowCheckFailed},
        {"a VRF record", [](Seen& s) { s.vrf = -4; }, kFlowVrfFailed},
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.what);
        Seen seen;
        r.setup(seen);
        const BlockFlowServices services = Fake(seen);
        // Relayed by another node, or with a broken message signature: refused by the
        // cheap checks, nothing verified, nothing remembered.
        EXPECT_EQ(DoHandleBlock(Msg(large, Builder()), &relay, services), kFlowNotFromCreator);
        auto broken = Msg(large, Builder());
        broken->set_time(kT0 + 1);
        EXPECT_EQ(DoHandleBlock(broken, &builder, services), kFlowBadMsgSign);
        auto late = Msg(FromBuilder({IssuedBy(Builder(), "old", gca::kTxTypeTx, kT0 - 10000000)}), Builder());
        EXPECT_EQ(DoHandleBlock(late, &builder, services), kFlowTxTimedOut);
        EXPECT_EQ(seen.flowedCalls, 0);

        // The genuine message is verified once and refused; its replays cost nothing.
        EXPECT_EQ(DoHandleBlock(Msg(large, Builder()), &builder, services), r.code);
        EXPECT_EQ(seen.flowedCalls, 1);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(DoHandleBlock(Msg(large, Builder()), &builder, services), kFlowRefusedBefore);
        }
        EXPECT_EQ(seen.flowedCalls, 1);
        // One report names the late transaction; the block check's refusal adds one.
        EXPECT_EQ(seen.reports, 1 + (r.code == kFlowCheckFailed ? 1 : 0));
        EXPECT_TRUE(seen.backTo.empty());
    }

    // The memory is bounded: the oldest hash goes first.
    FlowRefusals memory(2);
    for (const char* hash : {"a", "b", "a", "c"})
    {
        memory.Add(hash);
    }
    EXPECT_FALSE(memory.Contains("a"));
    EXPECT_TRUE(memory.Contains("b"));
    EXPECT_TRUE(memory.Contains("c"));
}

// A block whose check gives no verdict yet is neither co-signed nor refused: nothing
// remembered, nothing reported to the builder; when it comes again it is checked again.
TEST_F(FlowTest, ANotDecidedBlockIsNeitherRefusedNorSignedAndIsCheckedAgain)
{
    Seen seen;
    seen.flowed = BlockHelper::kFlowedNotDecided;
    const BlockFlowServices services = Fake(seen);
    const CBlock block = FromBuilder();
    Node builder(Builder());
    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &builder, services), kFlowNotDecided);
    EXPECT_EQ(seen.flowedCalls, 1);
    EXPECT_EQ(seen.reports, 0);
    EXPECT_TRUE(seen.backTo.empty());
    EXPECT_FALSE(services.refused->Contains(block.hash()));

    seen.flowed = 0;
    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &builder, services), 0);
    EXPECT_EQ(seen.flowedCalls, 2);
    EXPECT_EQ(seen.backTo, Builder());
    EXPECT_EQ(seen.backSigns, 2);
    EXPECT_EQ(seen.reports, 0);
}

// A block to co-sign whose issuing-node records name a block this node has not stored
// yet is neither co-signed nor refused before the full check: it waits and takes the
// flow step again once the block is stored. A full wait leaves it to the VRF step.
TEST_F(FlowTest, ABlockNamingAnUnstoredBlockWaitsAndIsCoSignedOnceItIsStored)
{
    Seen seen;
    seen.unstored = {"the issuer's newest block"};
    const BlockFlowServices services = Fake(seen);
    const CBlock block = FromBuilder();
    Node builder(Builder());
    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &builder, services), kFlowAwaitsReference);
    EXPECT_EQ(seen.waits, 1);
    EXPECT_EQ(seen.flowedCalls, 0);
    EXPECT_EQ(seen.reports, 0);
    EXPECT_TRUE(seen.backTo.empty());
    EXPECT_FALSE(services.refused->Contains(block.hash()));

    seen.unstored.clear();
    ASSERT_EQ(seen.retries.size(), 1u);
    seen.retries.front()();
    EXPECT_EQ(seen.flowedCalls, 1);
    EXPECT_EQ(seen.backTo, Builder());
    EXPECT_EQ(seen.backSigns, 2);

    Seen full;
    full.unstored = {"never stored"};
    full.waitAnswer = ReferenceWait::kWaitFull;
    full.vrf = -2;
    const BlockFlowServices fullServices = Fake(full);
    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &builder, fullServices), kFlowVrfFailed);
    EXPECT_EQ(full.waits, 1);
    EXPECT_TRUE(fullServices.refused->Contains(block.hash()));
}

namespace
{
std::shared_future<std::pair<std::string, uint16_t>> Ready(const std::string& hash)
{
    std::promise<std::pair<std::string, uint16_t>> p;
    p.set_value({hash, 7});
    return p.get_future().share();
}

struct BuildSeen
{
    int seeks = 0;
    int handled = 0;
    int handleRet = 0;
    bool prevStored = true;
    std::shared_ptr<BlockMsg> msg;
};

BlockBuildServices FakeBuild(BuildSeen& seen, std::shared_future<std::pair<std::string, uint16_t>> prehash,
                             int agent = 0)
{
    BlockBuildServices s;
    s.create.now = [] { return kT0; };
    s.create.prehash = [prehash](uint64_t) { return prehash; };
    s.create.stored = [&seen](const std::string&) { return seen.prevStored; };
    s.forceSeek = [&seen](uint64_t) { ++seen.seeks; };
    s.agentType = [agent](const CTransaction&, uint64_t) { return agent; };
    s.handleBlock = [&seen](const std::shared_ptr<BlockMsg>& msg) {
        ++seen.handled;
        seen.msg = msg;
        return seen.handleRet;
    };
    return s;
}
}  // namespace

TEST_F(FlowTest, BuildBlockStartsTheFlowWithASignedMessage)
{
    MagicSingleton<VRF>::DesInstance();
    const CTransaction tx = IssuedBy(Self(), "b1");
    const std::string key = ca_algorithm::CalcTransactionHash(tx);
    Vrf choice;
    choice.mutable_vrfdata()->set_hash(key);
    Vrf agentRecord;
    agentRecord.mutable_vrfdata()->set_height(3);

    // Without the signer-choice record nothing is started.
    BuildSeen missing;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(missing, Ready("p"))), -2);
    EXPECT_EQ(missing.handled, 0);
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(key, choice);
    // A VRF-chosen agent needs its issuing-node record too.
    BuildSeen noAgent;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(noAgent, Ready("p"), 1)), -3);
    MagicSingleton<VRF>::GetInstance()->addTxVrfInfo(key, agentRecord);

    BuildSeen seen;
    ASSERT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(seen, Ready("p"), 1)), 0);
    ASSERT_EQ(seen.handled, 1);
    const BlockMsg& msg = *seen.msg;
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(msg.block()));
    EXPECT_EQ(block.height(), 5u);
    EXPECT_EQ(block.sign_size(), 0);
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));
    ASSERT_EQ(msg.vrfinfo_size(), 1);
    EXPECT_EQ(msg.vrfinfo(0).vrfdata().hash(), key);
    ASSERT_EQ(msg.txvrfinfo_size(), 1);
    EXPECT_EQ(msg.txvrfinfo(0).vrfdata().txvrfinfohash(), key);
    EXPECT_EQ(msg.version(), kNodeVersion);
    EXPECT_EQ(ca_algorithm::VerifySign(msg.sign(), CalcBlockMsgSignText(msg)), 0);
    EXPECT_EQ(GenerateAddr(msg.sign().pub()), Self());

    // An owner-issued transaction brings no issuing-node record.
    BuildSeen owner;
    ASSERT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(owner, Ready("p"), 0)), 0);
    EXPECT_EQ(owner.msg->txvrfinfo_size(), 0);
    MagicSingleton<VRF>::DesInstance();
}

// One transaction of a pass without its issuing-node record is left out alone: the
// others still get their block.
TEST_F(FlowTest, BuildBlockLeavesOutOnlyTheTransactionWithoutItsRecords)
{
    MagicSingleton<VRF>::DesInstance();
    const CTransaction kept = IssuedBy(Self(), "k1");
    const CTransaction lacking = IssuedBy(Self(), "k2", gca::kTxTypeTx, kT0 + 1);
    const std::string keptKey = ca_algorithm::CalcTransactionHash(kept);
    Vrf choice;
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(keptKey, choice);
    MagicSingleton<VRF>::GetInstance()->addTxVrfInfo(keptKey, choice);
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(ca_algorithm::CalcTransactionHash(lacking), choice);

    BuildSeen seen;
    ASSERT_EQ(BuildBlock({lacking, kept}, 4, false, false, FakeBuild(seen, Ready("p"), 1)), 0);
    ASSERT_EQ(seen.handled, 1);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(seen.msg->block()));
    ASSERT_EQ(block.txs_size(), 1);
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(block.txs(0)), keptKey);
    EXPECT_EQ(seen.msg->vrfinfo_size(), 1);
    EXPECT_EQ(seen.msg->txvrfinfo_size(), 1);

    // When none is left the first missing record's code is answered.
    BuildSeen none;
    EXPECT_EQ(BuildBlock({lacking}, 4, false, false, FakeBuild(none, Ready("p"), 1)), -3);
    EXPECT_EQ(none.handled, 0);
    MagicSingleton<VRF>::DesInstance();
}

TEST_F(FlowTest, BuildBlockFailures)
{
    const CTransaction tx = IssuedBy(Self(), "b2");
    BuildSeen empty;
    EXPECT_EQ(BuildBlock({}, 4, false, false, FakeBuild(empty, Ready("p"))), -1);
    EXPECT_EQ(empty.seeks, 0);
    // A seek without a hash is restarted and the pool keeps its transactions (-104).
    BuildSeen noHash;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(noHash, Ready(""))), -104);
    EXPECT_EQ(noHash.seeks, 1);
    // No seek for the height at all.
    BuildSeen noSeek;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(noSeek, {})), -102);
    EXPECT_EQ(noSeek.seeks, 0);
    // The peers agreed on a previous block not stored here yet: nothing is built
    // (the builder's own check would refuse the block) and the seek stands (-105).
    BuildSeen prevAhead;
    prevAhead.prevStored = false;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(prevAhead, Ready("p"))), -105);
    EXPECT_EQ(prevAhead.seeks, 0);
    EXPECT_EQ(prevAhead.handled, 0);
    // The flow entry refusing the block.
    MagicSingleton<VRF>::DesInstance();
    Vrf choice;
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(ca_algorithm::CalcTransactionHash(tx), choice);
    BuildSeen refused;
    refused.handleRet = kFlowCheckFailed;
    EXPECT_EQ(BuildBlock({tx}, 4, false, false, FakeBuild(refused, Ready("p"))), -6);
    MagicSingleton<VRF>::DesInstance();
}

// The builder records when its block was made, its count and height, and how long
// building took, so that the stage times of the block's summary are figures and not
// nulls on a running node.
TEST_F(FlowTest, BuildBlockRecordsTheBuildForTheStageSummary)
{
    TempCwd cwd;
    MagicSingleton<VRF>::DesInstance();
    MagicSingleton<ZORbenchmark>::DesInstance();
    auto bench = MagicSingleton<ZORbenchmark>::GetInstance();
    bench->OpenBenchmark2();
    const CTransaction tx = IssuedBy(Self(), "b3");
    const std::string key = ca_algorithm::CalcTransactionHash(tx);
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(key, Vrf());
    uint64_t handled = kT0 - 2500000;  // the issuing node took it 2.5 s before the build
    bench->SetByTxHash(key, &handled, 1);

    BuildSeen seen;
    BlockBuildServices services = FakeBuild(seen, Ready("p"));
    uint64_t clock = kT0;
    services.create.now = [&clock] { return clock += 250000; };  // each read 0.25 s on
    ASSERT_EQ(BuildBlock({tx}, 4, false, false, services), 0);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(seen.msg->block()));
    uint64_t broadcast = block.time() + 1000000;
    bench->SetByBlockHash(block.hash(), &broadcast, 2);
    bench->PrintBenchmarkSummary_DoHandleTx(true);

    const auto array = nlohmann::json::parse(ReadFile("benchmark2.json"));
    ASSERT_EQ(array.size(), 1u);
    const auto& object = array[0];
    EXPECT_EQ(object["BlockTime"], block.time() / 1000000);
    EXPECT_EQ(object["BlockHight"], 5);
    EXPECT_EQ(object["BlockTxNumber"], 1);
    const double sinceHandled = static_cast<double>(block.time() - handled) / 1000000;
    for (const char* key : {"BuildBlockSuccessTime", "BuildBlockSuccessAverageTime"})
    {
        ASSERT_TRUE(object[key].is_number()) << key << " " << object.dump();
        EXPECT_DOUBLE_EQ(object[key].get<double>(), sinceHandled) << key;
    }
    ASSERT_TRUE(object["BroadcastSaveBlockTime"].is_number()) << object.dump();
    EXPECT_DOUBLE_EQ(object["BroadcastSaveBlockTime"].get<double>(), 1.0);
    // Pending from the handling to the build's start (the first clock read).
    ASSERT_TRUE(object["BlockPendingTime"].is_number()) << object.dump();
    EXPECT_DOUBLE_EQ(object["BlockPendingTime"].get<double>(), 2.75);
    ASSERT_GT(object["BuildBlockTime"].get<double>(), 0.0);
    EXPECT_LT(object["BuildBlockTime"].get<double>(), sinceHandled);
    EXPECT_EQ(object["CheckConflictTime"], 0.0);

    MagicSingleton<ZORbenchmark>::DesInstance();
    MagicSingleton<VRF>::DesInstance();
}

// A block refused for a late transaction costs only that one: the verifier tells the
// builder which transactions were late, so that its rebuild keeps the others. A
// message the builder did not send itself earns no report.
TEST_F(FlowTest, LateTransactionIsReportedToTheBuilderByName)
{
    const uint64_t now = kT0 + 1000000;
    const CTransaction onTime = IssuedBy(Builder(), "on time");
    const CTransaction late = IssuedBy(Builder(), "late", gca::kTxTypeTx, now - gca::kVerifyTxTimeOut - 1);
    const CTransaction lateToo = IssuedBy(Builder(), "late too", gca::kTxTypeTx, now - gca::kVerifyTxTimeOut - 5);
    const Node builder(Builder());
    const Node relay(_accounts.Node(2));

    Seen seen;
    BlockStatus report;
    BlockFlowServices services = Fake(seen);
    services.report = [&](const BlockStatus& status, const std::string& to) {
        report = status;
        seen.reportTo = to;
        ++seen.reports;
    };
    const CBlock block = FromBuilder({onTime, late, lateToo});
    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &relay, services), kFlowNotFromCreator);
    EXPECT_EQ(seen.reports, 0);

    EXPECT_EQ(DoHandleBlock(Msg(block, Builder()), &builder, services), kFlowTxTimedOut);
    ASSERT_EQ(seen.reports, 1);
    EXPECT_EQ(seen.reportTo, Builder());
    EXPECT_EQ(report.blockhash(), block.hash());
    EXPECT_EQ(report.status(), kFlowTxTimedOut);
    EXPECT_EQ(report.id(), "selfid");
    std::vector<std::pair<std::string, int>> named;
    for (const auto& entry : report.txstatus())
    {
        named.emplace_back(entry.txhash(), entry.status());
    }
    EXPECT_EQ(named, (std::vector<std::pair<std::string, int>>{{late.hash(), kFlowTxTimedOut},
                                                               {lateToo.hash(), kFlowTxTimedOut}}));
    EXPECT_EQ(seen.flowedCalls, 0);
}
