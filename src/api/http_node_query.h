#ifndef ZOR_API_HTTP_NODE_QUERY_H
#define ZOR_API_HTTP_NODE_QUERY_H

#include <cstdint>

#include "api/rpc_tx.h"

// The stake, bonus, delegate and role endpoints (routes in http_api.h). The work of the
// two that depend on the time takes it as `now` (UTC microseconds), so that a day can
// be judged as of any instant; the routes pass the current time.

// The reply code of "/GetAllStakeNodeList" when its answer cannot be converted to JSON.
inline constexpr int kStakeNodeListJsonFailCode = 9092;
// Investors "/GetDelegateInfo" lists; from this many on it refuses (-2).
inline constexpr size_t kDelegateMaxInvestors = 999;

// "/GetBonusInfo": "info" = {"time": day start of now, "addr_count": the signers of the
// day before}; a day before without signers answers "time" alone.
void BonusInfoAt(uint64_t now, getAllbonusInfoAck& ack);
// "/GetAddrType" of `addr` (strip rule B applied) as of now.
void AddrTypeAt(uint64_t now, const getAddrTypeReq& req, getAddrTypeAck& ack);

#endif
