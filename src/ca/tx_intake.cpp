/*
 * Takes a received transaction message through version, height, time, rule and proof checks into
 * the pending pool, and relays transactions to the node their identity names. HandleTx wraps
 * DoHandleTx, turning exceptions into a code and counting failures, while DoHandleTx reaches the
 * rest of the node through the function table it is given. The order matters: claimed heights are
 * bounded before anything is parked, the rules judge the message as it was sent, and only then
 * does this node sign, prove its role, designate signers and pool. The state kept here is two
 * counters.
 */
#include "ca/tx_intake.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <vector>

#include "ca/algorithm.h"
#include "ca/algorithm_ledger.h"
#include "ca/algorithm_signers.h"
#include "ca/block_packager.h"
#include "ca/block_stroage.h"
#include "ca/claimed_height.h"
#include "ca/contract_distribution_manager.h"
#include "ca/contract_intake.h"
#include "ca/contract_prehash.h"
#include "ca/failed_transaction_cache.h"
#include "ca/transaction.h"
#include "ca/transaction_cache.h"
#include "ca/tx_drop_record.h"
#include "ca/tx_qualification.h"
#include "ca/tx_signer_choice.h"
#include "ca/tx_verify_node.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/liveness.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/util.h"
#include "utils/zor_benchmark.h"

namespace
{
// Read by the process report; counts, ordered with nothing else.
std::atomic<uint64_t> g_intakeRefused{0};
std::atomic<uint64_t> g_intakeParked{0};

// Every call opens its own reader, so two reads within one intake may see different tops when a
// block is stored in between. On failure the caller must not rely on the value left in top.
int ReadTop(uint64_t& top)
{
    DBReader reader;
    return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
}

// The hash rule of a transaction: SHA-256 of the record without hash and verify-signatures.
std::string TxHash(const CTransaction& tx)
{
    // Works on a copy so that the caller keeps its hash and signatures. A hash cannot cover
    // itself, and leaving out the verify-signatures means that adding or filling them later does
    // not change the transaction's hash.
    CTransaction copy = tx;
    copy.clear_hash();
    copy.clear_verifysign();
    return Getsha256hash(copy.SerializeAsString());
}
}  // namespace

IntakeServices IntakeServices::Default()
{
    // The functions capture nothing and look up their singleton when called, so a table can be
    // built for each run and copied freely.
    IntakeServices s;
    s.readTop = ReadTop;
    s.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    s.memRules = [](const CTransaction& tx) { return ca_algorithm::MemVerifyTransactionTx(tx); };
    s.ledgerRules = [](const CTransaction& tx, uint64_t height) {
        return ca_algorithm::VerifyTransactionTx(tx, height, false, true);
    };
    s.utxoHeight = [](const CTransaction& tx, uint64_t& h) { return TxHelper::GetTxUtxoHeight(tx, h); };
    s.startIdentity = [](uint64_t height, uint64_t time) {
        // Starts as Default, which DoHandleTx reads as no VRF proof needed for a transaction that
        // runs no contract.
        TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
        TxHelper::GetTxStartIdentity(height, time, type);
        return type;
    };
    s.vrfVerifyNode = [](const std::string& addr, const std::shared_ptr<TxMsgReq>& msg) {
        return IsVrfVerifyNode(addr, msg);
    };
    s.verifyContractManager = [](const CTransaction& tx, uint64_t height, const Vrf& vrf) {
        return VerifyContractDistributionManager(tx, height, vrf);
    };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    s.addVerifySign = [](const std::string& addr, CTransaction& tx) { return TxHelper::AddVerifySign(addr, tx); };
    s.qualify = [](const std::string& addr) { return CheckVerifyNodeQualification(addr); };
    s.ownStake = [](const std::string& addr, uint64_t& stake) {
        return SearchStake(addr, stake, global::ca::StakeType::Net);
    };
    s.stakeAge = [](const std::string& addr) {
        return ca_algorithm::GetPledgeTimeByAddr(addr, global::ca::StakeType::Net);
    };
    s.bonusAddr = [](const std::string& addr) { return VerifyBonusAddr(addr); };
    s.seekPreHash = [](uint64_t top) { MagicSingleton<BlockStroage>::GetInstance()->CommitSeekTask(top); };
    s.park = [](uint64_t height, const TxMsgReq& msg) {
        return MagicSingleton<FailedTransactionCache>::GetInstance()->Add(height, msg);
    };
    s.designateSigners = [](CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, uint64_t height) {
        return UpdateTxMsg(tx, msg, height);
    };
    s.addToPool = [](const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg) {
        return MagicSingleton<TransactionCache>::GetInstance()->AddCache(tx, msg);
    };
    return s;
}

int HandleTx(const std::shared_ptr<TxMsgReq>& msg, const MsgData& /*from*/)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->AddAgentTransactionReceiveMap(msg);
    CTransaction tx;
    int ret = 0;
    // An exception from parsing, storage or a rule must not escape into the message handler. It
    // becomes kIntakeBadTx, which is not a parked code and is therefore counted as a refusal.
    try
    {
        ret = DoHandleTx(msg, tx);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("intake threw: {}", e.what());
        ret = kIntakeBadTx;
    }
    if (ret != 0)
    {
        // A refusal before the working transaction was read still names the message's.
        CountIntakeResult(tx.hash().empty() && msg != nullptr ? TxMsgHash(*msg) : tx.hash(), ret);
    }
    return ret;
}

std::string TxMsgHash(const TxMsgReq& msg)
{
    CTransaction tx;
    // This is the hash field as the sender wrote it, not a recomputed one, so it serves to name a
    // transaction in a log and proves nothing about its content.
    return tx.ParseFromString(msg.txmsginfo().tx()) ? tx.hash() : std::string();
}

bool IsIntakeParked(int ret)
{
    // Only these three codes promise a retry. A failed attempt to park (kIntakeParkRefused, or a
    // shifted stateless code) is absent here and so counts as a refusal.
    return ret == kIntakeParkedByUtxoHeight || ret == kIntakeParkedBySenderHeight || ret == kIntakeParkedByVrfBlock;
}

void CountIntakeResult(const std::string& txHash, int ret)
{
    if (ret == 0)
    {
        return;
    }
    if (IsIntakeParked(ret))
    {
        g_intakeParked.fetch_add(1, std::memory_order_relaxed);
        DEBUGLOG("trasaction {} parked {}", txHash, ret);
        return;
    }
    g_intakeRefused.fetch_add(1, std::memory_order_relaxed);
    ERRORLOG("trasaction {} turnover fail {}", txHash, ret);
}

uint64_t IntakeRefusedCount()
{
    return g_intakeRefused.load(std::memory_order_relaxed);
}

uint64_t IntakeParkedCount()
{
    return g_intakeParked.load(std::memory_order_relaxed);
}

int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx)
{
    return DoHandleTx(msg, outTx, IntakeServices::Default());
}

int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx, const IntakeServices& s)
{
    if (msg == nullptr)
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return kIntakeBadTx;
    }
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return kIntakeBadVersion;
    }
    CTransaction tx;
    if (!tx.ParseFromString(msg->txmsginfo().tx()))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return kIntakeBadTx;
    }
    uint64_t top = 0;
    if (s.readTop(top) != 0)
    {
        ERRORLOG("db get top failed!!");
        return kIntakeNoTop;
    }
    const bool isContract = IsContractTx(tx);
    const uint64_t nodeHeight = msg->txmsginfo().nodeheight();
    const uint64_t txUtxoHeight = msg->txmsginfo().txutxoheight();
    // Claimed heights decide what is parked and how far the checks read: one above
    // what any honest sender can have is refused before either.
    if (ClaimedHeightAhead(nodeHeight, top) || ClaimedHeightAhead(txUtxoHeight, top))
    {
        // With an own top of 100, a claim of 101 goes on and may be parked, while 102 ends here.
        ERRORLOG("tx {} claims height {} (inputs at {}) above the own top {}, ret:{}", tx.hash(), nodeHeight,
                 txUtxoHeight, top, kIntakeClaimedHeightAhead);
        return kIntakeClaimedHeightAhead;
    }
    // A difference is only logged at this point. A sender one block ahead is parked further down,
    // and one that lags goes on until checkTop decides whether it lags too far.
    if (isContract && nodeHeight != top)
    {
        DEBUGLOG("sender height {} doesn't consistent with current height {}, contract execute may fail, tx: {}",
                 nodeHeight, top, tx.hash());
    }

    // A peer decides what arrives early: only a message that passes the stateless
    // rules is parked, and a park the cache refuses is answered as such.
    auto park = [&](uint64_t height, int parkedCode) {
        // The shifts match those a failure gets through VerifyTxMsgReq, so a stateless code of -3
        // gives -3 - 1000 - 10000 = -11003 whether the message was about to be parked or verified.
        const int rule = s.memRules(tx);
        if (rule != 0)
        {
            ERRORLOG("not parked: tx {} fails the stateless rules: {}", tx.hash(), rule);
            return rule + kIntakeMemRuleShift + kIntakeVerifyShift;
        }
        const int parked = s.park(height, *msg);
        if (parked != 0)
        {
            ERRORLOG("tx {} not parked for height {}: {}", tx.hash(), height, parked);
            return kIntakeParkRefused;
        }
        return parkedCode;
    };
    const uint64_t now = s.now();
    // The verdict is taken once but used twice: first it keeps an expired transaction from being
    // parked, and only after the height checks does it end the intake. An expired transfer whose
    // input height is also wrong is thus answered with kIntakeUtxoHeightMismatch, not
    // kIntakeTimedOut.
    const bool timedOut = VerifyTxTimeOut(tx, now) != 0;
    if (isContract)
    {
        // A contract waits for the sender's own height. At top 100 and nodeHeight 101 it is parked
        // for 101; if it has expired it falls through to the timeout answer.
        if (top < nodeHeight && !timedOut)
        {
            DEBUGLOG("TTT nodeHeight:{} > top:{}, repeat commit tx, txhash:{}", nodeHeight, top, tx.hash());
            return park(nodeHeight, kIntakeParkedBySenderHeight);
        }
    }
    else
    {
        // Other kinds wait for the height of their inputs instead of the sender's height, because
        // the outputs they spend must be in the local chain before VerifyTxUtxoHeight can
        // recompute that height and compare it.
        if (top < txUtxoHeight && !timedOut)
        {
            DEBUGLOG("TTT txUtxoHeight:{} > top:{}, repeat commit tx, txhash:{}", txUtxoHeight, top, tx.hash());
            return park(txUtxoHeight, kIntakeParkedByUtxoHeight);
        }
        const int ret = VerifyTxUtxoHeight(tx, txUtxoHeight, s);
        if (ret != 0)
        {
            ERRORLOG("VerifyTxUtxoHeight fail!!!, ret = {}", ret);
            return kIntakeUtxoHeightMismatch;
        }
    }
    if (timedOut)
    {
        // Both times are unsigned. The cast makes a transaction dated in the future show as a
        // negative distance: now 5 and time 7 print -2, not a huge number.
        ERRORLOG("tx timeout:{}", static_cast<int64_t>(now - tx.time()));
        return kIntakeTimedOut;
    }
    uint64_t handlingStart = now;
    MagicSingleton<ZORbenchmark>::GetInstance()->SetByTxHash(tx.hash(), &handlingStart, 1);

    DEBUGLOG("Start DoHandleTx txHash:{}", tx.hash().substr(0, 6));
    // From here every way out hands the working transaction to the caller.
    struct CopyOut
    {
        CTransaction& from;
        CTransaction& to;
        // A destructor covers exceptions as well as returns, so HandleTx can name the transaction
        // even when a later step throws. Returns above this point leave outTx empty, which is why
        // HandleTx then falls back to TxMsgHash. It must be declared after tx, so that it runs
        // while tx still exists.
        ~CopyOut() { to = from; }
    } copyOut{tx, outTx};

    // Claims above top + 1 are already gone, so this mainly catches senders that lag: at top 100 a
    // height of 91 passes and 90 is refused.
    if (!checkTop(static_cast<int32_t>(nodeHeight), top))
    {
        ERRORLOG("Unreasonable nodeHeight!, txHeight:{}, selfTop:{}", nodeHeight, top);
        return kIntakeSenderHeightOutside;
    }
    s.seekPreHash(top);
    if (msg->txmsginfo().type() != 0)
    {
        ERRORLOG("type Error!");
        return kIntakeBadType;
    }
    // The rules parse the message anew and so judge the transaction as it arrived. This must
    // precede addVerifySign, which changes the working copy. A result of -5 leaves here as -10005,
    // and a ledger code of -2 as -2002 - 10000 = -12002.
    const int verified = VerifyTxMsgReq(*msg, s);
    if (verified != 0)
    {
        ERRORLOG("Verify fail ret{}", verified);
        return verified + kIntakeVerifyShift;
    }
    const std::string self = s.defaultAddr();
    if (s.addVerifySign(self, tx) != 0)
    {
        ERRORLOG("Add verify sign fail");
        return kIntakeVerifySignFailed;
    }

    // Contracts need a proof in any case, so the start identity is not asked for them. For the
    // others it is asked at nodeHeight + 1, the same height the ledger rules are given.
    const bool needProof =
        isContract || s.startIdentity(nodeHeight + 1, tx.time()) == TxHelper::vrfAgentType::Vrf;
    if (needProof)
    {
        if (isContract)
        {
            // A contract transaction names its distribution manager as identity; the
            // VRF record must show that node chosen for the transaction's time.
            const int ret = s.verifyContractManager
                                ? s.verifyContractManager(tx, nodeHeight, msg->vrfinfo())
                                : kIntakeNotIssuingNode;
            // A service table without verifyContractManager yields a refusal, so a contract
            // transaction cannot get past this point unproven.
            if (ret != 0)
            {
                ERRORLOG("TTT I am not a transaction issuing node = {} , tx hash = {}, ret = {}", self, tx.hash(), ret);
                return kIntakeNotIssuingNode;
            }
        }
        else
        {
            const int ret = s.vrfVerifyNode(self, msg);
            // Only -5 means that a block the proof needs is not here yet; every other non-zero
            // code is final. What gets parked is the original message without this node's
            // signature, so the retry runs the whole intake again and signs afresh.
            if (ret == -5)
            {
                DEBUGLOG("TTT block not found, repeat commit tx ,txHeight:{}, txhash:{}", txUtxoHeight, tx.hash());
                return park(txUtxoHeight, kIntakeParkedByVrfBlock);
            }
            if (ret != 0)
            {
                ERRORLOG("TTT I am not a transaction issuing node = {} , tx hash = {}, ret = {}", self, tx.hash(), ret);
                return kIntakeNotIssuingNode;
            }
        }
    }
    // Must come before pooling: the designation appends placeholders to the working transaction
    // and sets its hash, and the pool and the drop record below are both given that result.
    if (isContract && s.designateSigners(tx, msg, nodeHeight) != 0)
    {
        ERRORLOG("UpdateTxMsg failed");
        return kIntakeSignerDesignationFailed;
    }
    // A table without addToPool counts as a refusal, not as success. The full pool is tested
    // before the general failure, or it would be reported as kIntakePoolRefused.
    const int pooled = s.addToPool ? s.addToPool(tx, msg) : kIntakePoolRefused;
    if (pooled == TransactionCache::kAddCacheFull)
    {
        ERRORLOG("add to TransactionCache fail: pool full, txHash:{}", tx.hash());
        return kIntakePoolFull;
    }
    if (pooled != 0)
    {
        ERRORLOG("add to TransactionCache fail, ret:{}", pooled);
        return kIntakePoolRefused;
    }
    // Sent again after a drop and pooled: no longer dropped.
    MagicSingleton<TxDropRecord>::GetInstance()->Forget(tx.hash());
    DEBUGLOG("End DoHandleTx txHash:{}", tx.hash().substr(0, 6));
    return 0;
}

int VerifyTxMsgReq(const TxMsgReq& msg)
{
    return VerifyTxMsgReq(msg, IntakeServices::Default());
}

int VerifyTxMsgReq(const TxMsgReq& msg, const IntakeServices& s)
{
    CTransaction tx;
    if (!tx.ParseFromString(msg.txmsginfo().tx()))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return -1;
    }
    int ret = s.memRules(tx);
    if (ret != 0)
    {
        ERRORLOG("Verify MemTransactionTx fail ret: {}", ret);
        return ret + kIntakeMemRuleShift;
    }
    // The ledger rules are applied for the block after the sender's height: a nodeHeight of 100 is
    // judged at 101.
    ret = s.ledgerRules(tx, msg.txmsginfo().nodeheight() + 1);
    // Only negative ledger results fail here, whereas any non-zero stateless result does.
    if (ret < 0)
    {
        ERRORLOG("Verify TransactionTx fail ret: {}", ret);
        ERRORLOG("The error code for verifying the transaction body in memory is:{}", ret + kIntakeLedgerRuleShift);
        return ret + kIntakeLedgerRuleShift;
    }

    const uint32_t type = tx.txtype();
    bool genesisSigned = false;
    for (const auto& vin : tx.utxo().vin())
    {
        // One input signed with the genesis key is enough here. CheckTxConsensusStatus is stricter
        // and wants genesis to be the sole owner.
        if (GenerateAddr(vin.vinsign().pub()) == kGenesisAddress)
        {
            genesisSigned = true;
            break;
        }
    }
    const std::string self = s.defaultAddr();
    uint64_t top = 0;
    // Read ahead of the exemptions below, so an unreadable store answers -3 even for a stake or an
    // invest.
    if (s.readTop(top) != 0)
    {
        ERRORLOG("db get top failed!!");
        return -3;
    }
    // For these transactions nothing is asked of this node's own stake or qualification, whatever
    // the top; the stateless and ledger rules above have still been applied.
    if (type == global::ca::kTxTypeStake || type == global::ca::kTxTypeInvest || genesisSigned)
    {
        return 0;
    }
    // An unstake asks for this node's own stake and its age in place of the full qualification
    // check at the end.
    if (type == global::ca::kTxTypeUnstake)
    {
        uint64_t stake = 0;
        if (s.ownStake(self, stake) != 0)
        {
            return -3;
        }
        // An own stake of 500000000000 (5000 coins) is enough at top 0, where the minimum is
        // 200000000000, but gives -4 from top 1 on, where it is 2000000000000.
        const uint64_t minimum = top == 0 ? global::ca::kMinStakeAmountAtGenesis : global::ca::kMinStakeAmount;
        if (stake < minimum)
        {
            ERRORLOG("stake amount {} less than kMinStakeAmt {}", stake, minimum);
            return -4;
        }
        // Zero and negative ages are treated alike. The constant is returned as it stands, not
        // added to the age as the other shifts are added to a code.
        if (s.stakeAge(self) <= 0)
        {
            ERRORLOG("own stake age is not positive");
            return kIntakeStakeAgeShift;
        }
        return 0;
    }
    if (type == global::ca::kTxTypeDisinvest)
    {
        // The bonus address is checked only when nobody has signed yet or the first
        // verify-signature is this node's own; with another node's signature first, the check is
        // skipped. The size test must come first, since verifysign(0) needs an element.
        if (tx.verifysign_size() == 0 || GenerateAddr(tx.verifysign(0).pub()) == self)
        {
            const int bonus = s.bonusAddr(self);
            if (bonus < 0)
            {
                DEBUGLOG("not a verify node");
                return bonus + kIntakeBonusAddrShift;
            }
        }
        return 0;
    }
    // Reached by the kinds without a branch of their own, such as transfers and contracts. The
    // detailed reason goes to the log, and the caller sees -5 for all of them.
    ret = s.qualify(self);
    if (ret != 0)
    {
        ERRORLOG("isNeedAgent Check Verify Node Qualification fail, ret {}", ret);
        return -5;
    }
    return 0;
}

int UpdateTxMsg(CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, uint64_t height)
{
    return UpdateTxMsg(tx, msg, height, SignerChoiceView::Default());
}

int UpdateTxMsg(CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, uint64_t height,
                const SignerChoiceView& view)
{
    std::unordered_set<std::string> candidates;
    // The search result is passed on unjudged together with the set it filled; the overload below
    // decides about both.
    const int ret = FindSignNode(tx, msg, candidates, height, view);
    return UpdateTxMsg(tx, ret, candidates, height, [](const std::string& addr, Node& node) {
        return MagicSingleton<PeerNode>::GetInstance()->FindNode(addr, node);
    });
}

int UpdateTxMsg(CTransaction& tx, int searchResult, const std::unordered_set<std::string>& candidates,
                uint64_t height, const NodeLookup& lookup)
{
    // Shifting keeps search codes apart from this function's own: a search result of -1 becomes
    // -101, while -1 alone means an empty set.
    if (searchResult < 0)
    {
        ERRORLOG("UpdateTxMsg failed, ret:{} sendid size: {}", searchResult, candidates.size());
        return searchResult + kIntakeSignerSearchShift;
    }
    if (candidates.empty())
    {
        ERRORLOG("UpdateTxMsg failed, sendid size is empty");
        return kUpdateTxNoCandidates;
    }
    // Twelve candidates are refused and thirteen are enough. The count is taken before the lookup,
    // so it says nothing about how many of them can be resolved.
    if (candidates.size() <= kDesignatedSigners)
    {
        ERRORLOG("The number of nodes is less than the consensus number, sendid.size:{}", candidates.size());
        return kUpdateTxFewCandidates;
    }
    std::vector<std::string> order(candidates.begin(), candidates.end());
    std::sort(order.begin(), order.end());  // a fixed start, so the shuffle alone decides
    std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));
    const auto agent = static_cast<int32_t>(TxHelper::GetVrfAgentType(tx, height));
    for (const auto& addr : order)
    {
        // Signatures already present count towards the total. With this node's own one in place,
        // twelve placeholders are added and the loop stops at 13, which is also
        // kMaxVerifySignCount; with none, thirteen are added.
        if (tx.verifysign_size() > static_cast<int>(kDesignatedSigners))
        {
            break;
        }
        DEBUGLOG("sendid id = {} tx hash : {} , tx time = {} , type = {}", addr, tx.hash().substr(0, 6),
                 MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(tx.time()), agent);
        Node node;
        // An address without a known node is passed over and the next in the shuffled order takes
        // its place. Running out of addresses is not an error here: the function still returns 0
        // with the placeholders it could add.
        if (!lookup(addr, node))
        {
            DEBUGLOG("FindNode fail!!! addr:{}", addr);
            continue;
        }
        CSign* placeholder = tx.add_verifysign();
        placeholder->set_pub(node.identity);
    }
    tx.set_hash(TxHash(tx));
    return 0;
}

int VerifyTxUtxoHeight(const CTransaction& tx, const uint64_t& txUtxoHeight)
{
    return VerifyTxUtxoHeight(tx, txUtxoHeight, IntakeServices::Default());
}

int VerifyTxUtxoHeight(const CTransaction& tx, const uint64_t& txUtxoHeight, const IntakeServices& s)
{
    uint64_t local = 0;
    const int ret = s.utxoHeight(tx, local);
    if (ret != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
        return -1;
    }
    // The claim must match exactly, not merely be reached. A claim of 100 against a local 98 gives
    // -2, and so does one of 96, since the claimed value also steers parking.
    if (local != txUtxoHeight)
    {
        ERRORLOG("txUtxoHeight({}) != localTxUtxoHeight({})", txUtxoHeight, local);
        return -2;
    }
    return 0;
}

bool checkTop(int32_t height)
{
    uint64_t top = 0;
    if (ReadTop(top) != 0)
    {
        // Set again because a failed read may have left something else in top. Heights from -9 to
        // 1 then pass.
        top = 0;
    }
    return checkTop(height, top);
}

bool checkTop(int32_t height, uint64_t top)
{
    // On a young chain the lower bound turns negative, which simply admits every low height: at
    // top 3 the range is -6 to 4.
    const auto own = static_cast<int32_t>(top);
    // 64-bit arithmetic: the bounds of a top near the 32-bit limits do not wrap.
    if (static_cast<int64_t>(own) - kSenderHeightBelow <= height &&
        height <= static_cast<int64_t>(own) + kSenderHeightAbove)
    {
        return true;
    }
    ERRORLOG("checkTop fail other top:{} my top:{}", height, own);
    return false;
}

int CheckTxConsensusStatus(const CTransaction& tx)
{
    uint64_t top = 0;
    // Whether the read worked is passed separately from the value, so that the 0 of a failed read
    // is not mistaken for a new chain, for which the bootstrap rules would apply.
    const bool read = ReadTop(top) == 0;
    return CheckTxConsensusStatus(tx, read, top);
}

int CheckTxConsensusStatus(const CTransaction& tx, bool topRead, uint64_t top)
{
    if (!topRead)
    {
        // Strict: an unreadable chain must not open the bootstrap rules.
        ERRORLOG("db get top failed!!");
        return 0;
    }
    // Top 499 still falls under the bootstrap rules; top 500 no longer does.
    if (top >= kConsensusBootstrapHeight)
    {
        return 0;
    }
    if (tx.txtype() == global::ca::kTxTypeStake || tx.txtype() == global::ca::kTxTypeInvest)
    {
        return 1;
    }
    const auto owners = TxHelper::GetTxOwner(tx);
    // The size is tested before the first owner is read, so an empty list answers 0. Genesis
    // together with another owner also answers 0.
    return owners.size() == 1 && owners[0] == kGenesisAddress ? 1 : 0;
}

int DropshippingTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx)
{
    return DropshippingTx(msg, tx, tx.identity());
}

int DropshippingTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx, const std::string& addr)
{
    if (msg == nullptr)
    {
        ERRORLOG("no message to relay");
        return -1;
    }
    // What travels is the message; tx supplies only the hash for the log. The caller must
    // therefore pass a pair that describes the same transaction.
    const bool sent = NetSendMessage(addr, *msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                     static_cast<net_com::Priority>(kRelayPriority));
    if (!sent)
    {
        ERRORLOG("relay of the transaction to {} failed", addr);
        return -1;
    }
    // The building node's trace of the hand-over; the issuing node logs the intake.
    DEBUGLOG("DropshippingTx txHash:{} sent to {}", tx.hash(), addr);
    return 0;
}

int DropCallShippingTx(const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx)
{
    if (msg == nullptr)
    {
        ERRORLOG("no message to relay");
        return -2;
    }
    // Decided by comparing the identity with this node's default address. The local path runs the
    // contract intake within this call, so its result is known on return, unlike a send, which
    // tells only whether the message went out.
    if (tx.identity() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr())
    {
        // This node is the manager: straight into its own intake, no connection.
        const int ret = HandleContractTx(msg, MsgData{});
        // The detailed code stays in the log. The caller gets -1, which sets a local refusal apart
        // from the -2 of a failed send.
        if (ret != 0)
        {
            ERRORLOG("HandleContractTx ret :{}", ret);
            return -1;
        }
        return 0;
    }
    DEBUGLOG("HandleCallContract send id :{}, send tx hash :{} ", tx.identity(), tx.hash());
    const bool sent = NetSendMessage(tx.identity(), *msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                     static_cast<net_com::Priority>(kRelayPriority));
    if (!sent)
    {
        ERRORLOG("relay of the contract transaction to {} failed", tx.identity());
        return -2;
    }
    return 0;
}

void NotifyNodeHeightChange()
{
    net_com::SendNodeHeightChanged();
}
