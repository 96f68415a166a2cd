// Block signatures: one signing text for all, independent of order, broken by any
// change of the block; the flow message's own signing text.

#include <gtest/gtest.h>

#include "ca/block_sign.h"
#include "ca/txhelper.h"
#include "utils/address_util.h"

#include "tx_fixture.h"

namespace
{
// Signs a small block with several held accounts and checks which code verification returns once
// the block, its signature list or a single signature is altered. Each case copies a finished base
// object, changes one thing in the copy and verifies the copy, so no case affects the next. The
// base block has to be complete before its first signature, because every signature covers the
// contents at the moment of signing. The second test needs no keys: it compares the text computed
// for a flow message before and after each change.
CBlock SampleBlock()
{
    CBlock block;
    block.set_version(0);
    block.set_time(txtest::kTxTime);
    block.set_height(12);
    block.set_prevhash(std::string(64, 'b'));
    block.set_hash(std::string(64, 'c'));
    block.set_data("block data");
    *block.add_txs() = CTransaction();
    return block;
}

void SignAs(const std::string& addr, CBlock& block)
{
    std::string sig, pub;
    // Earlier signatures are already in the block when this text is computed, and they still
    // verify together later, so the text cannot depend on the signature list.
    ASSERT_EQ(TxHelper::Sign(addr, CalcBlockSignText(block), sig, pub), 0);
    CSign* s = block.add_sign();
    s->set_sign(sig);
    s->set_pub(pub);
}

TEST(BlockSign, SignaturesVerifyInAnyOrderAndBreakOnAnyChange)
{
    txtest::DevAccountsHeld accounts(3);
    CBlock block = SampleBlock();
    // A result of 0 therefore does not prove that a block is signed; a caller that needs
    // signatures has to count them.
    EXPECT_EQ(VerifyBlockSign(block), 0);  // no signature yet

    ASSERT_EQ(AddBlockSign(block), 0);
    ASSERT_EQ(block.sign_size(), 1);
    EXPECT_EQ(GenerateAddr(block.sign(0).pub()), accounts.Genesis());
    SignAs(accounts.Node(0), block);
    SignAs(accounts.Node(1), block);
    ASSERT_EQ(AddBlockSign(block), 0);  // the same key twice still verifies
    EXPECT_EQ(VerifyBlockSign(block), 0);

    CBlock reordered = block;
    // Swapping 0 with 3 and 1 with 2 reverses the list of four. Entries 0 and 3 carry the same
    // key, so it is the second swap that changes the order of keys.
    reordered.mutable_sign()->SwapElements(0, 3);
    reordered.mutable_sign()->SwapElements(1, 2);
    EXPECT_EQ(VerifyBlockSign(reordered), 0);
    CBlock fewer = block;
    fewer.mutable_sign()->RemoveLast();
    EXPECT_EQ(VerifyBlockSign(fewer), 0);

    struct Change
    {
        const char* name;
        void (*apply)(CBlock&);
    };
    const Change changes[] = {
        {"one byte of data", [](CBlock& b) { b.mutable_data()->at(0) ^= 1; }},
        {"the hash", [](CBlock& b) { b.set_hash(std::string(64, 'd')); }},
        {"a transaction", [](CBlock& b) { b.mutable_txs(0)->set_time(1); }},
        {"the height", [](CBlock& b) { b.set_height(13); }},
    };
    for (const auto& c : changes)
    {
        CBlock changed = block;
        c.apply(changed);
        // The keys and signatures are still readable here and only the signed text differs, which
        // sets -3 apart from the codes below.
        EXPECT_EQ(VerifyBlockSign(changed), -3) << c.name;
    }

    CBlock noPub = block;
    // The damaged entry is not the first one, so verification has to look past a good signature to
    // find it.
    noPub.mutable_sign(2)->clear_pub();
    EXPECT_EQ(VerifyBlockSign(noPub), -1);
    CBlock noSig = block;
    noSig.mutable_sign(1)->clear_sign();
    EXPECT_EQ(VerifyBlockSign(noSig), -1);
    CBlock badKey = block;
    badKey.mutable_sign(1)->set_pub("not a key");
    // The key is present but unreadable: -2, not the -1 of an empty field.
    EXPECT_EQ(VerifyBlockSign(badKey), -2);
}

TEST(BlockSign, MessageTextCoversAllButTheBlock)
{
    BlockMsg msg;
    msg.set_version("1.0");
    msg.set_time(txtest::kTxTime);
    msg.set_block(SampleBlock().SerializeAsString());
    msg.add_vrfinfo()->mutable_vrfdata()->set_hash("h");
    msg.add_txvrfinfo()->mutable_vrfdata()->set_hash("t");
    msg.mutable_sign()->set_sign("s");
    const std::string text = CalcBlockMsgSignText(msg);
    EXPECT_EQ(text.size(), 64u);

    BlockMsg other = msg;
    // Block and signature are replaced together; an equal text shows that neither of them enters
    // it.
    other.set_block("another block");
    other.mutable_sign()->set_sign("other");
    EXPECT_EQ(CalcBlockMsgSignText(other), text);

    struct Change
    {
        const char* name;
        void (*apply)(BlockMsg&);
    };
    // The last entry appends a record with no field set, so even an empty record has to change the
    // text.
    const Change changes[] = {
        {"version", [](BlockMsg& m) { m.set_version("1.1"); }},
        {"time", [](BlockMsg& m) { m.set_time(m.time() + 1); }},
        {"vrfInfo", [](BlockMsg& m) { m.mutable_vrfinfo(0)->mutable_vrfdata()->set_hash("x"); }},
        {"txvrfInfo", [](BlockMsg& m) { m.add_txvrfinfo(); }},
    };
    for (const auto& c : changes)
    {
        BlockMsg changed = msg;
        c.apply(changed);
        EXPECT_NE(CalcBlockMsgSignText(changed), text) << c.name;
    }
}
}  // namespace
