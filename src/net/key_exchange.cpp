/*
 * Runs both ends of the handshake that gives a connection its key. The asking end connects, sends
 * a fresh public key and salt under a wait id, and blocks until the answer is delivered to that
 * wait. The answering end makes its own pair and salt, stores the derived key and replies with its
 * public half. Both derive through KeyExchangeManager::key_calculate and store through
 * PeerNode::AddConnectionKey, so the socket must still be open at the end.
 */
#include "net/key_exchange.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/ip_port.h"
#include "net/key_exchange_manager.h"
#include "net/pack.h"
#include "utils/crypto.h"

namespace key_exchange
{
namespace
{
// The address goes in as its plain decimal number, not dotted: ip 16777226 and port 80 give
// "16777226:80".
std::string ResponderId(uint32_t ip, uint32_t port)
{
    return std::to_string(ip) + ":" + std::to_string(port);
}

// A failed exchange leaves nothing behind: the connection it opened is closed and the
// record no longer names the socket.
void DropConnection(Node& node)
{
    // The record is passed on while it still names the socket; only afterwards is it reset to -1.
    // A value of 0 or below means there is nothing to close.
    if (node.fd > 0)
    {
        MagicSingleton<PeerNode>::GetInstance()->DisconnectNode(node);
    }
    node.fd = -1;
}
}  // namespace

int SendKeyExchangeReq(Node& node)
{
    const int connected = MagicSingleton<PeerNode>::GetInstance()->ConnectNode(node);
    // A zero result is not enough: the exchange also needs a real socket in the record. This is
    // the one failure that skips DropConnection.
    if (connected != 0 || node.fd <= 0)
    {
        ERRORLOG(" connect_node error ip:{} ret{}", IpPort::IpSz(node.publicIp), connected != 0 ? connected : -1);
        return -1;
    }

    // Holds both halves: ownKey is filled here, peerKey from the answer. The pair and the salt are
    // new for each exchange.
    EcdhKey key;
    if (!crypto::generate_ecdh_keys(key.ownKey.ec_public_key, key.ownKey.ec_private_key))
    {
        ERRORLOG("ECDH-KEY generation failed.");
        DropConnection(node);
        return -2;
    }
    if (!crypto::rand_salt(key.ownKey.salt, sizeof(key.ownKey.salt)))
    {
        ERRORLOG("Random salt generation failed.");
        DropConnection(node);
        return -3;
    }

    KeyExchangeRequest req;
    req.mutable_key_info()->set_ec_public_key_65bytes(reinterpret_cast<const char*>(key.ownKey.ec_public_key),
                                                      sizeof(key.ownKey.ec_public_key));
    req.mutable_key_info()->set_salt_32bytes(reinterpret_cast<const char*>(key.ownKey.salt), sizeof(key.ownKey.salt));

    auto& dataManager = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    // The wait is opened for one answer, and its responder named, before anything is sent, so that
    // even a very quick answer finds it.
    if (!dataManager.CreateWait(kKeyExchangeWaitSeconds, 1, msgId))
    {
        DropConnection(node);
        return -4;
    }
    req.set_msg_id(msgId);
    if (!dataManager.AddResNode(msgId, ResponderId(node.publicIp, node.publicPort)))
    {
        DropConnection(node);
        return -5;
    }

    // A request that gets lost on the way shows up only as the timeout below, code -6.
    net_com::SendEcdhMessage(node, req);

    std::vector<std::string> answers;
    if (!dataManager.WaitData(msgId, answers))
    {
        ERRORLOG("wait StartRegisterNode time out send:{} recv:{}", 1, answers.size());
        DropConnection(node);
        return -6;
    }
    if (answers.size() != 1)
    {
        DropConnection(node);
        return -7;
    }
    KeyExchangeResponse ack;
    if (!ack.ParseFromString(answers.front()))
    {
        DropConnection(node);
        return -8;
    }
    const std::string& peerPub = ack.key_info().ec_public_key_65bytes();
    const std::string& peerSalt = ack.key_info().salt_32bytes();
    // Protobuf bytes fields can have any length, and the copies below use the received size. Both
    // must therefore equal the fixed arrays exactly before memcpy runs.
    if (peerSalt.size() != sizeof(key.peerKey.salt) || peerPub.size() != sizeof(key.peerKey.ec_public_key))
    {
        ERRORLOG("Key length does not match.");
        DropConnection(node);
        return -9;
    }
    std::memcpy(key.peerKey.ec_public_key, peerPub.data(), peerPub.size());
    std::memcpy(key.peerKey.salt, peerSalt.data(), peerSalt.size());
    // Writes the AES key into key.peerKey, so it has to precede storing the record.
    if (!KeyExchangeManager::key_calculate(key.ownKey, key.peerKey))
    {
        DropConnection(node);
        return -10;
    }
    // The connection may have closed during the wait; a non-zero result then ends the exchange
    // with -11.
    if (MagicSingleton<PeerNode>::GetInstance()->AddConnectionKey(node.fd, node.publicIp,
                                                                   static_cast<uint16_t>(node.publicPort), key) != 0)
    {
        DropConnection(node);
        return -11;
    }
    return 0;
}

int HandleKeyExchangeReq(const std::shared_ptr<KeyExchangeRequest>& req, const MsgData& from)
{
    EcdhKey key;
    const std::string& peerPub = req->key_info().ec_public_key_65bytes();
    const std::string& peerSalt = req->key_info().salt_32bytes();
    // Checked before any key is generated, so a malformed request costs little and leaves the
    // stored keys as they were.
    if (peerPub.size() != sizeof(key.peerKey.ec_public_key) || peerSalt.size() != sizeof(key.peerKey.salt))
    {
        return -1;
    }
    std::memcpy(key.peerKey.ec_public_key, peerPub.data(), peerPub.size());
    std::memcpy(key.peerKey.salt, peerSalt.data(), peerSalt.size());

    // The order matters: key_calculate reads the own pair and salt that the first two calls fill,
    // and || stops at the first failure.
    if (!crypto::generate_ecdh_keys(key.ownKey.ec_public_key, key.ownKey.ec_private_key) ||
        !crypto::rand_salt(key.ownKey.salt, sizeof(key.ownKey.salt)) || !KeyExchangeManager::key_calculate(key.ownKey, key.peerKey))
    {
        return -2;
    }
    // The key is in place before the answer leaves, so the asker's first encrypted
    // message finds it.
    if (MagicSingleton<PeerNode>::GetInstance()->AddConnectionKey(from.fd, from.ip, from.port, key) != 0)
    {
        return -3;
    }

    KeyExchangeResponse ack;
    // The asker's id is echoed so that the answer can be matched to its open wait.
    ack.set_msg_id(req->msg_id());
    // Only the public key and the salt go out; the private key and the derived AES key stay on
    // this side.
    ack.mutable_key_info()->set_ec_public_key_65bytes(reinterpret_cast<const char*>(key.ownKey.ec_public_key),
                                                      sizeof(key.ownKey.ec_public_key));
    ack.mutable_key_info()->set_salt_32bytes(reinterpret_cast<const char*>(key.ownKey.salt), sizeof(key.ownKey.salt));

    // Always plain, also to a peer already in the node map: the asker has no key yet.
    CommonMsg comm;
    Pack::InitCommonMsg(comm, ack, net_com::kEncrypt_False, net_com::kCompress_True);
    NetPack pack;
    Pack::PackCommonMsg(comm, static_cast<signed char>(net_com::kPriority_High_15), pack);
    // The answer goes back on the connection that delivered the request. The 0 below means it was
    // handed over for sending, not that the peer has received it.
    net_com::SendOneMessage(from, pack);
    return 0;
}
}  // namespace key_exchange
