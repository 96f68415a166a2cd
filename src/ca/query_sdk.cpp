/*
 * Fills one large answer in a fixed order: checks the request, picks the qualified nodes and the
 * height, then adds outputs, blocks, stakes, investments, totals, sign counts and claims. The
 * first address asked is the main one, whose stakes, investments and claims are looked up, while
 * outputs and invested amounts are gathered for each address. One byte budget runs through the
 * gathering, and the step that would pass it ends the work through Refuse. Failures up to the
 * blocks end the query with a code; later reads that fail leave gaps in an answer that still
 * returns 0.
 */
#include "ca/query_sdk.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/algorithm_signers.h"
#include "ca/query_bounds.h"
#include "ca/query_serve.h"
#include "ca/tx_constants.h"
#include "ca/tx_verify_node.h"
#include "ca/txhelper.h"
#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/json_depth.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
namespace gca = global::ca;

void Print(const std::string& text) { std::cout << text << std::endl; }

// true when the stake transaction's data is a JSON object with TxInfo.StakeType text.
bool StakeDataReadable(const std::string& raw)
{
    // The nesting depth is checked before parsing, so deeply nested data does not reach the
    // recursive handling of the JSON value. The parse is asked not to throw, so broken text comes
    // back as a discarded value and is answered with false.
    CTransaction tx;
    if (!tx.ParseFromString(raw) || !JsonDepthWithin(tx.data()))
    {
        return false;
    }
    const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return false;
    }
    auto info = data.find(gca::kTxInfo);
    if (info == data.end() || !info->is_object())
    {
        return false;
    }
    auto type = info->find(gca::kStakeType);
    // The key alone is not enough: a StakeType that is a number or an object also makes the stake
    // unreadable.
    return type != info->end() && type->is_string();
}

// Gathers the investors of `node` with their investment hashes and transactions into
// the three parts; `logMissing` also logs an unreadable transaction.
template <typename TxItem>
bool GatherInvestors(DBReader& reader, const std::string& node, AnswerBudget& budget, bool logMissing,
                     google::protobuf::RepeatedPtrField<std::string>* investedAddrs,
                     google::protobuf::RepeatedPtrField<std::string>* investUtxos,
                     google::protobuf::RepeatedPtrField<TxItem>* txs)
{
    // Runs for two nodes, the target and the main address, and the item type is a template
    // parameter because the two transaction lists hold different messages. False means the budget
    // ran out with the lists partly filled, so the caller has to drop them.
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(node, investors);
    // DB_NOT_FOUND just means that nobody has invested in the node, so it is not reported. Other
    // failures are printed and the work goes on with whatever was read.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        Print("Get invest addrs by node failed!!");
    }
    // The addresses go in before their investments are read, so an investor whose hashes cannot be
    // read is still listed here.
    for (const auto& investor : investors)
    {
        if (!budget.Take(investor.size()))
        {
            return false;
        }
        investedAddrs->Add()->assign(investor);
    }
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos) != DB_SUCCESS)
        {
            Print("GetBonusAddrInvestUtxosByBonusAddr failed!");
            continue;
        }
        for (const auto& utxo : utxos)
        {
            // The hash is listed before its transaction is read. A hash whose transaction is
            // missing therefore appears in the hash list without an item in the transaction list,
            // and the two lists must not be matched by position.
            if (!budget.Take(utxo.size()))
            {
                return false;
            }
            investUtxos->Add()->assign(utxo);
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS)
            {
                if (logMissing)
                {
                    ERRORLOG("Invest tx not found!");
                }
                Print("Invest tx not found!");
                continue;
            }
            // The item repeats the investor and the hash, so both are charged again. A 40-byte
            // address, a 64-byte hash and a 500-byte transaction cost 604 here, on top of the 64
            // already taken for the hash list.
            if (!budget.Take(investor.size() + utxo.size() + raw.size()))
            {
                return false;
            }
            TxItem* item = txs->Add();
            item->set_address(investor);
            item->set_utxo(utxo);
            item->set_tx(raw);
        }
    }
    return true;
}

// Drops what the snapshot gathered but the node list, the height and the type.
int Refuse(GetSDKAck& ack)
{
    // Copies the three kept fields into a fresh message instead of clearing the others one by one,
    // so a field added to the answer later is dropped without a change here. Returns the code so
    // that callers can leave with one statement.
    GetSDKAck kept;
    kept.set_type(ack.type());
    kept.set_height(ack.height());
    *kept.mutable_nodeinfo() = ack.nodeinfo();
    ack = std::move(kept);
    return kSdkTooLarge;
}
}  // namespace

const std::map<int, std::string>& GetSDKAllNeedReq()
{
    // Keys are the codes as sent, already moved by the -10 the handler passes: -5 is found under
    // -15.
    static const std::map<int, std::string> codes = {{0, "GetSDKAllNeedReq Success"},
                                                     {kSdkTooManyAddresses - 10, "too many addresses"},
                                                     {kSdkTooLarge - 10, "snapshot too large"}};
    return codes;
}

int GetSDKAllNeed(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack)
{
    // Set before the checks, so an answer refused for its addresses carries the type as well.
    ack.set_type(req->type());
    DEBUGLOG("req type:{}", req->type());
    if (req->address_size() == 0)
    {
        Print("request is empty()");
        return -1;
    }
    // The count is bounded before the addresses are validated or looked up, since the later work
    // grows with it.
    if (req->address_size() > kSdkMaxAddresses)
    {
        ERRORLOG("snapshot of {} addresses, at most {}", req->address_size(), kSdkMaxAddresses);
        return kSdkTooManyAddresses;
    }
    const std::vector<std::string> addresses(req->address().begin(), req->address().end());
    for (const auto& address : addresses)
    {
        if (!isValidAddress(address))
        {
            Print("request is isValidAddress failed");
            ERRORLOG("Fromaddr is a non  address!");
            return -2;
        }
    }
    // An address's place in the request matters: moving another one to the front changes whose
    // stakes, investments and claims are answered.
    const std::string& mainAddr = addresses.front();

    // Qualified nodes, lowest chain first; the snapshot height is the highest's.
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    // The peer list does not serve for this node itself, so the self node is added and has to pass
    // the same qualification. Being last, it stays behind peers of equal height in the stable
    // sort.
    std::vector<Node> nodes = peers->GetNodelist();
    nodes.push_back(peers->GetSelfNode());
    std::vector<Node> qualified;
    for (const auto& node : nodes)
    {
        if (CheckVerifyNodeQualification(node.address) == 0)
        {
            qualified.push_back(node);
        }
    }
    std::stable_sort(qualified.begin(), qualified.end(),
                     [](const Node& a, const Node& b) { return a.height < b.height; });
    // Relies on the sort above: heights 100, 98 and 103 become 98, 100, 103 and the last gives
    // 103. The empty case is tested first because back() on an empty vector is undefined.
    const uint64_t height = qualified.empty() ? 0 : qualified.back().height;
    for (const auto& node : qualified)
    {
        SDKNodeInfo* info = ack.add_nodeinfo();
        info->set_height(node.height);
        info->set_listen_ip(node.listenIp);
        info->set_listen_port(node.listenPort);
        info->set_public_ip(node.publicIp);
        info->set_public_port(node.publicPort);
        info->set_addr(node.address);
        info->set_pub(node.pub);
        info->set_sign(node.sign);
        info->set_identity(node.identity);
    }
    std::cout << "nodeinfolist = " << qualified.size() << std::endl;
    // Covers both no qualified node and qualified nodes that all stand at height 0. In the second
    // case the node list is already in the answer.
    if (height == 0)
    {
        return -3;
    }
    ack.set_height(height);
    // Created after the node list and the height are in, and given their size as a start, so they
    // count against the limit. Refuse keeps just these parts and the type.
    AnswerBudget budget(kQueryAnswerMaxBytes, ack.ByteSizeLong());

    // Unspent outputs: every address's or none.
    {
        // A first pass over the hash counts refuses an address with too many outputs before the
        // outputs of the earlier ones are loaded. A count that cannot be read is let through here;
        // the pass below decides on that address.
        DBReader counter;
        for (const auto& address : addresses)
        {
            std::vector<std::string> hashes;
            if (counter.GetUtxoHashsByAddress(address, hashes) == DB_SUCCESS && hashes.size() > kQueryMaxListItems)
            {
                ERRORLOG("snapshot: {} utxos of {}, at most {}", hashes.size(), address, kQueryMaxListItems);
                return Refuse(ack);
            }
        }
    }
    // Outputs wait in this vector until the last address has succeeded, so an error halfway leaves
    // no partial list that could pass for a full one.
    std::vector<SDKUtxo> outputs;
    for (const auto& address : addresses)
    {
        std::vector<TxHelper::Utxo> utxos;
        const int ret = TxHelper::GetUtxos(address, utxos);
        if (ret != 0)
        {
            Print("TxHelper::GetUtxos");
            // The shift keeps the helper's codes apart from this function's own -1 to -6: its -2
            // is returned as -12.
            return ret - 10;
        }
        for (const auto& utxo : utxos)
        {
            SDKUtxo out;
            out.set_address(address);
            out.set_hash(utxo.hash);
            out.set_value(utxo.value);
            out.set_n(utxo.n);
            // The message is filled first because its own encoded size is what gets charged.
            if (!budget.Take(out.ByteSizeLong()))
            {
                return Refuse(ack);
            }
            std::cout << utxo.addr << "\n" << utxo.value << "\n" << utxo.hash << "\n" << utxo.n << std::endl;
            outputs.push_back(std::move(out));
        }
    }
    for (auto& out : outputs)
    {
        *ack.add_utxos() = std::move(out);
    }

    DBReader reader;
    std::vector<std::string> blockHashes;
    // The height may be a peer's, ahead of this node's own chain, so the database can lack what is
    // asked for.
    if (reader.GetBlockHashsByBlockHeight(height, blockHashes) != DB_SUCCESS)
    {
        Print("Get block hash failed");
        return -4;
    }
    // One height can hold several blocks, so each hash found there is followed.
    for (const auto& hash : blockHashes)
    {
        std::string raw;
        reader.GetBlockByBlockHash(hash, raw);
        if (!budget.Take(raw.size()))
        {
            return Refuse(ack);
        }
        ack.add_blocks(raw);
    }

    // Stakes.
    std::vector<std::string> stakers;
    // This list serves twice: as the pledge addresses of the answer and as the stakers whose
    // transactions are read further down. If it cannot be read, both parts are left without
    // entries from it.
    if (reader.GetStakeAddress(stakers) != DB_SUCCESS)
    {
        Print("Get all stake address failed!");
    }
    for (const auto& staker : stakers)
    {
        if (!budget.Take(staker.size()))
        {
            return Refuse(ack);
        }
        ack.add_pledgeaddr(staker);
    }
    std::vector<std::string> mainStakes;
    // Just the hashes of the main address's own stakes; their transactions arrive with those of
    // the other stakers below.
    if (reader.GetStakeAddressUtxo(mainAddr, mainStakes) != DB_SUCCESS)
    {
        Print("Get stake utxo from address failed!");
    }
    for (const auto& utxo : mainStakes)
    {
        if (!budget.Take(utxo.size()))
        {
            return Refuse(ack);
        }
        ack.add_pledgeutxo(utxo);
    }
    // Counts over all stakers together, not per staker, so many small stakers reach the limit as
    // surely as one large one.
    size_t stakeTxs = 0;
    for (const auto& staker : stakers)
    {
        std::vector<std::string> utxos;
        if (reader.GetStakeAddressUtxo(staker, utxos) != DB_SUCCESS)
        {
            Print("Get Stake Address Utxo failed");
            continue;
        }
        for (const auto& utxo : utxos)
        {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS)
            {
                ERRORLOG("Get stake tx error");
                Print("Get stake tx error!");
                continue;
            }
            // Checked before counting and charging, so stakes left out here use up neither limit.
            if (!StakeDataReadable(raw))
            {
                ERRORLOG("stake tx {} of {} has no readable TxInfo.StakeType", utxo, staker);
                continue;
            }
            // The counter is raised first, so with a limit of 3 the third transaction passes and
            // the fourth is refused. In that case the budget is not asked, as the first test
            // already decides.
            if (++stakeTxs > kSdkMaxStakeTxs || !budget.Take(staker.size() + utxo.size() + raw.size()))
            {
                ERRORLOG("snapshot: stakes pass {} transactions or {} bytes", kSdkMaxStakeTxs, kQueryAnswerMaxBytes);
                return Refuse(ack);
            }
            SDKPledgeTx* item = ack.add_pledgetx();
            item->set_address(staker);
            item->set_utxo(utxo);
            item->set_tx(raw);
            Print("***************** ");
        }
    }
    std::cout << "ack.pledgetx() size = " << ack.pledgetx_size() << std::endl;

    // Investment taken in by each address as a node.
    for (const auto& address : addresses)
    {
        // A negative code leaves out this address and goes on with the next. The items are not
        // charged to the budget: there is at most one per requested address, and that number was
        // bounded at the start.
        uint64_t amount = 0;
        const int ret = MagicSingleton<BonusAddrCache>::GetInstance()->getAmount(address, amount);
        if (ret < 0)
        {
            ERRORLOG("invest BonusAddr: {}, ret:{}", address, ret);
            std::cout << "invest BonusAddr: {}, ret:{}" << std::endl;
            continue;
        }
        SDKBonusamout* item = ack.add_bonusamount();
        item->set_address(address);
        item->set_invest_amount(amount);
    }

    std::vector<std::string> bonusAddrs;
    // Affects the console message alone. The loop below runs either way and does nothing for an
    // empty list.
    if (reader.GetBonusAddrByInvestAddr(mainAddr, bonusAddrs) == DB_SUCCESS && !bonusAddrs.empty())
    {
        Print("The investor have already invested in a node!");
    }
    for (const auto& node : bonusAddrs)
    {
        if (!budget.Take(node.size()))
        {
            return Refuse(ack);
        }
        ack.add_bonusaddr(node);
    }

    // Here the node is the target named in the request, and missing transactions are logged too.
    // The same gathering runs for the main address further down, into the claim parts.
    if (!GatherInvestors(reader, req->toaddr(), budget, true, ack.mutable_investedaddr(),
                         ack.mutable_bonusaddrinvestutxos(), ack.mutable_bonustx()))
    {
        return Refuse(ack);
    }

    // Both totals start at 0 and are set after a failed read as well, so a 0 can also mean that
    // the total could not be read.
    uint64_t m2 = 0;
    if (reader.GetM2(m2) != DB_SUCCESS)
    {
        Print("GetM2 failed!");
    }
    ack.set_m2(m2);
    uint64_t totalInvest = 0;
    if (reader.GetTotalInvestAmount(totalInvest) != DB_SUCCESS)
    {
        Print("GetTotalInvestAmount failed!");
    }
    ack.set_totalinvest(totalInvest);

    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    if (ca_algorithm::GetAbnormalSignAddrListByPeriod(req->time(), abnormal, counts) < 0)
    {
        Print("GetAbnormalSignAddrListByPeriod failed!");
    }
    std::cout << "addrSignCnt size = " << counts.size() << std::endl;
    // The map is unordered, so the order of these items can differ between answers and carries no
    // meaning.
    for (const auto& [addr, count] : counts)
    {
        // A fixed ten bytes are charged beside the address, whatever the count: an address of 40
        // characters costs 50.
        if (!budget.Take(addr.size() + 10))
        {
            return Refuse(ack);
        }
        AbnormalAddrCnt* item = ack.add_abnormaladdr_cnt();
        item->set_address(addr);
        item->set_count(count);
    }

    // Now the main address is taken as the node, which gives the people who invested in it rather
    // than the nodes it invested in. Missing transactions are printed but not logged.
    if (!GatherInvestors(reader, mainAddr, budget, false, ack.mutable_claiminvestedaddr(),
                         ack.mutable_claimbonusaddrinvestutxos(), ack.mutable_claimbonustx()))
    {
        return Refuse(ack);
    }

    // The period comes from the request's time, not from this node's clock, so the asker chooses
    // which day's claims are answered. Finding none is a normal result and is not reported.
    std::vector<std::string> claims;
    const DBStatus claimStatus =
        reader.GetBonusUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(req->time()), claims);
    if (claimStatus != DB_SUCCESS && claimStatus != DB_NOT_FOUND)
    {
        Print("GetBonusUtxoByPeriod failed!");
    }
    // Walks the stored list from its end, so the claims come out in the reverse of the database's
    // order.
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    {
        std::string raw;
        if (reader.GetTransactionByHash(*it, raw) != DB_SUCCESS)
        {
            Print("Invest tx not found!");
            continue;
        }
        if (!budget.Take(it->size() + raw.size()))
        {
            return Refuse(ack);
        }
        Claimtx* item = ack.add_claimtx();
        item->set_utxo(*it);
        item->set_tx(raw);
    }
    return 0;
}

int HandleGetSDKAllNeedReq(const std::shared_ptr<GetSDKReq>& req, const MsgData& from)
{
    // The -10 here must match the keys of the code map: kSdkTooLarge is -6, is sent as -16 and is
    // looked up under -16.
    return ServeQuery(req, from, GetSDKAllNeedReq(), -10, &GetSDKAllNeed);
}
