/*
 * Judges one transaction against the ledger: its inputs must be unspent and held by their signers,
 * its outputs must add up to exactly what it spends, and the rules of its kind must hold.
 * VerifyTransactionTx runs the steps in a fixed order and returns the first non-zero code, so a
 * later step may rely on what an earlier one has established. The TxInfo is read into one
 * LedgerTxInfo and the input total is gathered first; both then feed the balance and kind rules.
 * Helpers that have codes of their own are shifted into separate ranges, so the final code still
 * tells which rule refused. Contract transactions can be valued in a given LedgerAtHeight instead
 * of the current store.
 */
#include "ca/algorithm_ledger.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/algorithm.h"
#include "ca/algorithm_reward.h"
#include "ca/ledger_at_height.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/tx_ledger_records.h"
#include "ca/tx_pending_services.h"
#include "ca/tx_qualification.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace ca_algorithm
{
namespace
{
using namespace global::ca;

// Handed to ERRORLOG as the format text itself, where braces mark arguments, so the message must
// not contain any.
const char* const kJsonFailed = "\033[31mJSON failed to parse data field!\033[0m";


// The address an input spends from: the key's address, or the contract's own for an
// input of a contract kind that spends a contract balance; empty for such an input
// in any other kind.
std::string InputSigner(const CTransaction& tx, const CTxInput& vin)
{
    // A contract address on the input takes precedence: the input's key is then not looked at,
    // whatever the kind.
    if (!vin.contractaddr().empty())
    {
        return global::ca::IsContractTxType(tx.txtype()) ? vin.contractaddr() : std::string();
    }
    return GenerateAddr(vin.vinsign().pub());
}

// A transaction without owners gives empty text, so callers may compare the result without testing
// the owner count first.
std::string FirstOwner(const CTransaction& tx) { return tx.utxo().owner_size() > 0 ? tx.utxo().owner(0) : ""; }

// Owners as distinct addresses. The rules that test size() != 1 therefore accept the list A, A,
// refuse A, B and refuse an empty list; the rules that test owner_size() refuse A, A as well.
std::set<std::string> OwnerSet(const CTransaction& tx)
{
    return std::set<std::string>(tx.utxo().owner().begin(), tx.utxo().owner().end());
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// true when `hash` is not in `list`; the hash is then written to `missingUtxo`.
bool NotHeld(const std::vector<std::string>& list, const std::string& hash, std::string* missingUtxo)
{
    if (Contains(list, hash))
    {
        return false;
    }
    // The text is written only on a miss. A caller that starts with empty text can thus tell from
    // it whether a hash was named at all, as CheckInputsUnspent does.
    if (missingUtxo != nullptr)
    {
        *missingUtxo = hash;
    }
    return true;
}

// Reads a text member without raising: a missing key, a wrong type or a value that is not an
// object gives false, and `value` then keeps what it held.
bool ReadText(const nlohmann::json& object, const std::string& key, std::string& value)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
    {
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// Accepts only what the JSON library holds as an unsigned integer: 5 passes, while -5, 5.0 and "5"
// give false and leave `value` untouched. Amounts so never pass through a signed or floating
// conversion.
bool ReadUnsigned(const nlohmann::json& object, const std::string& key, uint64_t& value)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
    {
        return false;
    }
    value = it->get<uint64_t>();
    return true;
}

// The TxInfo keys the ledger rules read, by kind.
struct LedgerTxInfo
{
    // Stays at the default when a stake names no numeric rate; CheckKindRules puts the default
    // through the same range test as a stated rate.
    double commissionRate = kDefaultCommissionRate;
    std::string unstakeUtxo;
    std::string bonusAddr;
    uint64_t investAmount = 0;
    std::string disinvestUtxo;
    uint64_t bonusAmount = 0;
    std::string multiSignPub;
};

// The keys of the kind; with `withdrawalKeysOnly` (the double-spend check) only the
// keys that name a withdrawn lock.
bool ReadLedgerTxInfo(const CTransaction& tx, LedgerTxInfo& info, bool withdrawalKeysOnly = false)
{
    // A plain transfer has no keys to read here, so its data is not parsed and cannot make it
    // fail.
    if (tx.txtype() == kTxTypeTx)
    {
        return true;
    }
    nlohmann::json txInfo;
    // For the other kinds the data must parse even if no key of it is needed. This comes before
    // the withdrawalKeysOnly exit, so DoubleSpendCheck also refuses a contract or stake
    // transaction with unreadable data.
    if (!ParseTxInfo(tx, txInfo))
    {
        return false;
    }
    if (withdrawalKeysOnly && tx.txtype() != kTxTypeUnstake && tx.txtype() != kTxTypeDisinvest)
    {
        return true;
    }
    switch (tx.txtype())
    {
    case kTxTypeStake:
    {
        // The rate is optional, unlike the keys of the kinds below: absent or not a number, it
        // leaves the default in place and the read still succeeds.
        auto it = txInfo.find(kCommissionRate);
        if (it != txInfo.end() && it->is_number())
        {
            info.commissionRate = it->get<double>();
        }
        return true;
    }
    case kTxTypeUnstake:
        return ReadText(txInfo, kUnstakeUtxo, info.unstakeUtxo);
    case kTxTypeInvest:
        // The && stops at the first key that fails, so after a false result some fields may be
        // filled and others not; callers must drop `info` then.
        return ReadText(txInfo, kBonusAddr, info.bonusAddr) && ReadUnsigned(txInfo, kInvestAmount, info.investAmount);
    case kTxTypeDisinvest:
        return ReadText(txInfo, kDisinvestUtxo, info.disinvestUtxo) && ReadText(txInfo, kBonusAddr, info.bonusAddr);
    case kTxTypeBonus:
        return ReadUnsigned(txInfo, kBonusAmount, info.bonusAmount);
    case kTxTypeDeclaration:
        return ReadText(txInfo, kMultiSignPub, info.multiSignPub);
    default:
        return true;
    }
}

// The lowest commission rate allowed at a height. Stakes and bonus claims both take it from here,
// so a height has one floor for the two; only height 0 uses the genesis value.
double MinCommissionRate(uint64_t height) { return height == 0 ? kMinCommissionRateAtGenesis : kMinCommissionRate; }

// Step 2 of the ledger rules: the double-spend check and the meaning of its code.
int CheckInputsUnspent(const CTransaction& tx, bool turnOnMissingBlockProtocol)
{
    std::string missing;
    int ret = DoubleSpendCheck(tx, turnOnMissingBlockProtocol, &missing);
    if (ret == 0)
    {
        return 0;
    }
    DEBUGLOG("DoubleSpendCheck missingUtxo:{}, ret:{}", missing, ret);
    // -5 and -7 are a stake or invest lock that is not held, -8 an ordinary output that is not
    // held. What that means depends on the store: if a stored block has the named transaction, its
    // output is gone, else its block has not arrived. The two shifts let the caller tell a double
    // spend from a gap in its own chain.
    if (ret == -5 || ret == -7 || (ret == -8 && !missing.empty()))
    {
        DBReader reader;
        std::string blockHash;
        return reader.GetBlockHashByTransactionHash(missing, blockHash) == DB_SUCCESS ? ret + kSpentInStoredBlockShift
                                                                                      : ret + kMissingBlockShift;
    }
    if (ret == -3)
    {
        // The stake's owner has staked already: the stake rule below refuses it (-11).
        return 0;
    }
    // Bad data or a failed read: never lets the transaction pass.
    ERRORLOG("DoubleSpendCheck refused the transaction {}, ret:{}", tx.hash(), ret);
    return ret + kDoubleSpendRefusalShift;
}

// Step 3: the stored values of every spent output. A value is stored per
// transaction and address (all outputs of one transaction to one address are one
// unspent unit), so each (hash, address) counts once however many previous outputs
// name it: otherwise (H, 0) and (H, 1) would spend one value twice.
int SumInputs(const CTransaction& tx, DBReader& reader, uint64_t& vinAmount)
{
    std::set<std::pair<std::string, std::string>> counted;
    for (int i = 0; i < tx.utxo().vin_size(); ++i)
    {
        const CTxInput& vin = tx.utxo().vin(i);
        const std::string signer = InputSigner(tx, vin);
        for (int j = 0; j < vin.prevout_size(); ++j)
        {
            const std::string& hash = vin.prevout(j).hash();
            std::string lookup = signer;
            // The first output an unstake or disinvest spends is the lock, whose value is stored
            // under a virtual address and not under the signer. The keys therefore differ even for
            // one hash: if H stores 100 under kVirtualStakeAddr and 7 under the signer, an unstake
            // that spends the lock of H first and its ordinary output later totals 107.
            // CheckWithdrawal later requires that the first output really is the lock.
            if (i == 0 && j == 0 && tx.txtype() == kTxTypeUnstake)
            {
                lookup = kVirtualStakeAddr;
            }
            else if (i == 0 && j == 0 && tx.txtype() == kTxTypeDisinvest)
            {
                lookup = kVirtualInvestAddr;
            }
            // A repeat is left out of the total, not refused here. The outputs must then balance
            // against the single count, so a transaction that counted the value twice fails the
            // balance test in VerifyTransactionTx.
            if (!counted.emplace(hash, lookup).second)
            {
                ERRORLOG("{} names the unspent value of {} at {} more than once", tx.hash(), lookup, hash);
                continue;
            }
            std::string text;
            uint64_t value = 0;
            // An unreadable value is queued and the loop goes on, so one pass queues each output
            // that is missing. The total then lacks that value.
            if (reader.GetUtxoValueByUtxoHashs(hash, lookup, text) != DB_SUCCESS || !ParseUtxoValue(text, value))
            {
                QueueMissingUtxo(hash);
                ERRORLOG("GetTransactionByHash failed!");
                continue;
            }
            // Compared by subtraction, because the sum itself could wrap around. With a total of
            // UINT64_MAX - 5, a value of 5 still fits and 6 is refused.
            if (value > UINT64_MAX - vinAmount)
            {
                ERRORLOG("Input total of {} overflows", tx.hash());
                return -6;
            }
            vinAmount += value;
        }
    }
    return 0;
}

// Steps 2 and 3 of a contract transaction judged in the ledger below its block: each
// input held by its signer there, each (hash, signer) valued once, so that what the
// node stored since the block's parent does not change the verdict. The codes are
// those of the store's steps: an input not held there is -8 shifted as
// CheckInputsUnspent shifts it, a ledger unreadable -2 + kDoubleSpendRefusalShift.
int SumInputsBelow(const CTransaction& tx, const LedgerAtHeight& below, bool turnOnMissingBlockProtocol,
                   uint64_t& vinAmount)
{
    // Filled on the first input of each signer, so a transaction with many inputs from one address
    // loads that address's outputs once.
    std::map<std::string, std::map<std::string, uint64_t>> held;  // signer -> its outputs below
    std::set<std::pair<std::string, std::string>> counted;
    for (const auto& vin : tx.utxo().vin())
    {
        const std::string signer = InputSigner(tx, vin);
        auto outputs = held.find(signer);
        if (outputs == held.end())
        {
            std::map<std::string, uint64_t> utxos;
            if (const int ret = below.Utxos(signer, utxos); ret != 0)
            {
                ERRORLOG("outputs of {} below height {} unreadable: {}", signer, below.Height() + 1, ret);
                return -2 + kDoubleSpendRefusalShift;
            }
            outputs = held.emplace(signer, std::move(utxos)).first;
        }
        for (const auto& prev : vin.prevout())
        {
            // Found by hash alone: the ledger gives one value per transaction and address, so the
            // output index plays no part in the lookup.
            const auto found = outputs->second.find(prev.hash());
            if (found == outputs->second.end())
            {
                ERRORLOG("input {} of {} not held by {} at height {}", prev.hash(), tx.hash(), signer, below.Height());
                // The current store is asked only to choose between the two codes. The refusal
                // itself is already settled by the ledger below, so nodes with different later
                // blocks still agree on it.
                DBReader reader;
                std::string blockHash;
                if (reader.GetBlockHashByTransactionHash(prev.hash(), blockHash) == DB_SUCCESS)
                {
                    return -8 + kSpentInStoredBlockShift;
                }
                // Queued only on this path: when a stored block has the transaction, there is
                // nothing to fetch.
                if (turnOnMissingBlockProtocol)
                {
                    QueueMissingUtxo(prev.hash());
                }
                return -8 + kMissingBlockShift;
            }
            // Entered after the held test, so a repeated output is still checked for being held
            // but adds its value once.
            if (!counted.emplace(prev.hash(), signer).second)
            {
                continue;
            }
            if (found->second > UINT64_MAX - vinAmount)
            {
                ERRORLOG("Input total of {} overflows", tx.hash());
                return -6;
            }
            vinAmount += found->second;
        }
    }
    return 0;
}

// Step 6: each spent output's transaction exists and paid the signer.
int CheckPreviousTransactions(const CTransaction& tx, DBReader& reader)
{
    for (const auto& vin : tx.utxo().vin())
    {
        const std::string signer = InputSigner(tx, vin);
        for (const auto& prev : vin.prevout())
        {
            CTransaction prevTx;
            // Any read result but kOk ends the check with -7; -8 is kept for a record that was
            // read but carries no hash.
            if (ReadStoredTx(reader, prev.hash(), prevTx) != StoredTxRead::kOk)
            {
                ERRORLOG("get tx failed");
                return -7;
            }
            if (prevTx.hash().empty())
            {
                ERRORLOG("previous transaction {} of {} has no hash", prev.hash(), tx.hash());
                return -8;
            }
            const auto& outs = prevTx.utxo().vout();
            // One output to the signer at any position is enough; the index named by the input is
            // not compared. This holds for the lock spent by a withdrawal too: the locking
            // transaction must have an output addressed to the signer.
            if (std::none_of(outs.begin(), outs.end(), [&](const CTxOutput& out) { return out.addr() == signer; }))
            {
                ERRORLOG("previous transaction {} did not pay the signer {}", prev.hash(), signer);
                return -9;
            }
        }
    }
    return 0;
}

// The withdrawal shape shared by unstake and disinvest: output 0 returns the locked
// amount to the owner; input 0 spends output 1 of the lock; later inputs spend n 0.
int CheckWithdrawal(const CTransaction& tx, const std::string& owner, uint64_t locked, const std::string& lockUtxo,
                    int codeAddr, int codeValue, int codeLock, int codeLater)
{
    // The caller passes the codes, so one body serves both kinds: -13 to -16 for an unstake, -19
    // to -22 for a disinvest, in the order address, value, lock, later input.
    const CTxUtxo& utxo = tx.utxo();
    if (utxo.vout_size() == 0 || utxo.vout(0).addr() != owner)
    {
        ERRORLOG("\033[31mThe address of the withdrawal utxo is incorrect!\033[0m");
        return codeAddr;
    }
    // The sign is tested before the cast, since a value of -1 would otherwise become UINT64_MAX.
    if (utxo.vout(0).value() < 0 || static_cast<uint64_t>(utxo.vout(0).value()) != locked)
    {
        ERRORLOG("\033[31mThe value of the withdrawal utxo is incorrect!\033[0m");
        return codeValue;
    }
    // The two size tests must stay first, as the indexed reads after them rely on them. Hash and
    // index together pin the lock to the first place, which SumInputs assumed when it valued that
    // place under the virtual address, and match the condition under which DoubleSpendCheck looks
    // among the locks.
    if (utxo.vin_size() == 0 || utxo.vin(0).prevout_size() == 0 || utxo.vin(0).prevout(0).hash() != lockUtxo ||
        utxo.vin(0).prevout(0).n() != 1)
    {
        ERRORLOG("withdrawal {} does not spend output 1 of the lock {} first", tx.hash(), lockUtxo);
        return codeLock;
    }
    for (int i = 1; i < utxo.vin_size(); ++i)
    {
        for (const auto& prev : utxo.vin(i).prevout())
        {
            if (prev.n() != 0)
            {
                ERRORLOG("withdrawal {} spends output {} of {} in a later input", tx.hash(), prev.n(), prev.hash());
                return codeLater;
            }
        }
    }
    return 0;
}

// Step 7: the rules of each kind.
int CheckKindRules(const CTransaction& tx, uint64_t height, bool checkClaimTimeWindow, const LedgerTxInfo& info,
                   double bonusRate, const std::map<std::string, uint64_t>& bonusAmounts, uint64_t inputsBeforeBonus,
                   DBReader& reader)
{
    const std::string owner = FirstOwner(tx);
    switch (tx.txtype())
    {
    case kTxTypeStake:
    {
        const double minimum = MinCommissionRate(height);
        // Both limits are allowed values: a rate equal to the minimum or the maximum passes.
        if (info.commissionRate < minimum || info.commissionRate > kMaxCommissionRate)
        {
            ERRORLOG("Stake tx Commission enter error! commissionRate :{}, minCommissionRate {}, maxCommissionRate: {}",
                     info.commissionRate, minimum, kMaxCommissionRate);
            return -10;
        }
        std::vector<std::string> stakes;
        DBStatus ret = reader.GetStakeAddressUtxo(owner, stakes);
        // Finding something is the refusal here: an address may have one stake at a time.
        // DB_NOT_FOUND is the passing answer, and another status is a failed read with its own
        // code, so a store error is not taken for an address without a stake.
        if (ret == DB_SUCCESS)
        {
            ERRORLOG("There has been a pledge transaction before !");
            return -11;
        }
        if (ret != DB_NOT_FOUND)
        {
            ERRORLOG("GetStakeAddressUtxo failed! addr:{}, ret:{}", owner, static_cast<int>(ret));
            return -32;
        }
        return 0;
    }
    case kTxTypeUnstake:
    {
        if (OwnerSet(tx).size() != 1)
        {
            ERRORLOG("unstake {} has not exactly one owner", tx.hash());
            return -12;
        }
        uint64_t staked = 0;
        // The call fills `staked`, and CheckWithdrawal then demands exactly that amount in output
        // 0. The amount so comes from the qualification check and not from the transaction's own
        // claim.
        int q = IsQualifiedToUnstake(owner, info.unstakeUtxo, staked);
        if (q != 0)
        {
            return q + kUnstakeQualificationShift;
        }
        return CheckWithdrawal(tx, owner, staked, info.unstakeUtxo, -13, -14, -15, -16);
    }
    case kTxTypeInvest:
    {
        // Counts entries and not distinct addresses, so it is stricter than the test for an
        // unstake: the same owner listed twice is refused.
        if (tx.utxo().owner_size() != 1)
        {
            ERRORLOG("invest {} has not exactly one owner entry", tx.hash());
            return -17;
        }
        int q = CheckInvestQualification(owner, info.bonusAddr, info.investAmount);
        if (q != 0)
        {
            ERRORLOG("\033[31mNot allowed to invest!\033[0m");
            return q + kInvestQualificationShift;
        }
        return 0;
    }
    case kTxTypeDisinvest:
    {
        if (OwnerSet(tx).size() != 1)
        {
            ERRORLOG("disinvest {} has not exactly one owner", tx.hash());
            return -18;
        }
        uint64_t invested = 0;
        int q = IsQualifiedToDisinvest(owner, info.bonusAddr, info.disinvestUtxo, invested);
        if (q != 0)
        {
            ERRORLOG("\033[31mNot allowed to Dinvest!\033[0m");
            return q + kDisinvestQualificationShift;
        }
        return CheckWithdrawal(tx, owner, invested, info.disinvestUtxo, -19, -20, -21, -22);
    }
    case kTxTypeDeclaration:
    {
        // The TxInfo holds the key as base64, and the address must be derived from the decoded
        // bytes to match the registered ones.
        const std::string multiSignAddr = GenerateAddr(Base64Decode(info.multiSignPub));
        std::vector<std::string> registered;
        DBStatus ret = reader.GetMutliSignAddress(registered);
        // DB_NOT_FOUND means that no multi-sign address is registered yet. The list is then empty
        // and the declaration passes.
        if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
        {
            ERRORLOG("GetMutliSignAddress failed! ret:{}", static_cast<int>(ret));
            return -23;
        }
        if (Contains(registered, multiSignAddr))
        {
            ERRORLOG("The multi-sign address {} is registered already", multiSignAddr);
            return -24;
        }
        return 0;
    }
    case kTxTypeBonus:
    {
        if (tx.utxo().owner_size() != 1)
        {
            ERRORLOG("bonus claim {} has not exactly one owner entry", tx.hash());
            return -25;
        }
        int q = CheckBonusQualification(owner, tx.time(), checkClaimTimeWindow);
        if (q != 0)
        {
            ERRORLOG("\033[31mNot allowed to Bonus!\033[0m");
            return q + kBonusQualificationShift;
        }
        // The rate, the amounts and the input total were worked out by VerifyTransactionTx before
        // the balance test. They are handed on so that both tests rest on the same figures.
        return CheckBonusOutputs(tx, owner, bonusRate, bonusAmounts, inputsBeforeBonus);
    }
    default:
        return 0;
    }
}

// The co-signers of a registered multi-sign owner, where the owner is one.
int CheckMultiSignOwner(const CTransaction& tx, DBReader& reader)
{
    std::vector<std::string> registered;
    DBStatus ret = reader.GetMutliSignAddress(registered);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG("GetMutliSignAddress failed! ret:{}", static_cast<int>(ret));
        return -23;
    }
    // For an ordinary owner the check ends here. Only the first owner entry is looked up, the same
    // one CheckMultiSignCosigners reads.
    if (!Contains(registered, FirstOwner(tx)))
    {
        return 0;
    }
    int ret2 = CheckMultiSignCosigners(tx);
    if (ret2 != 0)
    {
        ERRORLOG("The spend {} of the multi-sign address {} lacks its co-signers, ret:{}", tx.hash(), FirstOwner(tx), ret2);
        return ret2 + kMultiSignCosignerShift;
    }
    return 0;
}

// Step 10: the verify-signature entries.
int CheckVerifySigners(const CTransaction& tx, uint64_t height)
{
    const uint32_t kind = tx.txtype();
    // Up to and including kBootstrapHeight, transactions of the genesis address and all stakes and
    // invests need only well-formed signer addresses; the node qualification is not asked for. The
    // shortcut returns, so the loop below does not run for them.
    if (height <= kBootstrapHeight &&
        (FirstOwner(tx) == kGenesisAddress || kind == kTxTypeStake || kind == kTxTypeInvest))
    {
        for (const auto& sign : tx.verifysign())
        {
            if (!isValidAddress(GenerateAddr(sign.pub())))
            {
                ERRORLOG("verify-signer address of {} is not valid", tx.hash());
                return -31;
            }
        }
        return 0;
    }
    // The issuing node signs entry 0; when it is an owner (no agent) it is not
    // checked as a verify node.
    const auto& owners = tx.utxo().owner();
    const bool needAgent = std::find(owners.begin(), owners.end(), tx.identity()) == owners.end();
    for (int i = needAgent ? 0 : 1; i < tx.verifysign_size(); ++i)
    {
        int ret = VerifyNodeQualification(GenerateAddr(tx.verifysign(i).pub()));
        if (ret != 0)
        {
            ERRORLOG("isNeedAgent Check Verify Node Qualification fail, ret {}", ret);
        }
    }
    return 0;
}
}  // namespace

// The order of the steps matters: the inputs give the total, a bonus claim raises it, and the
// outputs are compared with it before any rule of the kind is tried. Changing the order changes
// which code a transaction with several faults gets.
int VerifyTransactionTx(const CTransaction& tx, uint64_t height, bool turnOnMissingBlockProtocol,
                        bool checkClaimTimeWindow, const LedgerAtHeight* below)
{
    const uint64_t start = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    LedgerTxInfo info;
    if (!ReadLedgerTxInfo(tx, info))
    {
        ERRORLOG(kJsonFailed);
        return -1;
    }

    DBReader reader;
    uint64_t vinAmount = 0;
    int ret = 0;
    // Having `below` is not enough: only contract kinds are valued in it, and the others are
    // judged by the current store even when it is given.
    if (below != nullptr && IsContractTxType(tx.txtype()))
    {
        ret = SumInputsBelow(tx, *below, turnOnMissingBlockProtocol, vinAmount);
    }
    else
    {
        // Must pass before the values are summed, as SumInputs looks only at stored values and
        // does not ask whether the signer still holds the output.
        ret = CheckInputsUnspent(tx, turnOnMissingBlockProtocol);
        if (ret == 0)
        {
            ret = SumInputs(tx, reader, vinAmount);
        }
    }
    if (ret != 0)
    {
        return ret;
    }

    const std::string owner = FirstOwner(tx);
    double bonusRate = 0;
    std::map<std::string, uint64_t> bonusAmounts;
    // Taken before the bonus is added. CheckBonusOutputs needs what the node itself put in, apart
    // from the newly paid bonus.
    const uint64_t inputsBeforeBonus = vinAmount;
    if (tx.txtype() == kTxTypeBonus)
    {
        if (GetCommissionPercentage(owner, height, bonusRate) != 0)
        {
            ERRORLOG("\033[31mGetCommissionPercentage ret: \033[0m");
            return -2;
        }
        const double minimum = MinCommissionRate(height);
        if (bonusRate > kMaxCommissionRate || bonusRate < minimum)
        {
            ERRORLOG("Stake tx Commission enter error! tmpCommissionRate :{}, minCommissionRate {}, maxCommissionRate: {}",
                     bonusRate, minimum, kMaxCommissionRate);
            return -3;
        }
        ret = CalcBonusValue(tx.time(), owner, bonusAmounts, false);
        // Only a negative result is a failure; the amounts are used for zero and for positive
        // results.
        if (ret < 0)
        {
            ERRORLOG("\033[31mFailed to obtain the amount claimed by the investor ret:({})\033[0m", ret);
            return -4;
        }
        uint64_t bonusTotal = 0;
        for (const auto& [investor, amount] : bonusAmounts)
        {
            bonusTotal += amount;
        }
        // A claim pays out more than it spends, so the bonus joins the input side. With inputs of
        // 50 and bonuses of 1000 and 500 the outputs must total 1550.
        vinAmount += bonusTotal;
        // The amount the claim states in its TxInfo must match the computed one exactly; a lower
        // claim is refused just like a higher one.
        if (bonusTotal != info.bonusAmount)
        {
            ERRORLOG("bonus total {} differs from BonusAmount {}", bonusTotal, info.bonusAmount);
            return -5;
        }
    }

    int64_t voutAmount = 0;
    const bool summed = SumVoutValues(tx.utxo(), voutAmount);
    // The total is used only if the summing succeeded, and its sign is tested before the cast.
    // Equality is exact, so whatever is burnt or paid as a fee must appear as an output.
    if (!summed || voutAmount < 0 || static_cast<uint64_t>(voutAmount) != vinAmount)
    {
        ERRORLOG("Input is not equal to output ,voutAmount = {}, vinAmount = {}", voutAmount, vinAmount);
        return -6;
    }

    ret = CheckPreviousTransactions(tx, reader);
    if (ret != 0)
    {
        return ret;
    }

    ret = CheckKindRules(tx, height, checkClaimTimeWindow, info, bonusRate, bonusAmounts, inputsBeforeBonus, reader);
    if (ret != 0)
    {
        return ret;
    }

    ret = CheckMultiSignOwner(tx, reader);
    if (ret != 0)
    {
        return ret;
    }

    std::vector<std::string> stakers;
    DBStatus status = reader.GetStakeAddress(stakers);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("GetStakeAddress failed! ret:{}", static_cast<int>(status));
        return -29;
    }

    // Plain transfers and contract transactions may have several owners. For the remaining kinds
    // this also covers those without an owner rule of their own in CheckKindRules, such as a
    // declaration.
    if (tx.txtype() != kTxTypeTx && !global::ca::IsContractTxType(tx.txtype()) && OwnerSet(tx).size() != 1)
    {
        ERRORLOG("{} has not exactly one owner", tx.hash());
        return -30;
    }

    ret = CheckVerifySigners(tx, height);
    if (ret != 0)
    {
        return ret;
    }

    // Only plain transfers that passed all steps are timed; the other kinds and refused
    // transactions leave no entry.
    if (tx.txtype() == kTxTypeTx)
    {
        MagicSingleton<ZORbenchmark>::GetInstance()->AddtransactionDBVerifyMap(
            tx.hash(), MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() - start);
    }
    return 0;
}

// Checks that each input is still held, without looking at values. `missingUtxo` may be null;
// otherwise it receives the hash that was not found for -5, -7 and -8. Only the first failure is
// reported, and its code is the contract with CheckInputsUnspent, which maps it.
int DoubleSpendCheck(const CTransaction& tx, bool turnOnMissingBlockProtocol, std::string* missingUtxo)
{
    LedgerTxInfo info;
    if (!ReadLedgerTxInfo(tx, info, true))
    {
        ERRORLOG(kJsonFailed);
        return -1;
    }

    DBReader reader;
    for (const auto& vin : tx.utxo().vin())
    {
        const std::string signer = InputSigner(tx, vin);
        std::vector<std::string> utxos;
        // Any status but success is -2, DB_NOT_FOUND included. No hash is named then, so the
        // caller cannot treat it as a missing block.
        if (reader.GetUtxoHashsByAddress(signer, utxos) != DB_SUCCESS)
        {
            ERRORLOG("\033[31mGetUtxoHashsByAddress failed! addr:{}\033[0m", signer);
            return -2;
        }
        for (const auto& prev : vin.prevout())
        {
            const std::string& hash = prev.hash();
            if (tx.txtype() == kTxTypeStake)
            {
                std::vector<std::string> stakes;
                DBStatus ret = reader.GetStakeAddressUtxo(signer, stakes);
                if (ret == DB_SUCCESS)
                {
                    ERRORLOG("There has been a pledge transaction before!");
                    return -3;
                }
                // Any status other than DB_NOT_FOUND is a failed read and gets its own code, so
                // that it is not confused with -3, which CheckInputsUnspent lets through.
                if (ret != DB_NOT_FOUND)
                {
                    ERRORLOG("\033[31mGetStakeAddressUtxo failed!\033[0m");
                    return -9;
                }
                // A stake's inputs are unspent outputs of the staker like any other.
            }
            else if (tx.txtype() == kTxTypeUnstake && hash == info.unstakeUtxo && prev.n() == 1)
            {
                // A lock is listed among the address's stakes, so output 1 of the named lock is
                // looked up there. Other outputs of the same unstake fall through to the ordinary
                // test below.
                if (reader.GetStakeAddressUtxo(signer, utxos) != DB_SUCCESS)
                {
                    ERRORLOG("\033[31mGetStakeAddressUtxo failed!\033[0m");
                    return -4;
                }
                if (NotHeld(utxos, hash, missingUtxo))
                {
                    return -5;
                }
                // Skips the ordinary test, which would look for the lock as a plain unspent
                // output.
                continue;
            }
            else if (tx.txtype() == kTxTypeDisinvest && hash == info.disinvestUtxo && prev.n() == 1)
            {
                // Invest locks are listed per pair of bonus address and investor, which is why
                // ReadLedgerTxInfo must supply bonusAddr for a disinvest as well.
                if (reader.GetBonusAddrInvestUtxosByBonusAddr(info.bonusAddr, signer, utxos) != DB_SUCCESS)
                {
                    ERRORLOG("\033[31mGetBonusAddrInvestUtxosByBonusAddr failed!\033[0m");
                    return -6;
                }
                if (NotHeld(utxos, hash, missingUtxo))
                {
                    return -7;
                }
                continue;
            }

            // Reached by stakes after their own test and by every output that is not a withdrawn
            // lock. An output named twice passes twice here; the summing step counts it once.
            if (NotHeld(utxos, hash, missingUtxo))
            {
                if (turnOnMissingBlockProtocol)
                {
                    DEBUGLOG("turnOnMissingBlockProtocol");
                    QueueMissingUtxo(hash);
                }
                DEBUGLOG("GetUtxoHashsByAddress fail (addr:{}, txHashs:{})", signer, hash);
                return -8;
            }
        }
    }
    return 0;
}

// The layout is fixed: outputs 0 to n - 3 pay one investor each, n - 2 pays the claiming node and
// n - 1 is the burn. Example: bonuses of 1000 and 500 with commissions of 100 and 50 need investor
// outputs of 900 and 450, and with inputs of 50 the last two outputs must total 200.
int CheckBonusOutputs(const CTransaction& tx, const std::string& owner, double rate,
                      const std::map<std::string, uint64_t>& amounts, uint64_t inputsBeforeBonus)
{
    const CTxUtxo& utxo = tx.utxo();
    const int n = utxo.vout_size();
    // Guards the reads at n - 2 and n - 1. With exactly 2 outputs the loop does not run, and the
    // claim passes the investor count only if there are no bonus amounts.
    if (n < 2)
    {
        ERRORLOG("bonus claim {} has fewer than 2 outputs", tx.hash());
        return -27;
    }
    uint64_t commissions = 0;
    std::set<std::string> paid;
    for (int i = 0; i < n - 2; ++i)
    {
        auto found = amounts.find(utxo.vout(i).addr());
        if (found == amounts.end())
        {
            ERRORLOG("bonus output to {} has no bonus amount", utxo.vout(i).addr());
            return -27;
        }
        // Without this an investor paid twice could hide one who is not paid, as the later test
        // compares only counts.
        if (!paid.insert(found->first).second)
        {
            ERRORLOG("bonus claim {} pays the investor {} twice", tx.hash(), found->first);
            return -33;
        }
        // Computed per investor and then added up, so any rounding in CalcCommission falls on the
        // same amounts here as in the outputs.
        const uint64_t commission = CalcCommission(rate, found->second);
        commissions += commission;
        if (utxo.vout(i).value() < 0 || static_cast<uint64_t>(utxo.vout(i).value()) != found->second - commission)
        {
            ERRORLOG("bonus output to {} is not its bonus less the commission", utxo.vout(i).addr());
            return -26;
        }
    }
    // The balance rule fixes only the total: without these an investor's share could
    // go to the node or to anyone in its place.
    if (paid.size() != amounts.size())
    {
        ERRORLOG("bonus claim {} pays {} of the {} investors of its day", tx.hash(), paid.size(), amounts.size());
        return -34;
    }
    const CTxOutput& own = utxo.vout(n - 2);
    const int64_t burn = utxo.vout(n - 1).value();
    // Only the sum of the node's share and the burn is fixed here, not how it is divided. Both
    // values are known to be non-negative before the casts, and two non-negative int64 values
    // cannot overflow a uint64.
    if (own.addr() != owner || own.value() < 0 || burn < 0 ||
        static_cast<uint64_t>(own.value()) + static_cast<uint64_t>(burn) != inputsBeforeBonus + commissions)
    {
        ERRORLOG("the node's own bonus output of {} is wrong", tx.hash());
        return -28;
    }
    return 0;
}

// The sender is the key owner of the first input that is not a contract's; later inputs are not
// examined. On any non-zero code `fromAddr` is empty, because it is set only after the signature
// has been verified.
int GetCallContractFromAddr(const CTransaction& tx, bool /*flag*/, std::string& fromAddr)
{
    // A sender left in the caller's text must never stand for this transaction's.
    fromAddr.clear();
    for (const auto& vin : tx.utxo().vin())
    {
        // A contract's input names its address instead of a caller's key, so it cannot tell who
        // sent the transaction.
        if (!vin.contractaddr().empty())
        {
            continue;
        }
        if (vin.vinsign().pub().empty())
        {
            ERRORLOG("vin.vinsign().pub() is empty");
            return -1;
        }
        int ret = VerifySign(vin.vinsign(), TxHelper::VinSignBase(vin));
        if (ret != 0)
        {
            ERRORLOG("VerifySign fail ret : {}", ret);
            return -2;
        }
        fromAddr = GenerateAddr(vin.vinsign().pub());
        break;
    }
    // Reached with no sender when there are no inputs or all of them are contract inputs.
    if (fromAddr.empty())
    {
        ERRORLOG("fail to parse fromaddr");
        return -3;
    }
    return 0;
}

// Checks a spend against the stored set-up record of its multi-sign owner: first the record is
// found and proved well formed, then the spend's co-signers are matched with it. It reads the
// registered list itself, so it can be called without CheckMultiSignOwner.
int CheckMultiSignCosigners(const CTransaction& tx)
{
    if (tx.utxo().owner_size() == 0)
    {
        ERRORLOG("the multi-sign spend {} has no owner", tx.hash());
        return -1;
    }
    const std::string multiSignAddr = tx.utxo().owner(0);
    if (!isValidAddress(multiSignAddr))
    {
        ERRORLOG("the multi-sign owner {} is not a valid address", multiSignAddr);
        return -2;
    }

    DBReader reader;
    std::vector<std::string> registered;
    DBStatus ret = reader.GetMutliSignAddress(registered);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG("GetMutliSignAddress failed! ret:{}", static_cast<int>(ret));
        return -3;
    }
    if (!Contains(registered, multiSignAddr))
    {
        ERRORLOG("{} is not a multi-sign address", multiSignAddr);
        return -4;
    }
    std::vector<std::string> setups;
    if (reader.GetMutliSignAddressUtxo(multiSignAddr, setups) != DB_SUCCESS)
    {
        ERRORLOG("GetMutliSignAddressUtxo failed! addr:{}", multiSignAddr);
        return -5;
    }
    // The rules are taken from one record; with none or several it would be unclear which
    // co-signers apply, so the spend is refused.
    if (setups.size() != 1)
    {
        ERRORLOG("{} has {} multi-sign records", multiSignAddr, setups.size());
        return -6;
    }

    CTransaction setup;
    StoredTxRead read = ReadStoredTx(reader, setups.front(), setup);
    // A record that was read but is malformed shares -8 with set-up data of the wrong shape; the
    // other read failures are -7.
    if (read == StoredTxRead::kBadRecord)
    {
        ERRORLOG("TxHelper FindUtxo: GetTransactionByHash failed!");
        return -8;
    }
    if (read != StoredTxRead::kOk)
    {
        ERRORLOG("the multi-sign record {} cannot be read", setups.front());
        return -7;
    }
    nlohmann::json txInfo;
    uint64_t threshold = 0;
    // Starts at the end position, so a record whose data does not parse ends in the same refusal
    // as one without the list.
    auto listIt = txInfo.end();
    if (ParseTxInfo(setup, txInfo))
    {
        listIt = txInfo.find(kSignAddrList);
    }
    // The order of the tests matters: the iterator is used only after the end test, and the
    // entries are walked only once it is known to be an array. Nothing after this needs to guard
    // against a wrong type.
    if (listIt == txInfo.end() || !listIt->is_array() || !ReadUnsigned(txInfo, kSignThreshold, threshold) ||
        !txInfo.contains(kMultiSignPub) || !txInfo.at(kMultiSignPub).is_string() ||
        std::any_of(listIt->begin(), listIt->end(), [](const nlohmann::json& e) { return !e.is_string(); }))
    {
        ERRORLOG("the multi-sign record {} is not the set-up record", setups.front());
        return -8;
    }
    std::vector<std::string> listed;
    for (const auto& entry : *listIt)
    {
        listed.push_back(entry.get<std::string>());
        if (!isValidAddress(listed.back()))
        {
            ERRORLOG("listed co-signer {} is not a valid address", listed.back());
            return -9;
        }
    }
    // The set drops repeats, so the list A, B, A gives 2 against 3 and is refused.
    if (std::set<std::string>(listed.begin(), listed.end()).size() != listed.size())
    {
        ERRORLOG("the multi-sign record of {} lists an address twice", multiSignAddr);
        return -10;
    }
    // With fewer distinct addresses than the threshold no spend could ever gather enough
    // co-signers.
    if (listed.size() < threshold)
    {
        ERRORLOG("the multi-sign record of {} lists fewer than {} addresses", multiSignAddr, threshold);
        return -11;
    }

    const auto& signs = tx.utxo().multisign();
    // Entry 0 of the multisign list is not counted as a co-signer, so a threshold of 2 needs 3
    // entries. The size is tested first because an empty list must give 0 and not -1 turned into a
    // huge unsigned number.
    const uint64_t cosignerEntries = signs.size() > 0 ? static_cast<uint64_t>(signs.size() - 1) : 0;
    // The number must match exactly: a surplus co-signer is refused just like a missing one.
    if (cosignerEntries != threshold)
    {
        ERRORLOG("{} co-signer entries where {} are needed", cosignerEntries, threshold);
        return -12;
    }
    std::set<std::string> cosigners;
    for (int i = 1; i < signs.size(); ++i)
    {
        const std::string cosigner = GenerateAddr(signs[i].pub());
        if (!Contains(listed, cosigner))
        {
            ERRORLOG("co-signer {} is not listed for {}", cosigner, multiSignAddr);
            return -13;
        }
        // With this and the exact count above, a passing spend names as many different listed
        // co-signers as the threshold asks for; one co-signer cannot fill two places.
        if (!cosigners.insert(cosigner).second)
        {
            ERRORLOG("co-signer {} signed more than once", cosigner);
            return -16;
        }
    }
    return 0;
}
}  // namespace ca_algorithm
