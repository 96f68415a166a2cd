// The issuing-node choice among a recent block's signers and its check; the packager
// of a 10-second period.

#include <algorithm>
#include <chrono>
#include <memory>

#include <functional>

#include <gtest/gtest.h>

#include "ca/block_packager.h"
#include "ca/block_vrf_check.h"
#include "ca/contract_distribution_manager.h"
#include "ca/vrf.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

#include "ledger_fixture.h"
#include "tx_fixture.h"

namespace
{
class PackagerTest : public LedgerTest
{
protected:
    void SetUp() override
    {
        LedgerTest::SetUp();
        _accounts = std::make_unique<txtest::DevAccountsHeld>(14);
    }
    void TearDown() override
    {
        _accounts.reset();
        LedgerTest::TearDown();
    }

    std::string Pub(size_t node) const { return txtest::DevAccountsHeld::Pub(_accounts->Node(node)); }

    // A block at `height` signed (by key only) by nodes first, first + 1, ...
    CBlock MakeBlock(uint64_t height, uint64_t time, size_t first, int signs, const std::string& label = "")
    {
        CBlock block;
        block.set_height(static_cast<int64_t>(height));
        block.set_time(time);
        block.set_hash(Getsha256hash("block " + std::to_string(height) + " " + std::to_string(time) + label));
        for (int i = 0; i < signs; ++i)
        {
            block.add_sign()->set_pub(Pub(first + static_cast<size_t>(i)));
        }
        return block;
    }

    void Store(const CBlock& block)
    {
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(w.SetBlockHashByBlockHeight(static_cast<unsigned int>(block.height()), block.hash()), DB_SUCCESS);
            ASSERT_EQ(w.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned int>(block.height())), DB_SUCCESS);
        });
    }

    // A transaction spending two outputs, issued by `identity`.
    static CTransaction Tx(const std::string& identity, uint64_t time = txtest::kTxTime)
    {
        CTransaction tx;
        tx.set_time(time);
        tx.set_identity(identity);
        tx.set_hash(Getsha256hash("tx"));
        auto* vin = tx.mutable_utxo()->add_vin();
        vin->add_prevout()->set_hash(std::string(64, '1'));
        tx.mutable_utxo()->add_vin()->add_prevout()->set_hash(std::string(64, '2'));
        return tx;
    }

    static std::shared_ptr<TxMsgReq> Msg(const CTransaction& tx, const Vrf& vrf)
    {
        auto msg = std::make_shared<TxMsgReq>();
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        *msg->mutable_vrfinfo() = vrf;
        return msg;
    }

    std::unique_ptr<txtest::DevAccountsHeld> _accounts;
};

const auto kOnline = [](const std::string&) { return true; };

TEST_F(PackagerTest, ReferenceHeightAndEarliestBlock)
{
    Store(MakeBlock(40, 1000, 0, 7));
    Store(MakeBlock(49, 2000, 1, 7, "late"));
    const CBlock early = MakeBlock(49, 1500, 2, 7, "early");
    Store(early);
    const std::string input = CalcTxVrfInput(Tx(""));
    EXPECT_EQ(input, std::string(64, '1') + std::string(64, '2') + std::to_string(txtest::kTxTime));

    SetTop(49);
    std::string packager;
    Vrf vrf;
    ASSERT_EQ(GetBlockPackager(packager, input, vrf, kOnline), 0);
    EXPECT_EQ(vrf.vrfdata().hash(), early.hash());  // height 49, the earlier of two
    EXPECT_EQ(vrf.vrfdata().range(), 0u);
    EXPECT_EQ(GenerateAddr(vrf.vrfsign().pub()), _accounts->Genesis());
    // The choice is one of signatures 2..6 (nodes 4..8 of that block), never 0 or 1.
    const auto candidates = PackagerCandidates(early);
    ASSERT_EQ(candidates.size(), 5u);
    EXPECT_EQ(candidates.front(), _accounts->Node(4));
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), packager), candidates.end());

    SetTop(50);
    ASSERT_EQ(GetBlockPackager(packager, input, vrf, kOnline), 0);
    CBlock at40 = MakeBlock(40, 1000, 0, 7);
    EXPECT_EQ(vrf.vrfdata().hash(), at40.hash());

    SetTop(60);  // height 50: nothing stored
    EXPECT_EQ(GetBlockPackager(packager, input, vrf, kOnline), -2);
    Store(MakeBlock(50, 1000, 0, 6));
    EXPECT_EQ(GetBlockPackager(packager, input, vrf, kOnline), -5);
}

TEST_F(PackagerTest, ChoiceCheckedByEveryNodeAndOfflineChoiceRefused)
{
    const CBlock ref = MakeBlock(5, 1000, 0, 7);
    Store(ref);
    SetTop(5);
    CTransaction tx = Tx("");
    const std::string input = CalcTxVrfInput(tx);

    // An offline first choice fails instead of naming a node every checker refuses.
    std::string packager;
    Vrf vrf;
    EXPECT_EQ(GetBlockPackager(packager, input, vrf, [](const std::string&) { return false; }), -7);
    ASSERT_EQ(GetBlockPackager(packager, input, vrf, kOnline), 0);

    tx.set_identity(packager);
    EXPECT_EQ(IsVrfVerifyNode(tx, vrf), 0);
    EXPECT_EQ(IsVrfVerifyNode(packager, Msg(tx, vrf)), 0);

    // What the re-choice among the other four would name is refused everywhere.
    std::string output;
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(vrf.vrfsign().pub(), key));
    ASSERT_EQ(MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, input, output, vrf.vrfsign().sign()), 0);
    EVP_PKEY_free(key);
    auto rest = PackagerCandidates(ref);
    rest.erase(std::find(rest.begin(), rest.end(), packager));
    const std::string second = rest[VRF::GetRandNum(output, 4)];
    for (const auto& other : PackagerCandidates(ref))
    {
        if (other == packager)
        {
            continue;
        }
        CTransaction wrong = tx;
        wrong.set_identity(other);
        EXPECT_EQ(IsVrfVerifyNode(wrong, vrf), -7) << (other == second ? "re-choice" : "other");
        EXPECT_EQ(IsVrfVerifyNode(other, Msg(tx, vrf)), -8);
    }

    // A proof over other inputs or another time.
    CTransaction later = tx;
    later.set_time(tx.time() + 1);
    EXPECT_EQ(IsVrfVerifyNode(later, vrf), -3);
    EXPECT_EQ(IsVrfVerifyNode(packager, Msg(later, vrf)), -4);
    // A record naming a block this node has not stored.
    Vrf unknown = vrf;
    unknown.mutable_vrfdata()->set_hash(std::string(64, 'f'));
    EXPECT_EQ(IsVrfVerifyNode(tx, unknown), -4);
    EXPECT_EQ(IsVrfVerifyNode(packager, Msg(tx, unknown)), -5);
    // An unreadable key and an unreadable transaction body.
    Vrf noKey = vrf;
    noKey.mutable_vrfsign()->set_pub("x");
    EXPECT_EQ(IsVrfVerifyNode(tx, noKey), -2);
    EXPECT_EQ(IsVrfVerifyNode(packager, Msg(tx, noKey)), -3);
    auto broken = Msg(tx, vrf);
    broken->mutable_txmsginfo()->set_tx("\xff\xff");
    EXPECT_EQ(IsVrfVerifyNode(packager, broken), -1);
}

// The issuing-node check keeps the reference block's candidates, yet answers as the
// store does after the block is rolled back and stored again.
TEST_F(PackagerTest, TheIssuingNodeCheckFollowsTheStoreThroughARollback)
{
    const CBlock ref = MakeBlock(6, 1000, 0, 7);
    Store(ref);
    SetTop(6);
    CTransaction tx = Tx("");
    std::string packager;
    Vrf vrf;
    ASSERT_EQ(GetBlockPackager(packager, CalcTxVrfInput(tx), vrf, kOnline), 0);
    tx.set_identity(packager);
    struct Step
    {
        const char* what;
        std::function<void()> change;
        int code;
    };
    const std::vector<Step> steps = {
        {"stored", [] {}, 0},
        {"asked again", [] {}, 0},
        {"rolled back",
         [&] {
             Write([&](DBReadWriter& w) {
                 ASSERT_EQ(w.DeleteBlockByBlockHash(ref.hash()), DB_SUCCESS);
                 ASSERT_EQ(w.DeleteBlockHeightByBlockHash(ref.hash()), DB_SUCCESS);
             });
         },
         -4},
        {"stored again", [&] { Store(ref); }, 0},
    };
    for (const auto& step : steps)
    {
        step.change();
        EXPECT_EQ(IsVrfVerifyNode(tx, vrf), step.code) << step.what;
        EXPECT_EQ(IsVrfVerifyNode(packager, Msg(tx, vrf)), step.code == 0 ? 0 : step.code - 1) << step.what;
    }
}

TEST_F(PackagerTest, OwnChoiceIsRefused)
{
    CBlock ref;
    ref.set_height(3);
    ref.set_hash(Getsha256hash("own"));
    for (int i = 0; i < 7; ++i)
    {
        ref.add_sign()->set_pub(txtest::DevAccountsHeld::Pub(_accounts->Genesis()));
    }
    Store(ref);
    SetTop(3);
    std::string packager;
    Vrf vrf;
    EXPECT_EQ(GetBlockPackager(packager, "input", vrf, kOnline), -6);
    EXPECT_EQ(packager, _accounts->Genesis());
}

// Period start, 5 s into the period, and the cutoff.
constexpr uint64_t kPeriodStart = 1750000000000000ULL;
constexpr uint64_t kCutoff = kPeriodStart - 10000000ULL;

TEST_F(PackagerTest, PeriodDataSourceAndPackager)
{
    ASSERT_EQ(MagicSingleton<TimeUtil>::GetInstance()->GetTheTimestampPerUnitOfTime(kPeriodStart), kPeriodStart);
    const uint64_t time = kPeriodStart + 5000000;
    auto withTx = [&](CBlock b, int verifySigns) {
        CTransaction* tx = b.add_txs();
        tx->set_hash(Getsha256hash("first of " + b.hash()));
        for (int i = 0; i < verifySigns; ++i)
        {
            tx->add_verifysign()->set_pub(Pub(static_cast<size_t>(i)));
        }
        return b;
    };
    const CBlock atCutoff = withTx(MakeBlock(3, kCutoff, 0, 7), 13);
    const CBlock justBefore = withTx(MakeBlock(3, kCutoff - 1, 0, 7), 13);
    const CBlock older = withTx(MakeBlock(3, kCutoff - 5, 0, 7), 13);
    Store(atCutoff);
    Store(justBefore);
    Store(older);
    Store(MakeBlock(4, kCutoff - 100, 0, 7, "without transactions"));
    SetTop(6);

    // Walking down from 6: heights 6 and 5 hold nothing and are skipped; the block at
    // 4 is old enough, so it is the source, and it holds no transaction.
    std::string hash;
    std::vector<std::string> list;
    EXPECT_EQ(GetVrfDataSourceByTime(time, 6, hash, list), -4);
    // A height claimed far above the top starts the walk at the top: the same source
    // at once, not one empty read per height down to it.
    const auto started = std::chrono::steady_clock::now();
    for (uint64_t claimed : {UINT64_MAX, uint64_t{5000000}})
    {
        EXPECT_EQ(GetVrfDataSourceByTime(time, claimed, hash, list), -4) << claimed;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    list.clear();
    ASSERT_EQ(GetVrfDataSourceByTime(time, 3, hash, list), 0);
    EXPECT_EQ(hash, justBefore.txs(0).hash());  // the one at the cutoff is not used
    ASSERT_EQ(list.size(), 13u);
    EXPECT_EQ(list[0], _accounts->Node(0));

    std::string packager, unused = "kept", txHash;
    ASSERT_EQ(CalculateThePackerByTime(time, 3, packager, unused, txHash), 0);
    EXPECT_EQ(unused, "kept");
    EXPECT_EQ(txHash, hash);
    EXPECT_EQ(packager, list[VRF::GetRandNum(Getsha256hash(std::to_string(kPeriodStart)), 13)]);
    for (uint64_t t : {kPeriodStart, kPeriodStart + 9999999})
    {
        std::string p;
        ASSERT_EQ(CalculateThePackerByTime(t, 3, p, unused, txHash), 0);
        EXPECT_EQ(p, packager) << t;
    }
    // A time one period earlier looks for blocks before kCutoff - 10 s: none at 3..0.
    EXPECT_EQ(GetVrfDataSourceByTime(kPeriodStart - 1, 3, hash, list), -3);
    EXPECT_EQ(CalculateThePackerByTime(kPeriodStart - 1, 3, packager, unused, txHash), -1);
}

TEST_F(PackagerTest, DataSourceNeedsExactly13Signers)
{
    for (int n : {12, 14})
    {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        CBlock b = MakeBlock(2, kCutoff - 1, 0, 7);
        CTransaction* tx = b.add_txs();
        for (int i = 0; i < n; ++i)
        {
            tx->add_verifysign()->set_pub(Pub(static_cast<size_t>(i)));
        }
        Store(b);
        std::string hash;
        std::vector<std::string> list;
        EXPECT_EQ(GetVrfDataSourceByTime(kPeriodStart, 2, hash, list), -5);
        EXPECT_EQ(list.size(), static_cast<size_t>(n));
    }
    // A stored block that does not parse.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetBlockHashByBlockHeight(1, "junk"), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockByBlockHash("junk", std::string("\xff\xff\xff", 3)), DB_SUCCESS);
    });
    std::string hash;
    std::vector<std::string> list;
    EXPECT_EQ(GetVrfDataSourceByTime(kPeriodStart, 1, hash, list), -2);
}
// A contract transaction's manager: every transaction of one unit of time built on one
// height meets at the same node, and a receiver recomputes it from the transaction.
TEST_F(PackagerTest, ContractManagerChosenAndCheckedFromTheUnitsDataSource)
{
    CBlock source = MakeBlock(3, kCutoff - 1, 0, 7);
    CTransaction* first = source.add_txs();
    first->set_hash(Getsha256hash("contract data source"));
    for (int i = 0; i < 13; ++i)
    {
        first->add_verifysign()->set_pub(Pub(static_cast<size_t>(i)));
    }
    Store(source);

    std::string manager;
    Vrf vrf;
    ASSERT_EQ(GetContractDistributionManager(kPeriodStart + 1000000, 3, manager, vrf), 0);
    EXPECT_EQ(vrf.vrfdata().hash(), first->hash());
    EXPECT_EQ(vrf.vrfdata().range(), 0u);
    EXPECT_EQ(vrf.vrfdata().percentage(), 0u);
    EXPECT_TRUE(vrf.vrfsign().sign().empty());
    Account own;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(own), 0);
    EXPECT_EQ(vrf.vrfsign().pub(), own.GetPubStr());
    const size_t index = VRF::GetRandNum(Getsha256hash(std::to_string(kPeriodStart)), 13);
    EXPECT_EQ(manager, _accounts->Node(index));

    std::string later;
    Vrf laterVrf;
    ASSERT_EQ(GetContractDistributionManager(kPeriodStart + 7500000, 3, later, laterVrf), 0);
    EXPECT_EQ(later, manager);

    CTransaction tx;
    tx.set_time(kPeriodStart + 7500000);
    tx.set_hash(Getsha256hash("a contract call"));
    tx.set_identity(manager);
    EXPECT_EQ(VerifyContractDistributionManager(tx, 3, vrf), 0);
    EXPECT_EQ(VerifyContractDistributionManager(tx, 5, vrf), 0);  // heights above walk down to 3

    struct Case
    {
        const char* what;
        std::string identity;
        std::string sourceHash;
        uint64_t height;
        int code;
    };
    const std::string other = _accounts->Node((index + 1) % 13);
    const Case cases[] = {
        {"another source named", manager, Getsha256hash("elsewhere"), 3, -3},
        {"an empty source named", manager, "", 3, -3},
        {"another node as identity", other, first->hash(), 3, -4},
        {"no data source at or below the height", manager, first->hash(), 2, -2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction forged = tx;
        forged.set_identity(c.identity);
        Vrf named = vrf;
        named.mutable_vrfdata()->set_hash(c.sourceHash);
        EXPECT_EQ(VerifyContractDistributionManager(forged, c.height, named), c.code);
    }

    // A block carrying the transaction proves its issuer the same way, from the chain
    // below the block: the manager passes, another node or a missing source fails.
    struct BlockCase
    {
        const char* what;
        std::string identity;
        uint64_t blockHeight;
        int code;
    };
    const BlockCase blockCases[] = {
        {"the manager, block above the source", manager, 4, 0},
        {"the manager, block further up", manager, 6, 0},
        {"another node as identity", other, 4, -14},
        {"no source below the block", manager, 3, -12},
    };
    for (const BlockCase& c : blockCases)
    {
        SCOPED_TRACE(c.what);
        CTransaction carried = tx;
        carried.set_txtype(global::ca::kTxTypeCallContract);
        carried.set_identity(c.identity);
        CBlock block;
        block.set_height(c.blockHeight);
        *block.add_txs() = carried;
        Vrf record = vrf;
        record.mutable_vrfdata()->set_txvrfinfohash(carried.hash());
        google::protobuf::RepeatedPtrField<Vrf> records;
        *records.Add() = record;
        EXPECT_EQ(verifyTxVrfInfo(records, TxMap{{carried.hash(), &carried}}, block), c.code);
    }

    std::string none = "kept";
    Vrf untouched;
    EXPECT_EQ(GetContractDistributionManager(kPeriodStart, 2, none, untouched), -1);
    EXPECT_EQ(none, "kept");
    EXPECT_FALSE(untouched.has_vrfdata());
}
}  // namespace
