#ifndef ZOR_CA_QUERY_CHAIN_H
#define ZOR_CA_QUERY_CHAIN_H

#include <map>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "interface.pb.h"

// The peer queries of plain chain facts: the blocks at a height with their signers,
// the balance and the unspent outputs of an address, the node's own identity and the
// chain height. Each work function reads committed data through its own DBReader, fills
// the answer and returns 0 or its own negative code; the handler runs it in the query
// frame (interface.h), which shifts the code and answers once. Any thread.

// Heights from which the block query lists the blocks ten heights lower.
inline constexpr uint64_t kBlockQueryLagFrom = 500;
inline constexpr uint64_t kBlockQueryLag = 10;

// Work codes beside those of the tables: the address has more unspent outputs than
// an answer may list (kQueryMaxListItems).
inline constexpr int kBalanceTooManyUtxos = -7;  // sent -17
inline constexpr int kUtxoTooManyUtxos = -3;     // sent -103

const std::map<int, std::string>& GetBlockReqCode();
const std::map<int, std::string>& GetBalanceReqCode();
const std::map<int, std::string>& GetNodeInfoReqCode();
const std::map<int, std::string>& GetUtxoReqCode();
const std::map<int, std::string>& GetHeightReqCode();

// The blocks at the listed height (the requested one, or ten lower from 500 on),
// earliest first, each with one signer address per signature; `height` and
// `timestamp` (the newest block at the requested height) only when that height is
// stored. A block that cannot be read or parsed is left out, logged. 0; -2 the hashes
// at the listed height unreadable.
int GetBlockReqImpl(const std::shared_ptr<GetBlockReq>& req, GetBlockAck& ack);
// The sum of the address's outputs over the transactions of its UTXO list. 0; -1
// empty address; -2 invalid; -3 no UTXO list; -4 list unreadable; -5 a transaction
// unreadable; -6 one unparsable; kBalanceTooManyUtxos.
int GetBalanceReqImpl(const std::shared_ptr<GetBalanceReq>& req, GetBalanceAck& ack);
// Default account address, public IPv4 text, top height, kNodeVersion. 0; -1 top
// unreadable (address and ip stay filled).
int GetNodeInfoReqImpl(const std::shared_ptr<GetNodeInfoReq>& req, GetNodeInfoAck& ack);
// The address's unspent outputs in hash order. 0; -1 empty or invalid address; the
// code of TxHelper::GetUtxos minus 10; kUtxoTooManyUtxos.
int GetUtxoReqImpl(const std::shared_ptr<GetUtxoReq>& req, GetUtxoAck& ack);
// 0 with the top height; -1 top unreadable.
int GetHeightReqImpl(const std::shared_ptr<GetHeightReq>& req, GetHeightAck& ack);

int HandleGetBlockReq(const std::shared_ptr<GetBlockReq>& req, const MsgData& from);
int HandleGetBalanceReq(const std::shared_ptr<GetBalanceReq>& req, const MsgData& from);
int HandleGetNodeInfoReqReq(const std::shared_ptr<GetNodeInfoReq>& req, const MsgData& from);
int HandleGetUtxoReq(const std::shared_ptr<GetUtxoReq>& req, const MsgData& from);
int HandleGetHeightReq(const std::shared_ptr<GetHeightReq>& req, const MsgData& from);

#endif
