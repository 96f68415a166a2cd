// The stake and investment output lookups.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

namespace
{
// Maps each stake transaction of the address to its staked amount. An address without a stake list
// is refused, but a single unreadable transaction does not fail the request.
void GetStakeUtxo(const get_stakeutxo_req& req, get_stakeutxo_ack& ack)
{
    const std::string addr = StripLeading0x(req.fromAddr);
    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetStakeAddressUtxo(addr, hashes) != DB_SUCCESS)
    {
        WARNLOG("GetStakeUtxo: no stake list for {}", addr);
        return Refuse(ack, -1, "fromaddr not stake!");
    }
    for (const auto& hash : hashes)
    {
        std::string raw;
        CTransaction tx;
        if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS || !tx.ParseFromString(raw))
        {
            // A failed parse can leave some fields filled; clearing them makes the output loop
            // below skip this hash.
            tx.Clear();  // left out: no outputs
        }
        // Every output rewrites the same entry, so the last write stands: outputs of 5 to another
        // address and then 100 to the stake address store 0, then 100. In the reverse order 100 is
        // stored twice. A transaction with outputs but no stake output is listed with 0.
        int64_t staked = 0;
        for (const auto& vout : tx.utxo().vout())
        {
            if (vout.addr() == global::ca::kVirtualStakeAddr)
            {
                staked = vout.value();
            }
            ack.utxos["0x" + hash] = staked;
        }
    }
    Refuse(ack, 0, "success");
    DEBUGLOG("GetStakeUtxo: {}", ack._paseToString());
}

// Here fromAddr is the investor and toAddr the node; the database call takes the node first.
void GetDisinvestUtxo(const get_disinvestutxo_req& req, get_disinvestutxo_ack& ack)
{
    const std::string investor = StripLeading0x(req.fromAddr);
    const std::string node = StripLeading0x(req.toAddr);
    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, hashes) != DB_SUCCESS)
    {
        WARNLOG("GetDisinvestUtxo: no investment of {} in {}", investor, node);
        return Refuse(ack, -1, "The address has no investment in anyone");
    }
    // The answer lists the hashes in the opposite of their stored order.
    std::reverse(hashes.begin(), hashes.end());
    for (const auto& hash : hashes)
    {
        ack.utxos["utxo"].push_back("0x" + hash);
    }
    Refuse(ack, 0, "success");
    DEBUGLOG("GetDisinvestUtxo: {}", ack._paseToString());
}
}  // namespace

void _GetStakeUtxo(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<get_stakeutxo_req, get_stakeutxo_ack>(request, response, "GetStakeUtxo", GetStakeUtxo);
}

void _GetDisinvestUtxo(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<get_disinvestutxo_req, get_disinvestutxo_ack>(request, response, "GetDisinvestUtxo",
                                                                     GetDisinvestUtxo);
}
