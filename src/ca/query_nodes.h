#ifndef ZOR_CA_QUERY_NODES_H
#define ZOR_CA_QUERY_NODES_H

#include <map>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "interface.pb.h"

// The peer queries of the nodes: the known nodes with their stake standing, the sign
// counts of the previous day, and today's bonus of each investor of a node. Work
// functions return 0 or their own negative code; the handlers run them in the query
// frame (interface.h). Any thread.

const std::map<int, std::string>& GetAllStakeNodeListReqCode();
const std::map<int, std::string>& GetSignCountListReqCode();
const std::map<int, std::string>& GetBonusListReqCode();

// Every peer of the node map (address order) and then the self node whose stake lookup
// does not fail, with "0x" before the address; a node that never staked is listed.
// Without peers the answer's own code and message are -1 "peerlist is empty". Always 0.
// `req` may be empty.
int GetAllStakeNodeListReqImpl(const std::shared_ptr<GetAllStakeNodeListReq>& req, GetAllStakeNodeListAck& ack);
// The sign count of every signer of the previous day period. 0; -1 the default
// account's address is invalid.
int GetSignCountListReqImpl(const std::shared_ptr<GetSignCountListReq>& req, GetSignCountListAck& ack);
// Today's bonus per investor of the node, by ascending investor address. 0; -1 empty
// bonus address; -2 invalid; -3 the bonus calculation failed (`bonusAddr` filled).
int GetBonusListReqImpl(const std::shared_ptr<GetBonusListReq>& req, GetBonusListAck& ack);

int HandleGetAllStakeNodeListReq(const std::shared_ptr<GetAllStakeNodeListReq>& req, const MsgData& from);
int HandleGetSignCountListReq(const std::shared_ptr<GetSignCountListReq>& req, const MsgData& from);
int HandleGetBonusListReq(const std::shared_ptr<GetBonusListReq>& req, const MsgData& from);

#endif
