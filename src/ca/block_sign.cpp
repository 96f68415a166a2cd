/*
 * Makes and checks block signatures over a hash of the block's other fields. AddBlockSign appends
 * one signature by the default account; VerifyBlockSign computes the same text once and tests the
 * signatures against it. Adding a signature leaves the earlier ones valid, while a change to
 * another field breaks them.
 */
#include "ca/block_sign.h"

#include "ca/txhelper.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

std::string CalcBlockSignText(CBlock block)
{
    // The block arrives by value, so clearing the list leaves the caller's signatures in place.
    block.clear_sign();
    return Getsha256hash(block.SerializeAsString());
}

std::string CalcBlockMsgSignText(BlockMsg msg)
{
    msg.clear_sign();
    msg.clear_block();
    return Getsha256hash(msg.SerializeAsString());
}

int AddBlockSign(CBlock& block)
{
    const std::string text = CalcBlockSignText(block);
    const std::string addr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    std::string signature;
    std::string pub;
    // Signing fills local strings first, so a failure never leaves a half-filled entry on the
    // block.
    if (TxHelper::Sign(addr, text, signature, pub) != 0)
    {
        ERRORLOG("Block flow signature failed");
        return -1;
    }
    CSign* sign = block.add_sign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int VerifyBlockSign(const CBlock& block)
{
    const std::string text = CalcBlockSignText(block);
    for (const auto& sign : block.sign())
    {
        if (sign.pub().empty() || sign.sign().empty() || text.empty())
        {
            ERRORLOG("block flow info fail!");
            return -1;
        }
        Account account;
        if (!MagicSingleton<AccountManager>::GetInstance()->GetAccountPubByBytes(sign.pub(), account))
        {
            ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
            return -2;
        }
        if (!account.Verify(text, sign.sign()))
        {
            ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
            return -3;
        }
    }
    return 0;
}
