// Test-only program (not part of the node): feeds a chain of valid signed blocks into
// a chain store through the node's own save path, and checks a store that was left
// behind by a killed feeder.
//
//   zor_store_feeder feed DIR COUNT [SALT]
//                                     saves blocks on top of DIR/data.db (created with
//                                     the development genesis when new) up to height
//                                     COUNT, each SaveBlock in one store transaction;
//                                     prints "saved H" once block H is committed; a
//                                     SALT (default 0) changes the amounts, so stores
//                                     fed with different salts hold different chains
//   zor_store_feeder check DIR        opens DIR/data.db as the node does (recovery
//                                     included) and compares every record with a replay
//                                     of its own stored blocks 1..top into a fresh
//                                     store: equal means every stored block is whole
//                                     and nothing of a later block is; prints
//                                     "consistent top=H" (status 0) or the differences
//                                     (status 1)
//
// Each block holds three transfers between the first seven development node accounts,
// each with the 13 verify-signatures a block needs; a block carries its merkle root and
// is signed by the same seven accounts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../ca/block_save_fixture.h"
#include "ca/algorithm_block.h"

namespace
{
namespace gca = global::ca;
constexpr int kTransfersPerBlock = 3;

int Feed(const std::string& path, uint64_t count, int64_t salt)
{
    savetest::SaveChain chain(path);
    const auto& accounts = chain.Accounts();
    for (uint64_t height = chain.Tip().height() + 1; height <= count; ++height)
    {
        std::vector<CTransaction> txs;
        for (int j = 0; j < kTransfersPerBlock; ++j)
        {
            const size_t from = (height * kTransfersPerBlock + j) % savetest::kSigners;
            const size_t to = (from + 1) % savetest::kSigners;
            txtest::TxDraft d = chain.Spending(accounts.Node(from), gca::kTxTypeTx);
            d.time = savetest::kBlockTime + height * 10000000ULL + static_cast<uint64_t>(j);
            // The whole stored balance goes in: the change is what the payment and the
            // gas leave, so inputs and outputs balance as the ledger rules require.
            int64_t balance = 0;
            if (DBReader().GetBalanceByAddress(accounts.Node(from), balance) != DB_SUCCESS)
            {
                std::cerr << "balance of node account " << from << " unreadable" << std::endl;
                return 1;
            }
            const int64_t amount = 1000 + salt + static_cast<int64_t>(height);
            d.vouts = {{accounts.Node(to), amount}, {accounts.Node(from), 0}};
            const int64_t gas = txtest::Finish(d).utxo().vout().rbegin()->value();
            d.vouts = {{accounts.Node(to), amount}, {accounts.Node(from), balance - amount - gas}};
            CTransaction tx = txtest::Finish(d);
            // A block's transfers carry 13 verify-signatures; the block rules of a peer
            // that fetches the block count them.
            for (size_t k = 0; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++k)
            {
                if (TxHelper::AddVerifySign(k < 6 ? accounts.Node(k + 1) : accounts.Investor(k - 6), tx) != 0)
                {
                    std::cerr << "verify-signature " << k << " of block " << height << " failed" << std::endl;
                    return 1;
                }
            }
            txs.push_back(tx);
        }
        CBlock block = chain.MakeBlock(txs, savetest::kBlockTime + height * 10000000ULL + 5000000ULL);
        // The save path takes the block as it comes; a peer that fetches it by sync checks
        // it whole, merkle root included.
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        chain.Finish(block);
        const int ret = chain.Save(block);
        if (ret != 0)
        {
            std::cerr << "block " << height << " not saved: " << ret << std::endl;
            return 1;
        }
        std::printf("saved %llu\n", static_cast<unsigned long long>(height));
        std::fflush(stdout);
    }
    return 0;
}

int Check(const std::string& path)
{
    // Opened as the node opens it, then read closed.
    uint64_t top = 0;
    std::vector<CBlock> blocks;
    {
        savetest::SaveChain stored(path);
        top = stored.Tip().height();
        for (uint64_t height = 1; height <= top; ++height)
        {
            CBlock block;
            if (!savetest::SaveChain::StoredBlock(height, block))
            {
                std::cout << "block " << height << " below the top " << top << " is not stored whole" << std::endl;
                return 1;
            }
            blocks.push_back(block);
        }
    }
    const savetest::Dump actual = DumpClosedStore(path);

    savetest::Dump expected;
    {
        savetest::SaveChain replay;
        for (const auto& block : blocks)
        {
            if (replay.Save(block) != 0)
            {
                std::cout << "stored block " << block.height() << " does not save again" << std::endl;
                return 1;
            }
        }
        expected = replay.DumpAll();
    }
    const std::string difference = savetest::DescribeDifference(actual, expected);
    if (!difference.empty())
    {
        std::cout << "store at top " << top << " differs from its blocks:\n" << difference;
        return 1;
    }
    std::cout << "consistent top=" << top << std::endl;
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "feed" && (argc == 4 || argc == 5))
    {
        return Feed((std::filesystem::path(argv[2]) / "data.db").string(), std::strtoull(argv[3], nullptr, 10),
                    argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0);
    }
    if (mode == "check" && argc == 3)
    {
        return Check((std::filesystem::path(argv[2]) / "data.db").string());
    }
    std::cerr << "usage: " << argv[0] << " feed DIR COUNT | check DIR" << std::endl;
    return 2;
}
