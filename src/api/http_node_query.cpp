// The stake node list, bonus, delegate and address role endpoints.
#include "api/http_node_query.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "ca/algorithm_reward.h"
#include "ca/algorithm_signers.h"
#include "ca/query_nodes.h"
#include "ca/tx_qualification.h"
#include "ca/tx_verify_node.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

// Serves read-only questions about staking nodes, their signers and investors, and the roles of
// one address. Each route passes its request and answer types, a log name and a worker function to
// ServeJsonEndpoint; the worker fills the answer record and ends with Refuse, which carries the
// success code 0 as well as the failures. Workers that depend on the time take Now() once and hand
// it on to BonusInfoAt or AddrTypeAt. No state is shared between requests: those that read the
// database directly open their own DBReader.
bool ProtobufJson(const google::protobuf::Message& message, std::string& text)
{
    return google::protobuf::util::MessageToJsonString(message, &text).ok();
}

void StakeNodeListReply(const GetAllStakeNodeListAck& answer, const ProtoToJson& toJson,
                        get_all_stake_node_list_ack& ack)
{
    std::string text;
    if (!toJson(answer, text))
    {
        // The text is no JSON: answered as a refusal, never parsed.
        API_CONSOLE_ERROR("protobuff to json fail");
        ERRORLOG("GetAllStakeNodeList: protobuff to json fail");
        return Refuse(ack, kStakeNodeListJsonFailCode, "protobuff to json fail");
    }
    // parse throws on malformed text, so a converter that returns true must have written valid
    // JSON.
    ack.list = nlohmann::json::parse(text);
    // The code is copied from the answer, so a failed node query still comes with the list it
    // left.
    Refuse(ack, answer.code(), answer.message());
}

namespace
{
uint64_t Now() { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); }

void GetAllStakeNodeList(const get_all_stake_node_list_req&, get_all_stake_node_list_ack& ack)
{
    GetAllStakeNodeListAck answer;
    // Only a nonzero result overwrites the code; on 0 the answer keeps the code and message that
    // the call put into it.
    const int ret = GetAllStakeNodeListReqImpl(nullptr, answer);
    if (ret != 0)
    {
        answer.set_code(ret);
    }
    StakeNodeListReply(answer, ProtobufJson, ack);
}

void GetBonusInfo(const getAllbonusInfoReq&, getAllbonusInfoAck& ack) { BonusInfoAt(Now(), ack); }

// Walks from the node to its investors, from each investor to its investment transactions, and
// from each transaction to its invested amount. The first failed step ends the request.
void GetDelegateInfo(const GetDelegateReq& req, GetDelegateAck& ack)
{
    const std::string node = StripLeading0x(req.addr);
    // Investors already collected are dropped before the refusal, so a failure halfway through
    // never answers with a partial list.
    auto fail = [&ack](int code, const char* message) {
        ERRORLOG("GetDelegateInfo: {}", message);
        ack.info.clear();
        Refuse(ack, code, message);
    };
    DBReader reader;
    std::vector<std::string> investors;
    const DBStatus status = reader.GetInvestAddrsByBonusAddr(node, investors);
    // A node that nobody invested in is no error: the loops have nothing to do and the answer is 0
    // with no investors.
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        return fail(-1, "Database abnormal, Get invest addrs by node failed!");
    }
    // With 998 investors the sum is 999 and passes; with 999 it is 1000 and the request is refused
    // before any transaction is read.
    if (investors.size() + 1 > kDelegateMaxInvestors)
    {
        return fail(-2, "The account number to be invested have been invested by 999 people!");
    }
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        // Not found is a failure here, unlike above, because this investor was just listed for the
        // node.
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos) != DB_SUCCESS)
        {
            return fail(-3, "Database abnormal, Get bonus addr invest utxos by bonusAddr failed!");
        }
        // Every transaction is read and parsed, even once the investor's amount is set, so a later
        // unreadable one still fails the request.
        for (const auto& utxo : utxos)
        {
            std::string raw;
            if (reader.GetTransactionByHash(utxo, raw) != DB_SUCCESS)
            {
                return fail(-4, "Database abnormal, Get transaction by hash failed!");
            }
            CTransaction tx;
            if (!tx.ParseFromString(raw))
            {
                return fail(-5, "Failed to parse transaction body!");
            }
            // Stays 0 when no output goes to the virtual investment address; otherwise the first
            // such output decides and later ones are not added.
            uint64_t amount = 0;
            for (const auto& out : tx.utxo().vout())
            {
                if (out.addr() == global::ca::kVirtualInvestAddr)
                {
                    amount = static_cast<uint64_t>(out.value());
                    break;
                }
            }
            // The investor's first transaction in stored order fixes its amount.
            ack.info.emplace(addHexPrefix(investor), std::to_string(amount));
        }
    }
    Refuse(ack, 0, "success");
}

void GetAddrType(const getAddrTypeReq& req, getAddrTypeAck& ack) { AddrTypeAt(Now(), req, ack); }
}  // namespace

void BonusInfoAt(uint64_t now, getAllbonusInfoAck& ack)
{
    auto time = MagicSingleton<TimeUtil>::GetInstance();
    // The factor turns seconds into the microseconds used by `now`: a day start of 1700006400
    // becomes 1700006400000000.
    const uint64_t dayStart = static_cast<uint64_t>(time->GetMorningTime(static_cast<int64_t>(now))) * 1000000ULL;
    // The call fills both maps, but only `counts` goes into the answer.
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    // A day without a stored signer list (nobody signed, or a chain of the genesis
    // block alone) fails like an unreadable one.
    if (ca_algorithm::GetAbnormalSignAddrListByPeriod(now, abnormal, counts) < 0)
    {
        ERRORLOG("DB get sign addr failed!");
        ack.info = nullptr;
        return Refuse(ack, -1, "DB get sign addr failed!");
    }
    ack.info = nlohmann::json::object();
    ack.info["time"] = std::to_string(dayStart);
    // The first push_back turns the missing "addr_count" into an array, which is why an empty map
    // leaves the key out. The entries follow the hash map's order, so callers cannot rely on any
    // sorting.
    for (const auto& [addr, count] : counts)
    {
        ack.info["addr_count"].push_back({{"address", addHexPrefix(addr)}, {"count", count}});
    }
    Refuse(ack, 0, "message");
}

// Staked and invested are looked up independently; bonus is examined only for a qualified address,
// so isBonus is never true while isQualified is false.
void AddrTypeAt(uint64_t now, const getAddrTypeReq& req, getAddrTypeAck& ack)
{
    const std::string addr = remove0xPrefix(req.addr);
    DBReader reader;
    std::vector<std::string> stakes;
    // Only the status matters; the outputs found are not used.
    ack.isStaked = reader.GetStakeAddressUtxo(addr, stakes) == DB_SUCCESS;
    std::vector<std::string> nodes;
    ack.isInvested = reader.GetBonusAddrByInvestAddr(addr, nodes) == DB_SUCCESS;
    std::map<std::string, uint64_t> values;
    ack.isQualified = false;
    ack.isBonus = false;
    // Both checks must return 0, and the qualification is not checked when the bonus calculation
    // fails. The calculated values themselves are not used.
    if (ca_algorithm::CalcBonusValue(now, addr, values, false) == 0 && CheckVerifyNodeQualification(addr) == 0)
    {
        ack.isQualified = true;
        ack.isBonus = CheckBonusQualification(addr, now, true, now) == 0;
    }
    // Failed checks show up only as false flags; the code is 0 in every case.
    Refuse(ack, 0, "success");
}

void _GetAllStakeNodeListnowledge(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<get_all_stake_node_list_req, get_all_stake_node_list_ack>(request, response,
                                                                                 "GetAllStakeNodeList",
                                                                                 GetAllStakeNodeList);
}

void _ApiGetAllBonusInfo(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getAllbonusInfoReq, getAllbonusInfoAck>(request, response, "GetBonusInfo", GetBonusInfo);
}

void _ApiGetDelegateInfoReq(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<GetDelegateReq, GetDelegateAck>(request, response, "GetDelegateInfo", GetDelegateInfo);
}

void _ApiGetAddrType(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getAddrTypeReq, getAddrTypeAck>(request, response, "GetAddrType", GetAddrType);
}
