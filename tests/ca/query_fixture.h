#ifndef ZOR_TESTS_CA_QUERY_FIXTURE_H
#define ZOR_TESTS_CA_QUERY_FIXTURE_H

// Test support for the peer queries: a development chain fed through the save path
// with stakes, investments (two investors at one node, one investor at two nodes), a
// disinvest, two bonus claims of one day and two blocks at one height; and a query run
// through the frame, answering the completed answer as it would be sent.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/interface.h"
#include "ca/transaction.h"
#include "db/bonus_addr_cache.h"
#include "net/peer_node.h"

namespace querytest
{
namespace gca = global::ca;
using txtest::kCoin;

// The answer the frame sends for `req` (version kNodeVersion unless given), exactly
// once.
template <typename Req, typename Ack>
Ack Ask(int (*work)(const std::shared_ptr<Req>&, Ack&), const std::map<int, std::string>& codes, int shift,
        Req req, bool setVersion = true)
{
    if (setVersion)
    {
        req.set_version(kNodeVersion);
    }
    Ack out;
    int answers = 0;
    RunQuery<Req, Ack>(std::make_shared<Req>(req), codes, shift,
                       std::function<int(const std::shared_ptr<Req>&, Ack&)>(work),
                       [&](const std::map<int, std::string>& c, Ack& ack, int code) {
                           ++answers;
                           CompleteAck(c, ack, code, "");
                           out = ack;
                       });
    EXPECT_EQ(answers, 1);
    return out;
}

// The fed chain. Heights: 1 stakes of nodes 0, 1, 2; 2 investments of investors 0
// and 1 in node 0, 2 in node 1 and 3 in node 2; 3 a second stake of node 0 and
// investor 0 in node 1; 4 investor 1 disinvests from node 0, nodes 0 and 1 claim the
// bonus; a second block at height 4, dated earlier, with a transfer.
class QueryChain : public ::testing::Test
{
protected:
    savetest::SaveChain _chain;
    CBlock _b1, _b2, _b3, _b4, _b4early;
    CTransaction _stake0, _stake1, _stake2, _stake0again;
    CTransaction _inv0at0, _inv1at0, _inv2at1, _inv3at2, _inv0at1;
    CTransaction _disinvest, _claim0, _claim1, _transfer;

    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }
    std::string Inv(size_t i) const { return _chain.Accounts().Investor(i); }

    void SetUp() override
    {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BonusAddrCache>::DesInstance();
        const uint64_t t = savetest::kBlockTime;
        // Enough stake for a verifying node (stake and investment 520 000 coins).
        _stake0 = Stake(Node(0), 520000 * kCoin, t + 1);
        _stake1 = Stake(Node(1), 520000 * kCoin, t + 2);
        _stake2 = Stake(Node(2), 520000 * kCoin, t + 3);
        _b1 = Save({_stake0, _stake1, _stake2}, t + 10);

        _inv0at0 = Invest(Inv(0), Node(0), t + 100);
        _inv1at0 = Invest(Inv(1), Node(0), t + 101);
        _inv2at1 = Invest(Inv(2), Node(1), t + 102);
        _inv3at2 = Invest(Inv(3), Node(2), t + 103);
        _b2 = Save({_inv0at0, _inv1at0, _inv2at1, _inv3at2}, t + 200);

        _stake0again = Stake(Node(0), 3 * kCoin, t + 300);
        _inv0at1 = Invest(Inv(0), Node(1), t + 301);
        _b3 = Save({_stake0again, _inv0at1}, t + 400);

        txtest::TxDraft out;
        out.txType = gca::kTxTypeDisinvest;
        out.identity = Inv(1);
        out.time = t + 500;
        out.data = MakeTxInfoData({{gca::kBonusAddr, Node(0)}, {gca::kDisinvestUtxo, _inv1at0.hash()}});
        out.inputs = {{Inv(1), {{_inv1at0.hash(), 1}}, ""}, {Inv(1), {{_inv1at0.hash(), 0}}, ""}};
        out.vouts = {{Inv(1), 5000 * kCoin}, {Inv(1), 9 * kCoin}};
        _disinvest = txtest::Finish(out);
        _claim0 = Claim(Node(0), t + 501);
        _claim1 = Claim(Node(1), t + 502);
        _b4 = Save({_disinvest, _claim0, _claim1}, t + 600);

        txtest::TxDraft pay = _chain.Spending(Node(3), gca::kTxTypeTx);
        pay.time = t + 503;
        pay.vouts = {{Node(4), 1 * kCoin}, {Node(3), 2 * kCoin}};
        _transfer = txtest::Finish(pay);
        _b4early = _chain.MakeBlock({_transfer}, t + 550, &_b3);
        ASSERT_EQ(_chain.Save(_b4early), 0);
    }

    void TearDown() override
    {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BonusAddrCache>::DesInstance();
    }

    CBlock Save(const std::vector<CTransaction>& txs, uint64_t time)
    {
        CBlock block = _chain.MakeBlock(txs, time);
        EXPECT_EQ(_chain.Save(block), 0) << "block " << block.height();
        return block;
    }

    CTransaction Stake(const std::string& from, int64_t amount, uint64_t time)
    {
        txtest::TxDraft d = txtest::StakeDraft(from, amount);
        d.time = time;
        d.inputs = _chain.Spending(from, gca::kTxTypeStake).inputs;
        d.vouts = {{gca::kVirtualStakeAddr, amount}, {from, 7 * kCoin}};
        return txtest::Finish(d);
    }

    CTransaction Invest(const std::string& investor, const std::string& node, uint64_t time)
    {
        txtest::TxDraft d = txtest::InvestDraft(investor, node);
        d.time = time;
        d.inputs = _chain.Spending(investor, gca::kTxTypeInvest).inputs;
        return txtest::Finish(d);
    }

    CTransaction Claim(const std::string& node, uint64_t time)
    {
        txtest::TxDraft d = txtest::BonusDraft(node, {Inv(0)});
        d.time = time;
        d.inputs = _chain.Spending(node, gca::kTxTypeBonus).inputs;
        d.vouts = {{Inv(0), 3 * kCoin}, {node, 4 * kCoin}};
        return txtest::Finish(d);
    }

    // Writes beside the save path, for records the chain rules would never leave.
    static void Write(const std::function<void(DBReadWriter&)>& writes)
    {
        DBReadWriter writer("query test");
        // Gathered as a block save gathers them: a list written item by item is read
        // and written once, not once per item.
        writer.BeginOverlay();
        writes(writer);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    // A peer record of the node map.
    static void AddPeer(const std::string& address, uint32_t height, const std::string& name = "peer")
    {
        ::Node node(address);
        node.height = height;
        node.name = name;
        node.identity = "id-" + address.substr(0, 4);
        node.publicIp = 0x0100a8c0;  // 192.168.0.1
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(node);
    }
};
}  // namespace querytest

#endif
