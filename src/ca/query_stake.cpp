/*
 * Answers four questions about stakes and investments from the database: an address's stakes, its
 * investments, the investors of a node, and how much more a node may take in. The two item lists
 * share FillItem, which follows an output hash to its transaction and block and skips entries it
 * cannot complete. The two sums over investors read transactions directly and give up at the first
 * unreadable one, since a sum with a gap would be wrong. List sizes are checked before the
 * transactions behind them are read, and the handlers at the end pass each work function to the
 * query frame with its code map.
 */
#include "ca/query_stake.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/query_bounds.h"
#include "ca/query_serve.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/json_depth.h"

namespace
{
namespace gca = global::ca;

// The log texts of one list kind.
struct ListTexts
{
    // Logged both when the transaction cannot be read and when it carries no hash.
    const char* txError;
    const char* blockHashError;
    const char* blockError;
};
// FillItem takes one of these by reference, so its shared steps log words that fit the list being
// built.
constexpr ListTexts kStakeTexts{"Get stake tx error", "Get stake block hash error", "Get stake block error"};
constexpr ListTexts kInvestTexts{"Get invest tx error", "Get pledge block hash error", "Get invest block error"};

// The "TxInfo" object of a transaction's JSON data; false (logged) when the data is no
// JSON object or has no such object.
bool ReadTxInfo(const CTransaction& tx, nlohmann::json& info)
{
    // Tested on the raw text, before the parser builds nested values from it.
    if (!JsonDepthWithin(tx.data()))
    {
        ERRORLOG("tx {} data nests too deep", tx.hash());
        return false;
    }
    // With exceptions switched off, malformed text gives a discarded value, which the next test
    // turns into a logged skip.
    const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        ERRORLOG("tx {} data is no JSON object", tx.hash());
        return false;
    }
    auto it = data.find(gca::kTxInfo);
    if (it == data.end() || !it->is_object())
    {
        ERRORLOG("tx {} data has no {}", tx.hash(), gca::kTxInfo);
        return false;
    }
    // Has to be a copy: the iterator points into the parsed document, which is destroyed on
    // return.
    info = *it;
    return true;
}

// The item of one stake or investment output hash, or false (logged unless the
// transaction has no owner) when it is to be skipped.
template <typename Item>
bool FillItem(DBReader& reader, const std::string& utxo, const std::string& virtualAddr, bool stake,
              const ListTexts& texts, Item& item)
{
    // Each lookup needs the result of the one before: output hash, transaction, block hash, block.
    // The item is written to only after the last test that can fail, so false leaves it as it
    // came.
    std::string raw;
    if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS)
    {
        ERRORLOG("{}", texts.txError);
        return false;
    }
    CTransaction tx;
    // A transaction of another shape is skipped, because the item's target and amount are read
    // from its outputs further down.
    if (!tx.ParseFromString(raw) || tx.utxo().vout_size() != gca::kAccountKindVoutCount)
    {
        ERRORLOG("invalid tx");
        return false;
    }
    // The transaction's own hash is the key for finding its block, so an empty one ends the lookup
    // here.
    if (tx.hash().empty())
    {
        ERRORLOG("{}", texts.txError);
        return false;
    }
    std::string blockHash;
    if (reader.GetBlockHashByTransactionHash(tx.hash(), blockHash) != DB_SUCCESS)
    {
        ERRORLOG("{}", texts.blockHashError);
        return false;
    }
    std::string blockRaw;
    if (reader.GetBlockByBlockHash(blockHash, blockRaw) != DB_SUCCESS)
    {
        ERRORLOG("{}", texts.blockError);
        return false;
    }
    // A block without a hash is treated like one that does not parse, since the hash is part of
    // the item.
    CBlock block;
    if (!block.ParseFromString(blockRaw) || block.hash().empty())
    {
        ERRORLOG("Block error");
        return false;
    }
    // The first owner becomes the sender below, and front() needs a list that is not empty.
    const std::vector<std::string> owners = TxHelper::GetTxOwner(tx);
    if (owners.empty())
    {
        return false;
    }
    // A plain transfer type has no TxInfo to show, so its detail stays unset and the item is still
    // listed. The other types must have a readable one or are skipped.
    if (tx.txtype() != static_cast<uint32_t>(gca::kTxTypeTx))
    {
        nlohmann::json info;
        if (!ReadTxInfo(tx, info))
        {
            return false;
        }
        if (stake)
        {
            // Asking a JSON value of another type for a string would throw, so the type is tested
            // before the get below.
            auto type = info.find(gca::kStakeType);
            if (type == info.end() || !type->is_string())
            {
                ERRORLOG("tx {} has no {}", tx.hash(), gca::kStakeType);
                return false;
            }
            item.set_detail(type->template get<std::string>());
        }
        else
        {
            // An investment shows its whole TxInfo object as JSON text, where a stake shows just
            // the stake type.
            item.set_detail(info.dump());
        }
    }
    item.set_blockhash(block.hash());
    // Narrowed to 32 bits, which holds heights up to 4294967295.
    item.set_blockheight(static_cast<uint32_t>(block.height()));
    item.set_utxo(utxo);
    item.set_time(tx.time());
    item.set_fromaddr(owners.front());
    // The first output to the virtual address decides. With 1000 to the virtual address and 50
    // back to the sender, the amount is 1000. If no output matches, target and amount stay unset
    // and the item still counts as filled.
    for (const auto& out : tx.utxo().vout())
    {
        if (out.addr() == virtualAddr)
        {
            item.set_toaddr(out.addr());
            item.set_amount(static_cast<uint64_t>(out.value()));
            break;
        }
    }
    return true;
}

// The value of the first "VirtualInvest" output; 0 without one.
uint64_t FirstInvestValue(const CTransaction& tx)
{
    // Stops at the first match, so a second such output in the same transaction is not counted.
    // The investor list adds up all of them instead.
    for (const auto& out : tx.utxo().vout())
    {
        if (out.addr() == gca::kVirtualInvestAddr)
        {
            return static_cast<uint64_t>(out.value());
        }
    }
    return 0;
}
}  // namespace

const std::map<int, std::string>& GetStakeListReqCode()
{
    // Keyed by the sent codes: the work function's -1 for an empty address is looked up as -11. A
    // new return code needs an entry here at its value minus 10.
    static const std::map<int, std::string> codes = {{0, "Get Stake List Success"},
                                                     {-1, ""},
                                                     {-11, "addr is empty !"},
                                                     {-12, " addr invalid"},
                                                     {-13, "Get Stake utxo error"},
                                                     {-14, "No stake"},
                                                     {kStakeListTooLarge - 10, "stake list too large"}};
    return codes;
}

const std::map<int, std::string>& GetInvestListReqCode()
{
    // Here -14 and -15 tell an unreadable investment list from an empty one.
    static const std::map<int, std::string> codes = {{0, "Get Invest List Success"},
                                                     {-1, ""},
                                                     {-11, "addr is empty !"},
                                                     {-12, " addr invalid !"},
                                                     {-13, "GetBonusAddr failed !"},
                                                     {-14, "GetBonusAddrInvestUtxos failed !"},
                                                     {-15, "No Invest"},
                                                     {kInvestListTooLarge - 10, "invest list too large"}};
    return codes;
}

const std::map<int, std::string>& GetAllInvestAddressReqCode()
{
    // An empty and an invalid address share one work code, -1, and therefore one entry at -11.
    static const std::map<int, std::string> codes = {{0, "Get AllInvestAddress Success"},
                                                     {-1, ""},
                                                     {-11, "The addr is empty /  addr invalid"},
                                                     {-12, "GetInvestAddrsByBonusAddr failed !"},
                                                     {-13, "No Invested addrs !"},
                                                     {-14, "GetBonusAddrInvestUtxos failed !"},
                                                     {-15, "GetTransactionByHash failed !"},
                                                     {kAllInvestAddressTooLarge - 10, "investor list too large"}};
    return codes;
}

const std::map<int, std::string>& GetRestInvestAmountReqCode()
{
    // These keys are the work function's codes unchanged, because its handler passes a shift of 0.
    // Moving them by 10 as in the other maps would break the lookup.
    static const std::map<int, std::string> codes = {
        {0, "success"},
        {-1, "Get invest addrs by node failed!"},
        {-2, "The account number to be invested have been invested by 999 people!"},
        {-3, "GetBonusAddrInvestUtxosByBonusAddr failed!"},
        {-4, "GetTransactionByHash failed!"},
        {-5, "Failed to parse transaction body!"},
        {-6, ""}};
    return codes;
}

int GetStakeListReqImpl(const std::shared_ptr<GetStakeListReq>& req, GetStakeListAck& ack)
{
    const std::string& addr = req->addr();
    if (addr.empty())
    {
        ERRORLOG("GetStakeListReqImpl: empty address");
        return -1;
    }
    if (!isValidAddress(addr))
    {
        ERRORLOG("GetStakeListReqImpl: invalid address {}", addr);
        return -2;
    }
    DBReader reader;
    std::vector<std::string> utxos;
    // A failed read and an empty list are told apart, as -3 and -4.
    if (reader.GetStakeAddressUtxo(addr, utxos) != DB_SUCCESS)
    {
        ERRORLOG("GetStakeListReqImpl: stake list of {} unreadable", addr);
        return -3;
    }
    if (utxos.empty())
    {
        ERRORLOG("GetStakeListReqImpl: no stake of {}", addr);
        return -4;
    }
    // Tested on the number of hashes, before the loop makes several database reads for each of
    // them.
    if (utxos.size() > kQueryMaxListItems)
    {
        ERRORLOG("GetStakeListReqImpl: {} stakes of {}, at most {}", utxos.size(), addr, kQueryMaxListItems);
        return kStakeListTooLarge;
    }
    AnswerBudget budget;
    // Reverses the stored order: hashes a, b, c are answered as c, b, a.
    std::reverse(utxos.begin(), utxos.end());
    for (const auto& utxo : utxos)
    {
        StakeItem item;
        // A skipped stake costs no budget and does not fail the query. If none of them can be
        // filled, the result is an empty list with code 0, not the "no stake" code.
        if (!FillItem(reader, utxo, gca::kVirtualStakeAddr, true, kStakeTexts, item))
        {
            continue;
        }
        // The finished item is measured before it is moved into the answer. Once one does not fit,
        // the earlier ones are cleared too, so a shortened list is not taken for the full one.
        if (!budget.Take(item.ByteSizeLong()))
        {
            ERRORLOG("GetStakeListReqImpl: the stakes of {} pass {} bytes", addr, kQueryAnswerMaxBytes);
            ack.clear_list();
            return kStakeListTooLarge;
        }
        *ack.add_list() = std::move(item);
    }
    return 0;
}

int GetInvestListReqImpl(const std::shared_ptr<GetInvestListReq>& req, GetInvestListAck& ack)
{
    const std::string& addr = req->addr();
    if (addr.empty())
    {
        ERRORLOG("GetInvestListReqImpl: empty address");
        return -1;
    }
    if (!isValidAddress(addr))
    {
        ERRORLOG("GetInvestListReqImpl: invalid address {}", addr);
        return -2;
    }
    DBReader reader;
    std::vector<std::string> nodes;
    if (reader.GetBonusAddrByInvestAddr(addr, nodes) != DB_SUCCESS)
    {
        ERRORLOG("GetInvestListReqImpl: nodes of {} unreadable", addr);
        return -3;
    }
    // The budget and the counter stand outside the node loop, so both limits hold for the whole
    // answer and not per node.
    AnswerBudget budget;
    size_t listed = 0;
    for (const auto& node : nodes)
    {
        std::vector<std::string> utxos;
        // The query is by pair: the hashes this address invested in this node. One unreadable pair
        // ends the query rather than being skipped.
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, addr, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetInvestListReqImpl: investments of {} at {} unreadable", addr, node);
            return -4;
        }
        // The node came from the address's own list, so having no investment there ends the query
        // with -5.
        if (utxos.empty())
        {
            ERRORLOG("GetInvestListReqImpl: no investment of {} at {}", addr, node);
            return -5;
        }
        // Counts hashes, including those FillItem later skips. With 3 at one node and 4 at the
        // next it stands at 7 before the second node's transactions are read.
        listed += utxos.size();
        if (listed > kQueryMaxListItems)
        {
            ERRORLOG("GetInvestListReqImpl: more than {} investments of {}", kQueryMaxListItems, addr);
            ack.clear_list();
            return kInvestListTooLarge;
        }
        // Reversed within one node; the nodes themselves keep the database's order.
        std::reverse(utxos.begin(), utxos.end());
        for (const auto& utxo : utxos)
        {
            InvestItem item;
            if (!FillItem(reader, utxo, gca::kVirtualInvestAddr, false, kInvestTexts, item))
            {
                continue;
            }
            if (!budget.Take(item.ByteSizeLong()))
            {
                ERRORLOG("GetInvestListReqImpl: the investments of {} pass {} bytes", addr, kQueryAnswerMaxBytes);
                ack.clear_list();
                return kInvestListTooLarge;
            }
            *ack.add_list() = std::move(item);
        }
    }
    return 0;
}

int GetAllInvestAddressReqImpl(const std::shared_ptr<GetAllInvestAddressReq>& req, GetAllInvestAddressAck& ack)
{
    const std::string& node = req->addr();
    if (node.empty() || !isValidAddress(node))
    {
        ERRORLOG("GetAllInvestAddressReqImpl: empty or invalid address {}", node);
        return -1;
    }
    // Set once the address has passed the check, so later error answers still name the node they
    // are about.
    ack.set_addr(node);
    DBReader reader;
    std::vector<std::string> investors;
    if (reader.GetInvestAddrsByBonusAddr(node, investors) != DB_SUCCESS)
    {
        ERRORLOG("GetAllInvestAddressReqImpl: investors of {} unreadable", node);
        return -2;
    }
    if (investors.empty())
    {
        ERRORLOG("GetAllInvestAddressReqImpl: no investor of {}", node);
        return -3;
    }
    // Limits the number of investors. The hashes of a single investor are not counted here.
    if (investors.size() > kQueryMaxListItems)
    {
        ERRORLOG("GetAllInvestAddressReqImpl: {} investors of {}, at most {}", investors.size(), node,
                 kQueryMaxListItems);
        return kAllInvestAddressTooLarge;
    }
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        // The list is cleared on failure, because earlier investors are already in it and would
        // look like the complete set.
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetAllInvestAddressReqImpl: investments of {} unreadable", investor);
            ack.clear_list();
            return -4;
        }
        // Starts anew for each investor and covers all their transactions: outputs of 100 and 50
        // to the virtual address give 150. An investor without hashes is listed with 0.
        uint64_t sum = 0;
        for (const auto& utxo : utxos)
        {
            std::string raw;
            CTransaction tx;
            // The parse runs only if the read succeeded, and both failures give -5.
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS || !tx.ParseFromString(raw))
            {
                ERRORLOG("GetAllInvestAddressReqImpl: transaction {} unreadable", utxo);
                ack.clear_list();
                return -5;
            }
            for (const auto& out : tx.utxo().vout())
            {
                if (out.addr() == gca::kVirtualInvestAddr)
                {
                    sum += static_cast<uint64_t>(out.value());
                }
            }
        }
        InvestAddressItem* item = ack.add_list();
        item->set_addr(investor);
        item->set_value(sum);
    }
    // The answer's own code and message are filled here in addition to the returned 0.
    ack.set_code(0);
    ack.set_message("success");
    return 0;
}

int GetRestInvestAmountReqImpl(const std::shared_ptr<GetRestInvestAmountReq>& req, GetRestInvestAmountAck& ack)
{
    const std::string& node = req->addr();
    DBReader reader;
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(node, investors);
    // DB_NOT_FOUND counts as having no investors yet, so such a node is offered the whole cap.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("Get invest addrs by node failed!");
        return -1;
    }
    // The 1 stands for a further investor, who must still fit. With a limit of 10, nine existing
    // investors pass and ten are refused, even if the one asking is already among them.
    if (investors.size() + 1 > kRestInvestMaxInvestors)
    {
        ERRORLOG("The account number to be invested have been invested by 999 people!");
        return -2;
    }
    uint64_t invested = 0;
    // The amount is set after this loop, so a failure inside it returns a code without a
    // half-finished figure.
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
            return -3;
        }
        for (const auto& utxo : utxos)
        {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS)
            {
                ERRORLOG("GetTransactionByHash failed!");
                return -4;
            }
            CTransaction tx;
            if (!tx.ParseFromString(raw))
            {
                ERRORLOG("Failed to parse transaction body!");
                return -5;
            }
            // Runs over all investors and all their transactions, since the cap applies to the
            // node as a whole.
            invested += FirstInvestValue(tx);
        }
    }
    uint64_t top = 0;
    // The chain height is needed only to choose the cap, but without it no amount can be given.
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -6;
    }
    // While the top block is still 0 a separate cap applies. With a cap of 1000 and 300 invested
    // the answer is 700; with 1000 or more it is 0.
    const uint64_t cap = top == 0 ? kRestInvestCapAtGenesis : kRestInvestCap;
    // The investment rules keep the total within the cap; a total past it answers 0,
    // not a wrapped amount.
    ack.set_amount(invested >= cap ? 0 : cap - invested);
    ack.set_addr(node);
    return 0;
}

int HandleGetStakeListReq(const std::shared_ptr<GetStakeListReq>& req, const MsgData& from)
{
    // The shift of -10 and the code map belong together: -4 for no stake goes out as -14.
    return ServeQuery(req, from, GetStakeListReqCode(), -10, &GetStakeListReqImpl);
}

int HandleGetInvestListReq(const std::shared_ptr<GetInvestListReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetInvestListReqCode(), -10, &GetInvestListReqImpl);
}

int HandleGetAllInvestAddressReq(const std::shared_ptr<GetAllInvestAddressReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetAllInvestAddressReqCode(), -10, &GetAllInvestAddressReqImpl);
}

int HandleGetRestInvestAmountReq(const std::shared_ptr<GetRestInvestAmountReq>& req, const MsgData& from)
{
    // No shift here, unlike the three handlers above, so the work codes are sent as they are and
    // match the map's keys directly.
    return ServeQuery(req, from, GetRestInvestAmountReqCode(), 0, &GetRestInvestAmountReqImpl);
}
