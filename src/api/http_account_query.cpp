// The account queries.
#include <algorithm>
#include <string>
#include <vector>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/peer_entry.h"
#include "api/rpc_tx.h"
#include "ca/tx_qualification.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// Works on the address without its "0x" and puts the prefix back only for the reply. Every way out
// goes through Refuse, which also writes the success outcome as code 0.
void GetBalance(const balanceReq& req, balanceAck& ack)
{
    const std::string addr = StripLeading0x(req.addr);
    // Set before the check, so a refused request also gets its address back.
    ack.addr = addHexPrefix(addr);
    if (!isValidAddress(addr))
    {
        WARNLOG("GetBalance: address is invalid: {}", addr);
        return Refuse(ack, -1, "address is invalid");
    }
    uint64_t balance = 0;
    const int ret = GetBalanceByUtxo(addr, balance);
    // -2: the address has no unspent output (it never received anything): balance 0.
    if (ret == -2)
    {
        // Whatever the call left in the variable is dropped, and the reply goes on to success with
        // "0".
        balance = 0;
    }
    else if (ret != 0)
    {
        ERRORLOG("GetBalance: GetBalanceByUtxo of {} failed: {}", addr, ret);
        return Refuse(ack, -2, "search balance failed");
    }
    // Sent as decimal text: a JSON reader that holds numbers as doubles would lose digits above
    // 2^53.
    ack.balance = std::to_string(balance);
    Refuse(ack, 0, "success");
}

void GetAccounts(const getaccountsReq&, getaccountsAck& ack)
{
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    std::vector<std::string> list;
    accounts->GetAccountList(list);
    // Sorting makes the reply independent of the order in which the account manager lists its
    // addresses.
    std::sort(list.begin(), list.end());
    const std::string defaultAddr = accounts->GetDefaultAddr();
    auto found = std::find(list.begin(), list.end(), defaultAddr);
    if (found != list.end())
    {
        // Moves the default address to the front and keeps the rest sorted: A, B, C, D with
        // default C becomes C, A, B, D. A default that is not in the list changes nothing.
        std::rotate(list.begin(), found, found + 1);
    }
    for (const auto& addr : list)
    {
        ack.acccountlist.push_back(addHexPrefix(addr));
    }
    Refuse(ack, 0, "success");
}

void GetPeerList(const getpeerlistReq&, getpeerlistAck& ack)
{
    // Each node's own line is read on its own (not one search over the joined
    // node-list text), so a name or logo a peer chose can never add or hide an entry.
    const std::vector<Node> nodes = MagicSingleton<PeerNode>::GetInstance()->GetNodelist();
    // Makes an empty node list answer [] instead of null.
    ack.peers = nlohmann::json::array();
    for (const Node& node : nodes)
    {
        nlohmann::json peer = PeerObject(node);
        // A null object marks an entry that cannot be shown; only this one is left out and the
        // loop goes on.
        if (peer.is_null())
        {
            DEBUGLOG("GetPeerList: the entry of {} is not shown", node.address);
            continue;
        }
        ack.peers.push_back(std::move(peer));
    }
    // Counts the skipped nodes too: five nodes with one skipped give size 5 and four peers.
    ack.size = static_cast<int32_t>(nodes.size());
    Refuse(ack, 0, "success");
}
}  // namespace

void _GetBalance(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<balanceReq, balanceAck>(request, response, "GetBalance", GetBalance);
}

void _GetAccounts(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getaccountsReq, getaccountsAck>(request, response, "GetAccounts", GetAccounts);
}

void _GetPeerList(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getpeerlistReq, getpeerlistAck>(request, response, "GetPeerList", GetPeerList);
}
