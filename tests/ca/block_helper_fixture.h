#ifndef ZOR_TESTS_CA_BLOCK_HELPER_FIXTURE_H
#define ZOR_TESTS_CA_BLOCK_HELPER_FIXTURE_H

// The block queues over the development chain in a temporary store: a BlockHelper
// on an injected clock, and transfers and blocks that pass the block rules.

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/algorithm_block.h"
#include "ca/block_helper.h"
#include "ca/transaction.h"

namespace savetest
{
class BlockHelperSave : public ::testing::Test
{
protected:
    SaveChain _chain;
    uint64_t _now = kBlockTime + 1000000;
    BlockHelper _helper{[this] { return _now; }};

    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }

    // A transfer of 1 coin spending every output of `from`, change back, with the 13
    // verify-signatures a block needs.
    CTransaction Transfer(const std::string& from, const std::string& to, uint64_t time = txtest::kTxTime)
    {
        txtest::TxDraft d = _chain.Spending(from, global::ca::kTxTypeTx);
        d.time = time;
        DBReader reader;
        int64_t balance = 0;
        EXPECT_EQ(reader.GetBalanceByAddress(from, balance), DBStatus::DB_SUCCESS);
        d.vouts = {{to, txtest::kCoin}, {from, 0}};
        const int64_t gas = txtest::Finish(d).utxo().vout().rbegin()->value();
        d.vouts = {{to, txtest::kCoin}, {from, balance - txtest::kCoin - gas}};
        CTransaction tx = txtest::Finish(d);
        for (size_t i = 0; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++i)
        {
            EXPECT_EQ(TxHelper::AddVerifySign(i < 6 ? Node(i + 1) : _chain.Accounts().Investor(i - 6), tx), 0);
        }
        return tx;
    }
    // A sealed and signed block on `prev` (the tip by default).
    CBlock Block(const std::vector<CTransaction>& txs, const CBlock* prev = nullptr, uint64_t time = kBlockTime)
    {
        CBlock block = _chain.MakeBlock(txs, time, prev);
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        _chain.Finish(block);
        return block;
    }
    uint64_t Top()
    {
        DBReader reader;
        uint64_t top = 0;
        EXPECT_EQ(reader.GetBlockTop(top), DBStatus::DB_SUCCESS);
        return top;
    }
};

}  // namespace savetest

#endif
