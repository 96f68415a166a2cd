// The block answers of block synchronisation over a saved chain: blocks served by
// hash, by height range and by transaction, the stored bytes unchanged, the limits,
// and the sender checks of requests and answers.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/sync_block_answers.h"
#include "net/wire_bound.h"
#include "sync_answer_fixture.h"

using namespace syncanswertest;

namespace
{
// Copies the repeated field into a plain vector, so a test compares contents, count and order in
// one check, byte for byte.
std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<std::string>& repeated)
{
    return std::vector<std::string>(repeated.begin(), repeated.end());
}

// Builds one height's part of a fast request. An empty hash list still gives an entry that names
// its height, which the limit test uses to count entries apart from hashes.
FastSyncBlockHashs Entry(uint64_t height, const std::vector<std::string>& hashes)
{
    FastSyncBlockHashs entry;
    entry.set_height(height);
    for (const auto& h : hashes)
    {
        entry.add_hashs(h);
    }
    return entry;
}
}  // namespace

// Each Ask method builds one request, runs its handler at once and keeps the return value in
// _result, while what the handler sends shows up in _sent. The Ask methods don't empty _sent
// themselves, so a message left over from an earlier ask would break a later check that nothing
// was sent.
class SyncBlockAnswers : public SyncChainTest
{
protected:
    // The sender goes into the message only; the connection is kFdA whatever is passed. Naming
    // kPeerB therefore makes a request whose claimed id and connection disagree. The other Ask
    // methods work the same way.
    void AskFast(const std::vector<FastSyncBlockHashs>& entries, const std::string& sender = kPeerA)
    {
        auto req = std::make_shared<FastSyncGetBlockReq>();
        req->set_self_node_id(sender);
        req->set_msg_id("w");
        for (const auto& e : entries)
        {
            *req->add_hashs() = e;
        }
        _result = HandleFastSyncGetBlockReq(req, From(kFdA));
    }
    void AskBlocks(const std::vector<std::string>& hashes, const std::string& sender = kPeerA)
    {
        auto req = std::make_shared<SyncGetBlockReq>();
        req->set_self_node_id(sender);
        req->set_msg_id("w");
        for (const auto& h : hashes)
        {
            req->add_block_hashes(h);
        }
        _result = HandleSyncGetBlockReq(req, From(kFdA));
    }
    void AskRange(uint64_t height, const std::string& sender = kPeerA)
    {
        auto req = std::make_shared<SyncFromZeroGetBlockReq>();
        req->set_self_node_id(sender);
        req->set_msg_id("w");
        req->set_height(height);
        _result = HandleFromZeroSyncGetBlockReq(req, From(kFdA));
    }
    // Takes a vector of pairs and not a map, so one hash can be sent twice with different flags
    // and the handler's treatment of duplicates can be tested.
    void AskByHash(const std::vector<std::pair<std::string, bool>>& entries, const std::string& sender = kPeerA)
    {
        auto req = std::make_shared<GetBlockByHashReq>();
        req->set_addr(sender);
        req->set_msg_id("w");
        for (const auto& [hash, isTx] : entries)
        {
            HashType* e = req->add_missinghashs();
            e->set_hash(hash);
            e->set_tx_or_block(isTx);
        }
        _result = HandleBlockByHashReq(req, From(kFdA));
    }
    // Gives the first stored hash of a height; the second block of the fork height has to be
    // reached through index 1. A height the fixture doesn't list throws from at().
    static std::string Main(uint64_t height) { return _heights.at(height).front(); }
    // Holds the return value of the latest Ask call only, so it has to be checked before the next
    // one.
    int _result = 0;
};

TEST_F(SyncBlockAnswers, NewSyncBlocksComeInRequestOrderOrNotAtAll)
{
    // Height 7 is asked before 5, so an answer sorted by height would fail. The third hash is the
    // second block of the fork height, which must be found as readily as a first one.
    AskBlocks({Main(7), Main(5), _heights.at(kForkHeight)[1]});
    auto ack = Only<SyncGetBlockAck>(kPeerA);
    EXPECT_EQ(ack.msg_id(), "w");
    EXPECT_EQ(Texts(ack.blocks()),
              (std::vector<std::string>{Raw(Main(7)), Raw(Main(5)), Raw(_heights.at(kForkHeight)[1])}));

    // The same hash fills the whole request. The answer must hold as many blocks as entries, so
    // repeats are neither merged nor refused, and the limit itself is still allowed.
    const std::vector<std::string> full(kSyncGetBlockMaxHashes, Main(9));
    AskBlocks(full);
    EXPECT_EQ(Only<SyncGetBlockAck>(kPeerA).blocks_size(), static_cast<int>(kSyncGetBlockMaxHashes));

    // Three requests that get no answer: one entry over the limit, a known hash beside an unknown
    // one, and an empty list. The second shows that a partial answer is never sent for this
    // request type.
    for (const auto& hashes : std::vector<std::vector<std::string>>{
             std::vector<std::string>(kSyncGetBlockMaxHashes + 1, Main(9)),
             {Main(7), std::string(64, 'e')},
             {}})
    {
        AskBlocks(hashes);
        // A refusal for content returns 0, as a served request does; -1 is what a sender mismatch
        // gives. Only the empty _sent tells refusal from success here.
        EXPECT_EQ(_result, 0);
        EXPECT_TRUE(_sent.empty()) << hashes.size();
    }
}

TEST_F(SyncBlockAnswers, FastSyncBlocksAreGroupedByHeightInTheOrderMet)
{
    const auto fork = _heights.at(kForkHeight);
    // The heights 7, fork and 5 are neither rising nor falling, so the order of the groups can
    // only come from the request.
    AskFast({Entry(7, {Main(7)}), Entry(kForkHeight, {fork[1], std::string(64, 'a')}), Entry(5, {Main(5)})});
    auto ack = Only<FastSyncGetBlockAck>(kPeerA);
    EXPECT_EQ(ack.msg_id(), "w");
    ASSERT_EQ(ack.blocks_size(), 3);
    EXPECT_EQ(ack.blocks(0).height(), 7u);
    EXPECT_EQ(Texts(ack.blocks(0).blocks()), std::vector<std::string>{Raw(Main(7))});
    EXPECT_EQ(ack.blocks(1).height(), kForkHeight);
    EXPECT_EQ(Texts(ack.blocks(1).blocks()), std::vector<std::string>{Raw(fork[1])}) << "the unknown hash left out";
    EXPECT_EQ(ack.blocks(2).height(), 5u);

    // Both blocks of a height, in stored order whatever the asked order.
    AskFast({Entry(kForkHeight, {fork[1], fork[0]})});
    ack = Only<FastSyncGetBlockAck>(kPeerA);
    ASSERT_EQ(ack.blocks_size(), 1);
    EXPECT_EQ(Texts(ack.blocks(0).blocks()), (std::vector<std::string>{Raw(fork[0]), Raw(fork[1])}));

    // Nothing stored of what was asked, a named height without any record, too much.
    const std::vector<std::vector<FastSyncBlockHashs>> refused = {
        {Entry(7, {Main(8)})},
        {Entry(7, {Main(7)}), Entry(kTop + 1, {Main(7)})},
        {Entry(7, std::vector<std::string>(kFastSyncGetBlockMaxHashes + 1, Main(7)))},
        std::vector<FastSyncBlockHashs>(kFastSyncGetBlockMaxHashes + 1, Entry(7, {})),
    };
    // The first request names a stored hash under the wrong height, so a hash counts only at its
    // entry's height. In the second, one height without a record costs the whole answer, though an
    // unknown hash at a known height only drops itself. The last two exceed the limit once by
    // hashes within an entry and once by entries that hold no hash at all.
    for (const auto& entries : refused)
    {
        AskFast(entries);
        EXPECT_EQ(_result, 0);
        EXPECT_TRUE(_sent.empty()) << entries.size();
    }
    // Exactly at the limit the request is served, and the repeated hash still gives a single
    // height group.
    AskFast({Entry(7, std::vector<std::string>(kFastSyncGetBlockMaxHashes, Main(7)))});
    EXPECT_EQ(Only<FastSyncGetBlockAck>(kPeerA).blocks_size(), 1);
}

TEST_F(SyncBlockAnswers, FromZeroBlocksAreTheHundredHeightsEndingAtTheHeight)
{
    // The lowest height that is served: 100 - 99 = 1, so the range is 1 to 100 and height 0 stays
    // outside.
    AskRange(100);
    auto ack = Only<SyncFromZeroGetBlockAck>(kPeerA);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    EXPECT_EQ(ack.height(), 100u);
    std::vector<std::string> want;
    for (const auto& hash : HashesOf(1, 100))
    {
        want.push_back(Raw(hash));
    }
    EXPECT_EQ(Texts(ack.blocks()), want);

    // One above the fork, so the range runs over it: 151 - 99 = 52 gives 100 heights, and the
    // second block at 150 makes 101 blocks.
    AskRange(kForkHeight + 1);
    ack = Only<SyncFromZeroGetBlockAck>(kPeerA);
    EXPECT_EQ(ack.height(), kForkHeight + 1);
    EXPECT_EQ(ack.blocks_size(), 101) << "52 .. 151 with both blocks of 150";
    // The count alone would also fit a range shifted by a height, so the first block is parsed to
    // pin down where the range begins.
    CBlock first;
    ASSERT_TRUE(first.ParseFromString(ack.blocks(0)));
    EXPECT_EQ(first.height(), 52u);

    // At 99 a hundred heights would have to start at 0, at 0 the subtraction would go below zero,
    // and kTop + 1 lies above the saved chain. The explicit uint64_t values give the list the
    // single element type it needs.
    for (uint64_t height : {uint64_t{99}, uint64_t{0}, kTop + 1})
    {
        AskRange(height);
        EXPECT_TRUE(_sent.empty()) << height;
    }
}

TEST_F(SyncBlockAnswers, BlockOfATransactionIsTheStoredOne)
{
    const std::string txHash = _chain->GenesisTxHash();
    ASSERT_EQ(SendBlockByUtxoAck(txHash, kPeerA, "w"), 0);
    auto ack = Only<GetBlockByUtxoAck>(kPeerA);
    EXPECT_EQ(ack.addr(), kSelf);
    EXPECT_EQ(ack.utxo(), txHash);
    EXPECT_EQ(ack.msg_id(), "w");
    EXPECT_EQ(ack.block_raw(), Raw(_chain->Genesis().hash()));

    // A transaction that no stored block holds gives -1 and sends nothing, not even an answer with
    // an empty block.
    EXPECT_EQ(SendBlockByUtxoAck(std::string(64, 'd'), kPeerA, "w"), -1);
    EXPECT_TRUE(_sent.empty());

    // Through the handler; an addr that is not the connection's peer gets nothing.
    auto req = std::make_shared<GetBlockByUtxoReq>();
    req->set_addr(kPeerB);
    req->set_utxo(txHash);
    EXPECT_EQ(HandleBlockByUtxoReq(req, From(kFdA)), -1);
    EXPECT_TRUE(_sent.empty());
    // Only the address changes on the same request object, so the different outcome can come from
    // nothing but the sender check.
    req->set_addr(kPeerA);
    EXPECT_EQ(HandleBlockByUtxoReq(req, From(kFdA)), 0);
    EXPECT_EQ(Only<GetBlockByUtxoAck>(kPeerA).block_raw(), Raw(_chain->Genesis().hash()));
}

TEST_F(SyncBlockAnswers, BlocksByHashCarryTheAskedHashAndItsFlag)
{
    const std::string txHash = _chain->GenesisTxHash();
    const std::string blockHash = Main(42);
    // Three entries name two hashes. Entries with the same hash collapse into one, and the later
    // false replaces the earlier true, so the hash is looked up as a block.
    AskByHash({{blockHash, true}, {txHash, true}, {blockHash, false}});  // the last flag holds
    auto ack = Only<GetBlockByHashAck>(kPeerA);
    EXPECT_EQ(ack.addr(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    ASSERT_EQ(ack.blocks_size(), 2);
    // The lookups are held in a map keyed by hash, so the answer is in hash order and not in
    // request order. Which of the two comes first depends on the hash values and has to be worked
    // out here.
    const bool blockFirst = blockHash < txHash;
    const HashType& byBlock = ack.blocks(blockFirst ? 0 : 1);
    const HashType& byTx = ack.blocks(blockFirst ? 1 : 0);
    EXPECT_EQ(byBlock.hash(), blockHash);
    EXPECT_FALSE(byBlock.tx_or_block());
    EXPECT_EQ(byBlock.block_raw(), Raw(blockHash));
    EXPECT_EQ(byTx.hash(), txHash);
    EXPECT_TRUE(byTx.tx_or_block());
    EXPECT_EQ(byTx.block_raw(), Raw(_chain->Genesis().hash()));

    // One unknown entry spoils the answer; so does a block hash taken for a transaction.
    std::map<std::string, bool> missing = {{blockHash, false}, {std::string(64, 'c'), true}};
    // The known block is withheld along with the unknown entry. The code tells the kind of lookup
    // that failed: -1 for an entry flagged true, -2 for one flagged false.
    EXPECT_EQ(SendBlockByHashAck(missing, kPeerA, "w"), -1);
    missing = {{std::string(64, 'c'), false}};
    EXPECT_EQ(SendBlockByHashAck(missing, kPeerA, "w"), -2);
    EXPECT_TRUE(_sent.empty());

    // Too many entries are refused before any read.
    missing.clear();
    // The loop runs up to and including the limit, which gives one entry too many. The keys are
    // plain numbers that match no block, so a lookup made first would end in -2; the -4 shows that
    // the count is tested before it.
    for (size_t i = 0; i <= kBlockByHashMaxEntries; ++i)
    {
        missing[std::to_string(i)] = false;
    }
    EXPECT_EQ(SendBlockByHashAck(missing, kPeerA, "w"), -4);
    EXPECT_TRUE(_sent.empty());

    AskByHash({{blockHash, false}}, kPeerB);
    EXPECT_EQ(_result, -1);
    EXPECT_TRUE(_sent.empty());
}

TEST_F(SyncBlockAnswers, RangeAndListRequestsCheckTheirSender)
{
    // Each of these requests would be served if kPeerA had sent it, so the -1 comes from the
    // sender alone. The one check of _sent at the end covers all three, as nothing empties it in
    // between.
    AskBlocks({Main(7)}, kPeerB);
    EXPECT_EQ(_result, -1);
    AskFast({Entry(7, {Main(7)})}, kPeerB);
    EXPECT_EQ(_result, -1);
    AskRange(100, kPeerB);
    EXPECT_EQ(_result, -1);
    EXPECT_TRUE(_sent.empty());
}

// Answers without a sender id count for the peer of their connection; the others
// for the id they carry, checked against the connection.
TEST_F(SyncBlockAnswers, BlockAnswersReachTheirWait)
{
    {
        // Every answer type gets its own scope and its own wait, whose id goes into the answer as
        // msg_id to match the two.
        OneWait wait(kPeerB);
        auto ack = std::make_shared<FastSyncGetBlockAck>();
        ack->set_msg_id(wait.Id());
        // No sender id is set, so the connection alone can say who answers. The refused call comes
        // first and must leave no trace: Collect expects exactly one copy, the one from the
        // accepted call.
        EXPECT_EQ(HandleFastSyncGetBlockAck(ack, From(4711)), -1);
        EXPECT_EQ(HandleFastSyncGetBlockAck(ack, From(kFdB)), 0);
        EXPECT_EQ(wait.Collect(), std::vector<std::string>{ack->SerializeAsString()});
    }
    {
        OneWait wait(kPeerA);
        auto ack = std::make_shared<SyncGetBlockAck>();
        ack->set_msg_id(wait.Id());
        // This text is not a serialized block, yet the answer is accepted and reaches the wait
        // whole. Block contents are not judged at this stage, so whoever collects the answer has
        // to do it.
        ack->add_blocks("raw");
        EXPECT_EQ(HandleSyncGetBlockAck(ack, From(4711)), -1);
        EXPECT_EQ(HandleSyncGetBlockAck(ack, From(kFdA)), 0);
        EXPECT_EQ(wait.Collect(), std::vector<std::string>{ack->SerializeAsString()});
    }
    {
        OneWait wait(kPeerA);
        auto ack = std::make_shared<SyncFromZeroGetBlockAck>();
        ack->set_msg_id(wait.Id());
        ack->set_self_node_id(kPeerA);
        // The answer claims kPeerA but comes over the connection of kPeerB, so it is refused
        // although the wait is for kPeerA.
        EXPECT_EQ(HandleFromZeroSyncGetBlockAck(ack, From(kFdB)), -1);
        EXPECT_EQ(HandleFromZeroSyncGetBlockAck(ack, From(kFdA)), 0);
        EXPECT_EQ(wait.Collect(), std::vector<std::string>{ack->SerializeAsString()});
    }
    {
        OneWait wait(kPeerA);
        auto ack = std::make_shared<GetBlockByUtxoAck>();
        ack->set_msg_id(wait.Id());
        // The two remaining answer types carry the sender in addr rather than self_node_id; the
        // same comparison with the connection applies.
        ack->set_addr(kPeerA);
        EXPECT_EQ(HandleBlockByUtxoAck(ack, From(kFdB)), -1);
        EXPECT_EQ(HandleBlockByUtxoAck(ack, From(kFdA)), 0);
        EXPECT_EQ(wait.Collect(), std::vector<std::string>{ack->SerializeAsString()});
    }
    {
        OneWait wait(kPeerA);
        auto ack = std::make_shared<GetBlockByHashAck>();
        ack->set_msg_id(wait.Id());
        ack->set_addr(kPeerA);
        EXPECT_EQ(HandleBlockByHashAck(ack, From(kFdB)), -1);
        EXPECT_EQ(HandleBlockByHashAck(ack, From(kFdA)), 0);
        EXPECT_EQ(wait.Collect(), std::vector<std::string>{ack->SerializeAsString()});
    }
}

// Each block answer, built by its own builder at a byte bound, fits that bound: it takes
// the blocks in order while they fit and leaves the rest out. At the bound its receiver
// checks (the default) every block of the range goes.
TEST_F(SyncBlockAnswers, EachBlockAnswerCarriesTheBlocksThatFitItsByteBound)
{
    const std::vector<std::string> hashes = HashesOf(1, 100);
    std::vector<FastSyncBlockHashs> entries;
    std::map<std::string, bool> lookups;
    // The map sorts by hash, so the answer built from it has another block order than those built
    // from heights. That is why two expected lists are prepared below.
    for (const auto& hash : hashes) lookups[hash] = false;
    for (uint64_t height = 1; height <= 100; ++height) entries.push_back(Entry(height, {Main(height)}));
    std::vector<std::string> inHashOrder;
    for (const auto& [hash, isTx] : lookups) inHashOrder.push_back(Raw(hash));
    std::vector<std::string> inHeightOrder;
    for (const auto& hash : hashes) inHeightOrder.push_back(Raw(hash));

    // One row per answer type: build sends the answer under a given byte bound, blocks parses the
    // sent bytes back into a flat list of raw blocks, and all is that list when nothing is left
    // out. The loop below can then treat the four types alike.
    struct Builder
    {
        const char* type;
        std::function<void(size_t)> build;
        std::function<std::vector<std::string>(const std::string&)> blocks;
        std::vector<std::string> all;
    };
    const Builder builders[] = {
        {"SyncGetBlockAck", [&](size_t max) { SendSyncGetBlockAck(kPeerA, "w", hashes, max); },
         [](const std::string& bytes) {
             SyncGetBlockAck ack;
             EXPECT_TRUE(ack.ParseFromString(bytes));
             return Texts(ack.blocks());
         },
         inHeightOrder},
        {"FastSyncGetBlockAck", [&](size_t max) { SendFastSyncGetBlockAck(kPeerA, "w", entries, max); },
         [](const std::string& bytes) {
             FastSyncGetBlockAck ack;
             EXPECT_TRUE(ack.ParseFromString(bytes));
             std::vector<std::string> out;
             // The groups are flattened in order, so that an answer cut short inside or between
             // heights can be compared as a simple list.
             for (const auto& slot : ack.blocks())
                 for (const auto& raw : slot.blocks()) out.push_back(raw);
             return out;
         },
         inHeightOrder},
        {"SyncFromZeroGetBlockAck", [&](size_t max) { SendFromZeroSyncGetBlockAck(kPeerA, "w", 100, max); },
         [](const std::string& bytes) {
             SyncFromZeroGetBlockAck ack;
             EXPECT_TRUE(ack.ParseFromString(bytes));
             return Texts(ack.blocks());
         },
         inHeightOrder},
        {"GetBlockByHashAck", [&](size_t max) { EXPECT_EQ(SendBlockByHashAck(lookups, kPeerA, "w", max), 0); },
         [](const std::string& bytes) {
             GetBlockByHashAck ack;
             EXPECT_TRUE(ack.ParseFromString(bytes));
             std::vector<std::string> out;
             for (const auto& entry : ack.blocks()) out.push_back(entry.block_raw());
             return out;
         },
         inHashOrder},
    };
    for (const auto& b : builders)
    {
        SCOPED_TRACE(b.type);
        // The bound the receiver looks up by type name must equal the builders' default. If one
        // were changed alone, a full answer could be built that its receiver refuses.
        EXPECT_EQ(MessageByteBound(b.type), kSyncBlockAnswerMaxBytes);
        b.build(kSyncBlockAnswerMaxBytes);
        ASSERT_EQ(_sent.size(), 1u);
        const size_t whole = _sent[0].bytes.size();
        EXPECT_EQ(b.blocks(_sent[0].bytes), b.all);
        // Each build adds to _sent, and the checks below expect exactly one message at index 0.
        _sent.clear();

        // The bounds come from the real size of the full answer, so they hold for each type. For a
        // full size of 1000 they are 500, 200 and 999; the last is one byte short and must already
        // cost a block.
        for (const size_t bound : {whole / 2, whole / 5, whole - 1})
        {
            b.build(bound);
            ASSERT_EQ(_sent.size(), 1u);
            EXPECT_EQ(_sent[0].type, b.type);
            EXPECT_LE(_sent[0].bytes.size(), bound);
            const auto carried = b.blocks(_sent[0].bytes);
            ASSERT_FALSE(carried.empty()) << bound;
            // Besides proving that something was left out, this keeps the comparison and the index
            // below within b.all. With 10 blocks carried, index 10 is the first one left out and
            // the allowance is 400 bytes.
            ASSERT_LT(carried.size(), b.all.size()) << bound;
            EXPECT_TRUE(std::equal(carried.begin(), carried.end(), b.all.begin())) << "not the leading blocks";
            // What was left out would not have fitted beside what went, give or take
            // the few bytes of keys the count allows each block.
            EXPECT_GT(_sent[0].bytes.size() + b.all[carried.size()].size() + 40 * carried.size(), bound);
            _sent.clear();
        }
    }
}
