#ifndef ZOR_CA_TX_INTAKE_H
#define ZOR_CA_TX_INTAKE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "ca/txhelper.h"
#include "net/msg_data.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// Intake of a transaction at its issuing node (the node its `identity` names): the
// checks of the message's version, heights and time, the stateless and ledger rules,
// the node's own qualification and the VRF proof of its choice, its verify-signature,
// and the hand-over to the pending pool. Messages that arrive before the node has
// the blocks they need are parked in the retry cache (FailedTransactionCache) and
// come back through DoHandleTx. Also the relay of a transaction to its issuing node
// and the small height helpers intake and block handling share.
//
// Intake keeps no state: every run parses its own copy and reads through its own
// DBReader, so any number of threads may run it at once.

// Codes of DoHandleTx.
inline constexpr int kIntakeBadVersion = -1;
inline constexpr int kIntakeBadTx = -2;
inline constexpr int kIntakeNoTop = -3;
inline constexpr int kIntakeParkedByUtxoHeight = -4;
inline constexpr int kIntakeUtxoHeightMismatch = -5;
inline constexpr int kIntakeParkedBySenderHeight = -6;
inline constexpr int kIntakeTimedOut = -7;
inline constexpr int kIntakeSenderHeightOutside = -8;
inline constexpr int kIntakeBadType = -9;
inline constexpr int kIntakeVerifySignFailed = -10;
inline constexpr int kIntakeParkedByVrfBlock = -11;
inline constexpr int kIntakeNotIssuingNode = -12;
inline constexpr int kIntakeSignerDesignationFailed = -13;
inline constexpr int kIntakePoolRefused = -14;
// The pending pool holds TransactionCache::kMaxPendingTxs already.
inline constexpr int kIntakePoolFull = -15;
// The retry cache refused to park the message (a bound reached, too large).
inline constexpr int kIntakeParkRefused = -17;
// The sender's height or the inputs' height lies above the own top + 1.
inline constexpr int kIntakeClaimedHeightAhead = -18;
// Not of DoHandleTx: a parked message the retry cache let go unretried, its height
// too far above the own top.
inline constexpr int kIntakeParkExpired = -19;
inline constexpr int kIntakeVerifyShift = -10000;

// Shifts and codes of VerifyTxMsgReq.
inline constexpr int kIntakeMemRuleShift = -1000;
inline constexpr int kIntakeLedgerRuleShift = -2000;
inline constexpr int kIntakeBonusAddrShift = -4000;
inline constexpr int kIntakeStakeAgeShift = -5000;
inline constexpr int kIntakeSignerSearchShift = -100;

// The sender's height must lie in [own top - 9, own top + 1].
inline constexpr int32_t kSenderHeightBelow = 9;
inline constexpr int32_t kSenderHeightAbove = 1;
// Signer designation of a contract transaction: more candidates than this are
// needed, and placeholders are added until the transaction carries more than this
// many verify-signatures.
inline constexpr size_t kDesignatedSigners = 12;
// Below this chain top, stake, invest and genesis-owned transactions may be signed
// by nodes that are not yet qualified (the bootstrap rules).
inline constexpr uint64_t kConsensusBootstrapHeight = 500;
// Priority of the relay sends.
inline constexpr int kRelayPriority = 14;

// What intake reads of the node, so that the rules can be exercised without a
// network; Default() reads the node's own services.
struct IntakeServices
{
    // 0 with the own chain top.
    std::function<int(uint64_t&)> readTop;
    // UTC microseconds.
    std::function<uint64_t()> now;
    std::function<int(const CTransaction&)> memRules;
    std::function<int(const CTransaction&, uint64_t height)> ledgerRules;
    // TxHelper::GetTxUtxoHeight.
    std::function<int(const CTransaction&, uint64_t&)> utxoHeight;
    // TxHelper::GetTxStartIdentity for (height, time).
    std::function<TxHelper::vrfAgentType(uint64_t, uint64_t)> startIdentity;
    // IsVrfVerifyNode(address, msg).
    std::function<int(const std::string&, const std::shared_ptr<TxMsgReq>&)> vrfVerifyNode;
    // VerifyContractDistributionManager(tx, nodeHeight, msg.vrfInfo).
    std::function<int(const CTransaction&, uint64_t, const Vrf&)> verifyContractManager;
    std::function<std::string()> defaultAddr;
    // TxHelper::AddVerifySign.
    std::function<int(const std::string&, CTransaction&)> addVerifySign;
    // CheckVerifyNodeQualification.
    std::function<int(const std::string&)> qualify;
    // SearchStake with StakeType::Net: 0 with the amount.
    std::function<int(const std::string&, uint64_t&)> ownStake;
    // ca_algorithm::GetPledgeTimeByAddr with StakeType::Net.
    std::function<int64_t(const std::string&)> stakeAge;
    // VerifyBonusAddr.
    std::function<int(const std::string&)> bonusAddr;
    // BlockStroage::CommitSeekTask at the own top.
    std::function<void(uint64_t)> seekPreHash;
    // FailedTransactionCache::Add.
    std::function<int(uint64_t, const TxMsgReq&)> park;
    // UpdateTxMsg for contract transactions.
    std::function<int(CTransaction&, const std::shared_ptr<TxMsgReq>&, uint64_t)> designateSigners;
    // TransactionCache::AddCache (its codes: 0 pooled, -3 full, other negative refused).
    std::function<int(const CTransaction&, const std::shared_ptr<TxMsgReq>&)> addToPool;

    static IntakeServices Default();
};

// The handler of a received TxMsgReq ("tx" pool). Runs DoHandleTx and counts its
// result (CountIntakeResult). Answers nothing to the sender; never throws.
int HandleTx(const std::shared_ptr<TxMsgReq>& msg, const MsgData& from);
// The hash field of the transaction a message carries; empty when it does not parse.
std::string TxMsgHash(const TxMsgReq& msg);
// Whether a DoHandleTx result means the message was parked for a retry (-4, -6, -11).
bool IsIntakeParked(int ret);
// Counts one intake result of a hand-over, of its retry, or of its parking let go
// (kIntakeParkExpired): 0 nothing; a parked code as parked (logged at debug as
// "trasaction {} parked {}"); any other code as a refusal, logged as "trasaction {}
// turnover fail {}". A parked message is thus counted once as refused at most, when
// its retry fails or its parking is let go. Any thread.
void CountIntakeResult(const std::string& txHash, int ret);
// The hand-overs refused since process start: a peer handed them over and learns
// nothing of the refusal, so only this count tells them from lost ones. Any thread.
uint64_t IntakeRefusedCount();
// The parkings since process start (a message parked again on its retry counts again).
uint64_t IntakeParkedCount();

// The intake proper: 0 when the transaction was pooled, else the first failed check's
// code (kIntake...; a VerifyTxMsgReq code v gives v - 10000). -18, before anything is
// parked or read, when nodeHeight or txUtxoHeight lies above the own top + 1 (a
// claimed height, claimed_height.h). -4, -6 and -11 mean the
// message was parked for a retry; a message is parked only after it passed the
// stateless rules (else their code - 11000), and -17 when the retry cache refused it. From the sender-height check on, `tx` receives the
// working transaction on every return (signed on success); before it `tx` is left
// as it was. A null message is refused with -2. Never throws.
int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx);
int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx, const IntakeServices& services);

// Verification as issuing node. 0, or: -1 unparsable; stateless code - 1000; ledger
// code - 2000; -3 top or own stake unreadable; -4 own stake below the minimum (unstake);
// -5000 own stake age not positive (unstake); VerifyBonusAddr code - 4000 (disinvest);
// -5 this node is not a qualified verify node.
int VerifyTxMsgReq(const TxMsgReq& msg);
int VerifyTxMsgReq(const TxMsgReq& msg, const IntakeServices& services);

// The nodes the signer search of a contract transaction lists, by address; the
// node map when empty.
using NodeLookup = std::function<bool(const std::string&, Node&)>;

struct SignerChoiceView;

// Codes of UpdateTxMsg besides the search's.
inline constexpr int kUpdateTxNoCandidates = -1;
inline constexpr int kUpdateTxFewCandidates = -2;

// Signer designation of a transaction at `height`: appends one placeholder
// verify-signature (the node's public key, no signature) per found candidate until
// the transaction carries more than 12, then recomputes its hash. 0; search code
// - 100; -1 no candidates; -2 twelve or fewer candidates.
int UpdateTxMsg(CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, uint64_t height);
// As above with the signer search reading `view` (the pool's passes retry themselves
// and give a view without a park service).
int UpdateTxMsg(CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, uint64_t height,
                const SignerChoiceView& view);
// As above with the candidates given (the search's result) and the lookup.
int UpdateTxMsg(CTransaction& tx, int searchResult, const std::unordered_set<std::string>& candidates,
                uint64_t height, const NodeLookup& lookup);

// 0 when the locally computed input height equals `txUtxoHeight`; -1 it cannot be
// computed; -2 it differs.
int VerifyTxUtxoHeight(const CTransaction& tx, const uint64_t& txUtxoHeight);
int VerifyTxUtxoHeight(const CTransaction& tx, const uint64_t& txUtxoHeight, const IntakeServices& services);

// true when own top - 9 <= height <= own top + 1 (signed 32-bit). A failed top read
// counts as top 0.
bool checkTop(int32_t height);
bool checkTop(int32_t height, uint64_t top);

// 1 (bootstrap rules apply) when the own top is below 500 and the transaction is a
// stake or invest, or its only owner is the genesis account; else 0. An unreadable
// top answers 0: a read failure never selects the permissive rules.
int CheckTxConsensusStatus(const CTransaction& tx);
int CheckTxConsensusStatus(const CTransaction& tx, bool topRead, uint64_t top);

// Sends the message to the transaction's `identity` (first form) or to `addr`: 0 when
// the send was queued; -1 otherwise (also for a null message).
int DropshippingTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx);
int DropshippingTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx, const std::string& addr);

// Relay of a contract transaction. One for this node goes to HandleContractTx: 0
// taken, -1 refused (logged); one for another node is sent there: 0 queued, -2 not
// (also for a null message).
int DropCallShippingTx(const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx);

// Announces this node's height to its peers.
void NotifyNodeHeightChange();

#endif
