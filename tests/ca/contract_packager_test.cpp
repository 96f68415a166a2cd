// The packager's intake of a batch of contract transactions: the batch must be tied
// to one node (signer, VRF key, connection and the transactions' manager) and to its
// transactions before anything of it is kept; one that passes goes by block
// timestamp into buckets, handed on in ascending time.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/contract_packager.h"
#include "ca/transaction_cache.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "ca/vrf.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "contract_pipeline_fixture.h"
#include "tx_fixture.h"

namespace
{
// The fixture's `findSender` maps this connection to `Signer()` and the next to `Other()`. Any
// other number is an unknown peer.
constexpr int kSignerFd = 31;
constexpr int kOtherFd = 32;

// What a batch is made of; each field may be changed to make one fault.
struct Batch
{
    std::string signer;
    // Kept apart from `signer` so that a case can have the proof made with one node's key and the
    // message signed with another's.
    std::string vrfSigner;
    std::vector<std::string> identities;  // one transaction per entry
    std::string claimedSeed;              // empty: the seed of the transactions
    std::string vrfInput;                 // empty: the seed of the transactions
    size_t candidates = 30;
    // May be shorter than `identities`; the transactions beyond its end get no data and so no
    // timestamp.
    std::vector<int64_t> timestamps;  // per transaction; none: no TxInfo
    // Equal to the fixture's `top`, so a batch left as it is passes the height check.
    uint64_t vrfHeight = 7;           // the manager's top
};

std::string TxHash(size_t i)
{
    // The hash follows from the index alone, so tests can name a transaction by its place in the
    // batch.
    return Getsha256hash("tx " + std::to_string(i));
}

std::shared_ptr<ContractPackagerMsg> Make(const Batch& b)
{
    // The steps below have a fixed order: the transactions give the seed, the seed gives the
    // proof, and the signature comes last because it covers everything before it.
    auto msg = std::make_shared<ContractPackagerMsg>();
    msg->set_version("v");
    std::string hashes;
    for (size_t i = 0; i < b.identities.size(); ++i)
    {
        CTransaction tx;
        tx.set_hash(TxHash(i));
        tx.set_identity(b.identities[i]);
        if (i < b.timestamps.size())
        {
            tx.set_data(nlohmann::json{{"TxInfo", {{"blockTimestamp", b.timestamps[i]}}}}.dump());
        }
        msg->add_txmsgreq()->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        // The seed is the hash of all transaction hashes joined in message order, so the same
        // transactions in another order would give another seed.
        hashes += tx.hash();
    }
    const std::string seed = Getsha256hash(hashes);
    Account vrfAccount;
    EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(b.vrfSigner, vrfAccount), 0);
    std::string output;
    std::string proof;
    // The proof is made over `vrfInput`, while the message states `claimedSeed`. Changing both
    // alike gives a valid proof over a seed that is not the transactions'; changing only the input
    // gives a proof that does not match the stated seed. The two are refused with different codes.
    EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(vrfAccount.GetKey(),
                                                            b.vrfInput.empty() ? seed : b.vrfInput, output, proof),
              0);
    Vrf* vrf = msg->mutable_vrfinfo();
    vrf->mutable_vrfdata()->set_hash(b.claimedSeed.empty() ? seed : b.claimedSeed);
    vrf->mutable_vrfdata()->set_height(b.vrfHeight);
    SetVrf(*vrf, proof, vrfAccount.GetPubStr());
    for (size_t i = 0; i < b.candidates; ++i)
    {
        msg->mutable_vrfdatasource()->add_vrfnodelist("candidate" + std::to_string(i));
    }
    std::string signature;
    std::string pub;
    // Signed while the sign field is still unset, then stored in it. Any later change to another
    // field makes the signature wrong, which the signature test uses.
    EXPECT_EQ(TxHelper::Sign(b.signer, Getsha256hash(msg->SerializeAsString()), signature, pub), 0);
    msg->mutable_sign()->set_sign(signature);
    msg->mutable_sign()->set_pub(pub);
    return msg;
}

MsgData From(int fd)
{
    MsgData from;
    from.fd = fd;
    return from;
}

class PackagerIntake : public ::testing::Test
{
protected:
    // The lambdas read the fixture's fields through `this` when they run, so results may be
    // changed between calls. The exception is `withPipeline`, which is read here.
    PackagerIntakeServices Services()
    {
        PackagerIntakeServices s;
        s.findSender = [this](int fd, Node& out) {
            if (fd == kSignerFd) out.address = Signer();
            else if (fd == kOtherFd) out.address = Other();
            else return false;
            return true;
        };
        s.defaultAddr = [this] { return self; };
        s.readTop = [this](uint64_t& out) {
            out = top;
            return topReadable ? 0 : -1;
        };
        s.dataSource = [this](const std::vector<Node>& nodes, uint64_t height) {
            // Recorded before the answer, so an empty list proves that the intake stopped before
            // the data source check.
            sourceSizes.push_back(nodes.size());
            sourceHeights.push_back(height);
            return dataSource;
        };
        s.verifyPackNode = [this](const std::string& sender, double rand, const std::string& own,
                                  const std::vector<Node>&) {
            checkedSenders.push_back(sender);
            checkedRands.push_back(rand);
            checkedOwn.push_back(own);
            return packNode;
        };
        // Without it `dealBucket` stays an empty function, the sign of services that have no
        // pipeline.
        if (withPipeline)
        {
            s.dealBucket = [this](const std::vector<TxMsgReq>& bucket) {
                // A bucket is kept only as the hashes of its transactions, in the order handed on,
                // which is enough to compare both grouping and order.
                std::vector<std::string> hashes;
                for (const auto& req : bucket)
                {
                    CTransaction tx;
                    tx.ParseFromString(req.txmsginfo().tx());
                    hashes.push_back(tx.hash());
                }
                buckets.push_back(hashes);
                return 0;
            };
        }
        return s;
    }
    const std::string& Signer() const { return accounts.Genesis(); }
    const std::string& Other() const { return accounts.Node(0); }
    // Three transactions of one manager with the signature and proof of that same node. There are
    // no timestamps, so the batch is accepted but gives no bucket.
    Batch Good() const { return Batch{Signer(), Signer(), {Signer(), Signer(), Signer()}, "", "", 30, {}}; }

    txtest::DevAccountsHeld accounts{1};
    std::string self = "ownPackager";
    int dataSource = 0;
    int packNode = 0;
    uint64_t top = 7;
    bool topReadable = true;
    std::vector<size_t> sourceSizes;
    std::vector<uint64_t> sourceHeights;
    std::vector<std::string> checkedSenders;
    std::vector<double> checkedRands;
    std::vector<std::string> checkedOwn;
    bool withPipeline = true;
    std::vector<std::vector<std::string>> buckets;
};

TEST_F(PackagerIntake, ABatchNotTiedToOneNodeAndItsTransactionsIsRefused)
{
    struct Case
    {
        const char* name;
        // Runs on a fresh sound batch, so each case has a single fault, either here or in the
        // connection `fd`.
        std::function<void(Batch&)> change;
        int fd;
        int expected;
    };
    // Four parties must be one node: the signer, the owner of the proof's key, the peer on the
    // connection and the manager named by every transaction. One transaction of three naming
    // another manager is enough to refuse the whole batch.
    const std::vector<Case> cases = {
        {"sound batch", [](Batch&) {}, kSignerFd, 0},
        {"VRF made with another key", [this](Batch& b) { b.vrfSigner = Other(); }, kSignerFd, kPackagerNotBound},
        {"signed by a node that is not the connection's", [](Batch&) {}, kOtherFd, kPackagerNotBound},
        {"a transaction of another manager", [this](Batch& b) { b.identities[1] = Other(); }, kSignerFd,
         kPackagerNotBound},
        {"VRF claimed over another seed", [](Batch& b) { b.claimedSeed = b.vrfInput = Getsha256hash("other"); },
         kSignerFd, kPackagerNotBound},
        {"proof over another seed", [](Batch& b) { b.vrfInput = Getsha256hash("other"); }, kSignerFd,
         kPackagerBadVrf},
        {"connection of no known peer", [](Batch&) {}, 4242, kPackagerUnknownSender},
        {"too many candidates", [](Batch& b) { b.candidates = kMaxPackagerCandidates + 1; }, kSignerFd,
         kPackagerTooLarge},
    };
    for (const auto& c : cases)
    {
        Batch batch = Good();
        c.change(batch);
        EXPECT_EQ(DoHandleContractPackagerMsg(Make(batch), From(c.fd), Services()), c.expected) << c.name;
    }
}

TEST_F(PackagerIntake, ABatchMadeAboveTheOwnTopIsRefusedBeforeItsChecks)
{
    struct Case
    {
        const char* name;
        uint64_t vrfHeight;
        bool topReadable;
        int expected;
    };
    // The own top is 7, so a batch made at 8 passes and one at 9 does not. The unreadable case
    // claims 7, which would pass, so its refusal comes from the failed read alone.
    const std::vector<Case> cases = {
        {"made one above the top", 8, true, 0},
        {"made two above the top", 9, true, kPackagerClaimedHeightAhead},
        {"made at 2^31 - 1", (uint64_t{1} << 31) - 1, true, kPackagerClaimedHeightAhead},
        {"own top unreadable", 7, false, kPackagerClaimedHeightAhead},
    };
    for (const auto& c : cases)
    {
        Batch batch = Good();
        batch.vrfHeight = c.vrfHeight;
        topReadable = c.topReadable;
        // The fixture's records add up over the cases, so this is emptied to count the calls of
        // one case only.
        sourceHeights.clear();
        EXPECT_EQ(DoHandleContractPackagerMsg(Make(batch), From(kSignerFd), Services()), c.expected) << c.name;
        // The data source is asked once for an accepted batch and not at all for a refused one, so
        // a claimed height that is too great costs no further check.
        EXPECT_EQ(sourceHeights.size(), c.expected == 0 ? 1u : 0u) << c.name;
    }
}

TEST_F(PackagerIntake, TheSignatureCoversTheWholeMessage)
{
    auto msg = Make(Good());
    // Added after signing, so the stored signature no longer fits the content. 31 candidates are
    // below the bound on size, as the code returned shows.
    msg->mutable_vrfdatasource()->add_vrfnodelist("slipped in");
    EXPECT_EQ(DoHandleContractPackagerMsg(msg, From(kSignerFd), Services()), kPackagerBadSign);
    msg = Make(Good());
    // A key that cannot be read has its own code, apart from that of a signature that does not
    // verify.
    msg->mutable_sign()->set_pub("not a key");
    EXPECT_EQ(DoHandleContractPackagerMsg(msg, From(kSignerFd), Services()), kPackagerBadPub);
    // Neither message came as far as the check of the packager.
    EXPECT_TRUE(checkedSenders.empty());
}

TEST_F(PackagerIntake, TheOwnHandOverIsFromTheDefaultAddress)
{
    // fd -1 is the dispatcher on this node: its default address is the sender.
    self = Signer();
    EXPECT_EQ(DoHandleContractPackagerMsg(Make(Good()), MsgData{}, Services()), 0);
    // The batch is still signed by `Signer()`, so a message from the node itself must meet the
    // same tie between sender and signer as one from a peer.
    self = Other();
    EXPECT_EQ(DoHandleContractPackagerMsg(Make(Good()), MsgData{}, Services()), kPackagerNotBound);
}

TEST_F(PackagerIntake, ThePackagerIsCheckedFromTheRecomputedOutput)
{
    auto msg = Make(Good());
    EXPECT_EQ(DoHandleContractPackagerMsg(msg, From(kSignerFd), Services()), 0);
    ASSERT_EQ(checkedRands.size(), 1u);
    // The output is the hash of the proof, worked out again from the message, and the random
    // number comes from that. The packager's position thus rests on the proof itself.
    EXPECT_EQ(checkedRands[0], VRF::GetRandNum(Getsha256hash(msg->vrfinfo().vrfsign().sign())));
    EXPECT_EQ(checkedSenders[0], Signer());
    // Own address, not the sender's: the question is whether this node is the chosen packager.
    EXPECT_EQ(checkedOwn[0], self);
    EXPECT_EQ(sourceSizes, std::vector<size_t>{30});
    EXPECT_EQ(sourceHeights, std::vector<uint64_t>{7});

    // The same message is sent again, and only the answer of the fake differs. The -3 is turned
    // into the intake's own code.
    packNode = -3;
    EXPECT_EQ(DoHandleContractPackagerMsg(msg, From(kSignerFd), Services()), kPackagerNotChosen);
    // `packNode` is still -3, so both checks would now fail. The code returned shows that the data
    // source is judged first.
    dataSource = -8;
    EXPECT_EQ(DoHandleContractPackagerMsg(msg, From(kSignerFd), Services()), kPackagerBadDataSource);
}

TEST_F(PackagerIntake, ACheckedBatchGoesByBlockTimestampIntoBucketsInAscendingTime)
{
    struct Case
    {
        const char* name;
        std::vector<int64_t> timestamps;
        // Outer order is the order in which buckets are handed on; inner order is that of the
        // transactions in the batch.
        std::vector<std::vector<size_t>> buckets;  // transaction indices per bucket
    };
    // In the first case transaction 1 has the earlier time and goes first, then 0 and 2 share a
    // bucket. Only timestamps above 0 are used: in the last case transaction 0 has -5 and
    // transaction 2 has none, so just 1 remains. Transactions left out do not make the batch fail,
    // and the result is still 0.
    const std::vector<Case> cases = {
        {"two timestamps, the later first", {1750000010, 1750000005, 1750000010}, {{1}, {0, 2}}},
        {"every timestamp 0: nothing handed on", {0, 0, 0}, {}},
        {"a negative and a missing one left out", {-5, 1750000005}, {{1}}},
    };
    for (const auto& c : cases)
    {
        // Buckets from the case before would otherwise count towards this one.
        buckets.clear();
        Batch batch = Good();
        batch.timestamps = c.timestamps;
        EXPECT_EQ(DoHandleContractPackagerMsg(Make(batch), From(kSignerFd), Services()), 0) << c.name;
        std::vector<std::vector<std::string>> expected;
        for (const auto& bucket : c.buckets)
        {
            auto& hashes = expected.emplace_back();
            for (size_t i : bucket) hashes.push_back(TxHash(i));
        }
        EXPECT_EQ(buckets, expected) << c.name;
    }

    // Services without a pipeline refuse the checked batch instead of taking it as done.
    withPipeline = false;
    Batch batch = Good();
    // A usable timestamp gives the batch a bucket to hand on, so the missing pipeline matters.
    batch.timestamps = {1750000005};
    EXPECT_EQ(DoHandleContractPackagerMsg(Make(batch), From(kSignerFd), Services()), kPackagerNoExecutor);
}

TEST_F(PackagerIntake, TwoBlockTimestampsGiveTwoContractBlocksBuiltInAscendingTime)
{
    // The batch's transactions stand for contract calls: the fake node's verification
    // pools each as one, so the cache's contract list takes it.
    pipetest::FakeNode node;
    ContractPipelineServices pipeline = node.Services();
    // Replaced before the cache is constructed with these services, so the cache works with this
    // verification from the start.
    pipeline.verify = [](TransactionCache& cache, const TxMsgReq& req) {
        CTransaction tx;
        tx.ParseFromString(req.txmsginfo().tx());
        // The type is set on the parsed copy that is pooled; the request stored beside it keeps
        // the transaction as it was sent.
        tx.set_txtype(global::ca::kTxTypeCallContract);
        return cache.AddCache(tx, std::make_shared<TxMsgReq>(req));
    };
    TransactionCache cache(TxCacheServices{}, 1000, pipeline);
    PackagerIntakeServices services = Services();
    // Takes the place of the recording `dealBucket`, so buckets go straight to a real cache. The
    // cache is held by reference and is declared before the services, so it outlives them.
    services.dealBucket = [&cache](const std::vector<TxMsgReq>& bucket) {
        return cache.DealContractTransaction(bucket);
    };

    Batch batch = Good();
    // Two distinct times, the later given first: the blocks must follow the time and not the place
    // in the batch.
    batch.timestamps = {1750000010, 1750000005, 1750000010};
    EXPECT_EQ(DoHandleContractPackagerMsg(Make(batch), From(kSignerFd), services), 0);
    // Fatal, because both blocks are read by index below.
    ASSERT_EQ(node.blocks.size(), 2u);
    EXPECT_EQ(node.blocks[0].txs, std::vector<std::string>{TxHash(1)});
    std::vector<std::string> later = node.blocks[1].txs;
    // The order of transactions inside a block is not what is tested, so both sides are sorted
    // before they are compared.
    std::sort(later.begin(), later.end());
    std::vector<std::string> expected{TxHash(0), TxHash(2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(later, expected);
    // Each block carries the records of its own bucket's runs.
    EXPECT_TRUE(node.blocks[0].withoutRecord.empty());
    EXPECT_TRUE(node.blocks[1].withoutRecord.empty());
}
}  // namespace
