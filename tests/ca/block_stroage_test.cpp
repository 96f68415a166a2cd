/*
 * Exercises the life of a block between its building and its broadcast: verifier signatures are
 * gathered under the block's hash, a periodic pass composes the signed block or times it out, and
 * failure reports lead to a rebuild without the failing transactions. The fixture drives the store
 * with a clock it sets and calls the pass and the rebuild directly, so most limits are tested to
 * the microsecond. Results are read back from the flow entry, the status record and the record of
 * dropped transactions. The VRF cache and the drop record are process-wide singletons, so tests
 * that look up drops give their transactions distinct labels. Separate tests cover the vote on a
 * previous hash, the table of seek tasks, peer checks in the handlers and the broadcast message.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/block_flow.h"
#include "ca/block_monitor.h"
#include "ca/block_stroage.h"
#include "ca/tx_drop_record.h"
#include "ca/vrf.h"
#include "common/task_pool.h"
#include "net/msg_data.h"
#include "tx_fixture.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"

using namespace txtest;

namespace
{
// Microseconds, as the limits are: 10 s is written 10'000'000. A fixed start makes block times,
// and so block hashes, the same on each run.
constexpr uint64_t kT0 = 1'800'000'000'000'000;

// The text a signer signs: the hash of the serialized block without its signatures. Adding a
// signature therefore leaves the text unchanged, and the builder and the verifiers all sign the
// same one. The parameter is a copy because the signatures are cleared in it.
std::string SignText(CBlock block)
{
    block.clear_sign();
    return Getsha256hash(block.SerializeAsString());
}

// Signs with the key held for the address and keeps the public key beside the signature, from
// which tests get the signer's address back with GenerateAddr. A failure is an EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value.
CSign SignBy(const std::string& addr, const CBlock& block)
{
    std::string sig, pub;
    EXPECT_EQ(TxHelper::Sign(addr, SignText(block), sig, pub), 0) << addr;
    CSign sign;
    sign.set_sign(sig);
    sign.set_pub(pub);
    return sign;
}

// The hash comes from the label alone, not from the time or type. Two calls with one label give
// transactions the store takes for the same one, so labels must differ wherever a drop or a VRF
// record is looked up by hash.
CTransaction Tx(const std::string& label, uint64_t time, uint32_t txType = global::ca::kTxTypeTx)
{
    CTransaction tx;
    tx.set_type(global::ca::kTxSign);
    tx.set_txtype(txType);
    tx.set_time(time);
    tx.set_hash(Getsha256hash(label));
    return tx;
}

// The signature store with a clock the test moves and no timer.
class StroageTest : public ::testing::Test
{
protected:
    // The first callback is the clock and the second tells a delegated transaction (1) from one of
    // the node's own (0), by looking its hash up in _delegated. Both read the fixture's members at
    // call time, so a test can change them after the store is built.
    StroageTest()
        : _store([this] { return _now.load(); },
                 [this](const CTransaction& tx, uint64_t) { return _delegated.count(tx.hash()) ? 1 : 0; }, false)
    {
        MagicSingleton<VRF>::DesInstance();  // no cache entry of an earlier test
        // Twelve verifiers: eight node accounts, then four investor accounts. Investor(7) is left
        // out, which lets tests use it as a stranger with a valid key.
        for (size_t i = 0; i < 8; ++i)
        {
            _verifiers.push_back(_accounts.Node(i));
        }
        for (size_t i = 0; i < 4; ++i)
        {
            _verifiers.push_back(_accounts.Investor(i));
        }
    }

    // A block built (and signed) by the default account at `time`.
    CBlock Built(uint64_t time, std::vector<CTransaction> txs = {})
    {
        // Height and previous hash are fixed, so two blocks with the same time and transactions
        // have the same hash and share one entry in the store. Tests shift the time by a
        // microsecond or more to get separate blocks.
        CBlock block;
        block.set_height(5);
        block.set_time(time);
        block.set_prevhash(Getsha256hash("prev"));
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        // The order matters: the merkle root and then the hash are filled in before the signature,
        // because the signed text is the serialized block with both fields in it.
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        *block.add_sign() = SignBy(_accounts.Genesis(), block);
        return block;
    }

    static BlockMsg Msg(const CBlock& block)
    {
        BlockMsg msg;
        msg.set_block(block.SerializeAsString());
        return msg;
    }

    // A verifier's answer: the built block with the builder's signature first and the verifier's
    // second. The store expects exactly these two.
    static BlockMsg Reply(const CBlock& built, const std::string& verifier)
    {
        CBlock replied = built;
        *replied.add_sign() = SignBy(verifier, built);
        return Msg(replied);
    }

    // Opens the entry and adds replies of the first `replies` verifiers.
    void Collect(const CBlock& built, size_t replies)
    {
        // An ASSERT failing in this helper ends only the helper, not the test that called it.
        ASSERT_EQ(_store.AddBlock(Msg(built)), 0);
        for (size_t i = 0; i < replies; ++i)
        {
            ASSERT_EQ(_store.UpdateBlock(Reply(built, _verifiers[i])), 0);
        }
        // Stores all twelve as the chosen verifiers, however many replied, so that the co-signer
        // check passes for any pick among the replies. The entry then counts replies + 1 messages,
        // the builder's own included.
        MagicSingleton<VRF>::GetInstance()->addVerifyNodes(built.hash(), _verifiers);
    }

    // Declaration order matters: the store's callbacks read _now and _delegated, so these are
    // constructed before the store and destroyed after it.
    DevAccountsHeld _accounts{8};
    std::atomic<uint64_t> _now{kT0};
    std::set<std::string> _delegated;
    BlockStroage _store;
    std::vector<std::string> _verifiers;
};
}  // namespace

// Each row fits six neighbouring positions that start at floor(n * r) - 3, taken modulo n. For n =
// 9 and r = 0.50, floor(4.5) - 3 = 1 gives 1 to 6; for r = 0.10, 0 - 3 wraps to 6 and the run goes
// 6, 7, 8, 0, 1, 2. The order is compared too, as it becomes the order of the signatures.
TEST(BlockComposition, PickOfSixRepliesAroundTheRing)
{
    struct Case
    {
        size_t n;
        double r;
        std::vector<size_t> positions;
    };
    const std::vector<Case> cases = {
        {9, 0.50, {1, 2, 3, 4, 5, 6}},
        {9, 0.10, {6, 7, 8, 0, 1, 2}},
        {6, 0.00, {3, 4, 5, 0, 1, 2}},
        {6, 0.99, {2, 3, 4, 5, 0, 1}},
        {12, 0.75, {6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(BlockStroage::PickReplyPositions(c.n, c.r), c.positions) << c.n << " " << c.r;
    }
}

// An entry gone from the flow was either composed or timed out; only the first leaves a status
// record. That is why each count of 0 is paired with a look at the record.
TEST_F(StroageTest, EntryComposesWithSixRepliesUntilTenSecondsAndTimesOutAfter)
{
    // Five replies at 9.9 s: kept for the next pass.
    const CBlock young = Built(kT0);
    // Five replies and the builder's message make six, one short of what a composition needs. At
    // 9.9 s the entry is not yet too old, so the pass must leave it alone.
    Collect(young, 5);
    _now = kT0 + 9'900'000;
    _store._BlockCheck();
    EXPECT_EQ(_store.FlowMessageCount(young.hash()), 6u);

    // A sixth reply before 10 s: composed and dropped; its record holds the final block.
    ASSERT_EQ(_store.UpdateBlock(Reply(young, _verifiers[5])), 0);
    _store._BlockCheck();
    EXPECT_EQ(_store.FlowMessageCount(young.hash()), 0u);
    BlockStatusWrapper record;
    ASSERT_TRUE(_store.GetBlockStatusRecord(young.hash(), record));
    // The builder's signature and six replies. The checks below show that the added signatures
    // change neither the block's hash nor the text each signer signed.
    EXPECT_EQ(record.block.sign_size(), 7);
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(record.block), 0);
    EXPECT_EQ(ca_algorithm::CalcBlockHash(record.block), young.hash());
    for (const auto& sign : record.block.sign())
    {
        EXPECT_EQ(ca_algorithm::VerifySign(sign, SignText(young)), 0);
    }

    // Six replies exactly 10 s old still compose; 10 s + 1 us times out.
    const CBlock atLimit = Built(kT0 + 1);
    // Built at kT0 + 1 and checked at kT0 + 1 + the limit, so its age is exactly the limit. The
    // block after it is built at kT0 and is 1 us older at the same pass.
    Collect(atLimit, 6);
    const CBlock pastLimit = Built(kT0);
    // A plain block at kT0 would have the hash of `young`, whose record already exists. Other data
    // gives it a hash of its own, and as the signature covers data and hash, the builder has to
    // sign again.
    CBlock other = pastLimit;
    other.set_data("other");
    other.set_hash(ca_algorithm::CalcBlockHash(other));
    other.clear_sign();
    *other.add_sign() = SignBy(_accounts.Genesis(), other);
    Collect(other, 6);
    _now = kT0 + 1 + BlockStroage::kFlowTimeoutUs;
    _store._BlockCheck();
    EXPECT_EQ(_store.FlowMessageCount(atLimit.hash()), 0u);
    EXPECT_TRUE(_store.GetBlockStatusRecord(atLimit.hash(), record));
    EXPECT_EQ(_store.FlowMessageCount(other.hash()), 0u);
    // It had six replies, enough to compose, so the absent record shows that age is judged before
    // the number of replies.
    EXPECT_FALSE(_store.GetBlockStatusRecord(other.hash(), record));

    // A block whose time lies more than 10 s ahead times out as well.
    const CBlock ahead = Built(_now + BlockStroage::kFlowTimeoutUs + 1);
    // Again with enough replies, so that only the distance between its time and the clock can end
    // it.
    Collect(ahead, 6);
    _store._BlockCheck();
    EXPECT_EQ(_store.FlowMessageCount(ahead.hash()), 0u);
    EXPECT_FALSE(_store.GetBlockStatusRecord(ahead.hash(), record));
}

TEST_F(StroageTest, TwelveRepliesGiveTheVrfPickOfSix)
{
    const CBlock built = Built(kT0);
    Collect(built, 12);
    // The builder's message comes first and the replies follow in the order of _verifiers, so
    // position p of the pick stands for _verifiers[p].
    std::vector<BlockMsg> msgs = {Msg(built)};
    for (const auto& v : _verifiers)
    {
        msgs.push_back(Reply(built, v));
    }
    BlockMsg out;
    ASSERT_EQ(_store._ComposeEndBlockmsg(msgs, out, true), 0);
    CBlock composed;
    ASSERT_TRUE(composed.ParseFromString(out.block()));
    ASSERT_EQ(composed.sign_size(), 7);

    // The pick the rule gives for the builder's VRF over the block hash.
    Account builder;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(builder), 0);
    std::string output, proof;
    // The expected pick is worked out apart from the store: a VRF over the block hash with the
    // builder's key gives the number that places the six positions. The same key and hash must
    // lead to the same pick.
    ASSERT_EQ(VRF().CreateVRF(builder.GetKey(), built.hash(), output, proof), 0);
    const auto positions = BlockStroage::PickReplyPositions(12, VRF::GetRandNum(output));
    EXPECT_EQ(GenerateAddr(composed.sign(0).pub()), _accounts.Genesis());
    // The builder stays at signature 0 and the i-th picked reply lands at i + 1, so the order of
    // the pick is checked along with its members.
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(GenerateAddr(composed.sign(static_cast<int>(i) + 1).pub()), _verifiers[positions[i]]);
    }

    // Without a pick the builder's block stays unchanged.
    ASSERT_EQ(_store._ComposeEndBlockmsg(msgs, out, false), 0);
    EXPECT_EQ(out.block(), built.SerializeAsString());
}

// UpdateBlock tells the refusals apart by code: -1 for a number of signatures other than two, -2
// for a signature that does not verify, -3 for a signer already counted or the builder, -4 for a
// reply that is not the recorded block. A reply without an entry returns 0 yet opens none.
TEST_F(StroageTest, RepliesAreCheckedBeforeTheyCount)
{
    const CBlock built = Built(kT0);

    // A reply for a block without an entry is dropped.
    EXPECT_EQ(_store.UpdateBlock(Reply(built, _verifiers[0])), 0);
    EXPECT_EQ(_store.FlowMessageCount(built.hash()), 0u);

    ASSERT_EQ(_store.AddBlock(Msg(built)), 0);
    EXPECT_EQ(_store.UpdateBlock(Msg(built)), -1);  // one signature
    CBlock three = built;
    *three.add_sign() = SignBy(_verifiers[0], built);
    *three.add_sign() = SignBy(_verifiers[1], built);
    EXPECT_EQ(_store.UpdateBlock(Msg(three)), -1);

    // A flipped byte of the verifier's signature, or a signature over other content.
    CBlock flipped = built;
    // Flipping the top bit with XOR changes the byte whatever its value, while the length of the
    // signature stays the same.
    CSign bad = SignBy(_verifiers[0], built);
    std::string sig = bad.sign();
    sig[5] = static_cast<char>(sig[5] ^ 0x80);
    bad.set_sign(sig);
    *flipped.add_sign() = bad;
    EXPECT_EQ(_store.UpdateBlock(Msg(flipped)), -2);
    CBlock changed = built;
    // The content differs here as well, yet the answer is -2 and not -4: the signature is checked
    // before the content is compared.
    changed.set_data("changed, same hash field");
    *changed.add_sign() = SignBy(_verifiers[0], changed);
    EXPECT_EQ(_store.UpdateBlock(Msg(changed)), -2);
    // A valid signature over the recorded block on a reply of other content, or with
    // another first signature: not the recorded block.
    CBlock altered = built;
    // The verifier's signature fits the recorded block but not the content sent with it. The
    // answer is -4 and not -2, so signatures are verified against the recorded block, not against
    // the reply.
    altered.set_data("altered after signing");
    *altered.add_sign() = SignBy(_verifiers[0], built);
    EXPECT_EQ(_store.UpdateBlock(Msg(altered)), -4);
    CBlock otherBuilder = built;
    *otherBuilder.mutable_sign(0) = SignBy(_verifiers[1], built);
    *otherBuilder.add_sign() = SignBy(_verifiers[0], built);
    EXPECT_EQ(_store.UpdateBlock(Msg(otherBuilder)), -4);

    // One reply per verifier, none of the builder.
    EXPECT_EQ(_store.UpdateBlock(Reply(built, _verifiers[0])), 0);
    EXPECT_EQ(_store.UpdateBlock(Reply(built, _verifiers[0])), -3);
    EXPECT_EQ(_store.UpdateBlock(Reply(built, _accounts.Genesis())), -3);
    // The builder's message and one reply. None of the refused replies above was counted.
    EXPECT_EQ(_store.FlowMessageCount(built.hash()), 2u);

    // A second AddBlock keeps the replies.
    ASSERT_EQ(_store.AddBlock(Msg(built)), 0);
    EXPECT_EQ(_store.FlowMessageCount(built.hash()), 2u);
}

TEST_F(StroageTest, CoSignersMustBeTheChosenVerifiers)
{
    // The builder's signature alone needs no verifier list. With a co-signer the list stored under
    // the block hash decides, and both an absent list and a signer outside it give -1, even when
    // the signature itself is valid.
    const CBlock built = Built(kT0);
    EXPECT_EQ(_store.VerifyBlockFlowSignNode(Msg(built)), 0);  // the builder alone

    const BlockMsg reply = Reply(built, _verifiers[0]);
    EXPECT_EQ(_store.VerifyBlockFlowSignNode(reply), -1);  // no list stored (or expired)
    MagicSingleton<VRF>::GetInstance()->addVerifyNodes(built.hash(), {_verifiers[0]});
    EXPECT_EQ(_store.VerifyBlockFlowSignNode(reply), 0);
    EXPECT_EQ(_store.VerifyBlockFlowSignNode(Reply(built, _verifiers[1])), -1);
}

// A hash wins with its share of the answers in percent; no winner is an empty hash with 0. In
// these cases 70 is enough and 63 is not.
TEST(SeekVotes, CountsAndShares)
{
    const uint64_t h = 100;
    const std::string x = Getsha256hash("x"), y = Getsha256hash("y");
    auto ack = [](uint64_t height, std::vector<std::string> hashes) {
        SeekPreHashByHightAck a;
        a.set_seek_height(height);
        for (const auto& hash : hashes)
        {
            a.add_prehashes(hash);
        }
        return a.SerializeAsString();
    };
    // Builds the answers of a round: votes for x, votes for y, peers below the height (height 0
    // and no hash) and peers that answer for h + 1. The last two kinds add to the number of
    // answers without adding a vote.
    auto answers = [&](int forX, int forY, int below, int otherHeight) {
        std::vector<std::string> out;
        for (int i = 0; i < forX; ++i) out.push_back(ack(h, {x}));
        for (int i = 0; i < forY; ++i) out.push_back(ack(h, {y}));
        for (int i = 0; i < below; ++i) out.push_back(ack(0, {}));
        for (int i = 0; i < otherHeight; ++i) out.push_back(ack(h + 1, {x}));
        return out;
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> answers;
        BlockStroage::SeekResult expected;
    };
    // The share is taken over the answers that parse. Seven votes and four peers below the height
    // give 7 of 11, about 63 %, and no winner. Seven of ten with one unparsable answer stays at 70
    // %, as that one is not counted; if it were, the share would again be 63 %.
    std::vector<Case> cases = {
        {"7 of 10", answers(7, 3, 0, 0), {x, 70}},
        {"6 of 10", answers(6, 4, 0, 0), {"", 0}},
        {"3 of 3", answers(3, 0, 0, 0), {x, 100}},
        {"peers below the height lower the share", answers(7, 0, 4, 0), {"", 0}},
        // Answers about another height count as answered but give no vote.
        {"other height gives no vote", answers(3, 0, 0, 7), {"", 0}},
        {"unparsable answers are skipped", [&] { auto a = answers(7, 3, 0, 0); a.push_back("\xff\xff"); return a; }(),
         {x, 70}},
        {"no answer", {}, {"", 0}},
    };
    // One answer repeating a hash votes for it once.
    std::vector<std::string> repeated = answers(6, 4, 0, 0);
    // The extra answer names x twenty times but counts as one vote, which makes 7 of 11 and no
    // winner. Counted per mention, x would have 26 votes and win.
    repeated.push_back(ack(h, std::vector<std::string>(20, x)));
    cases.push_back({"repeated hash counts once", repeated, {"", 0}});
    // A peer holding two blocks at the height votes for both.
    cases.push_back({"two blocks at the height", [&] {
                         std::vector<std::string> a;
                         // Both hashes get 10 votes from 10 answers, so shares may add up to more
                         // than 100 %.
                         for (int i = 0; i < 10; ++i) a.push_back(ack(h, {x, y}));
                         return a;
                     }(),
                     {x, 100}});
    for (const auto& c : cases)
    {
        EXPECT_EQ(BlockStroage::CountSeekVotes(c.answers, h), c.expected) << c.name;
    }

    // More than half of the 25 asked must have answered: 12 is too few and 13 is enough. With the
    // third argument set, even no answer suffices.
    EXPECT_FALSE(BlockStroage::SeekAnswersSuffice(25, 12, false));
    EXPECT_TRUE(BlockStroage::SeekAnswersSuffice(25, 13, false));
    EXPECT_TRUE(BlockStroage::SeekAnswersSuffice(25, 0, true));
}

// CommitSeekTask starts a seek for a height without one and also trims an overgrown table;
// ForceCommitSeekTask replaces the seek of its height and does not trim. The futures can be read
// more than once, so a finished result stays available.
TEST(SeekTasks, TableCommitsForcesAndTrims)
{
    ScratchStore store(1);
    BlockStroage stroage([] { return kT0; }, IssuingRulesVrfAgentType, false);
    EXPECT_FALSE(stroage.GetPrehash(7).valid());

    stroage.CommitSeekTask(7);
    auto first = stroage.GetPrehash(7);
    ASSERT_TRUE(first.valid());
    // The wait is bounded so that a stuck task fails the test instead of hanging it.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // No peer can be chosen here: the seek fails and its result stays stored.
    EXPECT_EQ(first.get(), BlockStroage::SeekResult("", 0));
    EXPECT_TRUE(stroage.IsSeekTask(7));
    stroage.CommitSeekTask(7);
    // get() returns a reference into the shared state, so equal addresses mean one and the same
    // task and not merely equal results.
    EXPECT_EQ(&stroage.GetPrehash(7).get(), &first.get());  // the same task's result
    stroage.ForceCommitSeekTask(7);
    // `first` still holds the old state, so a new result cannot be placed at its address and the
    // comparison is reliable.
    EXPECT_NE(&stroage.GetPrehash(7).get(), &first.get());  // a new task

    stroage.ClearPreHashMap();
    // The forced commits leave 101 entries, heights 1000 to 1100. The plain commit of 5 then keeps
    // what is at least 1100 - 10 = 1090, eleven entries, and adds its own: 12. Height 5 survives
    // although it is far below, because the trim comes before the insert.
    for (uint64_t h = 1000; h <= 1100; ++h)
    {
        stroage.ForceCommitSeekTask(h);
    }
    ASSERT_EQ(stroage.SeekTaskCount(), 101u);
    stroage.CommitSeekTask(5);
    EXPECT_EQ(stroage.SeekTaskCount(), 12u);
    EXPECT_TRUE(stroage.IsSeekTask(1090));
    EXPECT_FALSE(stroage.IsSeekTask(1089));
    EXPECT_TRUE(stroage.IsSeekTask(5));

    // Without a task 10 below the largest height the table is emptied.
    stroage.ClearPreHashMap();
    // Heights 0, 20, up to 2000: again 101 entries, but none at 2000 - 10 = 1990. With no entry
    // there to cut at, the whole table goes and only the newly committed height 1 remains.
    for (uint64_t h = 0; h <= 100; ++h)
    {
        stroage.ForceCommitSeekTask(h * 20);
    }
    stroage.CommitSeekTask(1);
    EXPECT_EQ(stroage.SeekTaskCount(), 1u);

    // Let the tasks finish before the database goes.
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running and queued tasks both count, since a queued one would still start later. The
    // deadline ends the wait if a task never finishes.
    while (pool->SyncBlockActive() + pool->SyncBlockPending() > 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(SeekTasks, DrawIsRepeatedOnlyWhilePeersAreBelowTheHeight)
{
    using std::chrono::milliseconds;
    // One call at the start and one after each 10 ms of a 200 ms patience make at most 21 calls.
    // The lower bound of 10 and the 150 ms of slack below allow for sleeps that last longer than
    // asked on a busy machine.
    const milliseconds patience(200), retry(10);
    const int below = BlockStroage::kSeekPeersBelowHeight, few = BlockStroage::kSeekTooFewPeers;
    struct Case
    {
        const char* name;
        std::vector<int> results;  // what the draw returns, call by call; the last repeats
        int expected;
        size_t minCalls, maxCalls;
    };
    const std::vector<Case> cases = {
        {"drawn at once", {0}, 0, 1, 1},
        {"peers reach the height", {below, below, 0}, 0, 3, 3},
        {"too few peers: no repeat", {few, 0}, few, 1, 1},
        {"below until the patience ends", {below}, below, 10, 21},
    };
    for (const auto& c : cases)
    {
        size_t calls = 0;
        // The index stops at the last result, so a one-element list answers the same for ever. In
        // the case with too few peers the second result is 0, and a wrong repeat would show both
        // in the result and in the number of calls.
        const auto draw = [&] { return c.results[std::min(calls++, c.results.size() - 1)]; };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(BlockStroage::DrawSeekPeers(draw, patience, retry), c.expected) << c.name;
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_GE(calls, c.minCalls) << c.name;
        EXPECT_LE(calls, c.maxCalls) << c.name;
        EXPECT_LT(spent, patience + milliseconds(150)) << c.name;
    }
}

namespace
{
// Each transaction named in a report gets the status -12, whatever status the report itself has.
// Tests on dropped transactions rely on this to see which of the two codes is recorded.
BlockStatus Report(const std::string& block, const std::string& id, int status = -1,
                   std::vector<std::string> txs = {})
{
    BlockStatus s;
    s.set_blockhash(block);
    s.set_id(id);
    s.set_status(status);
    for (const auto& tx : txs)
    {
        TxStatus* t = s.add_txstatus();
        t->set_txhash(tx);
        t->set_status(-12);
    }
    return s;
}
}  // namespace

// CheckData refuses with -1 for a status that is no failure, -2 for a block without a record, -3
// for a reporter not awaited and -4 once enough reports are held. With ten verifiers the rebuild
// starts at the eighth report, and only once.
TEST_F(StroageTest, VerifierReportsPhaseZero)
{
    const CBlock built = Built(kT0);
    std::vector<std::string> verifiers(_verifiers.begin(), _verifiers.begin() + 10);
    _store.AddBlockStatus(built.hash(), built, verifiers, Vrf());
    BlockStatusWrapper record;
    ASSERT_TRUE(_store.GetBlockStatusRecord(built.hash(), record));
    EXPECT_EQ(record.failThreshold, 8u);
    EXPECT_EQ(record.vrfInfoMap.count(built.hash()), 1u);

    struct Case
    {
        const char* name;
        BlockStatus status;
        int expected;
    };
    // verifiers[0] is refused twice with -1 here and still counts in the loop below. A status that
    // is no failure must therefore not use up the verifier's one report, or the eighth report
    // would not reach the threshold.
    const std::vector<Case> refused = {
        {"status 0", Report(built.hash(), verifiers[0], 0), -1},
        {"status positive", Report(built.hash(), verifiers[0], 3), -1},
        {"unknown block", Report(Getsha256hash("none"), verifiers[0]), -2},
        {"not a verifier", Report(built.hash(), _accounts.Investor(7)), -3},
    };
    for (const auto& c : refused)
    {
        EXPECT_EQ(_store.CheckData(c.status), c.expected) << c.name;
    }

    // The eighth accepted report triggers the rebuild; a ninth is accepted, a tenth not.
    const uint64_t before = _store.RebuildsCommitted();
    for (size_t i = 0; i < 7; ++i)
    {
        _store.AddBlockStatus(Report(built.hash(), verifiers[i]));
    }
    EXPECT_EQ(_store.RebuildsCommitted(), before);
    _store.AddBlockStatus(Report(built.hash(), verifiers[7]));
    EXPECT_EQ(_store.RebuildsCommitted(), before + 1);
    _store.AddBlockStatus(Report(built.hash(), verifiers[0]));  // heard already
    _store.AddBlockStatus(Report(built.hash(), verifiers[8]));
    ASSERT_TRUE(_store.GetBlockStatusRecord(built.hash(), record));
    // Seven, the eighth that triggered and the ninth. The second report of verifiers[0] is not
    // among them.
    EXPECT_EQ(record.blockStatusList.size(), 9u);
    EXPECT_EQ(_store.CheckData(Report(built.hash(), verifiers[9])), -4);
    EXPECT_EQ(_store.RebuildsCommitted(), before + 1);
}

TEST_F(StroageTest, ReportWindowIsFiveSecondsAndRecordsLiveFifteen)
{
    const CBlock built = Built(kT0);
    _store.AddBlockStatus(built.hash(), built, {_verifiers[0], _verifiers[1]}, Vrf());
    // A report exactly 5 s old is still accepted and 1 us more gives -7. The record's lifetime
    // below works the other way round: at exactly the limit the record is removed.
    _now = kT0 + BlockStroage::kReportWindowUs;
    EXPECT_EQ(_store.CheckData(Report(built.hash(), _verifiers[0])), 0);
    _now = kT0 + BlockStroage::kReportWindowUs + 1;
    EXPECT_EQ(_store.CheckData(Report(built.hash(), _verifiers[1])), -7);
    // CheckData is not a plain query: it takes the reporter off the awaited list even when the
    // report is late, so the same report asked about again gives -3.
    EXPECT_EQ(_store.CheckData(Report(built.hash(), _verifiers[1])), -3);  // struck off anyway

    _now = kT0 + BlockStroage::kRecordLifetimeUs - 1;
    _store.ExpiredDeleteCheck();
    EXPECT_EQ(_store.BlockStatusCount(), 1u);
    _now = kT0 + BlockStroage::kRecordLifetimeUs;
    _store.ExpiredDeleteCheck();
    EXPECT_EQ(_store.BlockStatusCount(), 0u);
}

TEST_F(StroageTest, FirstReceiverReportsPhaseOne)
{
    struct Case
    {
        size_t receivers;
        size_t triggerAt;  // 0: never
    };
    // The trigger points fit 0.75 * receivers rounded down: 4 gives 3, 2 gives 1, 5 gives 3, and 1
    // gives 0, which never triggers.
    for (const Case c : {Case{4, 3}, Case{1, 0}, Case{2, 1}, Case{5, 3}})
    {
        // The receiver counts differ, so each case has a block time, a hash and a record of its
        // own.
        const CBlock built = Built(kT0 + c.receivers);
        _store.AddBlockStatus(built.hash(), built, {_verifiers[0]}, Vrf());
        _store.AddBlockStatus(Report(built.hash(), _verifiers[0]));  // a phase-0 report, dropped on broadcast
        std::set<std::string> receivers(_verifiers.begin(), _verifiers.begin() + c.receivers);
        // The overload taking a set moves the record on to the broadcast phase: the receivers
        // replace the verifiers as those awaited, and earlier reports are cleared. _verifiers[0]
        // has reported before and can therefore report again below.
        _store.AddBlockStatus(built.hash(), built, receivers);
        BlockStatusWrapper record;
        ASSERT_TRUE(_store.GetBlockStatusRecord(built.hash(), record));
        EXPECT_EQ(record.broadcastType, BroadcastType::kLevel1Broadcast);
        EXPECT_EQ(record.level1BroadcastNum, c.receivers);
        EXPECT_TRUE(record.blockStatusList.empty());
        EXPECT_EQ(_store.CheckData(Report(built.hash(), _accounts.Investor(7))), -5);

        const uint64_t before = _store.RebuildsCommitted();
        for (size_t i = 0; i < c.receivers; ++i)
        {
            _store.AddBlockStatus(Report(built.hash(), _verifiers[i]));
            // Once the trigger is reached the expected count stays at before + 1, so later reports
            // must not start a second rebuild.
            const uint64_t expected = before + ((c.triggerAt != 0 && i + 1 >= c.triggerAt) ? 1 : 0);
            EXPECT_EQ(_store.RebuildsCommitted(), expected) << c.receivers << " receivers, report " << i + 1;
        }
    }
    // Five receivers: the fifth report finds 4 held, more than 3.75.
    const CBlock built = Built(kT0 + 99);
    _store.AddBlockStatus(built.hash(), built, {_verifiers[0]}, Vrf());
    _store.AddBlockStatus(built.hash(), built, std::set<std::string>(_verifiers.begin(), _verifiers.begin() + 5));
    for (size_t i = 0; i < 4; ++i)
    {
        _store.AddBlockStatus(Report(built.hash(), _verifiers[i]));
    }
    EXPECT_EQ(_store.CheckData(Report(built.hash(), _verifiers[4])), -6);
}

// The rebuild is called directly, so its result does not depend on when a background task runs.
// Each transaction stands for one rule, and three of the six must be left out.
TEST_F(StroageTest, RebuildLeavesOutNamedTimedOutAndUnprovenTransactions)
{
    const CTransaction named6 = Tx("named by six", kT0);
    const CTransaction named5 = Tx("named by five", kT0);
    const CTransaction late = Tx("timed out", kT0 - 20'000'000);
    const CTransaction unproven = Tx("delegated without records", kT0);
    const CTransaction proven = Tx("delegated with records", kT0);
    const CTransaction repeated = Tx("named six times by one", kT0);
    _delegated = {unproven.hash(), proven.hash()};
    Vrf signer, issuer;
    signer.mutable_vrfdata()->set_hash("signer choice");
    issuer.mutable_vrfdata()->set_hash("issuer choice");
    // Only the proven one gets both records, the signers' choice and the issuing node's choice.
    // The unproven one is delegated as well but has neither, which alone removes it.
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(proven.hash(), signer);
    MagicSingleton<VRF>::GetInstance()->addTxVrfInfo(proven.hash(), issuer);

    const CBlock built = Built(kT0, {named6, named5, late, unproven, proven, repeated});
    _store.AddBlockStatus(built.hash(), built, _verifiers, Vrf());
    for (size_t i = 0; i < 6; ++i)
    {
        // Six reports name the first transaction and five the second, which puts the limit at six.
        // The last one is named six times within a single report and counts once, so it stays.
        std::vector<std::string> txs = {named6.hash()};
        if (i < 5) txs.push_back(named5.hash());
        if (i == 0) txs.insert(txs.end(), 6, repeated.hash());
        _store.AddBlockStatus(Report(built.hash(), _verifiers[i], -9, txs));
    }

    _now = kT0 + 1'000'000;
    BlockMsg msg;
    ASSERT_EQ(_store._BuildRebuiltBlockMsg(built.hash(), msg), 0);
    CBlock rebuilt;
    ASSERT_TRUE(rebuilt.ParseFromString(msg.block()));
    std::vector<std::string> kept;
    for (const auto& tx : rebuilt.txs()) kept.push_back(tx.hash());
    // The kept transactions stay in the order of the old block. named5 and repeated have no VRF
    // records either, but as they are not delegated they need none here.
    EXPECT_EQ(kept, (std::vector<std::string>{named5.hash(), proven.hash(), repeated.hash()}));
    EXPECT_EQ(rebuilt.height(), built.height());
    EXPECT_EQ(rebuilt.prevhash(), built.prevhash());
    // The rebuilt block takes the time of the rebuild, and with it a new root and hash. The old
    // signatures do not fit that content, so it starts with none.
    EXPECT_EQ(rebuilt.time(), _now.load());
    EXPECT_EQ(rebuilt.sign_size(), 0);
    EXPECT_EQ(rebuilt.merkleroot(), ca_algorithm::CalcBlockMerkle(rebuilt));
    EXPECT_EQ(rebuilt.hash(), ca_algorithm::CalcBlockHash(rebuilt));

    ASSERT_EQ(msg.vrfinfo_size(), 1);
    EXPECT_EQ(msg.vrfinfo(0).vrfdata().hash(), "signer choice");
    ASSERT_EQ(msg.txvrfinfo_size(), 1);
    EXPECT_EQ(msg.txvrfinfo(0).vrfdata().hash(), "issuer choice");
    // The stored record held only the choice; the transaction's hash is written into it while the
    // message is built, so that a receiver can match the two.
    EXPECT_EQ(msg.txvrfinfo(0).vrfdata().txvrfinfohash(), proven.hash());
    // The message is signed with its block and signature fields empty, so the same text has to be
    // restored before the signature can be verified.
    BlockMsg unsignedMsg = msg;
    unsignedMsg.clear_block();
    unsignedMsg.clear_sign();
    EXPECT_EQ(ca_algorithm::VerifySign(msg.sign(), Getsha256hash(unsignedMsg.SerializeAsString())), 0);
    EXPECT_EQ(GenerateAddr(msg.sign().pub()), _accounts.Genesis());

    // A block holding a contract transaction is never rebuilt.
    const CBlock contract = Built(kT0 + 1, {named5, Tx("call", kT0, global::ca::kTxTypeCallContract)});
    _store.AddBlockStatus(contract.hash(), contract, _verifiers, Vrf());
    EXPECT_EQ(_store._BuildRebuiltBlockMsg(contract.hash(), msg), -2);
    EXPECT_EQ(_store._BuildRebuiltBlockMsg(Getsha256hash("expired"), msg), -1);
}

TEST(BlockStroageHandlers, RefuseConnectionsThatAreNotTheClaimedPeer)
{
    // A descriptor of -1 belongs to no connection, so none of the claimed ids can be matched to a
    // peer.
    MsgData from;
    from.fd = -1;
    EXPECT_EQ(HandleBlockStatusMsg(std::make_shared<BlockStatus>(Report("h", "someone")), from), -1);
    auto req = std::make_shared<SeekPreHashByHightReq>();
    req->set_self_node_id("someone");
    EXPECT_EQ(HandleSeekGetPreHashReq(req, from), -1);
    auto ack = std::make_shared<SeekPreHashByHightAck>();
    ack->set_self_node_id("someone");
    EXPECT_EQ(HandleSeekGetPreHashAck(ack, from), -1);
}

TEST_F(StroageTest, BroadcastCarriesTheVrfRecordsOfTheBlock)
{
    // A block without transactions needs only the record stored under its own hash; both lists in
    // the message stay empty.
    const CBlock empty = Built(kT0 + 5);
    Vrf blockVrf;
    blockVrf.mutable_vrfdata()->set_hash(empty.hash());
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(empty.hash(), blockVrf);
    BlockMonitor monitor([this](const CTransaction& tx, uint64_t) { return _delegated.count(tx.hash()) ? 1 : 0; });
    BuildBlockBroadcastMsg msg;
    ASSERT_EQ(monitor.BuildBroadcastMsg(empty.SerializeAsString(), msg), 0);
    EXPECT_EQ(msg.flag(), 1);
    EXPECT_EQ(msg.blockraw(), empty.SerializeAsString());
    EXPECT_EQ(msg.blockvrfinfo().vrfdata().hash(), empty.hash());
    EXPECT_EQ(msg.vrfinfo_size(), 0);
    EXPECT_EQ(msg.txvrfinfo_size(), 0);

    // Records are looked up under the transaction hash the rules compute.
    CTransaction own = Tx("own", kT0);
    CTransaction delegated = Tx("delegated", kT0 + 1);
    // Tx derives the hash from a label, but here the hash computed from the content is used for
    // lookup. It has to be set before the hash goes into _delegated, before the block is built and
    // before records are stored under it.
    own.set_hash(ca_algorithm::CalcTransactionHash(own));
    delegated.set_hash(ca_algorithm::CalcTransactionHash(delegated));
    _delegated = {delegated.hash()};
    const CBlock block = Built(kT0 + 6, {own, delegated});
    msg.Clear();
    EXPECT_EQ(monitor.BuildBroadcastMsg(block.SerializeAsString(), msg), -1);  // no signer records
    Vrf signer;
    signer.mutable_vrfdata()->set_hash("signer");
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(own.hash(), signer);
    MagicSingleton<VRF>::GetInstance()->addVrfInfo(delegated.hash(), signer);
    msg.Clear();
    // Signer records are needed for both transactions, and only the delegated one also needs a
    // record of its issuing node. That gives two entries in the first list and one in the second
    // once everything is stored.
    EXPECT_EQ(monitor.BuildBroadcastMsg(block.SerializeAsString(), msg), -2);  // no issuing-node record
    Vrf issuer;
    issuer.mutable_vrfdata()->set_hash("issuer");
    MagicSingleton<VRF>::GetInstance()->addTxVrfInfo(delegated.hash(), issuer);
    msg.Clear();
    ASSERT_EQ(monitor.BuildBroadcastMsg(block.SerializeAsString(), msg), 0);
    EXPECT_EQ(msg.vrfinfo_size(), 2);
    ASSERT_EQ(msg.txvrfinfo_size(), 1);
    EXPECT_EQ(msg.txvrfinfo(0).vrfdata().txvrfinfohash(), delegated.hash());

    // With no peer to send to, nothing is broadcast.
    EXPECT_EQ(monitor.SendBroadcastAddBlock(block.SerializeAsString()), -3);
    // An agent type that cannot be told stops the broadcast.
    EXPECT_EQ(BlockMonitor().BuildBroadcastMsg(block.SerializeAsString(), msg), -2);
}

// Each transaction a rebuild leaves out is one this node issued and now drops: it is
// recorded with its code, and the kept ones are not.
TEST_F(StroageTest, RebuildRecordsEveryTransactionItLeavesOutAsDropped)
{
    const CTransaction named = Tx("rebuild: named by the verifiers", kT0);
    const CTransaction late = Tx("rebuild: late", kT0 - 20'000'000);
    const CTransaction unproven = Tx("rebuild: delegated without records", kT0);
    const CTransaction kept = Tx("rebuild: kept", kT0);
    _delegated = {unproven.hash()};
    const CBlock built = Built(kT0 + 3, {named, late, unproven, kept});
    _store.AddBlockStatus(built.hash(), built, _verifiers, Vrf());
    for (size_t i = 0; i < 6; ++i)
    {
        // The report's own status is the timeout code while the transaction in it carries -12. The
        // drop below must show -12, so the code is taken from the transaction's entry.
        _store.AddBlockStatus(Report(built.hash(), _verifiers[i], kFlowTxTimedOut, {named.hash()}));
    }
    _now = kT0 + 1'000'000;
    BlockMsg msg;
    ASSERT_EQ(_store._BuildRebuiltBlockMsg(built.hash(), msg), 0);

    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    const std::vector<std::pair<const CTransaction*, int>> expected = {
        {&named, -12}, {&late, kFlowTxTimedOut}, {&unproven, BlockStroage::kRebuildVrfMissing}};
    for (const auto& [tx, code] : expected)
    {
        TxDrop drop;
        ASSERT_TRUE(record->Find(tx->hash(), drop)) << tx->hash();
        EXPECT_EQ(drop.code, code) << tx->hash();
    }
    TxDrop drop;
    EXPECT_FALSE(record->Find(kept.hash(), drop));

    // Nothing kept: every one is dropped all the same.
    const CTransaction alone = Tx("rebuild: late and alone", kT0 - 30'000'000);
    // When no transaction is left the rebuild returns -3 and builds no block, but the drop is
    // recorded before that.
    const CBlock lost = Built(kT0 + 4, {alone});
    _store.AddBlockStatus(lost.hash(), lost, _verifiers, Vrf());
    EXPECT_EQ(_store._BuildRebuiltBlockMsg(lost.hash(), msg), -3);
    ASSERT_TRUE(record->Find(alone.hash(), drop));
    EXPECT_EQ(drop.code, kFlowTxTimedOut);
}

// A block that gathers too few signatures in time takes its transactions with it: as
// their issuing node this node records each one dropped, unless a block still under
// signature carries it, a drop names it already, or a rebuild of the block is yet to
// run; a rebuild that cannot be built drops what the gone block left.
TEST_F(StroageTest, TimedOutBlockDropsItsTransactionsUnlessAnotherBlockCarriesThem)
{
    const CTransaction lone = Tx("flow timeout: alone", kT0);
    const CTransaction second = Tx("flow timeout: second", kT0);
    const CTransaction carried = Tx("flow timeout: also in a younger block", kT0);
    const CTransaction named = Tx("flow timeout: dropped before", kT0);
    const CTransaction awaited = Tx("flow timeout: its rebuild pending", kT0);
    const CTransaction call = Tx("flow timeout: a call", kT0, global::ca::kTxTypeCallContract);
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    // A drop known beforehand. The later timeout must keep its code -12 and not overwrite it.
    record->Add(named.hash(), -12, kT0);

    const CBlock stale = Built(kT0, {lone, second, carried, named});
    Collect(stale, 5);
    // Five seconds younger than the stale block and carrying one of the same transactions. While
    // this entry lives, that transaction still has a chance and must not be recorded as dropped.
    const CBlock younger = Built(kT0 + 5'000'000, {carried});
    Collect(younger, 2);
    // Enough verifier reports commit a rebuild; it cannot be built (a contract call).
    const CBlock reported = Built(kT0 + 1, {awaited, call});
    Collect(reported, 1);
    _store.AddBlockStatus(reported.hash(), reported,
                          std::vector<std::string>(_verifiers.begin(), _verifiers.begin() + 10), Vrf());
    // With ten verifiers the eighth report commits a rebuild. Until it has run, it may still save
    // the block's transactions, so the timeout of the entry leaves them alone.
    for (size_t i = 0; i < 8; ++i)
    {
        _store.AddBlockStatus(Report(reported.hash(), _verifiers[i]));
    }

    // At this time the stale block is 10 s + 2 us old and the reported one 10 s + 1 us, both past
    // the limit. The younger one is just over 5 s old and keeps its three messages.
    _now = kT0 + 2 + BlockStroage::kFlowTimeoutUs;
    _store._BlockCheck();
    EXPECT_EQ(_store.FlowMessageCount(stale.hash()), 0u);
    EXPECT_EQ(_store.FlowMessageCount(reported.hash()), 0u);
    EXPECT_EQ(_store.FlowMessageCount(younger.hash()), 3u);
    const auto expectDrops = [&](const std::vector<std::pair<const CTransaction*, int>>& dropped,
                                 const std::vector<const CTransaction*>& kept, const char* stage) {
        for (const auto& [tx, code] : dropped)
        {
            TxDrop drop;
            ASSERT_TRUE(record->Find(tx->hash(), drop)) << stage << " " << tx->hash();
            EXPECT_EQ(drop.code, code) << stage << " " << tx->hash();
        }
        for (const CTransaction* tx : kept)
        {
            TxDrop drop;
            EXPECT_FALSE(record->Find(tx->hash(), drop)) << stage << " " << tx->hash();
        }
    };
    const int timedOut = BlockStroage::kFlowSignaturesTimedOut;
    expectDrops({{&lone, timedOut}, {&second, timedOut}, {&named, -12}}, {&carried, &awaited, &call},
                "first timeout");

    // Runs the pending rebuild by hand. It fails on the contract call, and as the block's entry is
    // already gone, its transactions are now dropped with the timeout code.
    _store.NewbuildBlockByBlockStatus(reported.hash());
    expectDrops({{&awaited, timedOut}, {&call, timedOut}}, {&carried}, "rebuild not built");

    // Now the younger block is 1 us past the limit. No other entry carries its transaction any
    // more, so this timeout records it.
    _now = kT0 + 5'000'001 + BlockStroage::kFlowTimeoutUs;
    _store._BlockCheck();
    expectDrops({{&carried, timedOut}}, {}, "younger timeout");
}

// A rebuilt block that went to its verifiers answers for the transactions it kept: its
// flow may end, and the block be stored, before the old block's entry times out, and
// that timeout must not then drop them. A rebuild refused by the flow entry leaves them
// to the old entry's timeout.
TEST_F(StroageTest, TimedOutBlockLeavesWhatItsHandedOnRebuildKept)
{
    struct Case
    {
        const char* name;
        int handOnAnswer;
        bool keptDropped;
    };
    const Case cases[] = {
        {"rebuild handed on", 0, false},
        {"rebuild refused by the flow entry", kFlowBadBlockSign, true},
    };
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    for (const Case& c : cases)
    {
        std::vector<std::shared_ptr<BlockMsg>> handedOn;
        // A store of its own for each case, with a fourth callback that receives the rebuilt
        // message in place of the real flow. Its return value plays the flow entry's answer: 0
        // accepts the block, anything else refuses it.
        BlockStroage store([this] { return _now.load(); }, [](const CTransaction&, uint64_t) { return 0; }, false,
                           [&handedOn, &c](const std::shared_ptr<BlockMsg>& msg) {
                               handedOn.push_back(msg);
                               return c.handOnAnswer;
                           });
        _now = kT0;
        const CTransaction kept = Tx(std::string("handed-on rebuild: kept, ") + c.name, kT0);
        // 9.5 s old when the old block is built and 10.5 s old when the rebuild runs one second
        // later. The rebuild thus leaves out this one and keeps the other.
        const CTransaction late = Tx(std::string("handed-on rebuild: late, ") + c.name, kT0 - 9'500'000);
        const CBlock old = Built(kT0, {kept, late});
        ASSERT_EQ(store.AddBlock(Msg(old)), 0) << c.name;
        store.AddBlockStatus(old.hash(), old, _verifiers, Vrf());

        _now = kT0 + 1'000'000;  // the late one is out of its window now
        store.NewbuildBlockByBlockStatus(old.hash());
        ASSERT_EQ(handedOn.size(), 1u) << c.name;
        CBlock rebuilt;
        ASSERT_TRUE(rebuilt.ParseFromString(handedOn.front()->block())) << c.name;
        ASSERT_EQ(rebuilt.txs_size(), 1) << c.name;
        EXPECT_EQ(rebuilt.txs(0).hash(), kept.hash()) << c.name;

        // The rebuilt block is no longer under signature (its flow ended) when the old
        // entry times out.
        _now = kT0 + 1 + BlockStroage::kFlowTimeoutUs;
        store._BlockCheck();
        EXPECT_EQ(store.FlowMessageCount(old.hash()), 0u) << c.name;
        TxDrop drop;
        ASSERT_TRUE(record->Find(late.hash(), drop)) << c.name;
        EXPECT_EQ(drop.code, kFlowTxTimedOut) << c.name;
        EXPECT_EQ(record->Find(kept.hash(), drop), c.keptDropped) << c.name;
        if (c.keptDropped)
        {
            EXPECT_EQ(drop.code, BlockStroage::kFlowSignaturesTimedOut) << c.name;
        }
    }
}

// A block with its replies that fails its composition or its co-signer check is never
// broadcast: its transactions are this node's and would otherwise leave unrecorded.
TEST_F(StroageTest, BlockWhoseRepliesDoNotMakeABlockDropsItsTransactions)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> verifiers;  // the block's chosen verifiers
        bool dropped;
    };
    // The replies come from the first six verifiers. The second case names only the other six as
    // chosen and the third stores no list, so both fail the co-signer check although six valid
    // replies are there.
    const Case cases[] = {
        {"co-signers are its verifiers", _verifiers, false},
        {"co-signers are not its verifiers", {_verifiers.begin() + 6, _verifiers.end()}, true},
        {"no verifier list", {}, true},
    };
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    uint64_t time = kT0;
    for (const Case& c : cases)
    {
        MagicSingleton<VRF>::DesInstance();
        const CTransaction own = Tx(std::string("composition: own, ") + c.name, kT0);
        const CTransaction carried = Tx(std::string("composition: also in a younger block, ") + c.name, kT0);
        const CBlock built = Built(++time, {own, carried});
        // The entry is filled by hand and not with Collect, which would store all twelve as chosen
        // and make each case pass.
        ASSERT_EQ(_store.AddBlock(Msg(built)), 0) << c.name;
        for (size_t i = 0; i < 6; ++i)
        {
            ASSERT_EQ(_store.UpdateBlock(Reply(built, _verifiers[i])), 0) << c.name;
        }
        if (!c.verifiers.empty())
        {
            MagicSingleton<VRF>::GetInstance()->addVerifyNodes(built.hash(), c.verifiers);
        }
        // One millisecond younger and without replies, so it stays under signature through the
        // pass and protects the transaction it shares with the first block.
        const CBlock younger = Built(time + 1'000, {carried});
        ASSERT_EQ(_store.AddBlock(Msg(younger)), 0) << c.name;

        // The block is only one second old, so the timeout cannot be what ends it; a drop here
        // comes from the failed composition and has a code of its own.
        _now = time + 1'000'000;
        _store._BlockCheck();
        EXPECT_EQ(_store.FlowMessageCount(built.hash()), 0u) << c.name;
        BlockStatusWrapper composed;
        EXPECT_EQ(_store.GetBlockStatusRecord(built.hash(), composed), !c.dropped) << c.name;
        TxDrop drop;
        EXPECT_EQ(record->Find(own.hash(), drop), c.dropped) << c.name;
        if (c.dropped)
        {
            EXPECT_EQ(drop.code, BlockStroage::kFlowNotComposed) << c.name;
        }
        EXPECT_FALSE(record->Find(carried.hash(), drop)) << c.name;
    }
}
