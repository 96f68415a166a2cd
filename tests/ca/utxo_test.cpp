// Choosing the outputs a transaction spends, and the peers' confirmation of them.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/global_data.h"
#include "net/peer_node.h"
#include "tx_fixture.h"
#include "utils/minstd_random.h"

using namespace txtest;

namespace
{
using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;

// Stores outputs of `addr` as the chain database holds them: the hash in the
// address's UTXO list and the value text under (hash, address).
void StoreUtxo(const std::string& addr, const std::string& hash, const std::string& value)
{
    // ASSERT_* needs a void function and on failure leaves only this helper, so the calling test
    // would go on with whatever has been stored.
    DBReadWriter writer("utxo test");
    ASSERT_EQ(writer.SetUtxoHashsByAddress(addr, hash), DB_SUCCESS);
    // An empty value writes the hash into the address's list but no value record, which is how
    // tests build an output that is listed but unreadable.
    if (!value.empty())
    {
        ASSERT_EQ(writer.SetUtxoValueByUtxoHashs(hash, addr, value), DB_SUCCESS);
    }
    ASSERT_EQ(writer.TransactionCommit(), 0);
}

// Reads the amounts in the order UtxoCompare gives the set, not the order in which they were
// picked; the expectations below therefore list the smaller amount first even where the larger was
// taken first.
std::vector<uint64_t> Values(const UtxoSet& set)
{
    std::vector<uint64_t> out;
    for (const auto& utxo : set)
    {
        out.push_back(utxo.value);
    }
    return out;
}

std::string H(const std::string& label)
{
    return Getsha256hash(label);
}
}  // namespace

// Each test gets two dev accounts and a scratch store with top 3. Members are built in declaration
// order, so the accounts exist before the store and outlive it.
class UtxoTest : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{2};
    ScratchStore _store{3};
    std::string A() const { return _accounts.Node(0); }
    std::string B() const { return _accounts.Node(1); }
};

// A text counts as a whole or not at all: "12a" gives 0 rather than 12, and "5_" gives 0 rather
// than 5. 18446744073709551615 is the largest uint64_t, so adding 1 does not fit and the result is
// 0, not a wrapped sum.
TEST(UtxoValue, SumsTheAmountsOfAValueText)
{
    const std::pair<std::string, uint64_t> cases[] = {
        {"500", 500}, {"300_200", 500}, {"18446744073709551615_1", 0}, {"", 0}, {"12a", 0}, {"5_", 0},
    };
    for (const auto& [text, value] : cases)
    {
        EXPECT_EQ(TxHelper::calculateUtxoValue(text), value) << text;
    }
}

// Only A holds a UTXO. Each row passes the checks of the rows above it and fails the next one: B
// is a valid address, for instance, so it gets past -3 and is refused with -4 for having nothing
// to spend.
TEST_F(UtxoTest, CheckRefusesEachBadFromListWithItsCode)
{
    StoreUtxo(A(), H("a1"), "100");
    struct Case
    {
        std::vector<std::string> from;
        uint64_t height;
        int code;
    };
    const Case cases[] = {
        {{}, 4, -1},
        {{"not an address", "not an address"}, 4, -2},  // repeats are found before validation
        {{A(), "not an address"}, 4, -3},
        {{A(), B()}, 4, -4},  // B holds no UTXO
        {{A()}, 0, -5},
        {{A()}, 4, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TxHelper::Check(c.from, c.height), c.code);
    }
}

TEST_F(UtxoTest, GetUtxosSkipsUnreadableValuesAndGivesOutputNumberZero)
{
    StoreUtxo(A(), H("b"), "300_200");
    StoreUtxo(A(), H("a"), "7");
    StoreUtxo(A(), H("c"), "");  // listed without a value record
    // The vector starts with a foreign entry, so the size of 2 below also proves that GetUtxos
    // replaces the content instead of appending to it.
    std::vector<TxHelper::Utxo> utxos{{1, "x", "y", 3}};
    ASSERT_EQ(TxHelper::GetUtxos(A(), utxos), 0);
    ASSERT_EQ(utxos.size(), 2u);
    // Results are compared by hash, so the test does not depend on the order in which GetUtxos
    // lists them.
    std::map<std::string, uint64_t> byHash;
    for (const auto& u : utxos)
    {
        EXPECT_EQ(u.addr, A());
        EXPECT_EQ(u.n, 0u);
        byHash[u.hash] = u.value;
    }
    // Two amounts under one hash come back as a single output of 300 + 200 = 500.
    EXPECT_EQ(byHash[H("b")], 500u);
    EXPECT_EQ(byHash[H("a")], 7u);

    EXPECT_EQ(TxHelper::GetUtxos("", utxos), -1);
    EXPECT_EQ(TxHelper::GetUtxos(B(), utxos), -2);
}

TEST_F(UtxoTest, SeveralAddressChooserTakesTheLargestUpToTheCount)
{
    StoreUtxo(A(), H("5"), "5");
    StoreUtxo(A(), H("9"), "9");
    StoreUtxo(B(), H("7"), "7");
    uint64_t total = 0;
    UtxoSet chosen;
    // With a count of 2 the picks are 9 from A and 7 from B, 16 together, and A's 5 is left out:
    // the count spans all addresses, not each one. The final false leaves out the peers'
    // confirmation.
    ASSERT_EQ(TxHelper::FindUtxo({A(), B()}, 2, total, chosen, false), 0);
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(Values(chosen), (std::vector<uint64_t>{7, 9}));

    // One address without any UTXO list fails the call, though the other could pay.
    UtxoSet none;
    EXPECT_EQ(TxHelper::FindUtxo({A(), _accounts.Investor(0)}, 2, total, none, false), -1);
}

// 2^64 - 1 plus 10 would wrap to 9; the chooser keeps the maximum instead. This differs from
// calculateUtxoValue, which answers 0 when the amounts within one value text overflow.
TEST_F(UtxoTest, SeveralAddressChooserHoldsAnOverflowingTotalAtTheTop)
{
    StoreUtxo(A(), H("big1"), "18446744073709551615");
    StoreUtxo(A(), H("big2"), "10");
    uint64_t total = 0;
    UtxoSet chosen;
    ASSERT_EQ(TxHelper::FindUtxo({A()}, 5, total, chosen, false), 0);
    EXPECT_EQ(total, std::numeric_limits<uint64_t>::max());
}

TEST_F(UtxoTest, RingChooserStopsOnceTheTargetIsCovered)
{
    StoreUtxo(A(), H("ten"), "10000");
    StoreUtxo(A(), H("five"), "5000");
    // Seed texts whose start falls on 10000 (position 0) and on 5000 (position 1).
    std::string onLarge;
    std::string onSmall;
    // Every seed overwrites the text of the side it falls on, so the loop runs until each side has
    // been hit once and keeps the latest seed for each.
    for (int i = 0; onLarge.empty() || onSmall.empty(); ++i)
    {
        const std::string seed = "seed" + std::to_string(i);
        (TxHelper::RingStart(seed, 2) == 0 ? onLarge : onSmall) = seed;
    }

    struct Case
    {
        std::string seed;
        uint64_t amount;
        std::vector<uint64_t> chosen;
        uint64_t total;
    };
    // After one pick the target is 0 + 64 x 100 + 3400 = 9800.
    const Case cases[] = {
        {onLarge, 0, {10000}, 10000},
        {onSmall, 0, {5000, 10000}, 15000},
        {onLarge, 1000000, {5000, 10000}, 15000},  // the ring cannot cover it: taken once
    };
    // Starting on 10000, the first pick already covers 9800 and the walk stops. Starting on 5000
    // it falls short, so the walk wraps from position 1 to 0 and ends at 15000. The last row still
    // answers 0 although 15000 is below 1000000, so a caller has to compare the total itself.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.seed + " " + std::to_string(c.amount));
        uint64_t total = 0;
        UtxoSet chosen;
        ASSERT_EQ(TxHelper::FindUtxo(A(), 0, c.amount, total, 0, chosen, false, c.seed), 0);
        EXPECT_EQ(Values(chosen), c.chosen);
        EXPECT_EQ(total, c.total);
    }

    EXPECT_EQ(TxHelper::RingStart(onLarge, 2), TxHelper::RingStart(onLarge, 2));
    // An empty seed text seeds with the address.
    uint64_t byAddr = 0;
    uint64_t byEmpty = 0;
    UtxoSet first;
    UtxoSet second;
    ASSERT_EQ(TxHelper::FindUtxo(A(), 0, 0, byAddr, 0, first, false, A()), 0);
    ASSERT_EQ(TxHelper::FindUtxo(A(), 0, 0, byEmpty, 0, second, false, ""), 0);
    EXPECT_EQ(Values(first), Values(second));
}

TEST(UtxoRing, SameSeedGivesTheSameStartAndAnotherSeedAnother)
{
    const uint64_t ring = 1000;
    EXPECT_EQ(TxHelper::RingStart("sender-a", ring), TxHelper::RingStart("sender-a", ring));
    // From the reference hash of "abc" with the ring seed (0x32d82bf8ed3dba39): start
    // value 0x32d82bf8ed3dba39 mod (2^31 - 1).
    MinstdRandom generator(0x32d82bf8ed3dba39ULL);
    // The expected start is drawn from the generator directly, which ties RingStart to exactly one
    // Below draw after seeding with the hash. A change in either step would move the choice for
    // every seed.
    EXPECT_EQ(TxHelper::RingStart("abc", ring), generator.Below(ring));
    // This holds for these two fixed texts; in a ring of 1000, two different seeds can also share
    // a start.
    EXPECT_NE(TxHelper::RingStart("sender-a", ring), TxHelper::RingStart("sender-b", ring));
}

// The two codes tell apart an address whose listed outputs have no readable value (-3) and one
// without any list (-1).
TEST_F(UtxoTest, RingChooserWithoutValuesAnswersMinusThree)
{
    StoreUtxo(A(), H("novalue"), "");
    uint64_t total = 0;
    UtxoSet chosen;
    EXPECT_EQ(TxHelper::FindUtxo(A(), 0, 0, total, 0, chosen, false, ""), -3);
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(TxHelper::FindUtxo(B(), 0, 0, total, 0, chosen, false, ""), -1);
}

TEST_F(UtxoTest, TxUtxoHeightIsTheHighestCreatingBlock)
{
    {
        // The inner scope ends the writer before any lookup. "orphan" gets a block hash but that
        // block gets no height, so its lookup breaks at the second step, while "unknown" already
        // breaks at the first.
        DBReadWriter writer("utxo height");
        ASSERT_EQ(writer.SetBlockHashByTransactionHash(H("t10"), H("block10")), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHeightByBlockHash(H("block10"), 10), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByTransactionHash(H("t12"), H("block12")), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHeightByBlockHash(H("block12"), 12), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByTransactionHash(H("orphan"), H("noheight")), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    // The outer list makes the inputs and each inner list the previous outputs of one input, so
    // {{}} is one input that spends nothing.
    auto spending = [](std::vector<std::vector<std::string>> inputs) {
        CTransaction tx;
        for (const auto& hashes : inputs)
        {
            CTxInput* vin = tx.mutable_utxo()->add_vin();
            for (const auto& h : hashes)
            {
                vin->add_prevout()->set_hash(h);
            }
        }
        return tx;
    };
    // The first row names block 12 before block 10, so code that kept the last height instead of
    // the highest would give 10.
    struct Case
    {
        CTransaction tx;
        int code;
        uint64_t height;
    };
    const Case cases[] = {
        {spending({{H("t12")}, {H("t10")}}), 0, 12},
        {spending({{H("t10"), H("unknown")}}), -1, 10},
        {spending({{H("orphan")}}), -2, 0},
        {spending({{}}), -3, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        // 99 matches no expected height, so a success that left the height unset would show.
        uint64_t height = 99;
        EXPECT_EQ(TxHelper::GetTxUtxoHeight(c.tx, height), c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(height, c.height);
        }
    }
}

// The node map with peers at given heights; a fresh map afterwards.
class UtxoPeersTest : public UtxoTest
{
protected:
    // The peer map is a process-wide singleton; without this, peers would leak into later tests
    // that expect none.
    void TearDown() override { MagicSingleton<PeerNode>::DesInstance(); }

    // Addresses depend only on the index, so a second call with the same count updates the same
    // peers to a new height instead of adding more.
    std::vector<std::string> AddPeers(size_t count, uint32_t height)
    {
        std::vector<std::string> addrs;
        for (size_t i = 0; i < count; ++i)
        {
            Node node(H("peer" + std::to_string(i)).substr(0, 40));
            node.height = height;
            MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(node);
            addrs.push_back(node.address);
        }
        return addrs;
    }
};

TEST_F(UtxoPeersTest, RandomNodeListsKeepsPeersAtTheTopAndAtMostAHundred)
{
    std::vector<Node> out;
    EXPECT_EQ(GetRandomNodeLists(out), -1);

    AddPeers(150, 2);  // the own top is 3
    EXPECT_EQ(GetRandomNodeLists(out), -3);

    // The same 150 peers move from height 2 to 3. They now qualify, and the cap of 100 cuts the
    // list.
    AddPeers(150, 3);
    ASSERT_EQ(GetRandomNodeLists(out), 0);
    EXPECT_EQ(out.size(), 100u);
    // A second call must give the same peers in the same order, so the selection is repeatable for
    // an unchanged map.
    std::vector<Node> again;
    ASSERT_EQ(GetRandomNodeLists(again), 0);
    ASSERT_EQ(again.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i)
    {
        EXPECT_EQ(again[i].address, out[i].address);
    }
}

// The division drops the fraction: 2 peers give 1.6, so 1. One peer gives 0.8, which would be 0
// and is raised to 1, so at least one answer is always required.
TEST(UtxoConfirm, QuorumIsFourFifthsRoundedDownButNeverZero)
{
    const std::pair<size_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {5, 4}, {10, 8}, {100, 80}};
    for (const auto& [peers, quorum] : cases)
    {
        EXPECT_EQ(TxHelper::ConfirmQuorum(peers), quorum) << peers;
    }
}

TEST(UtxoConfirm, NoAnswerIsNoEvidence)
{
    UtxoSet chosen{{5, "a", "h", 0}};
    EXPECT_EQ(TxHelper::RateUtxoConfirmations(chosen, {}), -4);
}

TEST_F(UtxoPeersTest, ConfirmationNeedsHalfOfTheAnswersPerOutput)
{
    const std::vector<std::string> peers = AddPeers(10, 3);
    UtxoSet chosen{{5, A(), H("held"), 0}, {6, A(), H("rare"), 0}};

    // 8 of the 10 peers answer (the quorum); `rareHolders` of them hold "rare".
    auto run = [&](int rareHolders) {
        // Counts the answers of one run across the callback's calls, one call per peer. It decides
        // both who holds "rare" and when the peers stop answering.
        int answered = 0;
        return TxHelper::SendConfirmUtxoHashReq(chosen, [&](const Node& node, const GetUtxoHashReq& req) {
            EXPECT_EQ(req.utxohash_size(), 2);
            if (answered >= 8)
            {
                return false;
            }
            GetUtxoHashAck ack;
            ack.set_msg_id(req.msg_id());
            for (const auto& hash : req.utxohash())
            {
                auto* item = ack.add_flaghash();
                item->set_hash(hash);
                // Every answering peer holds "held", so "rare" alone decides the result: one
                // output below half fails the whole set, even with the other at 8 of 8.
                item->set_flag(hash == H("held") || answered < rareHolders ? 1 : 0);
            }
            ++answered;
            // The answer is filed under the request's id before the callback returns, standing in
            // for a reply from the network.
            EXPECT_TRUE(GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), node.address,
                                                                              ack.SerializeAsString()));
            return true;
        });
    };
    EXPECT_EQ(run(3), -5);  // 3 / 8 = 0.375
    EXPECT_EQ(run(4), 0);   // 4 / 8 = 0.5 is enough
}

// One peer repeating a hash in its answer is one vote: 4 repeats of one answer among
// 8 answers do not reach the 0.5 rate that 4 distinct holders reach.
TEST_F(UtxoPeersTest, OnePeerRepeatingAHashIsOneVote)
{
    AddPeers(10, 3);
    UtxoSet chosen{{5, A(), H("rare"), 0}};
    auto run = [&](int holders, int repeats) {
        int answered = 0;
        return TxHelper::SendConfirmUtxoHashReq(chosen, [&](const Node& node, const GetUtxoHashReq& req) {
            if (answered >= 8)
            {
                return false;
            }
            GetUtxoHashAck ack;
            ack.set_msg_id(req.msg_id());
            // A holder repeats its flagged item, while a peer without the output sends one item
            // with flag 0.
            for (int i = 0; i < (answered < holders ? repeats : 1); ++i)
            {
                auto* item = ack.add_flaghash();
                item->set_hash(H("rare"));
                item->set_flag(answered < holders ? 1 : 0);
            }
            ++answered;
            EXPECT_TRUE(GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), node.address,
                                                                              ack.SerializeAsString()));
            return true;
        });
    };
    // Counting items would give 4 of 8 here and pass; counting peers gives 1 of 8. In the next run
    // 3 peers send 12 flagged items but still make only 3 / 8 = 0.375.
    EXPECT_EQ(run(1, 4), -5);
    EXPECT_EQ(run(3, 4), -5);
    EXPECT_EQ(run(4, 1), 0);

    // The rating alone, on answers as they arrive.
    auto answer = [&](int copies, int flag) {
        GetUtxoHashAck ack;
        for (int i = 0; i < copies; ++i)
        {
            auto* item = ack.add_flaghash();
            item->set_hash(H("rare"));
            item->set_flag(flag);
        }
        return ack.SerializeAsString();
    };
    // One answer with four flagged copies, filled up to 8 with seven answers that deny the output:
    // 1 of 8 by peer.
    std::vector<std::string> answers = {answer(4, 1)};
    answers.resize(8, answer(1, 0));
    EXPECT_EQ(TxHelper::RateUtxoConfirmations(chosen, answers), -5);
}

TEST_F(UtxoPeersTest, ConfirmingChooserReportsAFailedConfirmation)
{
    StoreUtxo(A(), H("x"), "5");
    uint64_t total = 0;
    UtxoSet chosen;
    // No peer at all: the confirmation fails and the chooser answers -2.
    EXPECT_EQ(TxHelper::FindUtxo({A()}, 5, total, chosen, true), -2);
    // The total is already set when the confirmation fails, so a non-zero total does not mean the
    // choice succeeded; only the return code does.
    EXPECT_EQ(total, 5u);
}
