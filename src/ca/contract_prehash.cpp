/*
 * Reads contract links out of transactions and blocks, and compares a peer's view of each
 * contract's latest transaction with the one in the own database. The two request handlers share
 * that database lookup but answer differently: the check gives a single yes or no, while the seek
 * names the blocks the peer lacks and carries as many as fit. The two answer handlers run on the
 * asking side and pass what arrives to the wait registered under its message id.
 */
#include "ca/contract_prehash.h"

#include <set>

#include <nlohmann/json.hpp>

#include "ca/block_tx_info.h"
#include "ca/evm/contract_record.h"
#include "ca/query_bounds.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_requests.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

bool IsContractTx(const CTransaction& tx)
{
    return global::ca::IsContractTxType(tx.txtype());
}

bool IsContractBlock(const CBlock& block)
{
    for (const auto& tx : block.txs())
    {
        if (IsContractTx(tx))
        {
            return true;
        }
    }
    return false;
}

// Both ways of failing give the same empty text, so a caller must treat an empty result as no
// contract.
std::string GetContractAddr(const CTransaction& tx)
{
    nlohmann::json txInfo;
    std::string recipient;
    if (!ReadTxInfo(tx, txInfo) || !ReadTxInfoText(txInfo, "recipient", recipient))
    {
        ERRORLOG("\033[31mJSON failed to parse data field!\033[0m");
        return {};
    }
    return recipient;
}

// The block data maps transaction hashes to records, and only the keys under "preHash" are
// collected. A record {"t1": {"preHash": {"c1": "h1", "c2": "h2"}}} in a block holding t1 yields
// c1 and c2. The walk goes over the block's transactions, so a record under a hash the block does
// not hold is ignored.
std::set<std::string> GetcontractPreHash(const CBlock& block)
{
    std::set<std::string> contracts;
    nlohmann::json records;
    if (ZorEvm::ReadBlockContractData(block.data(), records) != 0)
    {
        ERRORLOG("\033[31mGetcontractPreHash JSON failed to parse data field!\033[0m");
        return {};
    }
    for (const auto& tx : block.txs())
    {
        auto record = records.find(tx.hash());
        if (record == records.end() || !record->is_object())
        {
            continue;
        }
        auto preHash = record->find("preHash");
        // The object test matters for the loop below: items() also walks an array and would give
        // its indexes "0", "1" as contract addresses.
        if (preHash == record->end() || !preHash->is_object())
        {
            continue;
        }
        for (const auto& [contract, prev] : preHash->items())
        {
            if (!contract.empty())
            {
                contracts.insert(contract);
            }
        }
    }
    return contracts;
}

int HandleCheckContractPreHashReq(const std::shared_ptr<CheckContractPreHashReq>& req, const MsgData& from)
{
    DEBUGLOG("HandleCheckContractPreHashReq");
    // Comes first because the answer is addressed to self_node_id; this ensures that name belongs
    // to the peer on the connection.
    if (!SyncSenderIs(from, req->self_node_id(), ""))
    {
        return -1;
    }
    if (static_cast<size_t>(req->contract_pre_hash_size()) > kMaxContractPreHashPairs)
    {
        ERRORLOG("contract pre-hash check of {} pairs, at most {}, ret:-2", req->contract_pre_hash_size(),
                 kMaxContractPreHashPairs);
        return -2;
    }
    CheckContractPreHashAck ack;
    ack.set_msg_id(req->msg_id());
    ack.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    // Starts true, so a request without pairs is confirmed. One pair that differs or cannot be
    // read settles the answer, and the rest are not looked up.
    bool ok = true;
    DBReader reader;
    for (const auto& pair : req->contract_pre_hash())
    {
        std::string latest;
        const auto ret = reader.GetLatestUtxoByContractAddr(pair.contract_addr(), latest);
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetLatestUtxoByContractAddr fail, ret:{}", static_cast<int>(ret));
            ok = false;
            break;
        }
        if (latest != pair.prev_tx_hash())
        {
            DEBUGLOG("GetLatestUtxoByContractAddr preHash:{} != it.prev_tx_hash():{}", latest, pair.prev_tx_hash());
            ok = false;
            break;
        }
    }
    // A mismatch is an answer, not an error: the peer receives false and the handler still returns
    // 0.
    ack.set_contract_pre_hash_ok(ok);
    SendSyncMessage(req->self_node_id(), ack, net_com::kCompress_True);
    return 0;
}

// The verdict in the answer is not looked at here; a false one is passed to the waiting caller
// just like a true one.
int HandleCheckContractPreHashAck(const std::shared_ptr<CheckContractPreHashAck>& ack, const MsgData& from)
{
    DEBUGLOG("HandleCheckContractPreHashAck");
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "");
}

// Works in two passes, naming the blocks first and loading them second, and sends only at the end,
// so a failure in either pass leaves the peer without an answer. The asker is identified by its
// connection; the id in the message serves only for logging.
int _HandleSeekContractPreHashReq(const std::shared_ptr<newSeekContractPreHashReq>& msg, const MsgData& from)
{
    newSeekContractPreHashAck ack;
    ack.set_version(msg->version());
    ack.set_msg_id(msg->msg_id());
    ack.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    Node asker;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, asker))
    {
        ERRORLOG("FindNodeByFd fail !!!, seekId:{}", msg->self_node_id());
        return -1;
    }
    if (static_cast<size_t>(msg->seekroothash_size()) > kMaxContractPreHashPairs)
    {
        ERRORLOG("msg->seekroothash_size:({}) >= 200", msg->seekroothash_size());
        return -2;
    }
    DBReader reader;
    // First every pair as a name only: a contract named again is answered once.
    std::set<std::string> seen;
    for (const auto& pair : msg->seekroothash())
    {
        // Only the first pair of a contract counts; a later one is skipped even if it carries
        // another roothash.
        if (!seen.insert(pair.contractaddr()).second)
        {
            continue;
        }
        std::string latest;
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr, contractAddr:{}, DBContractPreHash:{}", pair.contractaddr(),
                 latest);
        if (reader.GetLatestUtxoByContractAddr(pair.contractaddr(), latest) != DB_SUCCESS)
        {
            ERRORLOG("GetLatestUtxoByContractAddr fail !!!");
            return -3;
        }
        DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr end");
        // Equal hashes mean the asker is up to date, so the pair is left out. If it sends c1 with
        // h1 and c2 with h2 while the database holds h1 and h9, only c2 is answered, with the
        // block that holds h9.
        if (latest == pair.roothash())
        {
            continue;
        }
        DEBUGLOG("DBContractPreHash:({}) != roothash:({}) seekId:{}", latest, pair.roothash(), asker.address);
        std::string blockHash;
        if (reader.GetBlockHashByTransactionHash(latest, blockHash) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashByTransactionHash failed!");
            return -4;
        }
        auto* out = ack.add_seekcontractblock();
        out->set_contractaddr(pair.contractaddr());
        // The field changes meaning between request and answer: the asker's roothash is compared
        // with a transaction hash, while the one returned is a block hash. The second pass uses it
        // as the key to load the block.
        out->set_roothash(blockHash);
    }
    // Then the blocks, each while the answer stays within its bound.
    AnswerBudget budget(kSeekContractAnswerMaxBytes, ack.ByteSizeLong());
    int carried = 0;
    for (auto& out : *ack.mutable_seekcontractblock())
    {
        std::string blockRaw;
        if (reader.GetBlockByBlockHash(out.roothash(), blockRaw) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash failed!");
            return -5;
        }
        // Stops at the first block that does not fit instead of trying smaller ones. With small
        // names and blocks of 5, 4 and 1 MiB, the first is carried and the other two stay named
        // only, though the third would have fitted. The size is known only after loading, so a
        // failed read of the block that would overflow still ends in -5.
        if (!budget.Take(blockRaw.size()))
        {
            break;  // this block and the rest stay named only
        }
        out.set_blockraw(std::move(blockRaw));
        ++carried;
    }
    // Only reports the shortened answer, which is sent either way.
    if (budget.Exceeded())
    {
        ERRORLOG("seek answer to {} carries {} of {} blocks: the rest would pass {} bytes", asker.address, carried,
                 ack.seekcontractblock_size(), kSeekContractAnswerMaxBytes);
    }
    SendSyncMessage(asker.address, ack, net_com::kCompress_True);
    return 0;
}

// Blocks are not parsed or stored here; whoever waits on the message id has to handle pairs that
// arrive with an empty blockraw.
int _HandleSeekContractPreHashAck(const std::shared_ptr<newSeekContractPreHashAck>& msg, const MsgData& from)
{
    return PassSyncAnswer(*msg, msg->msg_id(), msg->self_node_id(), from, "_HandleSeekContractPreHashAck");
}
