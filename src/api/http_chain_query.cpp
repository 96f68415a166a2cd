// The chain and transaction query endpoints.
#include <string>
#include <vector>

#include "api/block_json_view.h"
#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "ca/tx_drop_record.h"
#include "common/config.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"

namespace
{
using Json = nlohmann::json;

// The chain identifier is this long a head of the genesis block's hex text.
constexpr size_t kChainIdLength = 8;
// "/GetTxInfo"'s code for a transaction this node dropped (its message names the code).
constexpr int kTxInfoDropped = -6;

// The block stored under the hash: 0, -1 when it is not stored, -2 when it is not a CBlock.
int ReadBlock(DBReader& reader, const std::string& hash, CBlock& block)
{
    // Any status other than DB_SUCCESS takes the -1 path, so callers see one answer whether the
    // key is missing or the read itself failed. `block` is not touched on that path, as the bytes
    // first go to `raw`.
    std::string raw;
    if (reader.GetBlockByBlockHash(hash, raw) != DBStatus::DB_SUCCESS)
    {
        WARNLOG("no block stored under hash {}", hash);
        return -1;
    }
    // The stored value is a serialized protobuf message. A parse failure gets its own code, so
    // that an endpoint can tell a hash that led nowhere from a stored entry that cannot be
    // decoded.
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("block_raw parse fail!");
        return -2;
    }
    return 0;
}

// The transaction stored under the hash: 0, -1 when it is not stored, -2 when it is not
// a CTransaction.
int ReadTransaction(DBReader& reader, const std::string& hash, CTransaction& tx)
{
    // Works like ReadBlock and keeps the same code convention. GetTxInfo and GetTransactionInfo
    // both branch on -1 versus the other nonzero value, so changing a code here changes what those
    // endpoints answer.
    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DBStatus::DB_SUCCESS)
    {
        WARNLOG("no transaction stored under hash {}", hash);
        return -1;
    }
    if (!tx.ParseFromString(raw))
    {
        ERRORLOG("transaction {} is not a CTransaction", hash);
        return -2;
    }
    return 0;
}

// BlockInvert fills a view through its second argument; this wrapper returns it by value so that
// the three block endpoints can assign it or push it straight into their replies.
Json BlockView(const CBlock& block)
{
    Json view;
    BlockInvert(block, view);
    return view;
}

// Takes the request only to fit the handler shape that ServeJsonEndpoint is given; no field of it
// is read.
void GetBlockNumber(const getblocknumberReq&, getblocknumberAck& ack)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        // Refuse returns void, so `return Refuse(...)` fills the reply and leaves the handler in
        // one statement. The same function with code 0 writes the success answer at the end.
        return Refuse(ack, -1, "GetBlockTop error");
    }
    // Sent as decimal text, which keeps a 64-bit height exact even for a client that reads JSON
    // numbers as doubles.
    ack.top = std::to_string(top);
    Refuse(ack, 0, "success");
}

// Reads no database and has no failure path. clientVersion and dbVersion both come from
// kNodeVersion, so they move together; only configVersion is taken from the loaded configuration.
void GetVersion(const getversionReq&, getversionAck& ack)
{
    ack.netVersion = kProtocolVersion;
    ack.clientVersion = kNodeVersion;
    ack.configVersion = MagicSingleton<Config>::GetInstance()->GetVersion();
    ack.dbVersion = kNodeVersion;
    Refuse(ack, 0, "success");
}

void GetChainId(const getchainidReq&, getchainidAck& ack)
{
    // With a genesis text that began "1a2b3c4d5e6f", the reply would be "0x1a2b3c4d": the prefix
    // is added here and is not counted in kChainIdLength. A text shorter than that length would be
    // used whole, since substr stops at the end.
    ack.chainId = "0x" + kGenesisBlockHex.substr(0, kChainIdLength);
    Refuse(ack, 0, "success");
}

// Answers from three lookups in a row: the transaction, the block that holds it, and that block's
// height. The hash is looked up exactly as sent; unlike in GetTransactionInfo, no "0x" prefix is
// taken off first.
void GetTxInfo(const get_tx_info_req& req, get_tx_info_ack& ack)
{
    DBReader reader;
    CTransaction tx;
    // Only -1 is dealt with at once. A -2, meaning the entry exists but does not parse, is kept in
    // `read` while the block lookups run, and is answered after them.
    const int read = ReadTransaction(reader, req.txhash, tx);
    if (read == -1)
    {
        // A transaction this node accepted and then dropped answers why.
        TxDrop drop;
        // Find fills `drop` when this node has a record for the hash, and DropText turns it into
        // the message. Without a record the hash is simply unknown and gets the general -2 answer.
        if (MagicSingleton<TxDropRecord>::GetInstance()->Find(req.txhash, drop))
        {
            return Refuse(ack, kTxInfoDropped, DropText(drop));
        }
        return Refuse(ack, -2, "txhash error");
    }
    std::string blockHash;
    // A transaction entry alone does not say where it was included; that is a separate mapping
    // from transaction hash to block hash. When the mapping is absent the answer is -3, even
    // though the transaction was found.
    if (reader.GetBlockHashByTransactionHash(req.txhash, blockHash) != DBStatus::DB_SUCCESS)
    {
        WARNLOG("no block recorded for transaction {}", req.txhash);
        return Refuse(ack, -3, "Block error");
    }
    // This lookup takes an unsigned int, while GetBlockTop works on uint64_t, so the two height
    // variables cannot share a type.
    unsigned int height = 0;
    if (reader.GetBlockHeightByBlockHash(blockHash, height) != DBStatus::DB_SUCCESS)
    {
        WARNLOG("no height recorded for block {}", blockHash);
        return Refuse(ack, -4, "Block error");
    }
    // The body is parsed after the block lookups, so those refusals come first.
    if (read != 0)
    {
        return Refuse(ack, -5, "tx ParseFromString error");
    }
    // TxInvet's result is stored as it comes, whereas GetTransactionInfo parses the same text into
    // a JSON value. The reply fields are written only once every check has passed.
    ack.tx = TxInvet(tx);
    ack.blockhash = blockHash;
    ack.blockheight = height;
    Refuse(ack, 0, "success");
}

void GetTransactionInfo(const getTransactionInfoReq& req, getTransactionInfoAck& ack)
{
    DBReader reader;
    CTransaction tx;
    // The prefix is removed for the lookup only. Both failures come from ReadTransaction: -1
    // becomes "Tx hash error" and the remaining nonzero value, -2, becomes the parse failure.
    if (const int ret = ReadTransaction(reader, remove0xPrefix(req.txHash), tx); ret != 0)
    {
        return ret == -1 ? Refuse(ack, -1, "Tx hash error") : Refuse(ack, -2, "Failed to parse transaction body");
    }
    // TxInvet yields JSON text. Parsing it makes the transaction a nested object in the reply
    // rather than one long quoted string; text that is not valid JSON would make parse throw out
    // of this handler.
    ack.tx = Json::parse(TxInvet(tx));
    Refuse(ack, 0, "success");
}

// Goes from transaction hash to block hash to block, without reading the transaction itself. A
// block that is mapped but not stored is told apart from an unknown transaction by -2 versus -1.
void GetBlockByTransactionHash(const getBlockInfoByTxHashReq& req, getBlockInfoByTxHashAck& ack)
{
    const std::string hash = remove0xPrefix(req.txHash);
    DBReader reader;
    std::string blockHash;
    if (reader.GetBlockHashByTransactionHash(hash, blockHash) != DBStatus::DB_SUCCESS)
    {
        WARNLOG("no block recorded for transaction {}", hash);
        return Refuse(ack, -1, "Tx hash error");
    }
    CBlock block;
    if (const int ret = ReadBlock(reader, blockHash, block); ret != 0)
    {
        // ReadBlock's codes are shifted down by one here, because -1 is already taken by the
        // failed hash mapping above: its -1 becomes -2 and its -2 becomes -3.
        return ret == -1 ? Refuse(ack, -2, "Block hash error") : Refuse(ack, -3, "block_raw parse fail!");
    }
    ack.blockInfo = BlockView(block);
    Refuse(ack, 0, "success");
}

// The direct form of GetBlockByTransactionHash: the client names the block, so one read is enough.
// The parse failure has a named code of its own, separate from the one GetBlockByHeight uses.
void GetBlockByHash(const getBlockInfoByHashReq& req, getBlockInfoByHashAck& ack)
{
    const std::string hash = remove0xPrefix(req.blockHash);
    DBReader reader;
    CBlock block;
    if (const int ret = ReadBlock(reader, hash, block); ret != 0)
    {
        return ret == -1 ? Refuse(ack, -1, "Block hash error")
                         : Refuse(ack, kBlockByHashParseFail, "block_raw parse fail!");
    }
    ack.blockInfo = BlockView(block);
    Refuse(ack, 0, "success");
}

// Answers the blocks of a height range. The top is read first because both bounds are cut down to
// it, then the range is checked, and only then are hashes and blocks loaded, so a refused range
// costs no block reads.
void GetBlockByHeight(const getBlockInfoByHeightReq& req, getBlockInfoByHeightAck& ack)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        return Refuse(ack, -5, "Database abnormal, Get block top error");
    }
    uint64_t begin = 0;
    uint64_t end = 0;
    // The heights arrive as text. Text that ReadLeadingUnsigned does not accept is answered with
    // the field's name and the value sent, and beginHeight is checked first when both are bad.
    if (!ReadLeadingUnsigned(req.beginHeight, begin))
    {
        return RefuseNotNumber(ack, "beginHeight", req.beginHeight);
    }
    if (!ReadLeadingUnsigned(req.endHeight, end))
    {
        return RefuseNotNumber(ack, "endHeight", req.endHeight);
    }
    // With a top of 500, a request for 490 to 900 becomes 490 to 500. A request for 600 to 700
    // becomes 500 to 500, so a range wholly above the chain is answered from the top height
    // instead of being refused.
    end = std::min(end, top);
    begin = std::min(begin, top);
    // Equal bounds pass and ask for a single height. This test must stay ahead of the span test,
    // since `end - begin` is unsigned and would wrap to a huge number if begin were larger.
    if (begin > end)
    {
        return Refuse(ack, -1, "Block height error, beginHeight < endHeight");
    }
    // The span is measured after clamping, so a far too large endHeight is harmless when the chain
    // ends soon after beginHeight. It is a difference, not a count: heights 10 to 12 have a span
    // of 2.
    if (end - begin > kMaxBlockRangeSpan)
    {
        return Refuse(ack, -2, "The height of the request does not exceed 100");
    }
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(begin, end, hashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("block hashes of heights {}..{} not readable", begin, end);
        return Refuse(ack, -3, "Database abnormal, Get block hashes by block height error");
    }
    // Replies keep the order in which the database returned the hashes. One block that is missing
    // or does not parse ends the whole request with a refusal; it is not skipped.
    for (const auto& hash : hashes)
    {
        CBlock block;
        if (const int ret = ReadBlock(reader, hash, block); ret != 0)
        {
            return ret == -1 ? Refuse(ack, -4, "Database abnormal, Get block by block hash error, block hash: " + hash)
                             : Refuse(ack, kBlockByHeightParseFail, "block_raw parse fail!");
        }
        ack.blocks.push_back(BlockView(block));
    }
    Refuse(ack, 0, "success");
}

// Loads and parses the whole block just to count its transactions, so its cost grows with the size
// of the block.
void GetBlockTransactionCount(const getblocktransactioncountReq& req, getblocktransactioncountAck& ack)
{
    const std::string hash = StripLeading0x(req.blockHash);
    DBReader reader;
    CBlock block;
    if (const int ret = ReadBlock(reader, hash, block); ret != 0)
    {
        return ret == -1 ? Refuse(ack, -1, "GetBlockByBlockHash error") : Refuse(ack, -2, "block parse string fail");
    }
    ack.txCount = std::to_string(block.txs_size());
    Refuse(ack, 0, "success");
}
}  // namespace

void _GetBlockNumber(const httplib::Request& request, httplib::Response& response)
{
    // The two template arguments fix which request is read and which reply is written; the handler
    // itself deals only with those two structures and never touches the HTTP objects. The
    // endpoints below follow the same pattern.
    ServeJsonEndpoint<getblocknumberReq, getblocknumberAck>(request, response, "GetBlockNumber", GetBlockNumber);
}

void _GetVersion(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getversionReq, getversionAck>(request, response, "GetVersion", GetVersion);
}

void _GetChainId(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getchainidReq, getchainidAck>(request, response, "GetChainId", GetChainId);
}

void _ApiGetTxInfo(const httplib::Request& request, httplib::Response& response)
{
    // The name handed over here begins with a lower-case letter, unlike the others in this group,
    // so do not assume one spelling when searching by it.
    ServeJsonEndpoint<get_tx_info_req, get_tx_info_ack>(request, response, "getTxInfo", GetTxInfo);
}

void _ApiGetTransactionInfo(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getTransactionInfoReq, getTransactionInfoAck>(request, response, "GetTransactionByHash",
                                                                    GetTransactionInfo);
}

void _APiGetBlockByTransactionHash(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getBlockInfoByTxHashReq, getBlockInfoByTxHashAck>(request, response, "GetBlockByTransactionHash",
                                                                        GetBlockByTransactionHash);
}

void _ApiGetBlockByHash(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getBlockInfoByHashReq, getBlockInfoByHashAck>(request, response, "GetBlockByHash",
                                                                    GetBlockByHash);
}

void _ApiGetBlockByHeight(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getBlockInfoByHeightReq, getBlockInfoByHeightAck>(request, response, "GetBlockByHeight",
                                                                        GetBlockByHeight);
}

void _GetBlockTransactionCountByHash(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getblocktransactioncountReq, getblocktransactioncountAck>(
        request, response, "GetBlockTransactionCountByHash", GetBlockTransactionCount);
}
