#include "ca/sync_answer_frame.h"

#include "common/global_data.h"
#include "include/logging.h"
#include "net/peer_node.h"

bool SyncSenderIs(const MsgData& from, const std::string& claimedId, const char* handlerName)
{
    if (PeerNode::PeerNodeVerifyNodeId(from.fd, claimedId))
    {
        return true;
    }
    if (handlerName != nullptr)
    {
        const std::string name(handlerName);
        ERRORLOG("{}PeerNodeVerifyNodeId error", name.empty() ? name : name + " ");
    }
    return false;
}

void StoreSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId,
                     const std::string& senderId)
{
    GlobalDataManager::GetGlobalDataManager().AddWaitData(msgId, senderId, answer.SerializeAsString());
}

int PassSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId, const std::string& senderId,
                   const MsgData& from, const char* handlerName)
{
    if (!SyncSenderIs(from, senderId, handlerName))
    {
        return -1;
    }
    StoreSyncAnswer(answer, msgId, senderId);
    return 0;
}
