#include "ca/block_peer_check.h"

#include "ca/algorithm_block.h"
#include "ca/block_sign.h"
#include "ca/tx_intake.h"
#include "ca/tx_verify_node.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"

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
    // The bootstrap rules are those of the top the block was made on, not of this
    // node's top, which may stand above it.
    const uint64_t madeOn = block.height() - 1;
    bool isVerify = false;
    for (const auto& tx : block.txs())
    {
        if (CheckTxConsensusStatus(tx, true, madeOn) == 0)
        {
            isVerify = true;
            break;
        }
    }
    if (!isVerify)
    {
        return 0;
    }
    for (const auto& sign : block.sign())
    {
        const std::string signer = GenerateAddr(sign.pub());
        if (const int ret = CheckVerifyNodeQualification(signer); ret != 0)
        {
            ERRORLOG("peer block {} at height {} is signed by {}, not a qualified verify node, ret:{}", block.hash(),
                     block.height(), signer, ret);
            return -5;
        }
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
