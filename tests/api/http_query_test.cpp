// The chain query endpoints over a store of their own, called as the HTTP workers
// call them.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/block_json_view.h"
#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "ca/tx_drop_record.h"
#include "db/db_api.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

#include "../db/db_fixture.h"

namespace
{
using Json = nlohmann::json;
using Handler = void (*)(const httplib::Request&, httplib::Response&);

// A chain 0..kTop whose height 5 holds two blocks; every block holds one transfer.
constexpr unsigned int kTop = 120;

// The first block of a height has the plain name and a further one gets an "x": BlockHash(5) is
// "b5" and BlockHash(5, 1) is "b5x". The stored names have no "0x"; where the tests expect "0xb5",
// the endpoint's view has added it.
std::string BlockHash(unsigned int height, int n = 0)
{
    return "b" + std::to_string(height) + (n ? "x" : "");
}

// Fills a store with a small chain before each test and gives the tests helpers to call a handler
// directly, without a server or a socket. Tests that need a damaged record change it through Store
// after the chain is written.
class HttpQueryTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        DBReadWriter writer("http test");
        for (unsigned int h = 0; h <= kTop; ++h)
        {
            // Runs twice at height 5 and once elsewhere, so the 121 heights from 0 to 120 hold 122
            // blocks.
            for (int n = 0; n < (h == 5 ? 2 : 1); ++n)
            {
                CBlock block;
                block.set_hash(BlockHash(h, n));
                block.set_height(h);
                CTransaction* tx = block.add_txs();
                tx->set_type("Tx");
                tx->set_txtype(1);
                // The transaction hash is the block hash with a "t" in front, so "tb9" is the
                // transfer in block "b9" and tests can name either without looking it up.
                tx->set_hash("t" + BlockHash(h, n));
                ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
                // The last argument is true just for the first block of a height. The second block
                // at height 5 passes false, and both "b5" and "b5x" are then found there, in that
                // order.
                ASSERT_EQ(writer.SetBlockHashByBlockHeight(h, block.hash(), n == 0), DB_SUCCESS);
                ASSERT_EQ(writer.SetBlockHeightByBlockHash(block.hash(), h), DB_SUCCESS);
                ASSERT_EQ(writer.SetTransactionByHash(tx->hash(), tx->SerializeAsString()), DB_SUCCESS);
                ASSERT_EQ(writer.SetBlockHashByTransactionHash(tx->hash(), block.hash()), DB_SUCCESS);
            }
        }
        ASSERT_EQ(writer.SetBlockTop(kTop), DB_SUCCESS);
        // Everything above is written through one writer and committed here, after the top is set,
        // so the endpoints' own reads find the finished chain.
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    // Replaces what is stored under a block hash.
    void Store(const std::string& hash, const std::string& raw)
    {
        // Only the bytes under the hash change. The height and transaction indexes keep pointing
        // at it, so a damaged block is still reached by height and by transaction hash.
        DBReadWriter writer("http test");
        ASSERT_EQ(writer.SetBlockByBlockHash(hash, raw), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    // Checks the content type on every call and parses the body, so a reply that is not JSON
    // throws and fails the test at once.
    static Json Call(Handler handler, const std::string& body)
    {
        httplib::Request request;
        request.body = body;
        httplib::Response response;
        handler(request, response);
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
        return Json::parse(response.body);
    }

    // The heights are passed as text, which lets the tests send values that are not numbers or
    // that do not fit 64 bits.
    static Json Range(const std::string& begin, const std::string& end)
    {
        return Call(_ApiGetBlockByHeight,
                    Json{{"id", "r"}, {"params", {{"beginHeight", begin}, {"endHeight", end}}}}.dump());
    }

    // Keeps the order of the reply, so comparing the result checks both which blocks came back and
    // their sequence.
    static std::vector<std::string> Hashes(const Json& reply)
    {
        std::vector<std::string> out;
        for (const auto& view : reply["result"]["blocks"])
        {
            out.push_back(view["block"]["hash"]);
        }
        return out;
    }
};

TEST_F(HttpQueryTest, BlockRangeIsClampedToTheTopAndToItsMaximumSpan)
{
    const Json full = Range("0", "100");
    EXPECT_EQ(full["result"]["code"], 0);
    EXPECT_EQ(full["result"]["blocks"].size(), 102u);  // 101 heights, height 5 twice
    EXPECT_EQ(Hashes(full)[5], "0xb5");
    EXPECT_EQ(Hashes(full)[6], "0xb5x");
    EXPECT_EQ(full["id"], "r");
    EXPECT_EQ(full["method"], "GetBlockByHeight");

    // The limit is on the difference of the two heights, not on their count: 0 to 100 differs by
    // 100 and returns 101 heights, while 0 to 101 differs by 101 and is refused with no blocks at
    // all.
    const Json tooMany = Range("0", "101");
    EXPECT_EQ(tooMany["result"]["code"], -2);
    EXPECT_EQ(tooMany["result"]["message"], "The height of the request does not exceed 100");
    EXPECT_TRUE(tooMany["result"]["blocks"].empty());

    // Both above the top: both lowered to it; a huge end is lowered too.
    EXPECT_EQ(Hashes(Range("500", "900")), std::vector<std::string>{"0xb120"});
    // The end is lowered to the top before the span is checked. From 10 the span is 120 - 10 =
    // 110, over the limit; from 100 it is 20, which gives the 21 heights expected on the next
    // line.
    EXPECT_EQ(Range("10", "18446744073709551615")["result"]["code"], -2);
    EXPECT_EQ(Range("100", "18446744073709551615")["result"]["blocks"].size(), 21u);

    // Despite the wording of the message, equal heights are accepted: the 500 to 900 request above
    // becomes 120 to 120 and succeeds.
    const Json backwards = Range("9", "3");
    EXPECT_EQ(backwards["result"]["code"], -1);
    EXPECT_EQ(backwards["result"]["message"], "Block height error, beginHeight < endHeight");
}

TEST_F(HttpQueryTest, BlockRangeFailuresKeepTheViewsReadBefore)
{
    // Damages height 2, so a request from 0 reads two good blocks before it fails, and those two
    // stay in the reply beside the error code.
    Store(BlockHash(2), "\xff\xff not a block");
    const Json bad = Range("0", "3");
    EXPECT_EQ(bad["result"]["code"], kBlockByHeightParseFail);
    EXPECT_EQ(bad["result"]["message"], "block_raw parse fail!");
    EXPECT_EQ(Hashes(bad), (std::vector<std::string>{"0xb0", "0xb1"}));

    DBReadWriter writer("http test");
    // Removes the raw block by its store key while the height index still names "b1". The missing
    // block now comes before the damaged "b2", so the reply changes from the parse refusal to -4
    // and keeps only block 0. The hash in the message has no "0x" prefix.
    ASSERT_EQ(writer.DeleteData("blkhs2blkraw_" + BlockHash(1)), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
    const Json missing = Range("0", "3");
    EXPECT_EQ(missing["result"]["code"], -4);
    EXPECT_EQ(missing["result"]["message"], "Database abnormal, Get block by block hash error, block hash: b1");
    EXPECT_EQ(Hashes(missing), std::vector<std::string>{"0xb0"});
}

TEST_F(HttpQueryTest, StoredBlockWithTextThatIsNotUtf8IsRefusedNotThrown)
{
    // The schema's text fields must be UTF-8, so such a record does not parse as a
    // block: each endpoint answers its own parse refusal.
    CBlock block;
    block.set_hash("b3");
    block.set_height(3);
    // The byte 0xff cannot occur in UTF-8, which makes this one text field enough to spoil the
    // whole record.
    block.set_data("{\"c\":{\"n\":\"\xff\"}}");
    Store("b3", block.SerializeAsString());
    const Json reply = Call(_ApiGetBlockByHash, R"({"params":{"blockHash":"b3"}})");
    EXPECT_EQ(reply["result"]["code"], kBlockByHashParseFail);
    EXPECT_EQ(Range("3", "3")["result"]["code"], kBlockByHeightParseFail);
    // The transaction index still leads from "tb3" to the replaced block, so this route reaches
    // the same unreadable bytes and answers with its own code.
    EXPECT_EQ(Call(_APiGetBlockByTransactionHash, R"({"params":{"txHash":"tb3"}})")["result"]["code"], -3);
}

TEST_F(HttpQueryTest, HeightThatIsNotDecimalIsTheReadFailureOfTheRoute)
{
    // One side of each pair is the valid height 1 and the other is unreadable: letters, a number
    // too large for 64 bits, an empty text, or 100000 digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x", "1"}, {"1", "x"}, {"99999999999999999999999", "1"}, {"", "1"}, {"1", std::string(100000, '7')}};
    for (const auto& [begin, end] : cases)
    {
        const Json reply = Range(begin, end);
        // Cuts the values to 20 characters so that a failure with the 100000-digit case stays
        // readable.
        SCOPED_TRACE(begin.substr(0, 20) + " " + end.substr(0, 20));
        EXPECT_EQ(reply["result"]["code"], kParseFailCode);
        // A begin of "1" marks the pairs whose end is the bad one; in the others the begin is bad.
        // The message must name that key.
        const std::string key = begin == "1" ? "endHeight" : "beginHeight";
        // Finding the text at position 0 is a test for a prefix, so whatever follows it in the
        // message is left open.
        EXPECT_EQ(reply["result"]["message"].get<std::string>().rfind("pase fail:" + key + " is not a number: ", 0), 0u);
        EXPECT_TRUE(reply["result"]["blocks"].empty());
    }
    // The C library's reading stays: a leading number with text after it, and a sign.
    EXPECT_EQ(Range("3abc", " +3")["result"]["code"], 0);
}

TEST_F(HttpQueryTest, BlockByHashAcceptsThePrefixAndRefusesEachFailureWithItsOwnCode)
{
    CBlock stored;
    std::string raw;
    {
        // The reader lives in a block of its own, so it is gone before Store writes to "b7"
        // further down.
        DBReader reader;
        ASSERT_EQ(reader.GetBlockByBlockHash("b7", raw), DB_SUCCESS);
        ASSERT_TRUE(stored.ParseFromString(raw));
    }
    Json view;
    // The expected view is made from the stored block with BlockInvert. The comparison therefore
    // checks that the right block is found and returned whole, not how a view is laid out.
    BlockInvert(stored, view);
    for (const std::string hash : {"b7", "0xb7"})
    {
        SCOPED_TRACE(hash);
        const Json reply = Call(_ApiGetBlockByHash, Json{{"params", {{"blockHash", hash}}}}.dump());
        EXPECT_EQ(reply["result"]["code"], 0);
        EXPECT_EQ(reply["result"]["blockInfo"], view);
    }
    EXPECT_EQ(Call(_ApiGetBlockByHash, R"({"params":{"blockHash":"0x"}})")["result"]["code"], -1);
    EXPECT_EQ(Call(_ApiGetBlockByHash, R"({"params":{"blockHash":"zz-not-hex"}})")["result"]["message"],
              "Block hash error");
    // From here on "b7" holds unreadable bytes. The good lookups must come before this line, and
    // the last check of the test relies on the damage for its -2.
    Store("b7", "\xff\xff");
    const Json bad = Call(_ApiGetBlockByHash, R"({"params":{"blockHash":"b7"}})");
    EXPECT_EQ(bad["result"]["code"], kBlockByHashParseFail);
    EXPECT_EQ(bad["result"]["message"], "block_raw parse fail!");
    EXPECT_TRUE(bad["result"]["blockInfo"].is_null());

    // The count strips "0x" alone to the empty hash, which is not found.
    EXPECT_EQ(Call(_GetBlockTransactionCountByHash, R"({"params":{"blockHash":"0x"}})")["result"]["code"], -1);
    const Json count = Call(_GetBlockTransactionCountByHash, R"({"params":{"blockHash":"0xb8"}})");
    // The count is answered as decimal text, not as a JSON number.
    EXPECT_EQ(count["result"]["txCount"], "1");
    EXPECT_EQ(Call(_GetBlockTransactionCountByHash, R"({"params":{"blockHash":"b7"}})")["result"]["code"], -2);
}

TEST_F(HttpQueryTest, TransactionQueries)
{
    // The hash is sent with "0x" although it is stored as "tb9": the route removes the prefix for
    // the lookup and the view puts it back.
    const Json tx = Call(_ApiGetTransactionInfo, R"({"params":{"txHash":"0xtb9"}})");
    EXPECT_EQ(tx["result"]["code"], 0);
    EXPECT_EQ(tx["result"]["tx"]["txHash"], "0xtb9");
    EXPECT_EQ(tx["method"], "GetTransactionByHash");
    EXPECT_EQ(Call(_ApiGetTransactionInfo, R"({"params":{"txHash":"0x"}})")["result"]["code"], -1);

    const Json block = Call(_APiGetBlockByTransactionHash, R"({"params":{"txHash":"tb9"}})");
    EXPECT_EQ(block["result"]["blockInfo"]["block"]["hash"], "0xb9");
    EXPECT_EQ(Call(_APiGetBlockByTransactionHash, R"({"params":{"txHash":"nope"}})")["result"]["code"], -1);

    // "/GetTxInfo" takes its hash unchanged and answers the view as text.
    const Json info = Call(_ApiGetTxInfo, R"({"params":{"txhash":"tb9"}})");
    EXPECT_EQ(info["method"], "getTxInfo");
    // This record gives the block hash as stored, without the prefix that the views add, and the
    // height as a number.
    EXPECT_EQ(info["result"]["blockhash"], "b9");
    EXPECT_EQ(info["result"]["blockheight"], 9);
    ASSERT_TRUE(info["result"]["tx"].is_string());
    // The text is parsed again and compared with the view from the first query, so both routes
    // must describe the transaction alike.
    EXPECT_EQ(Json::parse(info["result"]["tx"].get<std::string>()), tx["result"]["tx"]);
    const Json prefixed = Call(_ApiGetTxInfo, R"({"params":{"txhash":"0xtb9"}})");
    // The prefix is not removed here, so "0xtb9" is looked up as it stands and not found.
    EXPECT_EQ(prefixed["result"]["code"], -2);
    EXPECT_EQ(prefixed["result"]["message"], "txhash error");
}

TEST_F(HttpQueryTest, TopAndUnreadableBodies)
{
    httplib::Request request;
    httplib::Response response;
    request.body = R"({"id":"1","jsonrpc":"2.0"})";
    // Called without the helper because the exact text matters: parsing the reply would hide the
    // order of its keys and any spacing.
    _GetBlockNumber(request, response);
    EXPECT_EQ(response.body,
              R"({"id":"1","jsonrpc":"2.0","method":"GetBlockNumber","result":{"code":0,"message":"success","top":"120"}})");

    // When the body can't be read, "id", "method" and "jsonrpc" come back as empty texts and not
    // as missing keys. The message is compared only up to the library's error number.
    const Json empty = Call(_GetBlockNumber, "");
    EXPECT_EQ(empty["result"]["code"], 9090);
    EXPECT_EQ(empty["result"]["message"].get<std::string>().rfind("pase fail:[json.exception.parse_error.101]", 0), 0u);
    EXPECT_EQ(empty["id"], "");
    EXPECT_EQ(empty["method"], "");
    EXPECT_EQ(empty["jsonrpc"], "");
    EXPECT_EQ(empty["result"]["top"], "");

    // The body is valid JSON but lacks the block hash, so the refusal names the missing key
    // instead of quoting a JSON error.
    const Json missing = Call(_ApiGetBlockByHash, R"({"params":{"isFindUtxo":true,"txInfo":""}})");
    EXPECT_EQ(missing["result"]["message"], "pase fail:not found key:blockHash");
    EXPECT_EQ(Call(_GetChainId, "{}")["result"]["chainId"], "0x108080f8");
}

TEST(JsonRpcEnvelope, AnswersItsTwoErrorsAsJsonRpcErrorObjectsIndentedByFour)
{
    // A call, one with an "id", a body that is no JSON, a number as "method", no
    // "method", an array, and the other shapes that fail the method's read.
    const std::vector<std::pair<std::string, int>> cases = {
        {R"({"jsonrpc":"2.0","method":"eth_chainId","params":[]})", -32601},
        {R"({"method":"eth_blockNumber","id":5,"params":[]})", -32601},
        {R"({"method":"","id":"abc"})", -32601},
        {"not json", -32700},
        {R"({"method":5,"id":1})", -32700},
        {R"({"id":1})", -32700},
        {R"([{"method":"eth_chainId","id":1}])", -32700},
        {"", -32700},
        {"null", -32700},
    };
    for (const auto& [body, code] : cases)
    {
        SCOPED_TRACE(body);
        httplib::Request request;
        request.body = body;
        httplib::Response response;
        _ApiJsonRpc(request, response);
        const std::string message = code == -32601 ? "Method not found" : "Internal error";
        // Laid out exactly: keys in ascending order, four spaces a level, no "id" echoed.
        EXPECT_EQ(response.body, "{\n"
                                 "    \"error\": {\n"
                                 "        \"code\": " + std::to_string(code) + ",\n"
                                 "        \"message\": \"" + message + "\"\n"
                                 "    },\n"
                                 "    \"id\": \"\",\n"
                                 "    \"jsonrpc\": \"2.0\"\n"
                                 "}");
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
        // The handler leaves the status untouched even for errors; one that set an HTTP error
        // status would fail here.
        EXPECT_EQ(response.status, -1);  // the library's 200
    }
}
}  // namespace

// A transaction this node dropped answers with its code; one stored answers as stored
// whatever the drop record says.
TEST_F(HttpQueryTest, GetTxInfoAnswersADroppedHashWithItsCode)
{
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    record->Add("tdropped", -105, 1);
    // SetUp has stored "tb9" in block "b9", so this hash is in both places and shows that the
    // store wins over the drop record.
    record->Add("tb9", -15, 2);  // dropped, then sent again and stored
    const Json dropped = Call(_ApiGetTxInfo, R"({"params":{"txhash":"tdropped"}})");
    // A recorded drop has its own code, -6, and its message carries the hash and the recorded
    // reason. A hash found in neither place gets -2, as the last check shows.
    EXPECT_EQ(dropped["result"]["code"], -6);
    EXPECT_EQ(dropped["result"]["message"], "transaction dropped: hash tdropped code -105");
    const Json stored = Call(_ApiGetTxInfo, R"({"params":{"txhash":"tb9"}})");
    EXPECT_EQ(stored["result"]["code"], 0);
    EXPECT_EQ(stored["result"]["blockhash"], "b9");
    EXPECT_EQ(Call(_ApiGetTxInfo, R"({"params":{"txhash":"tnever"}})")["result"]["code"], -2);
}
