#include "ca/block_peer_check.h"

#include "ca/algorithm_block.h"
#include "ca/block_sign.h"
#include "include/logging.h"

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

int CheckPeerBlock(const CBlock& block, global::ca::SaveType saveType, int& rulesRet)
{
    rulesRet = 0;
    if (const int ret = ScreenPeerBlock(block); ret != 0)
    {
        return ret;
    }
    rulesRet = ca_algorithm::VerifyBlock(block, true, false, true, nullptr, saveType);
    if (rulesRet != 0)
    {
        ERRORLOG("verify block ret:{}:{}:{}", rulesRet, block.height(), block.hash());
        return -4;
    }
    return 0;
}
