// The JSON record frame: the per-key rule, the record object of "params"/"result",
// the failure texts, and the writer's form.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/rpc_tx.h"

namespace
{
using Json = nlohmann::json;

// This text is compared in full, and so fixes the kind that was found as well as the kind that was
// wanted.
const std::string kWrongTypeString = "[json.exception.type_error.302] type must be string, but is number";
// This and the parse error below are only the start of the library's message; the rest varies with
// the input, so they are compared as prefixes.
const std::string kNotAnObject = "[json.exception.type_error.305]";
const std::string kParseError = "[json.exception.parse_error.101]";

// One body, the text its read must return and the state of the record afterwards.
struct ReadCase
{
    const char* name;
    std::string body;
    std::string result;  // exact, or a prefix when prefixOnly
    bool prefixOnly;
    std::string txHash;  // the own member after the read
};

// A missing key is passed over unless the object being read holds both "isFindUtxo" and "txInfo";
// then it is reported by name. "params" may be an object or a string holding JSON text, and any
// other kind is refused.
TEST(RecordRead, RequestWithOneOwnKeyFollowsThePerKeyRuleAndTheContainerStep)
{
    // Note the pairs that look alike: the string "null" reads as an empty record while a bare null
    // is an unsupported type, and one marker changes nothing while two make "txHash" required. The
    // markers count separately at the root, where they make "id" required. In each failing case
    // txHash stays empty.
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", "OK", false, ""},
        {"json null", "null", "OK", false, ""},
        {"only the envelope", R"({"id":"7","jsonrpc":"2.0"})", "OK", false, ""},
        {"params object", R"({"id":"7","params":{"txHash":"ab"}})", "OK", false, "ab"},
        {"params as json text", R"({"params":"{\"txHash\":\"ab\"}"})", "OK", false, "ab"},
        {"params text null", R"({"params":"null"})", "OK", false, ""},
        {"params text array", R"({"params":"[1]"})", kNotAnObject, true, ""},
        {"params text not json", R"({"params":"{nope"})", "parse fail for key params: " + kParseError, true, ""},
        {"params null", R"({"params":null})", "unsupported type for key params", false, ""},
        {"params number", R"({"params":5})", "unsupported type for key params", false, ""},
        {"params bool", R"({"params":true})", "unsupported type for key params", false, ""},
        {"params array", R"({"params":[{"txHash":"ab"}]})", "unsupported type for key params", false, ""},
        {"both markers, key missing", R"({"params":{"isFindUtxo":true,"txInfo":{}}})", "not found key:txHash", false,
         ""},
        {"one marker, key missing", R"({"params":{"isFindUtxo":true}})", "OK", false, ""},
        {"both markers at the root, no id", R"({"isFindUtxo":1,"txInfo":1,"params":{"txHash":"ab"}})",
         "not found key:id", false, ""},
        {"id as number", R"({"id":1})", kWrongTypeString, false, ""},
        {"own key as number", R"({"params":{"txHash":12}})", kWrongTypeString, false, ""},
        {"own key null", R"({"params":{"txHash":null}})", "[json.exception.type_error.302] type must be string, but is null",
         false, ""},
        {"empty body", "", kParseError, true, ""},
        {"not json", "txHash=ab", kParseError, true, ""},
        {"trailing text", "{} x", kParseError, true, ""},
        {"comment", "{} // c", kParseError, true, ""},
        {"root array", "[]", kNotAnObject, true, ""},
        {"root text", R"("ab")", kNotAnObject, true, ""},
        {"invalid utf-8", "{\"params\":{\"txHash\":\"\xff\"}}", kParseError, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new record per case, so that txHash cannot be left over from an earlier read.
        getTransactionInfoReq req;
        const std::string result = req._paseFromJson(c.body);
        if (c.prefixOnly)
        {
            // rfind with position 0 looks only at the start of the text, so a result of 0 means
            // that it begins with the expected prefix.
            EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
        }
        else
        {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(req.txHash, c.txHash);
    }
}

TEST(RecordRead, DeeplyNestedParamsAreReadWithoutRecursion)
{
    // Code that called itself once per level could run out of stack at this depth, both while
    // parsing and while the parsed value is destroyed.
    const size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    getTransactionInfoReq req;
    // The record has no member for "deep", so the key is parsed and then ignored, and txHash is
    // still read.
    EXPECT_EQ(req._paseFromJson(R"({"params":{"txHash":"ab","deep":)" + nested + "}}"), "OK");
    EXPECT_EQ(req.txHash, "ab");
    getTransactionInfoReq asText;
    // The same depth through the second parse, the one for "params" given as text. The brackets
    // need no escaping inside a JSON string.
    EXPECT_EQ(asText._paseFromJson(R"({"params":"{\"deep\":)" + nested + R"(}"})"), "OK");
}

TEST(RecordRead, RecordsWithoutOwnKeysAcceptParamsTextOfAnyJson)
{
    // The text "[1,2]" or "5" is accepted here because no key is looked up in it;
    // getTransactionInfoReq refuses the text "[1]" since it has to look for txHash.
    for (const std::string body : {R"({"params":"[1,2]"})", R"({"params":"5"})", R"({"params":{}})", "{}"})
    {
        SCOPED_TRACE(body);
        getchainidReq req;
        EXPECT_EQ(req._paseFromJson(body), "OK");
    }
    getchainidReq req;
    // The kind of "params" itself is still checked, even for a record with no keys of its own.
    EXPECT_EQ(req._paseFromJson(R"({"params":5})"), "unsupported type for key params");
}

TEST(RecordRead, HeadAndOwnKeysAreReadInOrderAndKeepWhatWasReadBeforeAFailure)
{
    getBlockInfoByHeightReq req;
    EXPECT_EQ(req._paseFromJson(R"({"id":"a","jsonrpc":"2.0","params":{"beginHeight":"1","endHeight":"9"}})"), "OK");
    EXPECT_EQ(req.id, "a");
    EXPECT_EQ(req.jsonrpc, "2.0");
    EXPECT_EQ(req.beginHeight, "1");
    EXPECT_EQ(req.endHeight, "9");

    getBlockInfoByHeightReq failed;
    // The read stops at endHeight, after id and beginHeight were stored. A failed read is not
    // rolled back, so a caller must not take a filled member as a sign of success.
    EXPECT_EQ(failed._paseFromJson(R"({"id":"a","params":{"beginHeight":"1","endHeight":9}})"), kWrongTypeString);
    EXPECT_EQ(failed.id, "a");
    EXPECT_EQ(failed.beginHeight, "1");
    EXPECT_EQ(failed.endHeight, "");

    getBlockInfoByHeightReq number;
    // The same error comes when the first own key is the wrong one; the message does not name the
    // key.
    EXPECT_EQ(number._paseFromJson(R"({"params":{"beginHeight":1}})"), kWrongTypeString);
}

TEST(RecordRead, SignedTransactionPostedBackAsTxAck)
{
    const std::string full =
        R"({"id":"1","method":"GetTransaction","jsonrpc":"2.0","result":{"code":5,"message":"m","txJson":"{}",)"
        R"("height":"12","vrfJson":"v","txType":"1","time":"99","gas":"3"}})";
    // A reply record read as input: its own keys come from "result" instead of "params", by the
    // same rules.
    txAck ack;
    // The checks below are worth reading only if the whole text was accepted.
    ASSERT_EQ(ack._paseFromJson(full), "OK");
    EXPECT_EQ(ack.method, "GetTransaction");
    EXPECT_EQ(ack.height, "12");
    EXPECT_EQ(ack.gas, "3");
    EXPECT_EQ(ack.code, 0);  // "code" and "message" of a posted result are not read
    EXPECT_EQ(ack.message, "");

    // The long case names every own key except gas, so gas is the one reported. The last two
    // differ only in "id", which shows that the root markers require the head keys but not
    // "result" itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"result":"{\"height\":\"12\"}"})", "OK"},
        {R"({"result":"null"})", "OK"},
        {R"({"result":null})", "unsupported type for key result"},
        {R"({"result":"[1]"})", kNotAnObject},
        {"[]", kNotAnObject},
        {R"({"result":{"height":12}})", kWrongTypeString},
        {R"({"result":{"isFindUtxo":1,"txInfo":1,"txJson":"","height":"","vrfJson":"","txType":"","time":""}})",
         "not found key:gas"},
        {R"({"result":{"isFindUtxo":1}})", "OK"},
        {R"({"id":"","method":"","jsonrpc":"","isFindUtxo":1,"txInfo":1})", "OK"},
        {R"({"method":"","jsonrpc":"","isFindUtxo":1,"txInfo":1})", "not found key:id"},
    };
    for (const auto& [body, result] : cases)
    {
        SCOPED_TRACE(body);
        txAck read;
        const std::string got = read._paseFromJson(body);
        // Expectations that start with a bracket are library messages and are compared as
        // prefixes; "OK" and the record's own texts must match exactly.
        if (result.front() == '[')
        {
            EXPECT_EQ(got.rfind(result, 0), 0u) << got;
        }
        else
        {
            EXPECT_EQ(got, result);
        }
    }
    txAck text;
    ASSERT_EQ(text._paseFromJson(R"({"result":"{\"height\":\"12\"}"})"), "OK");
    // The table above checks only the returned text; this shows that a "result" given as text also
    // fills the members.
    EXPECT_EQ(text.height, "12");
}

// No kind is converted into another: a flag, a number, a list of strings and a map of strings each
// refuse a value of a different JSON type.
TEST(RecordRead, OtherMemberKindsTakeOnlyTheirJsonType)
{
    getAddrTypeAck flags;
    EXPECT_EQ(flags._paseFromJson(R"({"result":{"isStaked":true,"isQualified":false}})"), "OK");
    EXPECT_TRUE(flags.isStaked);
    EXPECT_FALSE(flags.isQualified);
    getAddrTypeAck text;
    // The string "true" is not taken as a flag.
    EXPECT_EQ(text._paseFromJson(R"({"result":{"isStaked":"true"}})"),
              "[json.exception.type_error.302] type must be boolean, but is string");

    get_tx_info_ack height;
    EXPECT_EQ(height._paseFromJson(R"({"result":{"blockheight":7}})"), "OK");
    EXPECT_EQ(height.blockheight, 7u);
    get_tx_info_ack boolean;
    // A JSON true is not read as the number 1.
    EXPECT_EQ(boolean._paseFromJson(R"({"result":{"blockheight":true}})"),
              "[json.exception.type_error.302] type must be number, but is boolean");

    getaccountsAck list;
    EXPECT_EQ(list._paseFromJson(R"({"result":{"acccountlist":["a","b"]}})"), "OK");
    EXPECT_EQ(list.acccountlist, (std::vector<std::string>{"a", "b"}));
    getaccountsAck mixed;
    // One element of the wrong kind fails the whole read, even though the first element is a
    // string.
    EXPECT_EQ(mixed._paseFromJson(R"({"result":{"acccountlist":["a",1]}})"), kWrongTypeString);

    GetDelegateAck map;
    EXPECT_EQ(map._paseFromJson(R"({"result":{"info":{"0xa":"5"}}})"), "OK");
    EXPECT_EQ(map.info.at("0xa"), "5");
    GetDelegateAck notStrings;
    // The values of the map are checked like the elements of the list; a number is not turned into
    // text.
    EXPECT_EQ(notStrings._paseFromJson(R"({"result":{"info":{"0xa":5}}})"), kWrongTypeString);
}

// Clients receive these exact bytes, so a renamed, added or reordered key shows up as a failure
// here.
TEST(RecordWrite, RepliesAreOneLineWithKeysInByteOrder)
{
    getblocknumberAck top;
    top.id = "3";
    top.method = "GetBlockNumber";
    top.jsonrpc = "2.0";
    top.top = "0";
    top.message = "success";
    // "code" is written as a number although it was never set, while "top" is a string and keeps
    // its quotes.
    EXPECT_EQ(top._paseToString(),
              R"({"id":"3","jsonrpc":"2.0","method":"GetBlockNumber","result":{"code":0,"message":"success","top":"0"}})");

    getversionAck version;
    // Unset text members are written as empty strings and not left out, so a reply has the same
    // keys whether or not they were filled.
    EXPECT_EQ(version._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"clientVersion":"","code":0,"configVersion":"",)"
              R"("dbVersion":"","message":"","netVersion":""}})");

    // A reply after a failed read: JSON members null, numbers 0, flags false.
    confirm_transaction_ack confirm;
    confirm.code = 9090;
    // The null members hold JSON values, unlike the empty strings around them. The code set above
    // is written as a plain number.
    EXPECT_EQ(confirm._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"code":9090,"message":"","percent":null,)"
              R"("receivedsize":null,"sendsize":null,"tx":null,"txhash":null}})");
    getAddrTypeAck flags;
    EXPECT_EQ(flags._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"code":0,"isBonus":false,"isInvested":false,)"
              R"("isQualified":false,"isStaked":false,"message":""}})");
    get_tx_info_ack info;
    EXPECT_EQ(info._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"blockhash":"","blockheight":0,"code":0,"message":"",)"
              R"("tx":""}})");
    getpeerlistAck peers;
    // "peers" is null and not an empty list, because the member is an unset JSON value; "size" is
    // a number and starts at 0.
    EXPECT_EQ(peers._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"code":0,"message":"","peers":null,"size":0}})");

    txAck tx;
    tx.gas = "1";
    // Byte order puts capital letters before small ones, so "txJson" comes before "txType" by its
    // J. Code 0 and the empty message appear although only gas was set.
    EXPECT_EQ(tx._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"code":0,"gas":"1","height":"","message":"","time":"",)"
              R"("txJson":"","txType":"","vrfJson":""}})");
}

TEST(RecordWrite, EmptyListsAndMapsAndUnsetJsonKeepTheirShapes)
{
    // An empty list is written as [], unlike an unset JSON member, which becomes null in the next
    // check.
    EXPECT_EQ(getBlockInfoByHeightAck()._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"blocks":[],"code":0,"message":""}})");
    EXPECT_EQ(getBlockInfoByHashAck()._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"blockInfo":null,"code":0,"message":""}})");
    // An empty map is written as {}, so a client can go through it without testing for null.
    EXPECT_EQ(GetDelegateAck()._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"code":0,"info":{},"message":""}})");
    EXPECT_EQ(getaccountsAck()._paseToString(),
              R"({"id":"","jsonrpc":"","method":"","result":{"acccountlist":[],"code":0,"message":""}})");
    // Requests: "params" null without own keys; the writer mirrors the reader.
    EXPECT_EQ(getchainidReq()._paseToString(), R"({"id":"","jsonrpc":"","params":null})");
    getBlockInfoByHeightReq range;
    range.beginHeight = "1";
    const std::string text = range._paseToString();
    // Both own keys are written, although only beginHeight was set.
    EXPECT_EQ(text, R"({"id":"","jsonrpc":"","params":{"beginHeight":"1","endHeight":""}})");
    getBlockInfoByHeightReq back;
    // The reader takes the writer's text back without change, empty strings included.
    EXPECT_EQ(back._paseFromJson(text), "OK");
    EXPECT_EQ(back.beginHeight, "1");
}

TEST(RecordWrite, TextIsWrittenAsUtf8AndInvalidBytesAreReplacedInsteadOfThrowing)
{
    rpcAck ack;
    ack.message = "gr\xc3\xbc\xc3\x9f";
    EXPECT_EQ(ack._paseToString(),
              "{\"id\":\"\",\"jsonrpc\":\"\",\"method\":\"\",\"result\":{\"code\":0,\"message\":\"gr\xc3\xbc\xc3\x9f\","
              "\"txHash\":\"\"}}");
    rpcAck bad;
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    bad.message = "a\xff" "b";
    // A lead byte with nothing after it: the text ends inside a character.
    bad.txHash = "\xc3";
    std::string text;
    // By default the library's dump throws on invalid UTF-8, which would cost the client its whole
    // reply over one bad byte.
    ASSERT_NO_THROW(text = bad._paseToString());
    // The bytes ef bf bd are U+FFFD, the replacement character. It stands once for the stray byte
    // and once for the cut-off character, and the letters around it are kept.
    EXPECT_EQ(text, "{\"id\":\"\",\"jsonrpc\":\"\",\"method\":\"\",\"result\":{\"code\":0,\"message\":\"a\xef\xbf\xbd"
                    "b\",\"txHash\":\"\xef\xbf\xbd\"}}");
    // The parser refuses invalid UTF-8, so reading the text back shows that no bad byte is left in
    // it.
    EXPECT_NO_THROW(Json::parse(text));
}
}  // namespace
