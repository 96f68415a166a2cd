// The block and transaction JSON views.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/block_json_view.h"
#include "db/genesis_block.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/base64.h"

namespace
{
using Json = nlohmann::json;

// Both strings are stored as they come, unencoded. SignedBy and Unsigned take the same pair and
// build what the view should show for it, so a pair changed in MakeTx must be changed in the
// expected value too.
CSign MakeSign(const std::string& sign, const std::string& pub)
{
    CSign out;
    out.set_sign(sign);
    out.set_pub(pub);
    return out;
}

// A stake-like "Tx": two inputs (the first with two previous outputs), outputs to a
// virtual address, to a text that only begins with "Virtua" and to an account.
CTransaction MakeTx()
{
    CTransaction tx;
    tx.set_time(1700000000000001ULL);
    tx.set_hash("aa11");
    tx.set_identity("1d0e");
    tx.set_type("Tx");
    tx.set_info("i");
    tx.set_consensus(7);
    tx.set_txtype(3);
    // The fields follow different prefix rules. This recipient stays bare because no sender stands
    // beside it, and UnstakeUtxo gains its "0x" in a block's view but not from TxInvet.
    tx.set_data(R"({"TxInfo":{"BonusAddr":"b0","DisinvestUtxo":"d0","UnstakeUtxo":"u0","recipient":"r0",)"
                R"("contractDeployer":"c0","StakeType":"0"}})");
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner("0wn1");
    // Two previous outputs here and one on the second input show that the view joins them, in
    // order, into a single hash list: p1, p2, p3.
    CTxInput* first = utxo->add_vin();
    first->add_prevout()->set_hash("p1");
    first->add_prevout()->set_hash("p2");
    *first->mutable_vinsign() = MakeSign("s1", "k1");
    CTxInput* second = utxo->add_vin();
    second->add_prevout()->set_hash("p3");
    *second->mutable_vinsign() = MakeSign("s2", "k2");
    // The first element spells out the pair type because a bare inner brace gives the loop nothing
    // to deduce a type from; the other two are converted to it.
    for (const auto& [addr, value] : {std::pair<std::string, int64_t>{"VirtualBurnGas", 5},
                                      {"VirtualOther", 6},
                                      {"ab12", -7}})
    {
        CTxOutput* out = utxo->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    *utxo->add_multisign() = MakeSign("m", "mk");
    *tx.add_verifysign() = MakeSign("v", "vk");
    return tx;
}

// Expected form of the verifySign and blocksign entries. The signer's address is not part of the
// stored record; it is derived from the public key.
Json SignedBy(const std::string& sign, const std::string& pub)
{
    return Json{{"sign", Base64Encode(sign)}, {"pub", Base64Encode(pub)}, {"signaddr", "0x" + GenerateAddr(pub)}};
}

// Both strings are still present here; what is left out is signaddr. Input signatures and
// multisign entries are expected in this form.
Json Unsigned(const std::string& sign, const std::string& pub)
{
    return Json{{"sign", Base64Encode(sign)}, {"pub", Base64Encode(pub)}};
}

// The flag changes one value, UnstakeUtxo. The genesis test also starts from this result and
// erases keys, so a key added here reaches that expectation as well.
Json ExpectedTx(bool inBlock)
{
    Json info = {{"BonusAddr", "0xb0"}, {"DisinvestUtxo", "0xd0"}, {"UnstakeUtxo", inBlock ? "0xu0" : "u0"},
                 {"recipient", "r0"},   {"contractDeployer", "0xc0"}, {"StakeType", "0"}};
    return Json{
        {"time", 1700000000000001ULL},
        {"txHash", "0xaa11"},
        {"identity", "0x1d0e"},
        {"utxo",
         {{"owner", {"0x0wn1"}},
          {"vin", {{"prevout", {{"hash", {"0xp1", "0xp2", "0xp3"}}}}, {"vinsign", {Unsigned("s1", "k1"), Unsigned("s2", "k2")}}}},
          {"vout", {{{"addr", "VirtualBurnGas"}, {"value", 5}}, {{"addr", "VirtualOther"}, {"value", 6}}, {{"addr", "0xab12"}, {"value", -7}}}},
          {"multisign", {Unsigned("m", "mk")}}}},
        {"Type", "Tx"},
        {"info", "i"},
        {"Consensus", 7},
        {"txType", 3},
        {"data", {{"TxInfo", info}}},
        {"verifySign", {SignedBy("v", "vk")}},
    };
}

TEST(TxView, OrdinaryTransactionWithEveryRewrite)
{
    // Comparing parsed values ignores key order and spacing, so the raw text is needed for a
    // separate check of those.
    const std::string text = TxInvet(MakeTx());
    EXPECT_EQ(Json::parse(text), ExpectedTx(false));
    // Compact, keys in byte order: upper-case first.
    EXPECT_EQ(text.rfind(R"({"Consensus":7,"Type":"Tx","data":{"TxInfo":{"BonusAddr":"0xb0",)", 0), 0u) << text;
}

TEST(TxView, TransferHasNoDataAndEmptyRepeatedFieldsHaveNoKey)
{
    CTransaction tx;
    tx.set_type("Tx");
    tx.set_txtype(1);
    tx.set_data("not json, never read for a transfer");
    // Getting past this call already shows that the payload was skipped: with txtype 3, text that
    // is not JSON makes TxInvet throw parse_error.
    const Json view = Json::parse(TxInvet(tx));
    EXPECT_FALSE(view.contains("data"));
    EXPECT_FALSE(view.contains("utxo"));
    EXPECT_FALSE(view.contains("verifySign"));
    EXPECT_EQ(view["txHash"], "");  // an empty text stays empty
    EXPECT_EQ(view["identity"], "");
}

TEST(TxView, GenesisTransactionKeepsOnlyItsKeysAndItsOwnVirtualAddresses)
{
    CTransaction tx = MakeTx();
    tx.set_type("Genesis");
    const Json view = Json::parse(TxInvet(tx));
    Json expected = ExpectedTx(false);
    for (const char* key : {"info", "Consensus", "txType", "data", "verifySign"})
    {
        expected.erase(key);
    }
    expected["Type"] = "Genesis";
    expected["utxo"].erase("multisign");
    // For a genesis transaction the beginning "Virtual" is not enough to stay bare: VirtualOther
    // gets the prefix, while VirtualBurnGas at index 0 keeps its plain name.
    expected["utxo"]["vout"][1]["addr"] = "0xVirtualOther";
    EXPECT_EQ(view, expected);
}

TEST(TxView, OtherTypesHaveNoView)
{
    CTransaction tx = MakeTx();
    tx.set_type("Net");
    // The answer is the text of a JSON null, which a caller can still parse, not an empty string
    // or an exception.
    EXPECT_EQ(TxInvet(tx), "null");
}

TEST(TxView, FixTxFieldNeedsBothRecipientAndSender)
{
    const Json one = {{"data", {{"TxInfo", {{"recipient", "r"}}}}}};
    EXPECT_EQ(FixTxField(one), one);
    const Json both = {{"data", {{"TxInfo", {{"recipient", "r"}, {"sender", "s"}}}}}};
    const Json fixed = FixTxField(both);
    EXPECT_EQ(fixed["data"]["TxInfo"]["recipient"], "0xr");
    EXPECT_EQ(fixed["data"]["TxInfo"]["sender"], "0xs");
    EXPECT_EQ(both["data"]["TxInfo"]["recipient"], "r");  // the argument is not changed
}

TEST(TxView, BadPayloadsThrowTheLibraryErrorAndInvalidUtf8IsReplaced)
{
    CTransaction notJson = MakeTx();
    notJson.set_data("{x");
    EXPECT_THROW(TxInvet(notJson), nlohmann::json::parse_error);
    CTransaction empty = MakeTx();
    // Empty data is a parse error here, unlike the empty data of a block, which BlockInvert shows
    // as an empty text.
    empty.set_data("");
    EXPECT_THROW(TxInvet(empty), nlohmann::json::parse_error);
    CTransaction notText = MakeTx();
    // This is valid JSON, but a number cannot be read as the text to prefix, hence type_error and
    // not parse_error.
    notText.set_data(R"({"TxInfo":{"BonusAddr":5}})");
    EXPECT_THROW(TxInvet(notText), nlohmann::json::type_error);

    CTransaction payload = MakeTx();
    // The byte 0xfe cannot occur in UTF-8 and the library's parser rejects it, so it must be
    // replaced before parsing. It becomes U+FFFD, the bytes ef bf bd. A raw string literal would
    // not turn \xfe into that byte.
    payload.set_data("{\"TxInfo\":{\"BonusAddr\":\"b\xfe\"}}");
    EXPECT_EQ(Json::parse(TxInvet(payload))["data"]["TxInfo"]["BonusAddr"], "0xb\xef\xbf\xbd");

    CTransaction bytes = MakeTx();
    // Now the bad byte sits outside the payload, where no parser sees it; a default dump would
    // throw type_error on it.
    bytes.set_info("a\xfe");
    std::string text;
    ASSERT_NO_THROW(text = TxInvet(bytes));
    EXPECT_EQ(Json::parse(text)["info"], "a\xef\xbf\xbd");
}

TEST(BlockView, OrdinaryBlockWithContractDataAndSigners)
{
    CBlock block;
    block.set_hash("bh");
    block.set_prevhash("ph");
    block.set_merkleroot("mr");
    block.set_height(12);
    block.set_time(1700000000000002ULL);
    // The list d2, d1, d2 comes out sorted and without the repeat. Keys inside creation gain the
    // prefix, an empty creation turns into null, and the member other is left as it is.
    block.set_data(R"({"c1":{"dependentCTx":["d2","d1","d2"],"creation":{"ca":1},"other":[1]},)"
                   R"("c2":{"creation":{}}})");
    *block.add_txs() = MakeTx();
    CTransaction net = MakeTx();
    net.set_type("Net");
    *block.add_txs() = net;  // skipped, no gap
    *block.add_sign() = MakeSign("b1", "bk1");
    *block.add_sign() = MakeSign("b2", "bk2");

    // The value already in the object must survive: BlockInvert sets "block" and "tx" beside it
    // and clears nothing else.
    Json out = {{"keep", 1}};
    BlockInvert(block, out);
    EXPECT_EQ(out["keep"], 1);
    const Json expected = {
        {"hash", "0xbh"},
        {"prevhash", "0xph"},
        {"merkleroot", "0xmr"},
        {"height", 12},
        {"time", 1700000000000002ULL},
        {"bytes", block.ByteSizeLong()},
        {"data",
         {{"0xc1", {{"dependentCTx", {"0xd1", "0xd2"}}, {"creation", {{"0xca", 1}}}, {"other", {1}}}},
          {"0xc2", {{"creation", nullptr}}}}},
        {"blocksign", {SignedBy("b1", "bk1"), SignedBy("b2", "bk2")}},
    };
    EXPECT_EQ(out["block"], expected);
    ASSERT_EQ(out["tx"].size(), 1u);
    // In the block the stake's "UnstakeUtxo" is prefixed; otherwise the same view.
    EXPECT_EQ(out["tx"][0], ExpectedTx(true));
}

TEST(BlockView, DataTextCases)
{
    CBlock block;
    // The same object is passed to the later calls, so leftovers of an earlier view must not show
    // in the next one.
    Json out;
    BlockInvert(block, out);
    EXPECT_EQ(out["block"]["data"], "");  // empty data
    EXPECT_TRUE(out["tx"].is_null());     // no qualifying transaction
    EXPECT_FALSE(out["block"].contains("blocksign"));

    block.set_data("{}");
    // An empty object gives null where empty text gave "", so the two cases stay distinguishable
    // to a reader of the view.
    BlockInvert(block, out);
    EXPECT_TRUE(out["block"]["data"].is_null());

    block.set_data("{oops");
    EXPECT_THROW(BlockInvert(block, out), nlohmann::json::parse_error);

    // Invalid UTF-8 inside stored texts is shown replaced, never refused.
    block.set_data("{\"c\":{\"note\":\"a\xff\"}}");
    // 0xc3 opens a two-byte UTF-8 sequence that nothing completes.
    block.set_hash("h\xc3");
    ASSERT_NO_THROW(BlockInvert(block, out));
    EXPECT_EQ(out["block"]["data"]["0xc"]["note"], "a\xef\xbf\xbd");
    EXPECT_NO_THROW(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(BlockView, BuiltInGenesisBlock)
{
    CBlock genesis;
    // Fatal on failure, since the rest compares against the parsed block and reads its first
    // transaction.
    ASSERT_TRUE(ParseBuiltInGenesisBlock(genesis));
    Json out;
    BlockInvert(genesis, out);
    const Json& view = out["block"];
    EXPECT_EQ(view["hash"], "0x" + genesis.hash());
    EXPECT_EQ(view["height"], 0);
    EXPECT_EQ(view["time"], kGenesisBlockTime);
    EXPECT_EQ(view["bytes"], genesis.ByteSizeLong());
    // Top-level keys of block data are prefixed just as contract addresses are, so even Name and
    // Type gain "0x"; their text values do not change.
    EXPECT_EQ(view["data"], (Json{{"0xName", "zor development network"}, {"0xType", "Genesis"}}));
    EXPECT_FALSE(view.contains("blocksign"));

    ASSERT_EQ(out["tx"].size(), 1u);
    const Json& tx = out["tx"][0];
    const CTransaction& gtx = genesis.txs(0);
    EXPECT_EQ(tx, Json::parse(TxInvet(gtx)));  // nothing differs for a genesis transaction
    EXPECT_EQ(tx["Type"], "Genesis");
    EXPECT_EQ(tx["txHash"], "0x" + gtx.hash());
    EXPECT_FALSE(tx["utxo"].contains("vin"));
    ASSERT_EQ(tx["utxo"]["vout"].size(), static_cast<size_t>(gtx.utxo().vout_size()));
    // The prefix is added here without a condition, so this relies on the second genesis output
    // not being VirtualBurnGas.
    EXPECT_EQ(tx["utxo"]["vout"][1]["addr"], "0x" + gtx.utxo().vout(1).addr());
    EXPECT_EQ(tx["utxo"]["vout"][1]["value"], gtx.utxo().vout(1).value());
}
}  // namespace
