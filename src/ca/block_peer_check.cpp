#include "ca/block_peer_check.h"

#include "ca/algorithm_block.h"
#include "ca/block_sign.h"
#include "ca/block_signer_screen.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace
{
bool DeeperThanJudged(const CBlock& block)
{
    DBReader reader;
    uint64_t top = 0;
    return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS &&
           static_cast<uint64_t>(block.height()) + kQualificationMaxLag < top;
}

int LiveQualifier(uint64_t, Qualifier& out)
{
    out = [](const std::string& address) { return CheckVerifyNodeQualification(address); };
    return 0;
}
}  // namespace

int ScreenPeerBlock(const CBlock& block)
{
    // Hash and merkle root are recomputed here: a peer may serve a genuine hash over
    // altered content. The transactions' own rules belong to the full block rules.
    if (const int ret = ca_algorithm::MemVerifyBlock(block, false); ret != 0)
    {
        ERRORLOG("peer block {} at height {} fails the layout or hash checks, ret:{}", block.hash(), block.height(),
                 ret);
        return -1;
    }
    if (static_cast<size_t>(block.sign_size()) != ca_algorithm::kBlockSignerCount ||
        ca_algorithm::VerifyPreSaveBlock(block) != 0)
    {
        ERRORLOG("peer block {} at height {} does not carry {} distinct signers", block.hash(), block.height(),
                 ca_algorithm::kBlockSignerCount);
        return -2;
    }
    if (const int ret = VerifyBlockSign(block); ret != 0)
    {
        ERRORLOG("peer block {} at height {} carries a bad signature, ret:{}", block.hash(), block.height(), ret);
        return -3;
    }
    return 0;
}

int ScreenPeerBlockSigners(const CBlock& block)
{
    {
        DBReader reader;
        std::string previous;
        if (block.height() == 0 || reader.GetBlockByBlockHash(block.prevhash(), previous) != DBStatus::DB_SUCCESS)
        {
            return 0;
        }
    }
    // With the previous block stored the block's height is at most the top + 1.
    int ret = ScreenBlockSignersAt(block);
    if (ret == kBlockSignersUnjudged && DeeperThanJudged(block))
    {
        // A block of a fork deeper than the at-height rule reaches (a sync repairing
        // a long divergence): judged on the live records, as before that rule.
        ret = ScreenBlockSignersAt(block, LiveQualifier);
    }
    if (ret != 0)
    {
        ERRORLOG("peer block {} at height {} refused by the signer screen, ret:{}", block.hash(), block.height(), ret);
        return -5;
    }
    return 0;
}

int CheckPeerBlock(const CBlock& block, global::ca::SaveType saveType, int& rulesRet)
{
    return CheckPeerBlock(block, saveType, rulesRet, ca_algorithm::VerifyBlock);
}

int CheckPeerBlock(const CBlock& block, global::ca::SaveType saveType, int& rulesRet,
                   const ca_algorithm::BlockRules& rules)
{
    rulesRet = 0;
    if (const int ret = ScreenPeerBlock(block); ret != 0)
    {
        return ret;
    }
    if (const int ret = ScreenPeerBlockSigners(block); ret != 0)
    {
        return ret;
    }
    rulesRet = rules(block, true, false, true, nullptr, saveType);
    if (rulesRet == ca_algorithm::kVerifyBlockNotDecided)
    {
        ERRORLOG("peer block {} at height {} is not decided yet", block.hash(), block.height());
        return kPeerBlockNotDecided;
    }
    if (rulesRet != 0)
    {
        ERRORLOG("verify block ret:{}:{}:{}", rulesRet, block.height(), block.hash());
        return -4;
    }
    return 0;
}
