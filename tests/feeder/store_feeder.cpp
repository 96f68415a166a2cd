// Test-only program (not part of the node): feeds a chain of valid signed blocks into
// a chain store through the node's own save path, and checks a store that was left
// behind by a killed feeder.
//
//   zor_store_feeder feed DIR COUNT [SALT [FROM]]
//                                     saves blocks on top of DIR/data.db (created with
//                                     the development genesis when new) up to height
//                                     COUNT, each SaveBlock in one store transaction;
//                                     prints "saved H" once block H is committed; a
//                                     SALT (default 0, not negative) changes the amounts
//                                     of every block from height FROM (default 1) on, so
//                                     stores fed with different salts from FROM agree
//                                     below FROM and differ from FROM on
//   zor_store_feeder check DIR        opens DIR/data.db as the node does (recovery
//                                     included) and compares every record with a replay
//                                     of its own stored blocks 1..top into a fresh
//                                     store: equal means every stored block is whole
//                                     and nothing of a later block is; prints
//                                     "consistent top=H" (status 0) or the differences
//                                     (status 1)
//
// The chain is that of tests/feeder/feed_chain.h: block 1 stakes every development
// node account, block 2 has investor i invest in node i, blocks 3 and 4 each the stake
// of one of the last investors (bootstrap transactions), and every later block holds
// three transfers between the first seven node accounts, which sign every block and
// are qualified verify nodes as of block 5 on. Every block passes the full block rules
// of a peer that fetches it by sync.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../ca/block_save_fixture.h"
#include "feed_chain.h"

namespace
{
int Feed(const std::string& path, uint64_t count, const feedchain::Salt& salt)
{
    // Every lab node's development account is staked and invested.
    const size_t accounts = txtest::DevAccounts().nodes.size();
    savetest::SaveChain chain(path, accounts);
    while (static_cast<uint64_t>(chain.Tip().height()) < count)
    {
        CBlock block;
        std::string error;
        if (!feedchain::NextBlock(chain, accounts, salt, block, error))
        {
            std::cerr << "block " << chain.Tip().height() + 1 << " not made: " << error << std::endl;
            return 1;
        }
        const int ret = chain.Save(block);
        if (ret != 0)
        {
            std::cerr << "block " << block.height() << " not saved: " << ret << std::endl;
            return 1;
        }
        std::printf("saved %llu\n", static_cast<unsigned long long>(block.height()));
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
    if (mode == "feed" && argc >= 4 && argc <= 6)
    {
        feedchain::Salt salt;
        salt.value = argc >= 5 ? std::strtoll(argv[4], nullptr, 10) : 0;
        salt.fromHeight = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1;
        if (salt.value >= 0)
        {
            return Feed((std::filesystem::path(argv[2]) / "data.db").string(), std::strtoull(argv[3], nullptr, 10),
                        salt);
        }
    }
    if (mode == "check" && argc == 3)
    {
        return Check((std::filesystem::path(argv[2]) / "data.db").string());
    }
    std::cerr << "usage: " << argv[0] << " feed DIR COUNT [SALT [FROM]] | check DIR" << std::endl;
    return 2;
}
