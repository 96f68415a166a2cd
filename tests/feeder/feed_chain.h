#ifndef ZOR_TESTS_FEEDER_FEED_CHAIN_H
#define ZOR_TESTS_FEEDER_FEED_CHAIN_H

// The blocks of the development chain that the store feeder writes and that block
// tests build on, each passing the full block rules at its height:
//   height 1  every held node account stakes kStakeAmount;
//   height 2  investor i invests kInvestAmount in node i;
//   3, 4      the last investor, then the one before it, stakes kStakeAmount;
//   above     kTransfersPerBlock transfers between the seven signing node accounts.
// Stakes and investments below height 500 are bootstrap transactions, so blocks 1 to
// 4 need no qualified signers. A block's
// signers are judged as of its height, where the investments of height 2 count only
// from kFirstTransferHeight on: from there the seven signers of every block are
// qualified verify nodes. A Salt changes the amounts of every block from its height
// on: two chains fed with different salts from H agree below H and differ from H on.

#include <cstdint>
#include <string>
#include <vector>

#include "../ca/block_save_fixture.h"
#include "ca/algorithm_block.h"
#include "ca/tx_constants.h"
#include "ca/tx_verify_node.h"

namespace feedchain
{
// The least stake of a verify node, and with it the least stake plus investment.
inline constexpr int64_t kStakeAmount = 20000 * txtest::kCoin;
inline constexpr int64_t kInvestAmount = 500000 * txtest::kCoin;
inline constexpr uint64_t kStakeHeight = 1;
inline constexpr uint64_t kInvestHeight = 2;
// The first height whose block needs qualified signers: the first at which the
// investments count.
inline constexpr uint64_t kFirstTransferHeight = kInvestHeight + kQualificationMargin + 1;
inline constexpr int kTransfersPerBlock = 3;

struct Salt
{
    int64_t value = 0;
    uint64_t fromHeight = 1;
    int64_t At(uint64_t height) const { return height >= fromHeight ? value : 0; }
};

inline uint64_t TxTime(uint64_t height, size_t index) { return savetest::kBlockTime + height * 10000000ULL + index; }
inline uint64_t BlockTime(uint64_t height) { return savetest::kBlockTime + height * 10000000ULL + 5000000ULL; }

// The 13 verify-signatures a block's transaction carries (the issuer's first).
inline bool AddVerifySigns(const txtest::DevAccountsHeld& accounts, CTransaction& tx)
{
    for (size_t k = 0; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++k)
    {
        if (TxHelper::AddVerifySign(k < 6 ? accounts.Node(k + 1) : accounts.Investor(k - 6), tx) != 0)
        {
            return false;
        }
    }
    return true;
}

// `d` spending every output of its first input's owner, paying `paid` to `payee` and
// the rest (less the gas) back: inputs and outputs balance as the ledger rules want.
inline bool Balanced(txtest::TxDraft d, const std::string& payee, int64_t paid,
                     const txtest::DevAccountsHeld& accounts, CTransaction& tx, std::string& error)
{
    const std::string& from = d.inputs.at(0).owner;
    int64_t balance = 0;
    if (DBReader().GetBalanceByAddress(from, balance) != DB_SUCCESS)
    {
        error = "balance of " + from + " unreadable";
        return false;
    }
    d.vouts = {{payee, paid}, {from, 0}};
    const int64_t gas = txtest::Finish(d).utxo().vout().rbegin()->value();
    if (balance < paid + gas)
    {
        error = "balance of " + from + " below " + std::to_string(paid + gas);
        return false;
    }
    d.vouts = {{payee, paid}, {from, balance - paid - gas}};
    tx = txtest::Finish(d);
    if (!AddVerifySigns(accounts, tx))
    {
        error = "verify-signatures of " + tx.hash() + " failed";
        return false;
    }
    return true;
}

// A stake of kStakeAmount + `shift` by `staker`, its time the `index`th of `height`.
inline bool StakeTx(const savetest::SaveChain& chain, const std::string& staker, uint64_t height, size_t index,
                    int64_t shift, CTransaction& tx, std::string& error)
{
    namespace gca = global::ca;
    txtest::TxDraft d = chain.Spending(staker, gca::kTxTypeStake);
    d.time = TxTime(height, index);
    const int64_t amount = kStakeAmount + shift;
    d.data = MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                             {gca::kStakeAmount, static_cast<uint64_t>(amount)},
                             {gca::kCommissionRate, 0.1}});
    return Balanced(d, gca::kVirtualStakeAddr, amount, chain.Accounts(), tx, error);
}

// The transactions of the block at `height` on the chain's stored tip; `accounts`
// node accounts (and as many investors) take part in the stakes and investments.
inline bool BlockTxs(const savetest::SaveChain& chain, size_t accounts, uint64_t height, const Salt& salt,
                     std::vector<CTransaction>& txs, std::string& error)
{
    namespace gca = global::ca;
    const auto& held = chain.Accounts();
    txs.clear();
    const int64_t shift = salt.At(height);
    if (height == kStakeHeight)
    {
        for (size_t i = 0; i < accounts; ++i)
        {
            CTransaction tx;
            if (!StakeTx(chain, held.Node(i), height, i, shift, tx, error))
            {
                return false;
            }
            txs.push_back(tx);
        }
        return true;
    }
    if (height == kInvestHeight)
    {
        for (size_t i = 0; i < accounts; ++i)
        {
            txtest::TxDraft d = chain.Spending(held.Investor(i), gca::kTxTypeInvest);
            d.time = TxTime(height, i);
            const int64_t amount = kInvestAmount + shift;
            d.data = MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                     {gca::kBonusAddr, held.Node(i)},
                                     {gca::kInvestAmount, static_cast<uint64_t>(amount)}});
            CTransaction tx;
            if (!Balanced(d, gca::kVirtualInvestAddr, amount, held, tx, error))
            {
                return false;
            }
            txs.push_back(tx);
        }
        return true;
    }
    if (height < kFirstTransferHeight)
    {
        // One of the last investors stakes: an account that signs nothing and takes
        // no part in the transfers.
        const std::string& staker = held.Investor(accounts - static_cast<size_t>(height - kInvestHeight));
        CTransaction tx;
        if (!StakeTx(chain, staker, height, 0, shift, tx, error))
        {
            return false;
        }
        txs.push_back(tx);
        return true;
    }
    for (int j = 0; j < kTransfersPerBlock; ++j)
    {
        const size_t from = (height * kTransfersPerBlock + static_cast<size_t>(j)) % savetest::kSigners;
        const size_t to = (from + 1) % savetest::kSigners;
        txtest::TxDraft d = chain.Spending(held.Node(from), gca::kTxTypeTx);
        d.time = TxTime(height, static_cast<size_t>(j));
        CTransaction tx;
        if (!Balanced(d, held.Node(to), 1000 + shift + static_cast<int64_t>(height), held, tx, error))
        {
            return false;
        }
        txs.push_back(tx);
    }
    return true;
}

// The block at the chain's tip height + 1, merkle root set, hashed and signed by the
// seven signing node accounts.
inline bool NextBlock(const savetest::SaveChain& chain, size_t accounts, const Salt& salt, CBlock& block,
                      std::string& error)
{
    const uint64_t height = static_cast<uint64_t>(chain.Tip().height()) + 1;
    std::vector<CTransaction> txs;
    if (!BlockTxs(chain, accounts, height, salt, txs, error))
    {
        return false;
    }
    block = chain.MakeBlock(txs, BlockTime(height));
    // A peer that fetches the block by sync checks it whole, merkle root included.
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    chain.Finish(block);
    return true;
}

// Saves the blocks below kFirstTransferHeight on a chain holding the genesis only: its
// seven signers are qualified verify nodes from then on. 0, or the first failed save's code.
inline int QualifySigners(savetest::SaveChain& chain, std::string& error)
{
    while (static_cast<uint64_t>(chain.Tip().height()) < kFirstTransferHeight - 1)
    {
        CBlock block;
        if (!NextBlock(chain, savetest::kSigners, {}, block, error))
        {
            return -1;
        }
        if (const int ret = chain.Save(block); ret != 0)
        {
            error = "block " + std::to_string(block.height()) + " not saved";
            return ret;
        }
    }
    return 0;
}
}  // namespace feedchain

#endif
