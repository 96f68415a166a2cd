/*
 * Takes a contract transaction through an ordered chain of checks, then either relays it to the
 * node its identity names or hands it to the local dispatcher. HandleContractTx supplies the
 * node's real services and turns exceptions into an error code. DoHandleContractTx reaches peers,
 * chain top, manager check, transport, clock and dispatcher through ContractIntakeServices, so a
 * caller can replace them. The cheap size limits come before transaction parsing and the manager
 * check, and the cycle deadline is tested only on the manager itself.
 */
#include "ca/contract_intake.h"

#include <exception>
#include <utility>

#include "ca/claimed_height.h"
#include "ca/contract_cycle.h"
#include "ca/contract_dispatcher.h"
#include "ca/contract_distribution_manager.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/util.h"

// The lambdas capture nothing and fetch their singleton or open a DBReader when called, so the
// table can be built afresh for each message.
ContractIntakeServices ContractIntakeServices::Default()
{
    ContractIntakeServices s;
    s.findSender = [](int fd, Node& out) { return MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(fd, out); };
    s.readTop = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.verifyManager = [](const CTransaction& tx, uint64_t height, const Vrf& vrf) {
        return VerifyContractDistributionManager(tx, height, vrf);
    };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    s.findNode = [](const std::string& id, Node& out) { return MagicSingleton<PeerNode>::GetInstance()->FindNode(id, out); };
    s.forward = [](const std::string& id, const ContractTxMsgReq& msg) {
        return NetSendMessage(id, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                              static_cast<net_com::Priority>(kContractForwardPriority));
    };
    s.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    s.handOver = [](const std::string& hash, uint64_t cycleTime, const std::vector<std::string>& contracts,
                    const std::shared_ptr<ContractTxMsgReq>& msg) {
        auto dispatcher = MagicSingleton<ContractDispatcher>::GetInstance();
        // The contract list is registered before the message. A refusal here skips the second
        // call, and its code goes back to the intake, which logs it.
        const int info = dispatcher->AddContractInfo(hash, cycleTime, contracts);
        return info != 0 ? info : dispatcher->AddContractMsgReq(hash, cycleTime, *msg);
    };
    return s;
}

int HandleContractTx(const std::shared_ptr<ContractTxMsgReq>& msg, const MsgData& from)
{
    try
    {
        return DoHandleContractTx(msg, from, ContractIntakeServices::Default());
    }
    catch (const std::exception& e)
    {
        // An exception gets the same code as an absent or unparseable message, so only this log
        // entry tells them apart.
        ERRORLOG("contract intake threw: {}", e.what());
        return kContractIntakeBadTx;
    }
}

int DoHandleContractTx(const std::shared_ptr<ContractTxMsgReq>& msg, const MsgData& from,
                       const ContractIntakeServices& s)
{
    if (msg == nullptr)
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return kContractIntakeBadTx;
    }
    // fd -1 is the hand-over of this node's own builder; anything received came on a
    // connection, and that connection must be a peer's.
    if (from.fd >= 0)
    {
        // Filled by the lookup but not read: what counts is whether the connection is known.
        Node sender;
        if (!s.findSender(from.fd, sender))
        {
            ERRORLOG("contract transaction from fd {} of no known peer, ret:{}", from.fd, kContractIntakeUnknownSender);
            return kContractIntakeUnknownSender;
        }
    }
    // Serialized size of the whole message, not just of the transaction inside. 4 << 20 is 4194304
    // bytes, and a message of exactly that size passes.
    const size_t bytes = msg->ByteSizeLong();
    if (bytes > kMaxContractTxMsgBytes)
    {
        ERRORLOG("contract transaction message of {} bytes, at most {}, ret:{}", bytes, kMaxContractTxMsgBytes,
                 kContractIntakeTooLarge);
        return kContractIntakeTooLarge;
    }
    const TxMsgInfo& info = msg->txmsgreq().txmsginfo();
    // Protobuf counts entries in a signed int, hence the cast before comparing with a size_t. 256
    // entries pass, 257 are refused.
    if (static_cast<size_t>(info.contractstoragelist_size()) > kMaxContractStorageEntries)
    {
        ERRORLOG("contract transaction touches {} contracts, at most {}, ret:{}", info.contractstoragelist_size(),
                 kMaxContractStorageEntries, kContractIntakeBadContractList);
        return kContractIntakeBadContractList;
    }
    for (const auto& contract : info.contractstoragelist())
    {
        if (contract.size() > kMaxContractAddressLength)
        {
            ERRORLOG("contract address of {} bytes in the touched list, ret:{}", contract.size(),
                     kContractIntakeBadContractList);
            return kContractIntakeBadContractList;
        }
    }

    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return kContractIntakeBadVersion;
    }
    // The manager check walks the store down from the claimed height.
    uint64_t top = 0;
    if (!s.readTop || s.readTop(top) != 0)
    {
        ERRORLOG("contract transaction refused: own top unreadable, ret:{}", kContractIntakeNoTop);
        return kContractIntakeNoTop;
    }
    // Has to stand before verifyManager, because it bounds where that walk may start.
    if (ClaimedHeightAhead(info.nodeheight(), top))
    {
        ERRORLOG("contract transaction claims height {} above the own top {}, ret:{}", info.nodeheight(), top,
                 kContractIntakeClaimedHeightAhead);
        return kContractIntakeClaimedHeightAhead;
    }
    CTransaction tx;
    // The transaction travels as serialized bytes inside the message. From here on time, identity
    // and hash are read from the parsed copy, while forwarding still sends the original bytes.
    if (!tx.ParseFromString(info.tx()))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return kContractIntakeBadTx;
    }
    // An unset checker counts as a failure, so nothing passes unchecked. With the default service,
    // 0 means that tx.identity() is the manager for this time and height, which the routing below
    // relies on.
    const int verified = s.verifyManager ? s.verifyManager(tx, info.nodeheight(), msg->txmsgreq().vrfinfo()) : -1;
    if (verified != 0)
    {
        ERRORLOG("VerifyContractDistributionManager error ret :{}", verified);
        return kContractIntakeNotManager;
    }

    if (s.defaultAddr() != tx.identity())
    {
        Node manager;
        // Looked up only to learn whether the manager is in the node map; the send itself goes by
        // address.
        if (!s.findNode(tx.identity(), manager))
        {
            DEBUGLOG("I am not a contract packager and I am not connected to it");
            ERRORLOG("contract transaction {} for manager {} not in the node map, ret:{}", tx.hash(), tx.identity(),
                     kContractIntakeManagerUnknown);
            return kContractIntakeManagerUnknown;
        }
        if (!s.forward(tx.identity(), *msg))
        {
            ERRORLOG("contract transaction {} not sent to its manager {}, ret:{}", tx.hash(), tx.identity(),
                     kContractIntakeNotManager);
            return kContractIntakeNotManager;
        }
        // 0 here says that the transport took the message, not that the manager accepted the
        // transaction.
        DEBUGLOG("Already forwarded to the contract packager");
        return 0;
    }

    auto timeUtil = MagicSingleton<TimeUtil>::GetInstance();
    const uint64_t now = s.now();
    // Derived from the transaction's time rather than its arrival, so a delayed message belongs to
    // its own cycle or is refused as late, and never slips into the next one.
    const uint64_t cycleTime = timeUtil->GetDispathContractCycleTime(tx.time());
    // Two independent reasons to refuse: the transaction's own time lies in the closing stretch of
    // a cycle, whatever the clock says, or the clock has reached the closing point. That instant
    // itself is already late; one microsecond earlier still passes the second test.
    if (isLast3SecondsOfCycle(tx.time()) || now >= cycleTime + kContractCycleCloseUs)
    {
        ERRORLOG("XXXX UTC contractCycleTime4:{}, nowTime:{}, txTime:{}, txHash:{}",
                 timeUtil->FormatUTCTimestamp(cycleTime + kContractCycleCloseUs), timeUtil->FormatUTCTimestamp(now),
                 timeUtil->FormatUTCTimestamp(tx.time()), tx.hash());
        return kContractIntakeLate;
    }

    // Tested this late so that a node without a dispatcher can still forward transactions meant
    // for other managers.
    if (!s.handOver)
    {
        ERRORLOG("contract transaction {} refused: no contract dispatcher, ret:{}", tx.hash(),
                 kContractIntakeNoDispatcher);
        return kContractIntakeNoDispatcher;
    }
    const std::vector<std::string> contracts(info.contractstoragelist().begin(), info.contractstoragelist().end());
    const int handed = s.handOver(tx.hash(), cycleTime, contracts, msg);
    if (handed != 0)
    {
        ERRORLOG("contract dispatcher refused {}: {}, ret:{}", tx.hash(), handed, kContractIntakeDispatcherRefused);
        return kContractIntakeDispatcherRefused;
    }
    DEBUGLOG("@@@@@ Dispenser : txhash = {} txTime:{}, contractCycleTime:{}", tx.hash(),
             timeUtil->FormatUTCTimestamp(tx.time()), cycleTime);
    return 0;
}
