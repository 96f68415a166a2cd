/*
 * Builds the answers to three peer requests: the nodes with a readable stake, the sign counts of a
 * period, and the bonus values of one address. Each request type has a handler that passes the
 * request, a table of code texts and a builder to the shared query helpers. The builder fills the
 * ack and returns a code, 0 for success. Nothing is kept here between requests but the constant
 * tables; node, account and time data come from process-wide singletons.
 */
#include "ca/query_nodes.h"

#include <unordered_map>
#include <vector>

#include "ca/algorithm_reward.h"
#include "ca/algorithm_signers.h"
#include "ca/query_serve.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/ip_port.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::map<int, std::string>& GetAllStakeNodeListReqCode()
{
    static const std::map<int, std::string> codes = {{0, "Get GetAllStakeNode List Success"}, {-1, ""}};
    return codes;
}

const std::map<int, std::string>& GetSignCountListReqCode()
{
    static const std::map<int, std::string> codes = {
        {0, "Get SignCountList List Success"}, {-1, ""}, {-11, "defaultAddr is invalid !"}};
    return codes;
}

// The negative keys match the returns of GetBonusListReqImpl: -1 empty address, -2 invalid
// address, -3 failed calculation. Change both together.
const std::map<int, std::string>& GetBonusListReqCode()
{
    static const std::map<int, std::string> codes = {
        {0, "Get Stake List Success !"}, {-1, "addr is empty !"}, {-2, "addr is invalid !"}, {-3, ""}};
    return codes;
}

int GetAllStakeNodeListReqImpl(const std::shared_ptr<GetAllStakeNodeListReq>& /*req*/, GetAllStakeNodeListAck& ack)
{
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    std::vector<Node> nodes = peers->GetNodelist();
    if (nodes.empty())
    {
        ack.set_code(-1);
        ack.set_message("peerlist is empty");
    }
    // This node is appended to the local list after the peers, so it passes the same stake check
    // and comes last in the answer if it is kept.
    nodes.push_back(peers->GetSelfNode());
    for (const auto& node : nodes)
    {
        // A negative result drops only this node; the remaining ones are still listed.
        if (ca_algorithm::GetPledgeTimeByAddr(node.address, global::ca::StakeType::Net) < 0)
        {
            ERRORLOG("GetAllStakeNodeListReqImpl: stake of {} unreadable", node.address);
            continue;
        }
        StakeNode* item = ack.add_list();
        // The prefix is put on here, so an address "ab12" is sent as "0xab12".
        item->set_addr("0x" + node.address);
        item->set_name(node.name);
        item->set_ip(IpPort::IpSz(node.publicIp));
        item->set_identity(node.identity);
        item->set_logo(node.logo);
        item->set_height(node.height);
        item->set_version(node.version);
    }
    return 0;
}

int GetSignCountListReqImpl(const std::shared_ptr<GetSignCountListReq>& /*req*/, GetSignCountListAck& ack)
{
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    if (!isValidAddress(self))
    {
        ERRORLOG("GetSignCountListReqImpl: default address {} invalid", self);
        return -1;
    }
    // The call fills both containers, but only the counts go into the answer.
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    ca_algorithm::GetAbnormalSignAddrListByPeriod(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(),
                                                  abnormal, counts);
    // The map is unordered, so the entries of the answer come in no fixed order.
    for (const auto& [addr, count] : counts)
    {
        SignCount* item = ack.add_list();
        item->set_addr(addr);
        item->set_count(static_cast<uint32_t>(count));
    }
    return 0;
}

int GetBonusListReqImpl(const std::shared_ptr<GetBonusListReq>& req, GetBonusListAck& ack)
{
    const std::string& bonusAddr = req->bonusaddr();
    if (bonusAddr.empty())
    {
        ERRORLOG("GetBonusListReqImpl: empty bonus address");
        return -1;
    }
    if (!isValidAddress(bonusAddr))
    {
        ERRORLOG("GetBonusListReqImpl: invalid bonus address {}", bonusAddr);
        return -2;
    }
    // Set before the calculation, so an ack that ends with -3 already carries the address, while
    // -1 and -2 leave it unset.
    ack.set_bonusaddr(bonusAddr);
    std::map<std::string, uint64_t> values;
    const int ret = ca_algorithm::CalcBonusValue(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(),
                                                 bonusAddr, values, false);
    if (ret != 0)
    {
        ERRORLOG("CalcBonusValue RET : {}", ret);
        return -3;
    }
    // The map is ordered, so items are added by ascending address text.
    for (const auto& [addr, value] : values)
    {
        BonusItem* item = ack.add_list();
        item->set_addr(addr);
        item->set_value(value);
    }
    return 0;
}

int HandleGetAllStakeNodeListReq(const std::shared_ptr<GetAllStakeNodeListReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetAllStakeNodeListReqCode(), -100, &GetAllStakeNodeListReqImpl);
}

int HandleGetSignCountListReq(const std::shared_ptr<GetSignCountListReq>& req, const MsgData& from)
{
    return ServeQuery(req, from, GetSignCountListReqCode(), -10, &GetSignCountListReqImpl);
}

int HandleGetBonusListReq(const std::shared_ptr<GetBonusListReq>& req, const MsgData& from)
{
    // The wrapper logs a non-zero code and returns it unchanged, so a -2 from the builder is still
    // -2 for RunQuery.
    const std::function<int(const std::shared_ptr<GetBonusListReq>&, GetBonusListAck&)> work =
        [](const std::shared_ptr<GetBonusListReq>& r, GetBonusListAck& ack) {
            const int ret = GetBonusListReqImpl(r, ack);
            if (ret != 0)
            {
                ERRORLOG("GetBonusListReqImpl ret : {}", ret);
            }
            return ret;
        };
    return RunQuery<GetBonusListReq, GetBonusListAck>(req, GetBonusListReqCode(), 0, work,
                                                      ReplyOn<GetBonusListAck>(from));
}
