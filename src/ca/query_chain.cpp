/*
 * Answers five peer queries about chain facts from committed data. A Handle function gives
 * ServeQuery the request, a table of messages, a code shift and the matching Impl function, which
 * fills the answer and returns 0 or a negative code. The tables are keyed by the code after the
 * shift, so a table, its shift and the codes of its Impl have to change together. The Impl
 * functions share no mutable state and need no order among themselves.
 */
#include "ca/query_chain.h"

#include <algorithm>
#include <vector>

#include "ca/interface.h"
#include "ca/query_bounds.h"
#include "ca/query_serve.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/ip_port.h"
#include "net/peer_node.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// The blocks of the hashes that can be read and parsed, earliest first; the others are
// logged and left out.
std::vector<CBlock> ReadBlocks(DBReader& reader, const std::vector<std::string>& hashes)
{
    std::vector<CBlock> blocks;
    for (const auto& hash : hashes)
    {
        std::string raw;
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash error block hash = {} ", hash);
            continue;
        }
        CBlock block;
        if (!block.ParseFromString(raw))
        {
            ERRORLOG("block parse from string fail = {} ", hash);
            continue;
        }
        blocks.push_back(std::move(block));
    }
    // Blocks with equal times keep the order of the hash list, because the sort is stable. The
    // ascending order lets GetBlockReqImpl take back() as the newest block.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
    return blocks;
}
}  // namespace

const std::map<int, std::string>& GetBlockReqCode()
{
    // A function-local static is built once even when several threads arrive together, so the
    // reference can be read without a lock. Key -12 is code -2 of GetBlockReqImpl after the shift
    // of -10.
    static const std::map<int, std::string> codes = {
        {0, ""}, {-1, "The version is wrong"}, {-12, "By block height failure"}};
    return codes;
}

const std::map<int, std::string>& GetBalanceReqCode()
{
    // Keys -11 to -17 are the codes -1 to -7 of GetBalanceReqImpl. The 10 in the last key has to
    // match the shift passed in HandleGetBalanceReq.
    static const std::map<int, std::string> codes = {{0, "Get Amount Success"},
                                                     {-1, ""},
                                                     {-11, "addr is empty"},
                                                     {-12, " addr invalid"},
                                                     {-13, "search balance not found"},
                                                     {-14, "get tx failed"},
                                                     {-15, "GetTransactionByHash failed!"},
                                                     {-16, "parse tx failed"},
                                                     {kBalanceTooManyUtxos - 10, "too many utxos"}};
    return codes;
}

const std::map<int, std::string>& GetNodeInfoReqCode()
{
    static const std::map<int, std::string> codes = {
        {0, "Get Node Info Success"}, {-1, "Invalid Version"}, {-11, "Get Top Failed"}};
    return codes;
}

const std::map<int, std::string>& GetUtxoReqCode()
{
    // The shift here is -100: -112 is code -12 of GetUtxoReqImpl, which stands for a GetUtxos
    // result of -2.
    static const std::map<int, std::string> codes = {{0, "Get Utxo Success"},
                                                     {-1, ""},
                                                     {-101, "The addr is empty /  addr invalid"},
                                                     {-112, "GetUtxos : GetUtxoHashsByAddress failed !"},
                                                     {kUtxoTooManyUtxos - 100, "too many utxos"}};
    return codes;
}

const std::map<int, std::string>& GetHeightReqCode()
{
    static const std::map<int, std::string> codes = {
        {0, " GetHeight Success "}, {-1, ""}, {-101, " Get Block Height fail"}};
    return codes;
}

int GetBlockReqImpl(const std::shared_ptr<GetBlockReq>& req, GetBlockAck& ack)
{
    const uint64_t requested = req->height();
    // Height 499 lists itself, 500 lists 490 and 512 lists 502. The comparison comes first, so the
    // unsigned subtraction cannot wrap.
    const uint64_t listed = requested >= kBlockQueryLagFrom ? requested - kBlockQueryLag : requested;

    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashsByBlockHeight(listed, hashes) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashsByBlockHeight fail, height {}", listed);
        return -2;
    }
    for (const auto& block : ReadBlocks(reader, hashes))
    {
        BlockItem* item = ack.add_list();
        item->set_blockhash(block.hash());
        for (const auto& sign : block.sign())
        {
            item->add_addr(GenerateAddr(sign.pub()));
        }
    }

    std::vector<std::string> newest;
    // From here on a failure still answers 0: the list is already filled, and the answer goes out
    // without timestamp and height. A requested height that is not stored ends this way, whether
    // the read fails or gives no hashes.
    if (reader.GetBlockHashesByBlockHeight(requested, requested, newest) != DB_SUCCESS)
    {
        ERRORLOG("can't GetBlockHashesByBlockHeight");
        return 0;
    }
    const std::vector<CBlock> blocks = ReadBlocks(reader, newest);
    // The empty case needs its own test: with no hashes both sizes are 0 and equal, and back() on
    // an empty vector is undefined.
    if (blocks.empty() || blocks.size() != newest.size())
    {
        // A block of the requested height that cannot be read leaves the time open.
        return 0;
    }
    ack.set_timestamp(blocks.back().time());
    // The height is that of the listed blocks, while the time belongs to the requested one: a
    // request for 600 answers height 590 with the time of the newest block at 600.
    ack.set_height(listed);
    return 0;
}

int GetBalanceReqImpl(const std::shared_ptr<GetBalanceReq>& req, GetBalanceAck& ack)
{
    const std::string& address = req->address();
    if (address.empty())
    {
        ERRORLOG("GetBalanceReqImpl: empty address");
        return -1;
    }
    if (!isValidAddress(address))
    {
        ERRORLOG("GetBalanceReqImpl: invalid address {}", address);
        return -2;
    }
    DBReader reader;
    uint64_t top = 0;
    reader.GetBlockTop(top);

    std::vector<std::string> hashes;
    const DBStatus status = reader.GetUtxoHashsByAddress(address, hashes);
    if (status == DB_NOT_FOUND)
    {
        ERRORLOG("GetBalanceReqImpl: no utxo for {}", address);
        return -3;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("GetBalanceReqImpl: utxo list of {} unreadable", address);
        return -4;
    }
    if (hashes.size() > kQueryMaxListItems)
    {
        ERRORLOG("GetBalanceReqImpl: {} utxos of {}, at most {}", hashes.size(), address, kQueryMaxListItems);
        return kBalanceTooManyUtxos;
    }
    // One unreadable or unparsable transaction ends the whole query, since a partial sum would
    // look like a real balance. The answer's fields are set after the loop, so none is filled on
    // an error.
    uint64_t balance = 0;
    for (const auto& hash : hashes)
    {
        std::string raw;
        if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("GetBalanceReqImpl: transaction {} unreadable", hash);
            return -5;
        }
        CTransaction tx;
        if (!tx.ParseFromString(raw))
        {
            ERRORLOG("GetBalanceReqImpl: transaction {} unparsable", hash);
            return -6;
        }
        for (const auto& out : tx.utxo().vout())
        {
            // The list names transactions, not single outputs, so the outputs paying this address
            // are picked out here: a transaction paying it 3 and 4 and another address 5 adds 7.
            if (out.addr() == address)
            {
                balance += static_cast<uint64_t>(out.value());
            }
        }
    }
    ack.set_address(address);
    ack.set_balance(balance);
    ack.set_height(top);
    return 0;
}

int GetNodeInfoReqImpl(const std::shared_ptr<GetNodeInfoReq>& /*req*/, GetNodeInfoAck& ack)
{
    ack.set_address(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    ack.set_ip(IpPort::IpSz(MagicSingleton<PeerNode>::GetInstance()->GetSelfNode().publicIp));
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetNodeInfoReqImpl: top unreadable");
        return -1;
    }
    ack.set_height(top);
    ack.set_ver(kNodeVersion);
    return 0;
}

int GetUtxoReqImpl(const std::shared_ptr<GetUtxoReq>& req, GetUtxoAck& ack)
{
    const std::string& address = req->address();
    if (address.empty() || !isValidAddress(address))
    {
        ERRORLOG("GetUtxoReqImpl: empty or invalid address {}", address);
        return -1;
    }
    ack.set_address(address);
    {
        // The list record is one value; its outputs are read only within the bound.
        DBReader reader;
        std::vector<std::string> hashes;
        // A failed read is not reported here: GetUtxos below still runs and its code decides the
        // answer. The braces end this reader's life before that call.
        if (reader.GetUtxoHashsByAddress(address, hashes) == DB_SUCCESS && hashes.size() > kQueryMaxListItems)
        {
            ERRORLOG("GetUtxoReqImpl: {} utxos of {}, at most {}", hashes.size(), address, kQueryMaxListItems);
            return kUtxoTooManyUtxos;
        }
    }
    std::vector<TxHelper::Utxo> utxos;
    const int ret = TxHelper::GetUtxos(address, utxos);
    if (ret != 0)
    {
        ERRORLOG("GetUtxoReqImpl: GetUtxos {}", ret);
        // Taking 10 off keeps these codes clear of this function's own: a GetUtxos result of -3
        // becomes -13 and not the code for too many outputs.
        return ret - 10;
    }
    for (const auto& utxo : utxos)
    {
        Utxo* out = ack.add_utxos();
        out->set_hash(utxo.hash);
        out->set_value(utxo.value);
        out->set_n(utxo.n);
    }
    return 0;
}

int GetHeightReqImpl(const std::shared_ptr<GetHeightReq>& /*req*/, GetHeightAck& ack)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetHeightReqImpl: top unreadable");
        return -1;
    }
    ack.set_height(top);
    return 0;
}

int HandleGetBlockReq(const std::shared_ptr<GetBlockReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetBlockReqCode(), -10, &GetBlockReqImpl);
}

int HandleGetBalanceReq(const std::shared_ptr<GetBalanceReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetBalanceReqCode(), -10, &GetBalanceReqImpl);
}

int HandleGetNodeInfoReqReq(const std::shared_ptr<GetNodeInfoReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetNodeInfoReqCode(), -10, &GetNodeInfoReqImpl);
}

int HandleGetUtxoReq(const std::shared_ptr<GetUtxoReq>& req, const MsgData& from)
{
    // The shift is -100 for this query and the height query, against -10 for the other three, as
    // the keys of their tables expect.
    return ServeQuery(req, from, GetUtxoReqCode(), -100, &GetUtxoReqImpl);
}

int HandleGetHeightReq(const std::shared_ptr<GetHeightReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetHeightReqCode(), -100, &GetHeightReqImpl);
}
