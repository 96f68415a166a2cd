#ifndef ZOR_NET_NET_SERVICES_H
#define ZOR_NET_NET_SERVICES_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/msg_data.h"

#include "interface.pb.h"
#include "net.pb.h"

// Small request/answer services between peers: transaction and UTXO-hash checks, the
// echo and transfer-speed tests and the print test message. All handlers run on the
// "net" pool, several at once, answer 0 or a negative code and never answer an error.

// Largest `data` of a PrintMsgReq and `message` of an EchoAck that is taken in.
inline constexpr size_t kMaxPrintDataBytes = 1 << 20;
inline constexpr size_t kMaxEchoMessageBytes = 4096;

// The echo answers received per echo text. Bounded: at most kMaxMessages texts (the
// oldest text leaves first) and kMaxAddresses addresses per text. Thread-safe.
class echoTest
{
public:
    static constexpr size_t kMaxMessages = 1000;
    static constexpr size_t kMaxAddresses = 1000;

    // Appends `address` to the entry of `message`, creating it when missing; an address
    // already in the entry is not added again.
    void AddEchoCatch(const std::string& message, const std::string& address);
    // Copy of the addresses that echoed `message` (empty when none).
    std::vector<std::string> Addresses(const std::string& message);
    size_t Size();
    void Clear();

private:
    std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _echoCatch;
    std::vector<std::string> _order;  // texts in insertion order, oldest first
};

// The last speed measured by the transfer-speed test. Thread-safe.
class netTest
{
public:
    void SetTime(double speed);
    // The last speed, -1.0 before the first result.
    double GetSpeed();
    bool HasResult();

private:
    std::mutex _mutex;
    double _speed = -1.0;
    bool _flag = true;
    bool _hasResult = false;
};

// Text with every control character (below 0x20 and 0x7f) but tab left out, for the
// console. Pure.
std::string StripControlChars(const std::string& text);

// Answers which of the asked transactions are stored (CorresHash flag 1/0); with
// isresponse 1, `tx` carries the first stored transaction found. -1 incompatible
// version; -2 isresponse not 0 or 1.
int HandleCheckTxReq(const std::shared_ptr<CheckTxReq>& req, const MsgData& from);
// Joins the wait of msg_id as the answer of the socket's peer. -1 incompatible version;
// -2 socket of no known peer.
int HandleCheckTxAck(const std::shared_ptr<CheckTxAck>& ack, const MsgData& from);
// Answers which of the asked UTXO hashes are stored. -1 incompatible version.
int HandleGetTxUtxoHashReq(const std::shared_ptr<GetUtxoHashReq>& req, const MsgData& from);
// As HandleCheckTxAck.
int HandleGetTxUtxoHashAck(const std::shared_ptr<GetUtxoHashAck>& ack, const MsgData& from);

// Echoes `message` back to the sender. -1 the connection does not belong to `id`.
int HandleEchoReq(const std::shared_ptr<EchoReq>& req, const MsgData& from);
// Records (no "_" in the text) or prints (with "_") an echo. -1 the connection does not
// belong to `id`; -2 message longer than kMaxEchoMessageBytes.
int HandleEchoAck(const std::shared_ptr<EchoAck>& ack, const MsgData& from);
// Answers the speed test: `data` back once with its sha256 hex in `hash` (or `data`
// "-1" and no `hash` when the request's `hash` is not sha256 of its data). -1 the
// connection does not belong to `id`.
int HandleNetTestReq(const std::shared_ptr<TestNetReq>& req, const MsgData& from);
// Stores 20 / elapsed seconds since the request's `time`. -1 as above.
int HandleNetTestAck(const std::shared_ptr<TestNetAck>& ack, const MsgData& from);
// type 0: counts the message and prints the count and the data; other types write the
// data to "bigdata.txt" in the working directory. -1 socket of no known peer; -2 data
// longer than kMaxPrintDataBytes; -3 "bigdata.txt" not written.
int HandlePrintMsgReq(const std::shared_ptr<PrintMsgReq>& req, const MsgData& from);

#endif
