#ifndef ZOR_CA_QUERY_STAKE_H
#define ZOR_CA_QUERY_STAKE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "interface.pb.h"

// The peer queries of stakes and investments: the stake outputs of an address, the
// investments of an investor, the investors of a node with their totals, and how much
// more a node may take in. Work functions read committed data through their own
// DBReader and return 0 or their own negative code; the handlers run them in the query
// frame (interface.h). Any thread.

// Investment cap of one node at chain top 0, and from height 1 on (units of 10^-8).
inline constexpr uint64_t kRestInvestCapAtGenesis = 25000000000000ULL;  // 250 000 coins
inline constexpr uint64_t kRestInvestCap = 150000000000000ULL;          // 1 500 000 coins
// Investors a node may have, the new one included.
inline constexpr size_t kRestInvestMaxInvestors = 999;

// Work codes of the answer bound (kQueryMaxListItems items or kQueryAnswerMaxBytes):
// the list gathered so far is dropped.
inline constexpr int kStakeListTooLarge = -5;         // sent -15
inline constexpr int kInvestListTooLarge = -6;        // sent -16
inline constexpr int kAllInvestAddressTooLarge = -6;  // sent -16

const std::map<int, std::string>& GetStakeListReqCode();
const std::map<int, std::string>& GetInvestListReqCode();
const std::map<int, std::string>& GetAllInvestAddressReqCode();
const std::map<int, std::string>& GetRestInvestAmountReqCode();

// The stakes of `addr`, last stored first; a stake whose transaction, block or data
// cannot be read (data not JSON or without TxInfo.StakeType included) is logged and
// skipped. 0; -1 empty address; -2 invalid; -3 stake list unreadable or none; -4 it is
// empty; kStakeListTooLarge.
int GetStakeListReqImpl(const std::shared_ptr<GetStakeListReq>& req, GetStakeListAck& ack);
// The investments of `addr`, node by node in stored order, last stored first within a
// node; skipped as the stake list skips. 0; -1 empty; -2 invalid; -3 its nodes
// unreadable; -4 its investments at a node unreadable; -5 none at a node (items
// already listed stay); kInvestListTooLarge.
int GetInvestListReqImpl(const std::shared_ptr<GetInvestListReq>& req, GetInvestListAck& ack);
// Each investor of the node with the sum of its invested outputs there; on 0 the
// answer's own code 0 and message "success". -1 empty or invalid address; -2
// investors unreadable or none recorded; -3 the list is empty; -4 an investor's
// investments unreadable; -5 a transaction unreadable; kAllInvestAddressTooLarge.
int GetAllInvestAddressReqImpl(const std::shared_ptr<GetAllInvestAddressReq>& req, GetAllInvestAddressAck& ack);
// The cap less the invested total, never below 0. 0; -1 investors unreadable; -2
// already 999 investors; -3 investments unreadable; -4 a transaction unreadable; -5
// one unparsable; -6 top unreadable.
int GetRestInvestAmountReqImpl(const std::shared_ptr<GetRestInvestAmountReq>& req, GetRestInvestAmountAck& ack);

int HandleGetStakeListReq(const std::shared_ptr<GetStakeListReq>& req, const MsgData& from);
int HandleGetInvestListReq(const std::shared_ptr<GetInvestListReq>& req, const MsgData& from);
int HandleGetAllInvestAddressReq(const std::shared_ptr<GetAllInvestAddressReq>& req, const MsgData& from);
int HandleGetRestInvestAmountReq(const std::shared_ptr<GetRestInvestAmountReq>& req, const MsgData& from);

#endif
