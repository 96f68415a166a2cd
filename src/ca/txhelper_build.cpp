// The native transaction builders: transfer, stake, unstake, invest, disinvest and
// bonus claim. They share one skeleton: check, choose the paying outputs, sign the
// inputs, compute the gas, write the outputs, add the owner signatures, name the
// issuing node, hash, and register the spent outputs as pending.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ca/algorithm_reward.h"
#include "ca/double_spend_cache.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/tx_qualification.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;

const char* const kRed = "\033[31m";
const char* const kReset = "\033[0m";

uint64_t Now()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// The distinct owners of the chosen outputs, ascending.
std::vector<std::string> OwnersOf(const UtxoSet& chosen)
{
    std::set<std::string> owners;
    for (const auto& utxo : chosen)
    {
        owners.insert(utxo.addr);
    }
    return {owners.begin(), owners.end()};
}

// Signs the last input of `tx` with `owner`'s key; 0 or the signing code.
int SignLastInput(CTransaction& tx, const std::string& owner)
{
    CTxInput* vin = tx.mutable_utxo()->mutable_vin(tx.utxo().vin_size() - 1);
    std::string signature;
    std::string pub;
    int ret = TxHelper::Sign(owner, TxHelper::VinSignBase(*vin), signature, pub);
    if (ret != 0)
    {
        return ret;
    }
    vin->mutable_vinsign()->set_sign(signature);
    vin->mutable_vinsign()->set_pub(pub);
    return 0;
}

// Per owner, in order: an `owner` entry and one signed input with that owner's chosen
// outputs (in the set's order) and the next sequence number, starting at `sequence`.
// Every spent hash is appended to `spent`. 0, or -1 when an input cannot be signed.
int AppendOwnerInputs(CTransaction& tx, const UtxoSet& chosen, const std::vector<std::string>& owners,
                      uint32_t sequence, std::vector<std::string>& spent)
{
    for (const auto& owner : owners)
    {
        tx.mutable_utxo()->add_owner(owner);
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        for (const auto& utxo : chosen)
        {
            if (utxo.addr != owner)
            {
                continue;
            }
            CTxPrevOutput* prevOut = vin->add_prevout();
            prevOut->set_hash(utxo.hash);
            prevOut->set_n(utxo.n);
            spent.push_back(utxo.hash);
        }
        vin->set_sequence(sequence++);
        int ret = SignLastInput(tx, owner);
        if (ret != 0)
        {
            ERRORLOG("sign fail: {}", ret);
            return -1;
        }
    }
    return 0;
}

// An owner signature per owner; 0 or -1.
int AddOwnerSigns(CTransaction& tx, const std::vector<std::string>& owners)
{
    for (const auto& owner : owners)
    {
        if (TxHelper::AddMutilSign(owner, tx) != 0)
        {
            ERRORLOG("addd mutil sign fail");
            return -1;
        }
    }
    return 0;
}

void AppendVout(CTransaction& tx, const std::string& addr, uint64_t value)
{
    CTxOutput* vout = tx.mutable_utxo()->add_vout();
    vout->set_addr(addr);
    vout->set_value(static_cast<int64_t>(value));  // every caller keeps value <= kMaxOutputValue
}

// The VRF input: the released output's hash (if any), the chosen outputs' hashes in
// the set's order, the decimal time.
std::string VrfInputText(const std::string& released, const UtxoSet& chosen, uint64_t time)
{
    std::string text = released;
    for (const auto& utxo : chosen)
    {
        text += utxo.hash;
    }
    return text + std::to_string(time);
}

// The issuing node chosen without a VRF draw: the own node when it may issue, else a
// qualified peer; empty when none qualifies (not a failure).
std::string ChosenIssuingNode()
{
    return TxHelper::ChooseIssuingNode();
}

// The VRF draw of the issuing node for the builders of the staking family: 0 with
// `identity` set and `vrf` filled, or the picker's code. Without a picker the chain
// is treated as quiet: the type becomes Default and the node is chosen without proof.
int DrawIssuingNode(const std::string& vrfInput, TxHelper::vrfAgentType& type, Vrf& vrf, std::string& identity)
{
    if (!TxHelper::blockPackager)
    {
        // The VRF issuing-node draw is registered by block production; until then no
        // proof can be made, and none is pretended.
        ERRORLOG("no VRF issuing-node draw available; the issuing node is chosen without a proof");
        type = TxHelper::vrfAgentType::Default;
        identity = ChosenIssuingNode();
        return 0;
    }
    return TxHelper::blockPackager(identity, vrfInput, vrf);
}

// The identity of a staking-family transaction: drawn by VRF for type Vrf (the
// draw's failure code is the answer), else chosen without a draw. 0 or that code.
int SetDrawnOrChosenIdentity(const std::string& vrfInput, TxHelper::vrfAgentType& type, Vrf& information,
                             CTransaction& outTx)
{
    if (type != TxHelper::vrfAgentType::Vrf)
    {
        outTx.set_identity(ChosenIssuingNode());
        return 0;
    }
    std::string identity;
    int ret = DrawIssuingNode(vrfInput, type, information, identity);
    if (ret != 0)
    {
        return ret;
    }
    outTx.set_identity(identity);
    return 0;
}

// Registers the spend of `spent` by the transaction of `time` under `fromAddr`.
// 0, or -1 logged "utxo is using!" when one of them is already pending.
int RegisterPendingSpend(const std::string& fromAddr, uint64_t time, std::vector<std::string> spent)
{
    DoubleSpendCache::doubleSpendsuc record;
    record.time = time;
    record.utxoVec = std::move(spent);
    if (MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr({fromAddr, record}) != 0)
    {
        ERRORLOG("utxo is using!");
        return -1;
    }
    return 0;
}

// Starts the record: cleared, then the JSON payload, the caller's info, type "Tx".
void BeginTx(CTransaction& tx, const std::string& data, const std::string& info)
{
    tx.Clear();
    tx.set_data(data);
    tx.set_info(info);
    tx.set_type(global::ca::kTxSign);
}

void SetHeader(CTransaction& tx, uint64_t time, uint32_t txType)
{
    tx.set_version(0);
    tx.set_time(time);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(txType);
}

// The transaction hash as it now stands (no verify-signature yet).
void SetHash(CTransaction& tx)
{
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
}

}  // namespace

std::function<int(std::string&, const std::string&, Vrf&)> TxHelper::blockPackager;

int TxHelper::CreateTxTransaction(const std::vector<std::string>& fromAddr, const std::map<std::string, int64_t>& toAddr,
                                  const std::string& info, uint64_t height, CTransaction& outTx, vrfAgentType& type,
                                  Vrf& information, bool /*isFindUtxo*/)
{
    MagicSingleton<ZORbenchmark>::GetInstance()->IncreaseTransactionInitiateAmount();

    int ret = Check(fromAddr, height);
    if (ret != 0)
    {
        ERRORLOG("{}Check parameters failed! The error code is {}.{}", kRed, ret, kReset);
        return ret - 100;
    }
    if (toAddr.empty())
    {
        ERRORLOG("to addr is empty");
        return -1;
    }

    for (const auto& [addr, value] : toAddr)
    {
        if (!isValidAddress(addr))
        {
            ERRORLOG("{}To address is not  address!{}", kRed, kReset);
            return -2;
        }
        if (std::find(fromAddr.begin(), fromAddr.end(), addr) != fromAddr.end())
        {
            ERRORLOG("{}From address and to address is equal!{}", kRed, kReset);
            return -3;
        }
        if (value <= 0)
        {
            ERRORLOG("{}Value is zero!{}", kRed, kReset);
            return -4;
        }
    }

    uint64_t amount = 0;
    for (const auto& [addr, value] : toAddr)
    {
        if (!AddOutputAmount(amount, static_cast<uint64_t>(value), amount))
        {
            // More than any chain can hold: nobody can pay it.
            ERRORLOG("the amounts to pay pass the largest amount an output can carry");
            return -10;
        }
    }

    BeginTx(outTx, "", info);

    // Recipients, the change of the last from-address and the burnt gas.
    const uint64_t voutCount = toAddr.size() + 2;

    uint64_t total = 0;
    UtxoSet chosen;
    ret = FindUtxo(fromAddr, kMaxVinSize, total, chosen, false);
    if (ret != 0)
    {
        ERRORLOG("{}FindUtxo failed! The error code is {}.{}", kRed, ret, kReset);
        return ret - 200;
    }
    if (chosen.empty())
    {
        ERRORLOG("{}Utxo is empty!{}", kRed, kReset);
        return -5;
    }

    const std::vector<std::string> owners = OwnersOf(chosen);
    if (owners.empty())
    {
        ERRORLOG("{}Tx owner is empty!{}", kRed, kReset);
        return -6;
    }

    std::vector<std::string> spent;
    if (AppendOwnerInputs(outTx, chosen, owners, 0, spent) != 0)
    {
        return -8;
    }

    uint64_t createTime = Now();
    GetTxStartIdentity(height, createTime, type);
    DEBUGLOG("GetTxStartIdentity currentTime = {} type = {}", createTime, static_cast<int>(type));

    uint64_t gas = 0;
    if (GenerateGas(outTx, voutCount, gas) != 0)
    {
        ERRORLOG(" gas = 0 !");
        return -9;
    }
    DEBUGLOG("GenerateGas is : {}", gas);

    uint64_t cost = 0;
    if (total > kMaxOutputValue || !AddOutputAmount(amount, gas, cost) || total < cost)
    {
        ERRORLOG("The total cost = {} is less than the cost = {}", total, cost);
        return -10;
    }

    for (const auto& [addr, value] : toAddr)
    {
        AppendVout(outTx, addr, static_cast<uint64_t>(value));
    }
    AppendVout(outTx, fromAddr.back(), total - cost);
    AppendVout(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (AddOwnerSigns(outTx, owners) != 0)
    {
        return -11;
    }

    SetHeader(outTx, createTime, global::ca::kTxTypeTx);

    if (type == vrfAgentType::Vrf && !blockPackager)
    {
        // No VRF draw in this build: the quiet-chain path, without a proof.
        ERRORLOG("no VRF issuing-node draw available; the issuing node is chosen without a proof");
        type = vrfAgentType::Default;
    }
    if (type == vrfAgentType::Vrf)
    {
        std::string packager;
        int picked = -6;
        for (int attempt = 0; attempt < kMaxPackagerAttempts; ++attempt)
        {
            picked = blockPackager(packager, VrfInputText("", chosen, createTime), information);
            if (picked == 0)
            {
                outTx.set_time(createTime);
                outTx.set_identity(packager);
                break;
            }
            if (picked != kPackagerIsSelf)
            {
                return picked;
            }
            createTime = Now();
        }
        if (picked != 0)
        {
            ERRORLOG("Packager = {} cannot be the transaction initiator", packager);
            return -12;
        }
    }
    else
    {
        outTx.set_identity(ChosenIssuingNode());
    }

    DEBUGLOG("GetTxStartIdentity tx time = {}, package = {}", outTx.time(), outTx.identity());
    SetHash(outTx);

    if (RegisterPendingSpend(fromAddr.front(), outTx.time(), spent) != 0)
    {
        return -7;
    }
    INFOLOG("Transaction Start Time = {}", outTx.time());
    return 0;
}

// Unstake and disinvest share one shape: the released output spent by input 0
// (output number kReleasedOutputN, sequence 0), the fee paid by the selected outputs
// in input 1 (sequence 1), the released amount and the change back to the address.
// `codes` holds the builder's own codes per step.
namespace
{
struct ReleaseCodes
{
    int findShift;        // FindUtxo code c -> c + findShift
    int emptySelection;
    int noOwner;
    int releasedSign;
    int selectedSign;
    int gas;
    int shortfall;
    int ownerSign;
    int pending;
    uint32_t txType;
    const char* logName;
};

int BuildRelease(const std::string& fromAddr, const std::string& releasedHash, uint64_t releasedAmount,
                 const nlohmann::json& txInfo, const std::string& info, uint64_t height, CTransaction& outTx,
                 TxHelper::vrfAgentType& type, Vrf& information, const ReleaseCodes& codes)
{
    BeginTx(outTx, MakeTxInfoData(txInfo), info);

    uint64_t total = 0;
    UtxoSet chosen;
    int ret = TxHelper::FindUtxo({fromAddr}, TxHelper::kMaxReleaseVinSize, total, chosen, false);
    if (ret != 0)
    {
        ERRORLOG("{}FindUtxo failed! The error code is {}.{}", kRed, ret, kReset);
        return ret + codes.findShift;
    }
    if (chosen.empty())
    {
        ERRORLOG("{}Utxo is empty!{}", kRed, kReset);
        return codes.emptySelection;
    }
    const std::vector<std::string> owners = OwnersOf(chosen);
    if (owners.empty())
    {
        ERRORLOG("{}Tx owner is empty!{}", kRed, kReset);
        return codes.noOwner;
    }

    std::vector<std::string> spent{releasedHash};
    outTx.mutable_utxo()->add_owner(fromAddr);
    CTxInput* released = outTx.mutable_utxo()->add_vin();
    CTxPrevOutput* prevOut = released->add_prevout();
    prevOut->set_hash(releasedHash);
    prevOut->set_n(TxHelper::kReleasedOutputN);
    released->set_sequence(0);
    ret = SignLastInput(outTx, fromAddr);
    if (ret != 0)
    {
        ERRORLOG("invest utxoHash Sign error:{}", ret);
        return codes.releasedSign;
    }

    if (AppendOwnerInputs(outTx, chosen, owners, 1, spent) != 0)
    {
        return codes.selectedSign;
    }

    uint64_t gas = 0;
    if (GenerateGas(outTx, global::ca::kAccountKindVoutCount, gas) != 0)
    {
        ERRORLOG(" gas = 0 !");
        return codes.gas;
    }

    const uint64_t txTime = Now();
    TxHelper::GetTxStartIdentity(height, txTime, type);

    // The released amount and the change (with the burn) are outputs of one
    // transaction: their sum must be an output value too.
    uint64_t outputSum = 0;
    if (total > kMaxOutputValue || releasedAmount > kMaxOutputValue || total < gas ||
        !AddOutputAmount(releasedAmount, total, outputSum))
    {
        ERRORLOG("The total cost = {} is less than the cost = {}, or the outputs pass the largest value", total,
                 gas);
        return codes.shortfall;
    }

    AppendVout(outTx, fromAddr, releasedAmount);
    AppendVout(outTx, fromAddr, total - gas);
    AppendVout(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (AddOwnerSigns(outTx, {fromAddr}) != 0)
    {
        return codes.ownerSign;
    }
    SetHeader(outTx, txTime, codes.txType);

    ret = SetDrawnOrChosenIdentity(VrfInputText(releasedHash, chosen, txTime), type, information, outTx);
    if (ret != 0)
    {
        return ret;
    }
    DEBUGLOG("{} tx time = {}, package = {}", codes.logName, outTx.time(), outTx.identity());
    SetHash(outTx);

    if (RegisterPendingSpend(fromAddr, outTx.time(), spent) != 0)
    {
        return codes.pending;
    }
    INFOLOG("Transaction Start Time = {}", outTx.time());
    return 0;
}

// Stake and invest share one shape: one input per owner (sequence from 0) paying the
// locked amount and the fee; outputs the locked amount to the virtual address, the
// change back to the address, the gas. `codes` holds the builder's own codes.
struct LockCodes
{
    int findShift;  // FindUtxo code c -> c + findShift
    int emptySelection;
    int badOwners;
    bool exactlyOneOwner;  // else: at least one
    int inputSign;
    int gas;
    int shortfall;
    int ownerSign;
    int pending;
    uint32_t txType;
    const char* logName;
};

int BuildLock(const std::string& fromAddr, uint64_t amount, const std::string& virtualAddr, bool isFindUtxo,
              uint64_t height, CTransaction& outTx, TxHelper::vrfAgentType& type, Vrf& information,
              const LockCodes& codes)
{
    uint64_t total = 0;
    UtxoSet chosen;
    int ret = TxHelper::FindUtxo({fromAddr}, TxHelper::kMaxVinSize, total, chosen, isFindUtxo);
    if (ret != 0)
    {
        ERRORLOG("{}FindUtxo failed! The error code is {}.{}", kRed, ret, kReset);
        return ret + codes.findShift;
    }
    if (chosen.empty())
    {
        ERRORLOG("{}Utxo is empty!{}", kRed, kReset);
        return codes.emptySelection;
    }
    const std::vector<std::string> owners = OwnersOf(chosen);
    if (codes.exactlyOneOwner ? owners.size() != 1 : owners.empty())
    {
        ERRORLOG("{}{}{}", kRed, codes.exactlyOneOwner ? "Tx owner is invalid!" : "Tx owner is empty!", kReset);
        return codes.badOwners;
    }

    std::vector<std::string> spent;
    if (AppendOwnerInputs(outTx, chosen, owners, 0, spent) != 0)
    {
        return codes.inputSign;
    }

    uint64_t gas = 0;
    if (GenerateGas(outTx, global::ca::kAccountKindVoutCount, gas) != 0)
    {
        ERRORLOG(" gas = 0 !");
        return codes.gas;
    }

    const uint64_t txTime = Now();
    TxHelper::GetTxStartIdentity(height, txTime, type);

    uint64_t cost = 0;
    if (total > kMaxOutputValue || !AddOutputAmount(amount, gas, cost) || total < cost)
    {
        ERRORLOG("The total cost = {} is less than the cost = {}", total, cost);
        return codes.shortfall;
    }

    AppendVout(outTx, virtualAddr, amount);
    AppendVout(outTx, fromAddr, total - cost);
    AppendVout(outTx, global::ca::kVirtualBurnGasAddr, gas);

    if (AddOwnerSigns(outTx, owners) != 0)
    {
        return codes.ownerSign;
    }
    SetHeader(outTx, txTime, codes.txType);

    ret = SetDrawnOrChosenIdentity(VrfInputText("", chosen, txTime), type, information, outTx);
    if (ret != 0)
    {
        return ret;
    }
    DEBUGLOG("{} tx time = {}, package = {}", codes.logName, outTx.time(), outTx.identity());
    SetHash(outTx);

    if (RegisterPendingSpend(fromAddr, outTx.time(), spent) != 0)
    {
        return codes.pending;
    }
    INFOLOG("Transaction Start Time = {}", outTx.time());
    return 0;
}

// The first checks of unstake, invest and disinvest: Check (c - 100), a valid
// from-address (-1) and, when `nodeAddr` is given, a valid node address (-2).
int CheckReleaseParties(const std::string& fromAddr, const std::string* nodeAddr, uint64_t height)
{
    int ret = TxHelper::Check({fromAddr}, height);
    if (ret != 0)
    {
        ERRORLOG("{}Check parameters failed! The error code is {}.{}", kRed, ret, kReset);
        return ret - 100;
    }
    if (!isValidAddress(fromAddr))
    {
        ERRORLOG("{}FromAddr is not normal  addr.{}", kRed, kReset);
        return -1;
    }
    if (nodeAddr != nullptr && !isValidAddress(*nodeAddr))
    {
        ERRORLOG("{}To address is not  address!{}", kRed, kReset);
        return -2;
    }
    return 0;
}
}  // namespace

int TxHelper::CreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, const std::string& info,
                                     uint64_t height, emPledgeType pledgeType, CTransaction& outTx,
                                     std::vector<Utxo>& /*outVin*/, vrfAgentType& type, Vrf& information,
                                     double commissionRate, bool isFindUtxo)
{
    int ret = Check({fromAddr}, height);
    if (ret != 0)
    {
        ERRORLOG("{}Check parameters failed! The error code is {}.{}", kRed, ret, kReset);
        return ret - 100;
    }
    if (!isValidAddress(fromAddr))
    {
        ERRORLOG("{}From address invlaid!{}", kRed, kReset);
        return -1;
    }
    if (stakeAmount == 0)
    {
        ERRORLOG("{}Stake amount is zero !{}", kRed, kReset);
        return -2;
    }

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -3;
    }
    if (stakeAmount < global::ca::kMinStakeAmount)
    {
        std::cout << "The pledge amount must be greater than 20000" << std::endl;
        ERRORLOG("stake amount {} below {}", stakeAmount, global::ca::kMinStakeAmount);
        return -3;
    }
    if (pledgeType != kPledgeTypeNet)
    {
        ERRORLOG("{}Unknown stake type!{}", kRed, kReset);
        return -4;
    }

    std::vector<std::string> stakes;
    if (reader.GetStakeAddressUtxo(fromAddr, stakes) != DB_NOT_FOUND)
    {
        std::cout << "There has been a pledge transaction before !" << std::endl;
        ERRORLOG("{} has a stake record or it cannot be read", fromAddr);
        return -5;
    }

    nlohmann::json txInfo;
    txInfo[global::ca::kStakeType] = global::ca::kNetSign;
    txInfo[global::ca::kStakeAmount] = stakeAmount;
    txInfo[global::ca::kCommissionRate] = commissionRate;
    BeginTx(outTx, MakeTxInfoData(txInfo), info);

    const LockCodes codes{-200, -7, -8, true, -9, -10, -11, -11, -7, global::ca::kTxTypeStake,
                          "CreateStakeTransaction"};
    return BuildLock(fromAddr, stakeAmount, global::ca::kVirtualStakeAddr, isFindUtxo, height, outTx, type,
                     information, codes);
}

int TxHelper::CreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, const std::string& info,
                                      uint64_t height, CTransaction& outTx, std::vector<Utxo>& /*outVin*/,
                                      vrfAgentType& type, Vrf& information, bool /*isFindUtxo*/)
{
    int ret = CheckReleaseParties(fromAddr, nullptr, height);
    if (ret != 0)
    {
        return ret;
    }
    uint64_t stakedAmount = 0;
    ret = IsQualifiedToUnstake(fromAddr, utxoHash, stakedAmount);
    if (ret != 0)
    {
        ERRORLOG("{}FromAddr is not qualified to unstake! The error code is {}.{}", kRed, ret, kReset);
        return ret - 200;
    }

    nlohmann::json txInfo;
    txInfo[global::ca::kUnstakeUtxo] = utxoHash;
    const ReleaseCodes codes{-300, -2, -3, -4, -5, -6, -7, -8, -7, global::ca::kTxTypeUnstake,
                             "CreatUnstakeTransaction"};
    return BuildRelease(fromAddr, utxoHash, stakedAmount, txInfo, info, height, outTx, type, information, codes);
}

int TxHelper::CreateInvestTransaction(const std::string& fromAddr, const std::string& toAddr, uint64_t investAmount,
                                      const std::string& info, uint64_t height, emInvestType investType,
                                      CTransaction& outTx, std::vector<Utxo>& /*outVin*/, vrfAgentType& type,
                                      Vrf& information, bool /*isFindUtxo*/)
{
    int ret = CheckReleaseParties(fromAddr, &toAddr, height);
    if (ret != 0)
    {
        return ret;
    }
    if (investAmount < kMinInvestAmount)
    {
        ERRORLOG("invest amount {} is below the least investment {}", investAmount, kMinInvestAmount);
        std::cout << "The investment amount must be greater than 1500" << std::endl;
        return -3;
    }
    ret = CheckInvestQualification(fromAddr, toAddr, investAmount);
    if (ret != 0)
    {
        ERRORLOG("{}FromAddr is not qualified to invest! The error code is {}.{}", kRed, ret, kReset);
        return ret - 200;
    }
    if (investType != kInvestTypeNormal)
    {
        ERRORLOG("{}Unknown invest type!{}", kRed, kReset);
        return -4;
    }

    nlohmann::json txInfo;
    txInfo[global::ca::kInvestType] = global::ca::kNormalSign;
    txInfo[global::ca::kBonusAddr] = toAddr;
    txInfo[global::ca::kInvestAmount] = investAmount;
    BeginTx(outTx, MakeTxInfoData(txInfo), info);

    const LockCodes codes{-300, -5, -6, false, -7, -8, -9, -10, -7, global::ca::kTxTypeInvest,
                          "CreateInvestTransaction"};
    return BuildLock(fromAddr, investAmount, global::ca::kVirtualInvestAddr, false, height, outTx, type,
                     information, codes);
}

int TxHelper::CreateDisinvestTransaction(const std::string& fromAddr, const std::string& toAddr,
                                         const std::string& utxoHash, const std::string& info, uint64_t height,
                                         CTransaction& outTx, std::vector<Utxo>& /*outVin*/, vrfAgentType& type,
                                         Vrf& information, bool /*isFindUtxo*/)
{
    int ret = CheckReleaseParties(fromAddr, &toAddr, height);
    if (ret != 0)
    {
        return ret;
    }
    uint64_t investedAmount = 0;
    ret = IsQualifiedToDisinvest(fromAddr, toAddr, utxoHash, investedAmount);
    if (ret != 0)
    {
        ERRORLOG("{}FromAddr is not qualified to divest!.{}", kRed, kReset);
        return -3;
    }

    nlohmann::json txInfo;
    txInfo[global::ca::kBonusAddr] = toAddr;
    txInfo[global::ca::kDisinvestUtxo] = utxoHash;
    const ReleaseCodes codes{-300, -4, -5, -6, -7, -8, -9, -10, -11, global::ca::kTxTypeDisinvest,
                             "CreateDisinvestTransaction"};
    return BuildRelease(fromAddr, utxoHash, investedAmount, txInfo, info, height, outTx, type, information, codes);
}

int TxHelper::CreateBonusTransaction(const std::string& addr, const std::string& info, uint64_t height,
                                     CTransaction& outTx, std::vector<Utxo>& /*outVin*/, vrfAgentType& type,
                                     Vrf& information, bool /*isFindUtxo*/)
{
    int ret = Check({addr}, height);
    if (ret != 0)
    {
        ERRORLOG("Check parameters failed");
        return ret - 100;
    }
    if (!isValidAddress(addr))
    {
        ERRORLOG("{}Default is not normal  addr.{}", kRed, kReset);
        return -1;
    }

    const uint64_t claimTime = Now();
    ret = CheckBonusQualification(addr, claimTime, true);
    if (ret != 0)
    {
        ERRORLOG("{}Not allowed to Bonus!{}", kRed, kReset);
        return ret - 200;
    }

    std::map<std::string, uint64_t> rewards;
    ret = ca_algorithm::CalcBonusValue(claimTime, addr, rewards, false);
    if (ret < 0)
    {
        ERRORLOG("Failed to obtain the amount claimed by the investor ret:({})", ret);
        return ret - 300;
    }

    outTx.Clear();
    double rate = 0;
    ret = ca_algorithm::GetCommissionPercentage(addr, height, rate);
    // A rate outside 0 ... 1 would make a commission larger than the bonus.
    if (ret != 0 || !(rate >= 0.0 && rate <= 1.0))
    {
        ERRORLOG("GetCommissionPercentage error:{}", ret != 0 ? ret : -100);
        return -100;
    }

    // Per investor: the commission share s = floor(0.5 + rate x v) and the investor's
    // part v - s; sums checked against the largest output value.
    std::map<std::string, std::pair<uint64_t, uint64_t>> shares;  // address -> (v - s, s)
    uint64_t bonusAmount = 0;
    uint64_t commissionSum = 0;
    bool overflow = false;
    for (const auto& [investor, value] : rewards)
    {
        const uint64_t share = value > kMaxOutputValue ? value : ca_algorithm::CalcCommission(rate, value);
        if (value > kMaxOutputValue || share > value || !AddOutputAmount(bonusAmount, value, bonusAmount) ||
            !AddOutputAmount(commissionSum, share, commissionSum))
        {
            overflow = true;
            break;
        }
        shares[investor] = {value - share, share};
    }

    nlohmann::json txInfo;
    txInfo[global::ca::kBonusAmount] = bonusAmount;
    txInfo[global::ca::kBonusAddrList] = rewards.size() + 2;
    BeginTx(outTx, MakeTxInfoData(txInfo), info);

    uint64_t total = 0;
    UtxoSet chosen;
    ret = FindUtxo({addr}, kMaxReleaseVinSize, total, chosen, false);
    if (ret != 0)
    {
        ERRORLOG("TxHelper CreatUnstakeTransaction: FindUtxo failed");
        return ret - 400;
    }
    if (chosen.empty())
    {
        ERRORLOG("TxHelper CreatUnstakeTransaction: utxo is zero");
        return -2;
    }
    const std::vector<std::string> owners = OwnersOf(chosen);
    if (owners.empty())
    {
        ERRORLOG("{}Tx owner is empty!{}", kRed, kReset);
        return -3;
    }

    std::vector<std::string> spent;
    if (AppendOwnerInputs(outTx, chosen, owners, 0, spent) != 0)
    {
        return -4;
    }

    uint64_t gas = 0;
    if (GenerateGas(outTx, rewards.size() + 2, gas) != 0)
    {
        ERRORLOG(" gas = 0 !");
        return -5;
    }

    const uint64_t txTime = Now();
    GetTxStartIdentity(height, txTime, type);

    // The outputs pay the inputs and the whole bonus: that sum must be an output value
    // too, not only the node's own output.
    uint64_t funds = 0;
    uint64_t outputSum = 0;
    if (overflow || total > kMaxOutputValue || !AddOutputAmount(total, commissionSum, funds) || funds < gas ||
        total < gas || !AddOutputAmount(total, bonusAmount, outputSum))
    {
        ERRORLOG("The total cost = {} is less than the cost = {}", total, gas);
        return -6;
    }
    SetHeader(outTx, txTime, global::ca::kTxTypeBonus);

    std::cout << "\033[33m" << "Claim addr : Claim Amount" << "\033[0m" << std::endl;
    std::cout << "Commission: " << rate << std::endl;
    uint64_t investorSum = 0;
    for (const auto& [investor, parts] : shares)
    {
        AppendVout(outTx, investor, parts.first);
        investorSum += parts.first;
        std::cout << investor << ":" << std::fixed << std::setprecision(8)
                  << static_cast<double>(parts.first) / 100000000.0 << std::endl;
    }
    AppendVout(outTx, addr, funds - gas);
    AppendVout(outTx, global::ca::kVirtualBurnGasAddr, gas);
    std::cout << addr << ":" << commissionSum << std::endl;

    if (commissionSum + investorSum == 0)
    {
        ERRORLOG("The claim amount is 0");
        return -7;
    }

    if (AddOwnerSigns(outTx, owners) != 0)
    {
        return -8;
    }

    if (type == vrfAgentType::Vrf && blockPackager)
    {
        std::string identity;
        ret = blockPackager(identity, VrfInputText("", chosen, txTime), information);
        if (ret != 0)
        {
            return ret;
        }
        outTx.set_identity(identity);
    }
    else
    {
        if (type == vrfAgentType::Vrf)
        {
            // No VRF draw in this build: the quiet-chain path, without a proof.
            ERRORLOG("no VRF issuing-node draw available; the bonus claim names its own node without a proof");
            type = vrfAgentType::Default;
        }
        outTx.set_identity(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    }
    SetHash(outTx);

    if (RegisterPendingSpend(addr, outTx.time(), spent) != 0)
    {
        return -7;
    }
    INFOLOG("Transaction Start Time = {}", outTx.time());
    return 0;
}
