/*
 * Decides whether a block's signers must be qualified verify nodes and, if so, judges them as of
 * the block's height. BlockNeedsQualifiedSigners runs first; only when it says yes does
 * ScreenBlockSignersAt load a qualifier and test the address of each signature's key, stopping at
 * the first that fails.
 */
#include "ca/block_signer_screen.h"

#include "ca/tx_signer_choice.h"
#include "include/logging.h"
#include "utils/address_util.h"

bool BlockNeedsQualifiedSigners(const CBlock& block)
{
    // Without this return, height 0 would make madeOn the largest uint64_t.
    if (block.height() == 0)
    {
        return false;
    }
    // The bootstrap rules are those of the top the block was made on.
    const uint64_t madeOn = block.height() - 1;
    for (const auto& tx : block.txs())
    {
        if (!TxConsensusStatusAt(tx, madeOn))
        {
            return true;
        }
    }
    return false;
}

int ScreenBlockSignersAt(const CBlock& block, const QualifierSource& qualifierAt)
{
    if (!BlockNeedsQualifiedSigners(block))
    {
        return 0;
    }
    const auto height = static_cast<uint64_t>(block.height());
    Qualifier qualify;
    if (const int ret = qualifierAt(height, qualify); ret != 0)
    {
        // The load logs its failure; a block ahead of the top is judged later.
        DEBUGLOG("signers of block {} cannot be judged as of its height {}, ret:{}", block.hash(), height, ret);
        return kBlockSignersUnjudged;
    }
    // A block without signatures passes, since the loop then finds nobody to judge.
    for (const auto& sign : block.sign())
    {
        const std::string signer = GenerateAddr(sign.pub());
        if (const int ret = qualify(signer); ret != 0)
        {
            ERRORLOG("block {} at height {} is signed by {}, not a qualified verify node at that height, ret:{}",
                     block.hash(), height, signer, ret);
            return kBlockSignerUnqualified;
        }
    }
    return 0;
}

int ScreenBlockSignersAt(const CBlock& block)
{
    return ScreenBlockSignersAt(block, QualifierAt);
}
