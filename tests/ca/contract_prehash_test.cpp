// The contract pre-hash readers of a block and the answers to a peer's pre-hash check
// and seek, on a scratch store with a node map of two peers on made-up sockets.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_prehash.h"
#include "ca/sync_requests.h"
#include "ca/tx_constants.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

#include "sync_answer_fixture.h"
#include "tx_fixture.h"

namespace
{
using syncanswertest::From;
using syncanswertest::kFdA;
using syncanswertest::kFdB;
using syncanswertest::kPeerA;
using syncanswertest::kPeerB;
using syncanswertest::kSelf;
// Contracts and their latest transactions: c1 and c2 in block b1, c3 in block b2.
const std::string kC1(40, '1');
const std::string kC2(40, '2');
const std::string kC3(40, '3');
// No store entry is ever written for this address, so lookups of its latest transaction find
// nothing.
const std::string kUnknown(40, 'e');

// A made-up hash: one character repeated 64 times, so H('a') and H('b') differ at a glance and
// can't be mistaken for the 40-character contract addresses.
std::string H(char c)
{
    return std::string(64, c);
}

// Gives a test its own store and node map, and collects what the handlers send in _sent. Reading
// an answer with Only also takes it out of _sent, which is why later checks in the same test can
// expect _sent to be empty again.
class ContractPreHash : public ::testing::Test, public syncanswertest::SendCatcher
{
protected:
    // The entries form a chain the seek tests rely on: contract to latest transaction, transaction
    // to block hash, block hash to raw block. For c3 that is H('c'), then "b2", then "raw of b2".
    // c1 and c2 end in the same block b1.
    void SetUp() override
    {
        syncanswertest::AddTwoPeers(0);
        DBReadWriter writer("pre-hash test");
        for (const auto& [contract, tx, block] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {kC1, H('a'), "b1"}, {kC2, H('b'), "b1"}, {kC3, H('c'), "b2"}})
        {
            ASSERT_EQ(writer.SetLatestUtxoByContractAddr(contract, tx), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockHashByTransactionHash(tx, block), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockByBlockHash(block, "raw of " + block), DB_SUCCESS);
        }
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    // The node map is a process-wide singleton, so it is destroyed here; otherwise the peers added
    // for one test would still be there in the next.
    void TearDown() override { MagicSingleton<PeerNode>::DesInstance(); }

    // As a member it is constructed before SetUp opens its writer and destroyed only after
    // TearDown.
    txtest::ScratchStore _store;
};

// `from` is only the id the message claims. The connection it arrives on is passed separately
// through From(), so a test can make the two disagree.
std::shared_ptr<CheckContractPreHashReq> CheckReq(const std::string& from,
                                                  const std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto req = std::make_shared<CheckContractPreHashReq>();
    req->set_msg_id("wait-1");
    req->set_self_node_id(from);
    for (const auto& [contract, prev] : pairs)
    {
        auto* pair = req->add_contract_pre_hash();
        pair->set_contract_addr(contract);
        pair->set_prev_tx_hash(prev);
    }
    return req;
}

TEST_F(ContractPreHash, CheckAnswersWhetherEveryPairIsOurLatest)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        bool ok;
    };
    // An empty list holds no pair that disagrees, so it is answered true. In the third case H('a')
    // is the latest of c1 but not of c2, whose latest is H('b'): one mismatch makes the whole
    // answer false. An unknown contract also gives false, not an error code.
    const std::vector<Case> cases = {
        {"no pairs", {}, true},
        {"all latest", {{kC1, H('a')}, {kC3, H('c')}}, true},
        {"first matches, second not", {{kC1, H('a')}, {kC2, H('a')}}, false},
        {"a contract without stored transaction", {{kUnknown, H('a')}}, false},
    };
    for (const auto& c : cases)
    {
        // The return value tells that an answer went out, not what it says: it is 0 for the false
        // verdicts too.
        EXPECT_EQ(HandleCheckContractPreHashReq(CheckReq(kPeerA, c.pairs), From(kFdA)), 0) << c.name;
        const auto ack = Only<CheckContractPreHashAck>(kPeerA);
        EXPECT_EQ(ack.contract_pre_hash_ok(), c.ok) << c.name;
        EXPECT_EQ(ack.msg_id(), "wait-1");
        EXPECT_EQ(ack.self_node_id(), kSelf);
    }
}

TEST_F(ContractPreHash, CheckIsAnsweredOnlyToTheConnectionsOwnPeer)
{
    // B's connection claiming to be A: no answer to A.
    EXPECT_EQ(HandleCheckContractPreHashReq(CheckReq(kPeerA, {{kC1, H('a')}}), From(kFdB)), -1);
    // 4242 is a socket of neither peer in the node map.
    EXPECT_EQ(HandleCheckContractPreHashReq(CheckReq(kPeerA, {{kC1, H('a')}}), From(4242)), -1);
    EXPECT_TRUE(_sent.empty());
    // One pair over the limit. The pairs all match the store, so the -2 can only come from their
    // number.
    std::vector<std::pair<std::string, std::string>> many(kMaxContractPreHashPairs + 1, {kC1, H('a')});
    EXPECT_EQ(HandleCheckContractPreHashReq(CheckReq(kPeerA, many), From(kFdA)), -2);
    EXPECT_TRUE(_sent.empty());
}

TEST_F(ContractPreHash, CheckAnswerReachesTheWaitOnlyFromItsOwnConnection)
{
    syncanswertest::OneWait wait(kPeerA);
    auto ack = std::make_shared<CheckContractPreHashAck>();
    ack->set_msg_id(wait.Id());
    ack->set_self_node_id(kPeerA);
    ack->set_contract_pre_hash_ok(true);
    // The wrong connection goes first, while the wait is still open, so its -1 is due to the
    // sender and not to a wait already served.
    EXPECT_EQ(HandleCheckContractPreHashAck(ack, From(kFdB)), -1);
    EXPECT_EQ(HandleCheckContractPreHashAck(ack, From(kFdA)), 0);
    const auto got = wait.Collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ack->SerializeAsString());
}

// The request always claims to be peer A. `root` is the transaction hash the asker holds as the
// contract's latest; in the answer the field of the same name carries a block hash instead.
std::shared_ptr<newSeekContractPreHashReq> SeekReq(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto req = std::make_shared<newSeekContractPreHashReq>();
    req->set_version("v-asker");
    req->set_msg_id("seek-1");
    req->set_self_node_id(kPeerA);
    for (const auto& [contract, root] : pairs)
    {
        auto* pair = req->add_seekroothash();
        pair->set_contractaddr(contract);
        pair->set_roothash(root);
    }
    return req;
}

TEST_F(ContractPreHash, SeekOf199PairsIsAnsweredAnd200Refused)
{
    // Exactly at the limit, and the asker is up to date in all pairs, so the answer carries no
    // blocks but is still sent.
    std::vector<std::pair<std::string, std::string>> pairs(kMaxContractPreHashPairs, {kC1, H('a')});
    EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq(pairs), From(kFdA)), 0);
    const auto ack = Only<newSeekContractPreHashAck>(kPeerA);
    EXPECT_EQ(ack.seekcontractblock_size(), 0);
    EXPECT_EQ(ack.version(), "v-asker");
    EXPECT_EQ(ack.msg_id(), "seek-1");
    EXPECT_EQ(ack.self_node_id(), kSelf);
    pairs.push_back({kC1, H('a')});
    EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq(pairs), From(kFdA)), -2);
    EXPECT_TRUE(_sent.empty());
}

TEST_F(ContractPreHash, SeekSendsTheBlocksOfTheContractsWhereTheAskerLags)
{
    // c3 is named with its true latest hash H('c') and is skipped; c1 and c2 lag and are answered
    // in request order. Both lie in b1, so that block is sent twice, once under each contract.
    EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq({{kC1, H('0')}, {kC3, H('c')}, {kC2, H('0')}}), From(kFdA)), 0);
    const auto ack = Only<newSeekContractPreHashAck>(kPeerA);
    ASSERT_EQ(ack.seekcontractblock_size(), 2);
    EXPECT_EQ(ack.seekcontractblock(0).contractaddr(), kC1);
    EXPECT_EQ(ack.seekcontractblock(1).contractaddr(), kC2);
    for (const auto& pair : ack.seekcontractblock())
    {
        EXPECT_EQ(pair.roothash(), "b1");
        EXPECT_EQ(pair.blockraw(), "raw of b1");
    }
    // One unknown contract among known ones: no partial answer.
    EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq({{kC1, H('0')}, {kUnknown, H('0')}}), From(kFdA)), -3);
    // A connection of no known peer.
    EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq({{kC1, H('0')}}), From(4242)), -1);
    EXPECT_TRUE(_sent.empty());
}

TEST_F(ContractPreHash, SeekAnswersEachContractOnceWithinItsByteBound)
{
    // Three contracts whose latest transactions lie in blocks of two fifths of the
    // bound each: two are carried, the third is only named, and so is every pair
    // after it, however small its block.
    const size_t big = kSeekContractAnswerMaxBytes * 2 / 5;
    std::vector<std::string> contracts;
    {
        DBReadWriter writer("big blocks");
        for (char c : {'4', '5', '6'})
        {
            const std::string contract(40, c);
            const std::string block = "big block " + std::string(1, c);
            ASSERT_EQ(writer.SetLatestUtxoByContractAddr(contract, H(c)), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockHashByTransactionHash(H(c), block), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockByBlockHash(block, std::string(big, c)), DB_SUCCESS);
            contracts.push_back(contract);
        }
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        // Per answer pair: the contract and whether its block is carried.
        std::vector<std::pair<std::string, bool>> answer;
    };
    // Without merging repeats, 199 blocks of two fifths would come to nearly 80 times the bound.
    std::vector<std::pair<std::string, std::string>> repeated(kMaxContractPreHashPairs, {contracts[0], H('0')});
    std::vector<std::pair<std::string, std::string>> mixed;
    for (size_t i = 0; i < kMaxContractPreHashPairs; ++i)
    {
        // Even positions name c1, odd ones a big contract: i = 1 gives contracts[1], i = 3
        // contracts[0], i = 5 contracts[2]. The expected answer follows this order of first
        // appearance.
        mixed.push_back({i % 2 == 0 ? kC1 : contracts[i % 3], H('0')});
    }
    // In the last case the block of c3 is a few bytes and would still fit, yet it is only named,
    // because contracts[2] before it was already left out.
    const std::vector<Case> cases = {
        {"one contract 199 times", repeated, {{contracts[0], true}}},
        {"a small contract repeated among big ones", mixed,
         {{kC1, true}, {contracts[1], true}, {contracts[0], true}, {contracts[2], false}}},
        {"past the bound only names",
         {{contracts[0], H('0')}, {contracts[1], H('0')}, {contracts[2], H('0')}, {kC3, H('0')}},
         {{contracts[0], true}, {contracts[1], true}, {contracts[2], false}, {kC3, false}}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(_HandleSeekContractPreHashReq(SeekReq(c.pairs), From(kFdA)), 0) << c.name;
        // The size must be read from _sent before Only takes the message out. The bound is checked
        // on the bytes as sent, names and hashes included, not just on the raw blocks.
        ASSERT_EQ(_sent.size(), 1u) << c.name;
        EXPECT_LE(_sent[0].bytes.size(), kSeekContractAnswerMaxBytes) << c.name;
        const auto ack = Only<newSeekContractPreHashAck>(kPeerA);
        ASSERT_EQ(ack.seekcontractblock_size(), static_cast<int>(c.answer.size())) << c.name;
        for (size_t i = 0; i < c.answer.size(); ++i)
        {
            const auto& pair = ack.seekcontractblock(static_cast<int>(i));
            EXPECT_EQ(pair.contractaddr(), c.answer[i].first) << c.name << " " << i;
            // A block left out is still named.
            EXPECT_FALSE(pair.roothash().empty()) << c.name << " " << i;
            EXPECT_EQ(!pair.blockraw().empty(), c.answer[i].second) << c.name << " " << i;
        }
    }
}

// The same rule as for the check answer: a refused ack leaves the wait open, and the one from A's
// own connection is then delivered whole, as its serialized bytes.
TEST_F(ContractPreHash, SeekAnswerReachesTheWaitOnlyFromItsOwnConnection)
{
    syncanswertest::OneWait wait(kPeerA);
    auto ack = std::make_shared<newSeekContractPreHashAck>();
    ack->set_msg_id(wait.Id());
    ack->set_self_node_id(kPeerA);
    ack->add_seekcontractblock()->set_contractaddr(kC1);
    // B's connection claiming to be A, and a connection of no known peer.
    EXPECT_EQ(_HandleSeekContractPreHashAck(ack, From(kFdB)), -1);
    EXPECT_EQ(_HandleSeekContractPreHashAck(ack, From(4242)), -1);
    EXPECT_EQ(_HandleSeekContractPreHashAck(ack, From(kFdA)), 0);
    const auto got = wait.Collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ack->SerializeAsString());
}

CTransaction Tx(const std::string& hash, uint32_t type, const std::string& data = "")
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_txtype(type);
    tx.set_data(data);
    return tx;
}

// These readers work on the block or transaction alone, so no store or node map is set up.
TEST(ContractBlockReaders, ContractBlocksTheirContractsAndPreHashes)
{
    CBlock transfers;
    *transfers.add_txs() = Tx(H('1'), global::ca::kTxTypeTx);
    *transfers.add_txs() = Tx(H('2'), global::ca::kTxTypeTx);
    EXPECT_FALSE(IsContractBlock(transfers));
    // One contract call among plain transfers is enough to make it a contract block.
    CBlock mixed = transfers;
    *mixed.add_txs() = Tx(H('3'), global::ca::kTxTypeCallContract);
    EXPECT_TRUE(IsContractBlock(mixed));

    // A missing recipient, a missing TxInfo and data that isn't JSON all end in an empty address
    // instead of an exception.
    EXPECT_EQ(GetContractAddr(Tx(H('1'), 8, R"({"TxInfo":{"recipient":")" + kC1 + R"("}})")), kC1);
    EXPECT_EQ(GetContractAddr(Tx(H('1'), 8, R"({"TxInfo":{}})")), "");
    EXPECT_EQ(GetContractAddr(Tx(H('1'), 8, R"({"Other":{}})")), "");
    EXPECT_EQ(GetContractAddr(Tx(H('1'), 8, "not json")), "");

    CBlock block;
    *block.add_txs() = Tx(H('1'), 8);
    *block.add_txs() = Tx(H('2'), 8);
    *block.add_txs() = Tx(H('4'), 8);  // no record
    // Records are keyed by transaction hash, and the keys of their preHash objects are the
    // contracts collected. The first record names c1 and c2, the second c1 again, now with the
    // first transaction as its predecessor; the set holds c1 once. The third transaction has no
    // record and adds nothing.
    block.set_data(R"({")" + H('1') + R"(":{"output":"","preHash":{")" + kC1 + R"(":")" + H('a') + R"(",")" + kC2 +
                   R"(":")" + H('b') + R"("},"dependentCTx":[]},")" + H('2') + R"(":{"output":"","preHash":{")" +
                   kC1 + R"(":")" + H('1') + R"("},"dependentCTx":[]}})");
    EXPECT_EQ(GetcontractPreHash(block), (std::set<std::string>{kC1, kC2}));
    // Data that can't be parsed yields an empty set, the same result as a block without
    // pre-hashes.
    block.set_data("{not json");
    EXPECT_TRUE(GetcontractPreHash(block).empty());
}
}  // namespace
