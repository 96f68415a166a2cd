#ifndef ZOR_API_HTTP_NODE_QUERY_H
#define ZOR_API_HTTP_NODE_QUERY_H

#include <cstdint>
#include <functional>
#include <string>

#include <google/protobuf/message.h>

#include "api/rpc_tx.h"
#include "interface.pb.h"

// The stake, bonus, delegate and role endpoints (routes in http_api.h). The work of the
// two that depend on the time takes it as `now` (UTC microseconds), so that a day can
// be judged as of any instant; the routes pass the current time.

// The reply code of "/GetAllStakeNodeList" when its answer cannot be converted to JSON.
inline constexpr int kStakeNodeListJsonFailCode = 9092;
// Investors "/GetDelegateInfo" lists; from this many on it refuses (-2).
inline constexpr size_t kDelegateMaxInvestors = 999;

// A message as protobuf JSON into `text`; false when it cannot be converted.
using ProtoToJson = std::function<bool(const google::protobuf::Message&, std::string&)>;
// The protobuf JSON printer.
bool ProtobufJson(const google::protobuf::Message& message, std::string& text);
// "/GetAllStakeNodeList" from the known-nodes answer: "list" = the answer as `toJson`
// gives it, with the answer's code and message; when `toJson` fails, the refusal
// kStakeNodeListJsonFailCode "protobuff to json fail" and the text is never parsed.
void StakeNodeListReply(const GetAllStakeNodeListAck& answer, const ProtoToJson& toJson,
                        get_all_stake_node_list_ack& ack);

// "/GetBonusInfo": 0 "message" with "info" = {"time": day start of now, "addr_count":
// the signers of the day before, absent when none of them signed}; -1 "DB get sign addr
// failed!" with "info" null when the day before has no signer list or it is unreadable.
void BonusInfoAt(uint64_t now, getAllbonusInfoAck& ack);
// "/GetAddrType" of `addr` (strip rule B applied) as of now.
void AddrTypeAt(uint64_t now, const getAddrTypeReq& req, getAddrTypeAck& ack);

#endif
