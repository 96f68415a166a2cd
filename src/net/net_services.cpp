/*
 * Answers peers' queries about stored transactions, echoes, speed tests and print messages, and
 * takes in the answers to this node's own requests. Transaction answers are handed to the wait of
 * their message id, where the requester collects them; echo and speed results go into the echoTest
 * and netTest singletons, whose mutexes let handlers and readers run at once. Requests are checked
 * for version or sender before any work is done, and a request that fails this check gets an error
 * code locally but no reply.
 */
#include "net/net_services.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "common/global.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/util.h"

namespace
{
// PrintMsgReq messages of type 0 received so far.
std::atomic<uint64_t> g_printCount{0};

// Reports whether the hash is in the database; the transaction's bytes are moved to raw only when
// it is found and raw is not null.
bool TransactionStored(DBReader& reader, const std::string& hash, std::string* raw)
{
    std::string tx;
    const DBStatus ret = reader.GetTransactionByHash(hash, tx);
    if (ret != DB_SUCCESS)
    {
        // A lookup error counts as not stored, but is never silent.
        if (ret != DB_NOT_FOUND)
        {
            ERRORLOG("transaction {} unreadable: {}", hash, static_cast<int>(ret));
        }
        return false;
    }
    if (raw != nullptr)
    {
        *raw = std::move(tx);
    }
    return true;
}

// Hands an answer to the wait of its message id as the answer of the socket's peer.
template <typename Ack>
int JoinWait(const Ack& ack, const MsgData& from, const char* versionLog)
{
    if (Util::IsVersionCompatible(ack.version()) != 0)
    {
        ERRORLOG("{}", versionLog);
        return -1;
    }
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, node))
    {
        ERRORLOG("Invalid message ");
        return -2;
    }
    // The answer is filed under the address found for the socket, so its content has no say in
    // whose answer it counts as.
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack.msg_id(), node.address, ack.SerializeAsString());
    return 0;
}
}  // namespace

void echoTest::AddEchoCatch(const std::string& message, const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _echoCatch.find(message);
    if (it == _echoCatch.end())
    {
        // At the limit the oldest text makes room, together with its addresses. The map entry is
        // erased first because its key is read from the front of _order; both containers change
        // together and so keep the same texts.
        if (_order.size() >= kMaxMessages)
        {
            _echoCatch.erase(_order.front());
            _order.erase(_order.begin());
        }
        it = _echoCatch.emplace(message, std::vector<std::string>{}).first;
        _order.push_back(message);
    }
    // One entry per address and text, however often a peer echoes it.
    if (it->second.size() < kMaxAddresses && std::find(it->second.begin(), it->second.end(), address) == it->second.end())
    {
        it->second.push_back(address);
    }
}

std::vector<std::string> echoTest::Addresses(const std::string& message)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _echoCatch.find(message);
    // Returns a copy made under the lock, so the caller can read it while further echoes arrive;
    // an unknown text gives an empty list.
    return it == _echoCatch.end() ? std::vector<std::string>{} : it->second;
}

size_t echoTest::Size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _echoCatch.size();
}

void echoTest::Clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _echoCatch.clear();
    _order.clear();
}

void netTest::SetTime(double speed)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _speed = speed;
    // Set under the same lock as the speed, so a reader who sees the flag also gets a stored speed
    // from GetSpeed.
    _hasResult = true;
}

double netTest::GetSpeed()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _speed;
}

bool netTest::HasResult()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _hasResult;
}

std::string StripControlChars(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Plain char may be signed, and bytes from 0x80 up would then compare as negative and be
        // dropped. With the cast, UTF-8 text survives, while newline, escape and DEL are removed:
        // "a", ESC, "[31m" becomes "a[31m".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || u == '\t')
        {
            out.push_back(c);
        }
    }
    return out;
}

int HandleCheckTxReq(const std::shared_ptr<CheckTxReq>& req, const MsgData& from)
{
    if (Util::IsVersionCompatible(req->version()) != 0)
    {
        ERRORLOG("HandleCheckTxReq IsVersionCompatible");
        return -1;
    }
    if (req->isresponse() != 0 && req->isresponse() != 1)
    {
        ERRORLOG("The field is incorrect");
        return -2;
    }
    CheckTxAck ack;
    ack.set_version(kNodeVersion);
    ack.set_msg_id(req->msg_id());
    DBReader reader;
    bool carried = false;
    for (const auto& hash : req->txhash())
    {
        // Each requested hash gets its entry in request order, found or not, so the asker can
        // match flags to hashes.
        CorresHash* flag = ack.add_flaghash();
        flag->set_hash(hash);
        std::string raw;
        const bool stored = TransactionStored(reader, hash, &raw);
        flag->set_flag(stored ? 1 : 0);
        // The first stored transaction is carried; a later miss never wipes it.
        if (stored && req->isresponse() == 1 && !carried)
        {
            ack.set_tx(raw);
            carried = true;
        }
    }
    ack.set_addr(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    net_com::SendMessage(from, ack, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_High_15);
    return 0;
}

int HandleCheckTxAck(const std::shared_ptr<CheckTxAck>& ack, const MsgData& from)
{
    return JoinWait(*ack, from, "HandleCheckTxAck IsVersionCompatible");
}

int HandleGetTxUtxoHashReq(const std::shared_ptr<GetUtxoHashReq>& req, const MsgData& from)
{
    if (Util::IsVersionCompatible(req->version()) != 0)
    {
        ERRORLOG("HandleGetTxUtxoHashReq IsVersionCompatible");
        return -1;
    }
    GetUtxoHashAck ack;
    ack.set_version(kNodeVersion);
    ack.set_msg_id(req->msg_id());
    DBReader reader;
    for (const auto& hash : req->utxohash())
    {
        CorresHash* flag = ack.add_flaghash();
        flag->set_hash(hash);
        // Only the flag is wanted here, so null is passed and the transaction's bytes are
        // discarded.
        flag->set_flag(TransactionStored(reader, hash, nullptr) ? 1 : 0);
    }
    net_com::SendMessage(from, ack, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_High_15);
    return 0;
}

int HandleGetTxUtxoHashAck(const std::shared_ptr<GetUtxoHashAck>& ack, const MsgData& from)
{
    return JoinWait(*ack, from, "HandleGetTxUtxoHashAck IsVersionCompatible");
}

int HandleEchoReq(const std::shared_ptr<EchoReq>& req, const MsgData& from)
{
    // The reply is addressed to the id in the request rather than to the connection, so that id
    // must first be shown to belong to this socket.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, req->id()))
    {
        return -1;
    }
    EchoAck ack;
    ack.set_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    ack.set_message(req->message());
    net_com::SendMessage(req->id(), ack, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_Low_0);
    return 0;
}

int HandleEchoAck(const std::shared_ptr<EchoAck>& ack, const MsgData& from)
{
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, ack->id()))
    {
        return -1;
    }
    // The size is limited before the text is stored or printed, which bounds what a single echo
    // can occupy in the collection.
    if (ack->message().size() > kMaxEchoMessageBytes)
    {
        ERRORLOG("echo of {} refused: {} bytes", ack->id(), ack->message().size());
        return -2;
    }
    // An underscore in the text decides its path: "hello" is collected for later reading, "a_b" is
    // printed at once.
    if (ack->message().find('_') == std::string::npos)
    {
        MagicSingleton<echoTest>::GetInstance()->AddEchoCatch(ack->message(), ack->id());
    }
    else
    {
        std::printf("echo from id:%s\tmessage:%s\n", ack->id().c_str(), StripControlChars(ack->message()).c_str());
        std::fflush(stdout);
    }
    return 0;
}

int HandleNetTestReq(const std::shared_ptr<TestNetReq>& req, const MsgData& from)
{
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, req->id()))
    {
        return -1;
    }
    TestNetAck ack;
    const std::string digest = Getsha256hash(req->data());
    if (digest != req->hash())
    {
        // Damaged data is reported as "-1" with the hash left unset; the reply still carries id
        // and time.
        ack.set_data("-1");
    }
    else
    {
        // The data travels back once; `hash` carries its digest, as in the request.
        ack.set_data(req->data());
        ack.set_hash(digest);
    }
    ack.set_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    // The time goes back unchanged, so the asker can measure against its own clock and the two
    // clocks need not agree.
    ack.set_time(req->time());
    net_com::SendMessage(req->id(), ack, net_com::kCompress_False, net_com::kEncrypt_True, net_com::kPriority_Low_0);
    return 0;
}

int HandleNetTestAck(const std::shared_ptr<TestNetAck>& ack, const MsgData& from)
{
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, ack->id()))
    {
        return -1;
    }
    const auto nowMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const uint64_t elapsed = nowMs - ack->time();
    // The elapsed milliseconds are turned into seconds first: 4000 ms gives 20.0 / 4.0, a stored
    // value of 5.0.
    MagicSingleton<netTest>::GetInstance()->SetTime(20.0 / (static_cast<double>(elapsed) / 1000.0));
    return 0;
}

int HandlePrintMsgReq(const std::shared_ptr<PrintMsgReq>& req, const MsgData& from)
{
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, node))
    {
        ERRORLOG("print message from a socket of no known peer, fd:{}", from.fd);
        return -1;
    }
    // The limit applies to both kinds of message, before anything is printed or written.
    if (req->data().size() > kMaxPrintDataBytes)
    {
        ERRORLOG("print message of {} refused: {} bytes", node.address, req->data().size());
        return -2;
    }
    if (req->type() == 0)
    {
        // The count is taken from the atomic increment itself, so handlers running at the same
        // time print different numbers.
        const uint64_t count = ++g_printCount;
        std::cout << count << " times data:" << StripControlChars(req->data()) << std::endl;
        return 0;
    }
    // Each message replaces the file's earlier content, and binary mode keeps the bytes as
    // received.
    std::ofstream file("bigdata.txt", std::ios::out | std::ios::trunc | std::ios::binary);
    file << req->data();
    // The stream is closed before it is tested, because buffered bytes may be written only at that
    // point and a full disk would otherwise go unnoticed.
    file.close();
    if (!file)
    {
        ERRORLOG("bigdata.txt not written");
        return -3;
    }
    std::cout << "write bigdata.txt success!!!" << std::endl;
    return 0;
}
