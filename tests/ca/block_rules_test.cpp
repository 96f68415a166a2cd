/*
 * Tests the rules a block must pass: its hash and merkle root, the stateless checks, the time
 * window, the signer count and the checks against stored blocks. Small builders produce a
 * consistent block, and a case then alters one property and seals again where needed, so the
 * expected code comes from the intended check and not from a stale hash. The stateless tests call
 * the rule functions directly. The ledger tests first write a short chain through the database
 * layer and then verify candidate blocks built on it. Verification returns 0 for acceptance and a
 * negative code for the rule that refused.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "common/task_pool.h"
#include "tx_fixture.h"
#include "db/db_api.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

using namespace txtest;

namespace
{
uint64_t Now()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

CTransaction TxWithHash(const std::string& hash, const std::string& type = "Tx")
{
    CTransaction tx;
    tx.set_type(type);
    tx.set_hash(hash);
    return tx;
}

// Fills merkle root and hash from the content, as a builder does.
void Seal(CBlock& block)
{
    // The root has to be set before the hash, because the hash covers the root. In the opposite
    // order a non-empty block would carry a hash computed over the old root and fail the hash
    // check.
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
}

// Height 1 and the made-up previous hash belong to no stored chain, so these blocks suit the
// stateless checks and not the ledger ones.
CBlock BlockOf(const std::vector<CTransaction>& txs)
{
    CBlock block;
    block.set_version(0);
    block.set_time(Now());
    block.set_height(1);
    block.set_prevhash(Getsha256hash("previous"));
    for (const auto& tx : txs)
    {
        *block.add_txs() = tx;
    }
    Seal(block);
    return block;
}

// The rule written out on its own: pairs (i, min(i+1, n-1)), children hashed again.
std::string Parent(const std::string& l, const std::string& r)
{
    // Both children are hashed once more before they are joined, even when they are leaves. A lone
    // leaf has no parent step, which is why the expected root of one transaction is the leaf
    // itself.
    return Getsha256hash(Getsha256hash(l) + Getsha256hash(r));
}
}  // namespace

TEST(BlockHash, CoversEverythingButHashAndSignatures)
{
    CBlock block = BlockOf({TxWithHash(Getsha256hash("t1"))});
    const std::string hash = ca_algorithm::CalcBlockHash(block);
    EXPECT_EQ(hash.size(), 64u);

    // Signatures are added after the hash is known, and the hash cannot contain itself, so
    // changing these two fields must leave the result alone. The signatures inside a transaction
    // are content, and adding one there must change it.
    CBlock signedBlock = block;
    signedBlock.add_sign()->set_sign("signature");
    signedBlock.set_hash("other");
    EXPECT_EQ(ca_algorithm::CalcBlockHash(signedBlock), hash);

    CBlock changed = block;
    changed.set_data("x");
    EXPECT_NE(ca_algorithm::CalcBlockHash(changed), hash);
    changed = block;
    changed.mutable_txs(0)->add_verifysign()->set_sign("s");
    EXPECT_NE(ca_algorithm::CalcBlockHash(changed), hash);
}

TEST(BlockMerkle, RootsForZeroToFourTransactions)
{
    const std::string a = Getsha256hash("a"), b = Getsha256hash("b"), c = Getsha256hash("c"), d = Getsha256hash("d");
    struct Case
    {
        std::vector<std::string> leaves;
        std::string root;
    };
    // With three leaves, index 2 pairs with min(3, 2) = 2, so c is combined with itself. The next
    // level then has two nodes, which give the root.
    const std::vector<Case> cases = {
        {{}, ""},
        {{a}, a},
        {{a, b}, Parent(a, b)},
        {{a, b, c}, Parent(Parent(a, b), Parent(c, c))},
        {{a, b, c, d}, Parent(Parent(a, b), Parent(c, d))},
    };
    for (const auto& c : cases)
    {
        CBlock block;
        for (const auto& leaf : c.leaves)
        {
            *block.add_txs() = TxWithHash(leaf);
        }
        EXPECT_EQ(ca_algorithm::CalcBlockMerkle(block), c.root) << c.leaves.size() << " leaves";
    }
}

TEST(MemVerifyBlock, EachCheckGivesItsCode)
{
    const std::string h1 = Getsha256hash("t1"), h2 = Getsha256hash("t2");
    struct Case
    {
        const char* name;
        CBlock block;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", BlockOf({TxWithHash(h1), TxWithHash(h2)}), 0});
    cases.push_back({"no transaction", BlockOf({}), 0});

    // Sealing again after the version change keeps hash and root consistent, so the version is the
    // one thing left to refuse.
    CBlock version = BlockOf({TxWithHash(h1)});
    version.set_version(1);
    Seal(version);
    cases.push_back({"version", version, -1});

    CBlock hash = BlockOf({TxWithHash(h1)});
    hash.set_hash(Getsha256hash("else"));
    cases.push_back({"hash", hash, -3});

    // The hash is recomputed directly, because Seal would put the correct root back. Leaving the
    // old hash would break the hash rule as well, and the case could no longer isolate -4.
    CBlock merkle = BlockOf({TxWithHash(h1)});
    merkle.set_merkleroot(h2);
    merkle.set_hash(ca_algorithm::CalcBlockHash(merkle));
    cases.push_back({"merkle", merkle, -4});

    // An empty block must have an empty root, as the zero-leaf merkle case shows, so even a
    // well-formed digest here is a mismatch.
    CBlock emptyRoot = BlockOf({});
    emptyRoot.set_merkleroot(h1);
    emptyRoot.set_hash(ca_algorithm::CalcBlockHash(emptyRoot));
    cases.push_back({"no transaction but a root", emptyRoot, -4});

    cases.push_back({"genesis type", BlockOf({TxWithHash(h1), TxWithHash(h2, "Genesis")}), -6});
    cases.push_back({"duplicate", BlockOf({TxWithHash(h1), TxWithHash(h1)}), -7});
    cases.push_back({"empty hash", BlockOf({TxWithHash(""), TxWithHash(h1)}), -8});

    for (const auto& c : cases)
    {
        // Without the transaction rules every block check still applies.
        EXPECT_EQ(ca_algorithm::MemVerifyBlock(c.block, false, nullptr), c.expected) << c.name;
    }
}

TEST(MemVerifyBlock, SizeBoundaryIsInclusive)
{
    CBlock block = BlockOf({});
    // Grow `data` until the sealed block serializes to exactly the limit.
    size_t dataSize = ca_algorithm::kMaxBlockSize - 200;
    // The size of the serialized block does not follow the data length exactly, since the length
    // prefix of the field takes more bytes as the data grows. One correction can therefore miss by
    // a byte or so, and the loop repeats it; the assertion below catches a search that did not
    // settle.
    for (int i = 0; i < 10; ++i)
    {
        block.set_data(std::string(dataSize, 'x'));
        Seal(block);
        const size_t size = block.ByteSizeLong();
        if (size == ca_algorithm::kMaxBlockSize)
        {
            break;
        }
        // This also works when the block came out too large: the unsigned difference wraps, and
        // adding it wraps back. With a size 3 over the limit, dataSize ends up 3 smaller.
        dataSize += ca_algorithm::kMaxBlockSize - size;
    }
    ASSERT_EQ(block.ByteSizeLong(), ca_algorithm::kMaxBlockSize);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false, nullptr), 0);

    // The loop breaks before adjusting dataSize, so it still holds the length that hit the limit,
    // and one more byte puts the block just past it.
    block.set_data(std::string(dataSize + 1, 'x'));
    Seal(block);
    ASSERT_EQ(block.ByteSizeLong(), ca_algorithm::kMaxBlockSize + 1);
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, false, nullptr), -2);
}

TEST(BlockTimeWindow, BothBoundsInclusive)
{
    const uint64_t now = 1'800'000'000'000'000;
    const uint64_t ref = now - 3'600'000'000;
    struct Case
    {
        uint64_t time;
        bool inside;
    };
    // Times are in microseconds. The upper bound is now plus 10 minutes and the lower bound is the
    // reference time minus 10 seconds; the paired cases sit on a bound and 1 microsecond beyond
    // it.
    const std::vector<Case> cases = {
        {now + 600'000'000, true},
        {now + 600'000'001, false},
        {ref - 10'000'000, true},
        {ref - 10'000'001, false},
        {now, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ca_algorithm::InBlockTimeWindow(c.time, ref, now), c.inside) << c.time;
    }
    // A reference time within the first 10 s of the epoch does not wrap.
    EXPECT_TRUE(ca_algorithm::InBlockTimeWindow(0, 5, now));
}

TEST(VerifyPreSaveBlock, ExactlySevenDistinctSigners)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i)
    {
        keys.push_back("public key " + std::to_string(i));
    }
    struct Case
    {
        std::vector<int> signers;
        int expected;
    };
    // The count goes by different public keys, not by signature entries, and must be seven: six
    // and eight both fail. The signature text is a dummy, so a result of 0 here says nothing about
    // whether signatures verify.
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 4, 5, 6}, 0},
        {{0, 1, 2, 3, 4, 5}, -1},
        {{0, 1, 2, 3, 4, 5, 6, 7}, -1},
        {{0, 1, 2, 3, 4, 5, 6, 6}, 0},  // eight signatures from seven keys
        {{0, 1, 2, 3, 4, 5, 5}, -1},    // seven signatures from six keys
        {{}, -1},
    };
    for (const auto& c : cases)
    {
        CBlock block;
        for (int s : c.signers)
        {
            CSign* sign = block.add_sign();
            sign->set_pub(keys[s]);
            sign->set_sign("sig");
        }
        EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(block), c.expected) << c.signers.size();
    }
}

// A store holding a chain of empty blocks 0..top, each 10 s after the one before.
class BlockRulesStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Starting an hour back keeps the whole chain in the past, as its last block is just 120 s
        // after the first.
        _base = Now() - 3'600'000'000;
        std::string prev;
        for (int64_t h = 0; h <= kTop; ++h)
        {
            CBlock block;
            block.set_height(h);
            block.set_time(_base + static_cast<uint64_t>(h) * 10'000'000);
            block.set_prevhash(prev);
            Seal(block);
            Store(block);
            _chain.push_back(block);
            prev = block.hash();
        }
    }

    // A failed assertion leaves this function but not the loop in SetUp. The failure is still
    // fatal, so the test framework skips the test body and no case runs on a partial chain.
    static void Store(const CBlock& block)
    {
        DBReadWriter writer("block rules test");
        ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DBStatus::DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(static_cast<unsigned int>(block.height()), block.hash()),
                  DBStatus::DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    // A block on top of the chain at `height`, at `time`.
    CBlock Next(int64_t height, uint64_t time, const std::vector<CTransaction>& txs = {})
    {
        CBlock block;
        block.set_height(height);
        block.set_time(time);
        // The parent is the stored block one below, so height 5 gives a sibling of the stored
        // block 5. Heights 1 to 13 work; outside them `at` throws.
        block.set_prevhash(_chain.at(static_cast<size_t>(height - 1)).hash());
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        Seal(block);
        return block;
    }

    static constexpr int64_t kTop = 12;
    DevAccountsHeld _accounts{8};
    ScratchStore _store{kTop};
    uint64_t _base = 0;
    // Indexed by height: _chain[h] is the stored block h.
    std::vector<CBlock> _chain;
};

TEST_F(BlockRulesStore, LedgerChecksInOrder)
{
    const uint64_t now = Now();
    struct Case
    {
        const char* name;
        CBlock block;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"valid at height 5", Next(5, now), 0});

    // The hash is left as it was, so the lookup by hash still finds the stored block. Sealing here
    // would make it a new block and subject it to the checks.
    CBlock stored = _chain.at(3);
    stored.set_version(9);  // would fail now, but is stored: nothing is checked
    cases.push_back({"already stored", stored, 0});

    CBlock orphan = Next(5, now);
    orphan.set_prevhash(Getsha256hash("unknown"));
    Seal(orphan);
    cases.push_back({"previous block missing", orphan, -2});

    // The previous hash still names block 4, so the height should be 5 and 7 is refused.
    CBlock height = Next(5, now);
    height.set_height(7);
    Seal(height);
    cases.push_back({"height not previous + 1", height, -4});

    // The stateless code -4 comes back as -4 - 10000 = -10004, which keeps it apart from the
    // ledger's own -4 for a wrong height.
    CBlock merkle = Next(5, now);
    merkle.set_merkleroot(Getsha256hash("x"));
    merkle.set_hash(ca_algorithm::CalcBlockHash(merkle));
    cases.push_back({"stateless check shifted", merkle, -10004});

    // Heights 1 to 10 take the lower bound from the genesis block, 12 from height 2.
    cases.push_back({"lower bound at height 1", Next(1, _base - 10'000'000), 0});
    cases.push_back({"below bound at height 1", Next(1, _base - 10'000'001), -8});
    cases.push_back({"lower bound at height 12", Next(12, _chain[2].time() - 10'000'000), 0});
    cases.push_back({"below bound at height 12", Next(12, _chain[2].time() - 10'000'001), -8});
    // 700 s is 100 s past the allowed 600 s, so the block stays too far ahead even if the clock
    // moves on while the earlier cases run.
    cases.push_back({"far future", Next(5, now + 700'000'000), -8});

    for (const auto& c : cases)
    {
        EXPECT_EQ(ca_algorithm::VerifyBlock(c.block, true, false, true, nullptr), c.expected) << c.name;
    }
}

namespace
{
// Repeats the first verify-signature until there are `count` of them. The transaction must already
// have one to copy, and the caller's transaction is untouched because it is passed by value.
CTransaction WithVerifySigns(CTransaction tx, int count)
{
    while (tx.verifysign_size() < count)
    {
        *tx.add_verifysign() = tx.verifysign(0);
    }
    return tx;
}
}  // namespace

TEST_F(BlockRulesStore, TransactionChecksOfTheLedgerSide)
{
    const uint64_t now = Now();
    const CTransaction transfer = Finish(TransferDraft(_accounts.Node(0), _accounts.Node(1), _accounts.Node(0)));
    const CTransaction deploy = Finish(DeployDraft(_accounts.Node(1), _accounts.Node(1)));
    // Both transactions pass the stateless rules on their own, so the refusals below come from the
    // ledger side.
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(transfer), 0);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(WithVerifySigns(deploy, 13)), 0);

    // A "Tx" transaction must carry 13 verify-signatures.
    EXPECT_EQ(ca_algorithm::VerifyBlock(Next(5, now, {transfer}), true, false, true, nullptr), -9);

    // A contract block whose data records no run fails the contract check, with its
    // own code before any ledger result.
    const CBlock contractBlock = Next(5, now, {WithVerifySigns(transfer, 13), WithVerifySigns(deploy, 13)});
    EXPECT_EQ(ca_algorithm::VerifyBlock(contractBlock, true, false, true, nullptr),
              ca_algorithm::kVerifyBlockContractFailed);
    // Without the transaction rules neither check runs.
    EXPECT_EQ(ca_algorithm::VerifyBlock(contractBlock, true, false, false, nullptr), 0);

    // The transfer spends outputs no stored block holds: the ledger rules refuse it and
    // the fail report names it with the rule's own code.
    BlockStatus report;
    EXPECT_EQ(ca_algorithm::VerifyBlock(Next(5, now, {WithVerifySigns(transfer, 13)}), true, false, true, &report),
              -12);
    ASSERT_EQ(report.txstatus_size(), 1);
    EXPECT_EQ(report.txstatus(0).txhash(), transfer.hash());
    EXPECT_LT(report.txstatus(0).status(), 0);
}

TEST_F(BlockRulesStore, SignedBlockPassesAndFlippedSignatureIsReported)
{
    // A block of two valid transfers whose seven signatures are made by seven
    // development node keys over the block signing text.
    std::vector<CTransaction> txs = {
        Finish(TransferDraft(_accounts.Node(0), _accounts.Node(1), _accounts.Node(2))),
        Finish(TransferDraft(_accounts.Node(3), _accounts.Node(4), _accounts.Node(2))),
    };
    CBlock block = Next(5, Now(), txs);
    CBlock unsignedBlock = block;
    // The text is fixed before the loop adds signatures, so all seven signers sign the same
    // digest: the block with its hash set and no signatures.
    const std::string signText = Getsha256hash(unsignedBlock.SerializeAsString());
    for (size_t i = 0; i < 7; ++i)
    {
        std::string sig, pub;
        ASSERT_EQ(TxHelper::Sign(_accounts.Node(i), signText, sig, pub), 0);
        CSign* sign = block.add_sign();
        sign->set_sign(sig);
        sign->set_pub(pub);
    }
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(block, true, nullptr), 0);
    // The ledger's transaction rules are off, because transfers straight from Finish lack the 13
    // verify-signatures and would be refused with -9.
    EXPECT_EQ(ca_algorithm::VerifyBlock(block, true, false, false, nullptr), 0);
    EXPECT_EQ(ca_algorithm::VerifyPreSaveBlock(block), 0);

    // One byte of one transaction signature flipped: the sealed block no longer
    // matches its hash, and re-sealed the transaction rules refuse it and name it.
    CBlock flipped = block;
    std::string sig = flipped.txs(1).utxo().vin(0).vinsign().sign();
    sig[0] = static_cast<char>(sig[0] ^ 0x01);
    flipped.mutable_txs(1)->mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_sign(sig);
    EXPECT_EQ(ca_algorithm::VerifyBlock(flipped, true, false, false, nullptr), -10003);

    // The transaction's own hash field was not touched, so the merkle root stays the same and the
    // report can still be matched to txs[1] by its hash.
    Seal(flipped);
    BlockStatus report;
    EXPECT_EQ(ca_algorithm::VerifyBlock(flipped, true, false, true, &report), -10009);
    ASSERT_EQ(report.txstatus_size(), 1);
    EXPECT_EQ(report.txstatus(0).txhash(), txs[1].hash());
    EXPECT_LT(report.txstatus(0).status(), 0);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(flipped.txs(1)), report.txstatus(0).status());
}

TEST_F(BlockRulesStore, VerificationsRunningOnEveryWorkThreadDoNotDeadlock)
{
    // As many block checks as the work pool has threads, each from a work-pool job:
    // were the per-transaction jobs queued behind them, every worker would wait for a
    // job no worker is free to run.
    const CBlock block = Next(5, Now(),
                              {Finish(TransferDraft(_accounts.Node(0), _accounts.Node(1), _accounts.Node(2))),
                               Finish(TransferDraft(_accounts.Node(3), _accounts.Node(4), _accounts.Node(2)))});
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    // The counters are shared with the jobs, and the block is copied into them, because a
    // timed-out test returns while jobs may still be running. References to locals would then
    // dangle.
    auto passed = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    for (size_t i = 0; i < TaskPool::kWorkThreads; ++i)
    {
        pool->CommitWorkTask([block, passed, finished, started] {
            // Every worker holds one check before any check commits its jobs.
            ++*started;
            // The wait has a limit, so a worker goes on after 10 s even if some jobs never
            // started.
            const auto gate = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (*started < static_cast<int>(TaskPool::kWorkThreads) && std::chrono::steady_clock::now() < gate)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (ca_algorithm::MemVerifyBlock(block, true, nullptr) == 0)
            {
                ++*passed;
            }
            // Counted after `passed`, so once all jobs have finished the pass count is final.
            ++*finished;
        });
    }
    // The deadline is longer than the 10 s gate and turns a deadlock into a failed assertion
    // instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*finished < static_cast<int>(TaskPool::kWorkThreads) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(finished->load(), static_cast<int>(TaskPool::kWorkThreads));
    EXPECT_EQ(passed->load(), static_cast<int>(TaskPool::kWorkThreads));
}
