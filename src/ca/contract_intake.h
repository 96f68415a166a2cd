#ifndef ZOR_CA_CONTRACT_INTAKE_H
#define ZOR_CA_CONTRACT_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/msg_data.h"
#include "net/node.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// Intake of a contract transaction on its way to its distribution manager: the node
// its `identity` names, chosen by VRF for the transaction's time and build height.
// A node that is not the manager sends the message on unchanged when it knows the
// manager; the manager takes the transaction into the contract cycle of its time,
// unless that time lies in the blackout or the cycle has closed. Nothing is answered
// to the sender and a refused transaction is dropped.
//
// Intake keeps no state: any number of threads may run it at once.

// Codes of DoHandleContractTx.
inline constexpr int kContractIntakeBadVersion = -1;
inline constexpr int kContractIntakeBadTx = -2;
// The manager check failed, or the transport refused the send to the manager.
inline constexpr int kContractIntakeNotManager = -3;
inline constexpr int kContractIntakeManagerUnknown = -4;
// The transaction's time lies in the blackout, or its cycle closed before it came.
inline constexpr int kContractIntakeLate = -5;
// The connection it came on belongs to no peer of the node map.
inline constexpr int kContractIntakeUnknownSender = -6;
inline constexpr int kContractIntakeTooLarge = -7;
inline constexpr int kContractIntakeBadContractList = -8;
// No contract dispatcher to hand the transaction to.
inline constexpr int kContractIntakeNoDispatcher = -9;
inline constexpr int kContractIntakeDispatcherRefused = -10;
// The message's nodeHeight lies above the own top + 1 (claimed_height.h).
inline constexpr int kContractIntakeClaimedHeightAhead = -11;
inline constexpr int kContractIntakeNoTop = -12;

// Bounds of a received message, checked before anything is parsed or kept.
inline constexpr size_t kMaxContractTxMsgBytes = 4 << 20;
inline constexpr size_t kMaxContractStorageEntries = 256;
inline constexpr size_t kMaxContractAddressLength = 64;
// Priority of the send to the manager.
inline constexpr int kContractForwardPriority = 14;

// What intake reads of the node; Default() reads the node's own services.
struct ContractIntakeServices
{
    // PeerNode::FindNodeByFd.
    std::function<bool(int, Node&)> findSender;
    // 0 with the own chain top; empty or failing: every transaction is refused.
    std::function<int(uint64_t&)> readTop;
    // VerifyContractDistributionManager(tx, height, vrf); empty: every transaction
    // fails the check.
    std::function<int(const CTransaction&, uint64_t, const Vrf&)> verifyManager;
    std::function<std::string()> defaultAddr;
    // PeerNode::FindNode.
    std::function<bool(const std::string&, Node&)> findNode;
    // Sends the message to the address; true when the transport took it.
    std::function<bool(const std::string&, const ContractTxMsgReq&)> forward;
    // UTC microseconds.
    std::function<uint64_t()> now;
    // The contract dispatcher's AddContractInfo and AddContractMsgReq for (hash,
    // cycle time, touched contracts, message): 0 taken. When it is empty every
    // transaction for this manager is refused with kContractIntakeNoDispatcher.
    std::function<int(const std::string&, uint64_t, const std::vector<std::string>&,
                      const std::shared_ptr<ContractTxMsgReq>&)>
        handOver;

    static ContractIntakeServices Default();
};

// The handler of ContractTxMsgReq ("tx" pool); DropCallShippingTx calls it directly,
// with an empty MsgData (fd -1), when this node is the manager itself. Runs
// DoHandleContractTx with the node's services. Never throws.
int HandleContractTx(const std::shared_ptr<ContractTxMsgReq>& msg, const MsgData& from);

// The intake, its checks in this order: -2 no message; -6 received on a connection of
// no known peer (fd -1, the local hand-over, is not checked); -7 the message is above
// kMaxContractTxMsgBytes; -8 more than kMaxContractStorageEntries touched contracts or
// one longer than kMaxContractAddressLength; -1 incompatible version; -12 the own
// top unreadable; -11 nodeHeight above the own top + 1; -2 the transaction does not
// parse; -3 the manager check failed. Then, when this node is
// not the manager: 0 sent on unchanged, -3 the send was refused, -4 the manager is
// not in the node map. As manager: -5 the transaction's time is in the blackout or
// now is at or after its cycle time + kContractCycleCloseUs; -9 no dispatcher; -10
// the dispatcher refused; 0 taken into the cycle. Each failure is logged once.
int DoHandleContractTx(const std::shared_ptr<ContractTxMsgReq>& msg, const MsgData& from,
                       const ContractIntakeServices& services);

#endif
