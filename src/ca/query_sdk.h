#ifndef ZOR_CA_QUERY_SDK_H
#define ZOR_CA_QUERY_SDK_H

#include <map>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "sdk.pb.h"

// The light-wallet snapshot: in one answer everything a wallet without a chain needs
// to build stake, investment, bonus and transfer transactions itself (qualified
// nodes and their height, its outputs, the blocks at that height, every stake, the
// investment state of its address and of a target node, totals, yesterday's sign
// counts, today's bonus claims). Read only; any thread.

// Work codes of the bounds (query_bounds.h): more than kSdkMaxAddresses addresses
// asked, or the answer would pass kQueryAnswerMaxBytes / kSdkMaxStakeTxs / an
// address's kQueryMaxListItems outputs (everything gathered is then dropped but the
// node list and height).
inline constexpr int kSdkTooManyAddresses = -5;  // sent -15
inline constexpr int kSdkTooLarge = -6;          // sent -16

const std::map<int, std::string>& GetSDKAllNeedReq();

// 0, or -1 no address; -2 an invalid one; -3 no qualified node (height 0); -4 the
// blocks at the height unreadable; the code of TxHelper::GetUtxos minus 10 (-12);
// kSdkTooManyAddresses; kSdkTooLarge. Later reads that fail are printed, logged and
// left out; a stake whose data is not JSON with TxInfo.StakeType is left out, logged.
int GetSDKAllNeed(const std::shared_ptr<GetSDKReq>& req, GetSDKAck& ack);

int HandleGetSDKAllNeedReq(const std::shared_ptr<GetSDKReq>& req, const MsgData& from);

#endif
