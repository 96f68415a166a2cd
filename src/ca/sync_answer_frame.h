#ifndef ZOR_CA_SYNC_ANSWER_FRAME_H
#define ZOR_CA_SYNC_ANSWER_FRAME_H

// The frame every synchronisation handler shares: the sender check and the hand-over
// of an answer to the wait that asked for it. Any thread.

#include <string>

#include <google/protobuf/message.h>

#include "net/msg_data.h"

// true when the connection `from` came on belongs to the peer whose address is
// `claimedId` (PeerNode::PeerNodeVerifyNodeId). On false logs at error level
// "<handlerName> PeerNodeVerifyNodeId error", the text alone for an empty name, and
// nothing of its own for a null name.
bool SyncSenderIs(const MsgData& from, const std::string& claimedId, const char* handlerName);

// Hands the serialised answer to GlobalDataManager::AddWaitData(msgId, senderId, …);
// the registry drops it unless a wait `msgId` is open and expects `senderId`.
void StoreSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId,
                     const std::string& senderId);

// The whole answer-handler frame: -1 when SyncSenderIs fails, else the answer is
// stored under `msgId` and `senderId` and 0 returned.
int PassSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId, const std::string& senderId,
                   const MsgData& from, const char* handlerName);

#endif
