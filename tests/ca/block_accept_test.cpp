// The VRF record checks of a block and the acceptance screens of a broadcast block.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/algorithm.h"
#include "ca/algorithm_block.h"
#include "ca/block_broadcast_accept.h"
#include "ca/block_manager.h"
#include "ca/block_sign.h"
#include "ca/block_signer_screen.h"
#include "ca/block_vrf_check.h"
#include "ca/reference_wait.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "tx_fixture.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
CTransaction TxOf(const std::string& identity, const std::string& label, const std::string& type = gca::kTxSign)
{
    CTransaction tx;
    tx.set_type(type);
    tx.set_txtype(gca::kTxTypeTx);
    tx.set_time(kTxTime);
    tx.set_identity(identity);
    tx.set_info(label);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return tx;
}

// A signer-choice record over `tx` with a proof by `prover`.
Vrf ChoiceBy(const std::string& prover, const CTransaction& tx, const std::string& input)
{
    Account account;
    EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(prover, account), 0);
    std::string output, proof;
    EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(account.GetKey(), input, output, proof), 0);
    Vrf vrf;
    vrf.mutable_vrfdata()->set_hash(tx.hash());
    SetVrf(vrf, proof, account.GetPubStr());
    return vrf;
}

google::protobuf::RepeatedPtrField<Vrf> Records(std::vector<Vrf> list)
{
    google::protobuf::RepeatedPtrField<Vrf> out;
    for (auto& v : list)
    {
        *out.Add() = v;
    }
    return out;
}

CBlock BlockOf(std::vector<CTransaction> txs, const std::vector<std::string>& signers, uint64_t height = 5)
{
    CBlock block;
    block.set_height(height);
    block.set_time(kTxTime);
    block.set_prevhash(Getsha256hash("prev"));
    for (const auto& tx : txs)
    {
        *block.add_txs() = tx;
    }
    block.set_data("null");
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    const std::string text = CalcBlockSignText(block);
    for (const auto& addr : signers)
    {
        std::string sig, pub;
        EXPECT_EQ(TxHelper::Sign(addr, text, sig, pub), 0);
        CSign* sign = block.add_sign();
        sign->set_sign(sig);
        sign->set_pub(pub);
    }
    return block;
}
}  // namespace

TEST(BlockVrfChecks, SignerChoiceRecords)
{
    DevAccountsHeld accounts(4);
    MagicSingleton<VRF>::DesInstance();
    const CTransaction tx = TxOf(accounts.Node(0), "a");
    const CTransaction genesis = TxOf(accounts.Node(0), "g", "Genesis");
    const CBlock block = BlockOf({tx, genesis}, {});
    const TxMap txs = BlockTxMap(block);

    Vrf byOther = ChoiceBy(accounts.Node(1), tx, tx.hash());
    Vrf overOther = ChoiceBy(accounts.Node(0), tx, "another input");
    Vrf stranger = ChoiceBy(accounts.Node(0), tx, tx.hash());
    stranger.mutable_vrfdata()->set_hash(Getsha256hash("no such tx"));
    struct Row
    {
        const char* what;
        std::vector<Vrf> records;
        int code;
    };
    const std::vector<Row> rows = {
        {"a record of no transaction of the block", {stranger}, -1},
        {"a proof over another input", {overOther}, -3},
        {"a proof by another key than the issuing node's", {byOther}, -5},
        // Every "Tx" transaction must prove its signer choice; the genesis one need not.
        {"a transaction without a record", {}, -6},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(verifyVrfInfo(Records(row.records), txs), row.code) << row.what;
    }
    MagicSingleton<VRF>::DesInstance();
}

TEST(BlockVrfChecks, EveryCheckIsWaitedForAndTheFirstFailureInKeyOrderIsReported)
{
    // The checks read data the caller holds (the block, its message): none may still
    // run when RunVrfChecks returns, not even after another one failed.
    struct Row
    {
        const char* what;
        int first;
        int second;
        bool secondThrows;
        int code;
        const char* failedKey;
    };
    const std::vector<Row> rows = {
        {"both pass", 0, 0, false, 0, ""},
        {"the first fails at once, the second is slow", -3, 0, false, -3, "a"},
        {"both fail: the first in key order is reported", -2, -7, false, -2, "a"},
        {"a check that throws counts as -1", 0, 0, true, -1, "b"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::atomic<bool> slowDone{false};
        std::map<std::string, std::function<int()>> checks;
        checks["a"] = [&row] { return row.first; };
        checks["b"] = [&row, &slowDone]() -> int {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            slowDone = true;
            if (row.secondThrows)
            {
                throw std::runtime_error("check threw");
            }
            return row.second;
        };
        std::string failedKey;
        EXPECT_EQ(RunVrfChecks(checks, failedKey), row.code);
        EXPECT_EQ(failedKey, row.failedKey);
        EXPECT_TRUE(slowDone.load());
    }
}

TEST(BlockVrfChecks, BlockRecordAndAgentMap)
{
    DevAccountsHeld accounts(4);
    MagicSingleton<VRF>::DesInstance();
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "a")}, {accounts.Node(0)});
    auto record = [&](const std::string& prover, const std::string& names) {
        Account account;
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(prover, account), 0);
        std::string output, proof;
        EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(account.GetKey(), block.hash(), output, proof), 0);
        Vrf vrf;
        vrf.mutable_vrfdata()->set_hash(names);
        SetVrf(vrf, proof, account.GetPubStr());
        return vrf;
    };
    EXPECT_EQ(verifyBlockVrfInfo(record(accounts.Node(0), block.hash()), block), 0);
    // Made by another key than the creator's: refused, or anyone could pick the verifiers.
    EXPECT_EQ(verifyBlockVrfInfo(record(accounts.Node(1), block.hash()), block), -5);
    EXPECT_EQ(verifyBlockVrfInfo(record(accounts.Node(0), "other block"), block), -4);
    Vrf broken = record(accounts.Node(0), block.hash());
    broken.mutable_vrfsign()->set_sign("x");
    EXPECT_EQ(verifyBlockVrfInfo(broken, block), -3);

    // A transaction its issuing node signed as an owner is not agent-issued.
    CTransaction owned = TxOf(accounts.Node(1), "o");
    owned.mutable_utxo()->add_multisign()->set_pub(DevAccountsHeld::Pub(accounts.Node(1)));
    const CBlock two = BlockOf({TxOf(accounts.Node(0), "b"), owned}, {});
    const TxMap agents = AgentIssuedTxMap(two);
    EXPECT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents.count(owned.hash()), 0u);
    Vrf forOwned;
    forOwned.mutable_vrfdata()->set_txvrfinfohash(owned.hash());
    EXPECT_EQ(verifyTxVrfInfo(Records({forOwned}), agents, two), -1);
    // A contract transaction is always agent-issued: its packager carries the record
    // of its distribution manager even when the manager is its own sender.
    CTransaction contract = owned;
    contract.set_txtype(global::ca::kTxTypeCallContract);
    contract.set_hash("contract " + owned.hash());
    const CBlock withBoth = BlockOf({TxOf(accounts.Node(0), "c"), contract}, {});
    const TxMap withContract = AgentIssuedTxMap(withBoth);
    EXPECT_EQ(withContract.size(), 2u);
    EXPECT_EQ(withContract.count(contract.hash()), 1u);
    MagicSingleton<VRF>::DesInstance();
}

// The blocks a message must wait for: the reference block each issuing-node record of
// an agent-issued transfer names, when the store lacks it, each once; a contract
// transaction's record and a record naming no agent-issued transaction name none.
TEST(BlockVrfChecks, UnstoredReferencesOfTheIssuingNodeRecords)
{
    DevAccountsHeld accounts(2);
    const CTransaction first = TxOf(accounts.Node(0), "first");
    const CTransaction second = TxOf(accounts.Node(0), "second");
    CTransaction call = TxOf(accounts.Node(0), "call");
    call.set_txtype(gca::kTxTypeCallContract);
    call.set_hash(ca_algorithm::CalcTransactionHash(call));
    const CBlock block = BlockOf({first, second, call}, {});
    const TxMap agents = AgentIssuedTxMap(block);
    ASSERT_EQ(agents.size(), 3u);
    auto issuing = [](const CTransaction& tx, const std::string& reference) {
        Vrf vrf;
        vrf.mutable_vrfdata()->set_txvrfinfohash(tx.hash());
        vrf.mutable_vrfdata()->set_hash(reference);
        return vrf;
    };
    Vrf stranger;
    stranger.mutable_vrfdata()->set_txvrfinfohash("no transaction of the block");
    stranger.mutable_vrfdata()->set_hash("unstored c");
    const auto records = Records({issuing(first, "unstored a"), issuing(second, "unstored a"),
                                  issuing(second, "stored b"), issuing(call, "unstored d"), stranger});
    const auto stored = [](const std::string& hash) { return hash.rfind("stored", 0) == 0; };
    EXPECT_EQ(UnstoredIssuingReferences(records, agents, stored), (std::set<std::string>{"unstored a"}));
    EXPECT_TRUE(UnstoredIssuingReferences(records, agents, [](const std::string&) { return true; }).empty());
}

namespace
{
struct AcceptSeen
{
    std::set<std::string> registry;
    int vrf = 0;
    uint64_t top = 100;
    // What the signer screen answers.
    int signers = 0;
    bool judged = true;
    int queued = 0;
    bool status = false;
    // The blocks the records name that the store lacks, and the wait's answer.
    std::set<std::string> unstored;
    int waitAnswer = 0;
    int waits = 0;
    std::vector<std::function<void()>> retries;
    std::vector<std::function<void()>> expires;
};

BroadcastAcceptServices FakeAccept(AcceptSeen& seen)
{
    BroadcastAcceptServices s;
    s.findSender = [](int, Node& out) {
        out.address = "peer";
        return true;
    };
    s.selfId = [] { return std::string("me"); };
    s.seen = [&seen](const std::string& hash) { return !seen.registry.insert(hash).second; };
    s.forget = [&seen](const std::string& hash) { seen.registry.erase(hash); };
    s.known = [&seen](const std::string& hash) { return seen.registry.count(hash) != 0; };
    s.top = [&seen](uint64_t& top) {
        top = seen.top;
        return 0;
    };
    s.signers = [&seen](const CBlock&) { return seen.signers; };
    s.vrf = [&seen](const BuildBlockBroadcastMsg&, const CBlock&) { return seen.vrf; };
    s.queue = [&seen](const CBlock&, bool status, bool signersJudged) {
        ++seen.queued;
        seen.status = status;
        seen.judged = signersJudged;
    };
    s.unstored = [&seen](const BuildBlockBroadcastMsg&, const CBlock&) { return seen.unstored; };
    s.wait = [&seen](const std::string&, std::set<std::string>, size_t, std::function<void()> retry,
                     std::function<void()> expire) {
        ++seen.waits;
        if (seen.waitAnswer == 0)
        {
            seen.retries.push_back(std::move(retry));
            seen.expires.push_back(std::move(expire));
        }
        return seen.waitAnswer;
    };
    s.later = [](std::function<void()> job) { job(); };
    return s;
}

// The first `count` node accounts, as a block's signers.
std::vector<std::string> FirstNodes(const DevAccountsHeld& accounts, size_t count)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
    {
        out.push_back(accounts.Node(i));
    }
    return out;
}

std::shared_ptr<BuildBlockBroadcastMsg> Broadcast(const CBlock& block)
{
    auto msg = std::make_shared<BuildBlockBroadcastMsg>();
    msg->set_version(kNodeVersion);
    msg->set_blockraw(block.SerializeAsString());
    msg->set_type(1);
    msg->add_vrfinfo();
    return msg;
}
}  // namespace

TEST(BroadcastAccept, Screens)
{
    DevAccountsHeld accounts(8);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    std::vector<std::string> six(seven.begin(), seven.begin() + 6);
    std::vector<std::string> eight = seven;
    eight.push_back(accounts.Node(7));
    const CTransaction tx = TxOf(accounts.Node(0), "t");
    struct Row
    {
        const char* what;
        CBlock block;
        std::function<void(AcceptSeen&)> setup;
        int code;
    };
    auto none = [](AcceptSeen&) {};
    auto unqualified = [](AcceptSeen& s) { s.signers = kBlockSignerUnqualified; };
    auto unjudged = [](AcceptSeen& s) { s.signers = kBlockSignersUnjudged; };
    CBlock badSign = BlockOf({tx}, seven);
    badSign.mutable_sign(3)->set_sign(std::string(64, 'x'));
    const std::vector<Row> rows = {
        {"accepted", BlockOf({tx}, seven), none, 0},
        {"exactly 10000 above the top", BlockOf({tx}, seven, 10100), none, 0},
        {"10001 above the top", BlockOf({tx}, seven, 10101), none, -3},
        {"below the top", BlockOf({tx}, seven, 3), none, 0},
        {"6 signatures", BlockOf({tx}, six), none, -4},
        {"8 signatures", BlockOf({tx}, eight), none, -4},
        {"unqualified signer", BlockOf({tx}, seven), unqualified, -5},
        {"signers unjudged at the top + 1", BlockOf({tx}, seven, 101), unjudged, -5},
        {"signers unjudged far below the top", BlockOf({tx}, seven, 3), unjudged, -5},
        {"signers unjudged above the top + 1: left to the save", BlockOf({tx}, seven, 102), unjudged, 0},
        {"a bad signature", badSign, none, -6},
        {"a VRF record fails", BlockOf({tx}, seven), [](AcceptSeen& s) { s.vrf = -2; }, -7},
    };
    for (const auto& row : rows)
    {
        AcceptSeen seen;
        row.setup(seen);
        const int code = HandleBuildBlockBroadcastMsg(Broadcast(row.block), MsgData(), FakeAccept(seen));
        EXPECT_EQ(code, row.code) << row.what;
        EXPECT_EQ(seen.queued, code == 0 ? 1 : 0) << row.what;
        if (code == 0)
        {
            EXPECT_EQ(seen.judged, seen.signers == 0) << row.what;
        }
        // A refused block leaves no registry entry behind; an accepted one its hash and
        // the key of its bytes.
        EXPECT_EQ(seen.registry.count(row.block.hash()), code == 0 ? 1u : 0u) << row.what;
        EXPECT_EQ(seen.registry.count(BroadcastRawKey(*Broadcast(row.block))), code == 0 ? 1u : 0u) << row.what;
    }

    // Version and parse fail before the registry.
    AcceptSeen seen;
    auto old = Broadcast(BlockOf({tx}, seven));
    old->set_version("0_0.0.1_t");
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(old, MsgData(), FakeAccept(seen)), -1);
    auto garbage = Broadcast(BlockOf({tx}, seven));
    garbage->set_blockraw("\xff\xff");
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(garbage, MsgData(), FakeAccept(seen)), -2);
}

TEST(BroadcastAccept, RepeatAndCastStatus)
{
    DevAccountsHeld accounts(7);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "r")}, seven);
    AcceptSeen seen;
    auto msg = Broadcast(block);
    msg->add_castaddrs("me");
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(msg, MsgData(), FakeAccept(seen)), 0);
    EXPECT_TRUE(seen.status);
    // The repetition is answered 0 and not queued again.
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(msg, MsgData(), FakeAccept(seen)), 0);
    EXPECT_EQ(seen.queued, 1);
    // A relayed copy (another type and cast list) carrying the accepted block's bytes is
    // known by those bytes alone, before they are read.
    AcceptSeen byBytes;
    byBytes.registry.insert(BroadcastRawKey(*msg));
    auto relayed = Broadcast(block);
    relayed->set_type(2);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(relayed, MsgData(), FakeAccept(byBytes)), 0);
    EXPECT_EQ(byBytes.queued, 0);

    // A faulty first copy (a failing VRF record) does not hide the genuine one.
    const CBlock other = BlockOf({TxOf(accounts.Node(0), "s")}, seven);
    AcceptSeen faulty;
    faulty.vrf = -2;
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(Broadcast(other), MsgData(), FakeAccept(faulty)), -7);
    faulty.vrf = 0;
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(Broadcast(other), MsgData(), FakeAccept(faulty)), 0);
    EXPECT_EQ(faulty.queued, 1);
    EXPECT_FALSE(faulty.status);

    // An empty signer-choice record list fails the VRF step.
    auto bare = Broadcast(other);
    bare->clear_vrfinfo();
    EXPECT_EQ(VerifyVrf(*bare, other), -1);
}

// While a copy altered in a field no signature covers is screened, the genuine copy
// arrives: it is screened too and queued; the faulty one is refused.
TEST(BroadcastAccept, GenuineCopyDuringAFaultyCopysScreening)
{
    DevAccountsHeld accounts(7);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "g")}, seven);
    const auto genuine = Broadcast(block);
    auto faulty = Broadcast(block);
    faulty->mutable_blockvrfinfo()->mutable_vrfdata()->set_hash("altered in flight");

    AcceptSeen seen;
    BroadcastAcceptServices s = FakeAccept(seen);
    int genuineCode = 1;
    s.vrf = [&](const BuildBlockBroadcastMsg& msg, const CBlock&) {
        if (msg.blockvrfinfo().vrfdata().hash().empty())
        {
            return 0;
        }
        genuineCode = HandleBuildBlockBroadcastMsg(genuine, MsgData(), s);
        return -2;
    };
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(faulty, MsgData(), s), -7);
    EXPECT_EQ(genuineCode, 0);
    EXPECT_EQ(seen.queued, 1);

    // Later copies of the accepted block are repetitions, the faulty one included.
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(genuine, MsgData(), s), 0);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(faulty, MsgData(), s), 0);
    auto relayed = Broadcast(block);
    relayed->set_type(2);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(relayed, MsgData(), s), 0);
    EXPECT_EQ(seen.queued, 1);
}

// The relayed copies of a message (the same message in type 2, one from each relaying
// peer) arriving while it is screened are that message: none is screened again.
TEST(BroadcastAccept, RelayedCopiesDuringTheScreeningAreRepetitions)
{
    DevAccountsHeld accounts(7);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "c")}, seven);
    const auto first = Broadcast(block);
    auto relayed = Broadcast(block);
    relayed->set_type(2);

    AcceptSeen seen;
    BroadcastAcceptServices s = FakeAccept(seen);
    int screened = 0;
    int relayedCode = 1;
    s.vrf = [&](const BuildBlockBroadcastMsg&, const CBlock&) {
        if (++screened == 1)
        {
            relayedCode = HandleBuildBlockBroadcastMsg(relayed, MsgData(), s);
        }
        return 0;
    };
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(first, MsgData(), s), 0);
    EXPECT_EQ(relayedCode, 0);
    EXPECT_EQ(screened, 1);
    EXPECT_EQ(seen.queued, 1);
    // A message that does not parse leaves no registry entry behind.
    auto garbage = Broadcast(block);
    garbage->set_blockraw("\xff\xff");
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(garbage, MsgData(), s), -2);
    EXPECT_EQ(seen.registry.count(BroadcastCopyKey(*garbage, BroadcastRawKey(*garbage))), 0u);
}

// Two messages share a copy key only when they differ in their type alone: other
// block bytes, or any other field, make another key.
TEST(BroadcastAccept, CopyKeysDifferInEveryFieldButTheType)
{
    DevAccountsHeld accounts(7);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "k")}, seven);
    const auto base = Broadcast(block);
    const std::string key = BroadcastCopyKey(*base, BroadcastRawKey(*base));
    struct Row
    {
        const char* what;
        std::function<void(BuildBlockBroadcastMsg&)> change;
        bool same;
    };
    const Row rows[] = {
        {"relayed", [](BuildBlockBroadcastMsg& m) { m.set_type(2); }, true},
        {"block bytes", [](BuildBlockBroadcastMsg& m) { m.mutable_blockraw()->append("x"); }, false},
        {"block bytes moved into the id", [](BuildBlockBroadcastMsg& m) {
             m.set_id(m.id() + m.blockraw().substr(m.blockraw().size() - 1));
             m.mutable_blockraw()->pop_back();
         }, false},
        {"flag", [](BuildBlockBroadcastMsg& m) { m.set_flag(m.flag() + 1); }, false},
        {"cast list", [](BuildBlockBroadcastMsg& m) { m.add_castaddrs("someone"); }, false},
        {"block VRF record", [](BuildBlockBroadcastMsg& m) { m.mutable_blockvrfinfo()->mutable_vrfdata()->set_hash("h"); },
         false},
    };
    for (const auto& row : rows)
    {
        BuildBlockBroadcastMsg changed = *base;
        row.change(changed);
        EXPECT_EQ(BroadcastCopyKey(changed, BroadcastRawKey(changed)) == key, row.same) << row.what;
    }
}

// A message whose issuing-node records name a block this node has not stored yet is
// not refused: it waits, registered, so that its relayed copies are repetitions, and
// is screened again once the block is stored; a wait that ends first forgets it, and a
// full wait refuses it as the VRF step would.
TEST(BroadcastAccept, AMessageNamingAnUnstoredBlockWaitsForIt)
{
    DevAccountsHeld accounts(7);
    const std::vector<std::string> seven = FirstNodes(accounts, 7);
    const CBlock block = BlockOf({TxOf(accounts.Node(0), "w")}, seven);
    const auto first = Broadcast(block);
    auto relayed = Broadcast(block);
    relayed->set_type(2);
    const std::string copyKey = BroadcastCopyKey(*first, BroadcastRawKey(*first));

    AcceptSeen seen;
    seen.unstored = {"the issuer's newest block"};
    BroadcastAcceptServices s = FakeAccept(seen);
    int vrfSteps = 0;
    s.vrf = [&](const BuildBlockBroadcastMsg&, const CBlock&) {
        ++vrfSteps;
        return 0;
    };
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(first, MsgData(), s), kBroadcastAwaitsReference);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(relayed, MsgData(), s), 0);
    EXPECT_EQ(seen.waits, 1);
    EXPECT_EQ(vrfSteps, 0);
    EXPECT_EQ(seen.queued, 0);
    EXPECT_EQ(seen.registry.count(copyKey), 1u);
    EXPECT_EQ(seen.registry.count(block.hash()), 0u);

    // The block is stored: the message is screened again, this time in full.
    seen.unstored.clear();
    ASSERT_EQ(seen.retries.size(), 1u);
    seen.retries.front()();
    EXPECT_EQ(vrfSteps, 1);
    EXPECT_EQ(seen.queued, 1);
    EXPECT_EQ(seen.registry.count(block.hash()), 1u);

    // The wait ends before the block comes: forgotten, a later copy is screened again.
    const CBlock other = BlockOf({TxOf(accounts.Node(0), "x")}, seven);
    const auto otherMsg = Broadcast(other);
    seen.unstored = {"never stored"};
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(otherMsg, MsgData(), s), kBroadcastAwaitsReference);
    ASSERT_EQ(seen.expires.size(), 2u);
    seen.expires.back()();
    EXPECT_EQ(seen.registry.count(BroadcastCopyKey(*otherMsg, BroadcastRawKey(*otherMsg))), 0u);
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(otherMsg, MsgData(), s), kBroadcastAwaitsReference);
    EXPECT_EQ(seen.waits, 3);

    // A full wait: refused at once, and nothing of it stays registered.
    const CBlock third = BlockOf({TxOf(accounts.Node(0), "y")}, seven);
    const auto thirdMsg = Broadcast(third);
    seen.waitAnswer = ReferenceWait::kWaitFull;
    EXPECT_EQ(HandleBuildBlockBroadcastMsg(thirdMsg, MsgData(), s), -7);
    EXPECT_EQ(seen.registry.count(BroadcastCopyKey(*thirdMsg, BroadcastRawKey(*thirdMsg))), 0u);
    EXPECT_EQ(seen.queued, 1);
    EXPECT_EQ(vrfSteps, 1);
}

TEST(BroadcastAccept, RegistryForgetsARefusedBlock)
{
    BlockManager manager;
    EXPECT_TRUE(manager.addBlock("h"));
    EXPECT_FALSE(manager.addBlock("h"));
    manager.removeBlock("h");
    EXPECT_FALSE(manager.contains("h"));
    EXPECT_TRUE(manager.addBlock("h"));
    manager.removeBlock("unknown");
    EXPECT_TRUE(manager.contains("h"));
}
