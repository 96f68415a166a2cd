// The unsigned stake, unstake, invest, disinvest and bonus claim transactions built
// for a client that signs them itself, and their routes.
#include "api/rpc_create_stake_transaction.h"

#include <functional>
#include <memory>
#include <iomanip>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/number_text.h"
#include "api/rpc_build_common.h"
#include "api/rpc_create_transaction.h"
#include "ca/algorithm_reward.h"
#include "ca/ca.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/tx_qualification.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

// Texts for the negative codes of IsQualifiedToUnstake, looked up by FailQualification. The client
// does not see the key itself but the key minus 100: -5 is answered as code -105 with the 30-day
// text.
const std::map<int32_t, std::string> unstakeErrorList = {
    {-1, "Get all stake address failed"},
    {-2, "The account number has not staked assets"},
    {-3, "Get stake utxo from address failed"},
    {-4, "The utxo to be de staked is not in the staked utxo"},
    {-5, "The staked utxo is not more than 30 days"},
    {-6, "Stake tx not found"},
    {-7, "Failed to parse transaction body"},
    {-8, "Stake value is zero"},
};

const std::map<int32_t, std::string> investmentErrorList = {
    {-1, "The investor have already invested in a node"},
    {-2, "The investment amount is less than minimum amount"},
    {-3, "The invested account is not pledged"},
    {-4, "Get invest addrs by node failed"},
    {-5, "The account number to be invested have been invested by 999 people"},
    {-6, "GetBonusAddrInvestUtxosByBonusAddr failed"},
    {-7, "GetTransactionByHash failed"},
    {-8, "Failed to parse transaction body"},
    {-9, "The total amount invested in a single node will be more than Maximum investment amount"},
};

// Keyed by the result of IsQualifiedToDisinvest. The same number means different things in the
// tables, so a code must be looked up in the table of the check that produced it.
const std::map<int32_t, std::string> disinvestmentErrorList = {
    {-1, "GetBonusAddrByInvestAddr failed"},
    {-2, "The account has not invested assets to node"},
    {-3, "GetBonusAddrInvestUtxosByBonusAddr failed"},
    {-4, "The utxo to divest is not in the utxos that have been invested"},
    {-5, "The invested utxo is not more than 1 day"},
    {-6, "Invest tx not found"},
    {-7, "Failed to parse transaction body"},
    {-8, "The node to be divested is not invested"},
    {-9, "The invested value is zero"},
};

// The texts follow what CheckBonusQualification answers: -6 is a claim already made in
// the day period and -7 a claimer that is no qualified verify node.
const std::map<int32_t, std::string> bounsErrorList = {
    {-1, "The bouns time is not within the prescribed limits"},
    {-2, "Incorrect time"},
    {-3, "GetBonusUtxoByPeriod fail"},
    {-4, "GetTransactionByHash fail"},
    {-5, "Failed to parse transaction body"},
    {-6, "The bouns has already been claimed in this period"},
    {-7, "The bouns address is not a qualified verify node"},
    {-8, "The bouns address is not pledged"},
};

namespace
{
using namespace rpc_build;
using Json = nlohmann::json;

uint64_t Now()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// A qualification refusal r: r - 100 with the table's text, or `fallback`.
void FailQualification(txAck* ack, int r, const std::map<int32_t, std::string>& table, const std::string& fallback)
{
    // Subtracting 100 moves the check's codes away from the builder's own: -4 becomes -104, while
    // -4 itself stays free for a step of the builder. A code the table lacks keeps its shifted
    // number and gets the fallback text.
    auto found = table.find(r);
    Fail(ack, r - 100, found != table.end() ? found->second : fallback);
}

// What a builder of the family hands the shared steps, and its codes per step.
struct Plan
{
    const char* builder = "";
    std::string fromAddr;
    uint64_t height = 0;                // the build height (top + 1)
    // When set, it becomes input 0 and opens the VRF text; its value is not part of the chosen
    // total.
    std::string released;               // the stake or investment output released, or empty
    Json txInfo;                        // the information object of `data`
    // Already Base64 when it arrives from the handlers, so the length limit applies to the encoded
    // text, which is about a third longer than what the client sent.
    std::string encodedInfo;
    uint64_t maxVin = TxHelper::kMaxVinSize;
    bool isFindUtxo = false;
    uint32_t txType = 0;
    // The output count for the gas calculation, which runs before writeOutputs has added any; the
    // bonus claim sets its own because its count varies with the investors.
    uint64_t voutCount = global::ca::kAccountKindVoutCount;
    bool exactlyOneOwner = false;       // else: at least one
    // Both orders refuse the same requests; what changes is the code a request with two faults
    // gets. With true, missing outputs are reported before an overlong information text.
    bool infoAfterInputs = false;       // the length check after the owner check

    // Code 0 means success in the reply, so a builder must give each step it can reach a non-zero
    // code; a default left in place would make a refusal look like a success.
    int infoCode = 0;
    int findCode = 0;
    std::string findMessage;            // followed by the chooser's code + findShift
    // Added to the chooser's code in the text only: with -200, a result of -3 reads "-203" while
    // the reply's code stays findCode.
    int findShift = 0;
    int emptyCode = 0;
    std::string emptyMessage;
    int ownerCode = 0;
    std::string ownerMessage;
    int gasCode = 0;
    std::string gasMessage;
    int drawCode = 0;
    std::string drawMessage;
    // When false, the draw's number appears only in the log line ChooseIdentity writes.
    bool drawCodeInMessage = false;
    int noNodeCode = 0;
    int inUseCode = 0;

    // Checks between the inputs and the gas, which may complete the information
    // object; false when it refused (reply set).
    std::function<bool(txAck*, Json& txInfo)> beforeGas;
    // Writes the outputs for the chosen total and the gas; false when it refused.
    std::function<bool(CTransaction&, uint64_t total, uint64_t gas, txAck*)> writeOutputs;
};

bool InfoTooLong(const Plan& plan, txAck* ack)
{
    if (plan.encodedInfo.size() > kMaxInfoLength)
    {
        Fail(ack, plan.infoCode, "The information entered exceeds the specified length");
        return true;
    }
    return false;
}

// The steps from the choice of inputs to the success reply.
void BuildUnsigned(const Plan& plan, txAck* ack)
{
    if (!plan.infoAfterInputs && InfoTooLong(plan, ack))
    {
        return;
    }
    uint64_t total = 0;
    UtxoSet chosen;
    // `total` sums only the outputs chosen here. For unstake and disinvest the released amount is
    // not in it, which is why ReleaseOutputs writes that amount as an output of its own.
    if (int r = TxHelper::FindUtxo({plan.fromAddr}, plan.maxVin, total, chosen, plan.isFindUtxo); r != 0)
    {
        return Fail(ack, plan.findCode, plan.findMessage + std::to_string(r + plan.findShift));
    }
    if (chosen.empty())
    {
        return Fail(ack, plan.emptyCode, plan.emptyMessage);
    }
    const std::vector<std::string> owners = OwnersOf(chosen);
    if (plan.exactlyOneOwner ? owners.size() != 1 : owners.empty())
    {
        return Fail(ack, plan.ownerCode, plan.ownerMessage);
    }
    if (plan.infoAfterInputs && InfoTooLong(plan, ack))
    {
        return;
    }

    CTransaction tx;
    std::vector<std::string> spent;
    // The released output goes first, with sequence 0 and fromAddr as its owner; the chosen ones
    // then count from 1, or from 0 without a release. Each input is added together with one owner
    // entry, so the two lists stay in step even if fromAddr appears twice.
    if (!plan.released.empty())
    {
        tx.mutable_utxo()->add_owner(plan.fromAddr);
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        CTxPrevOutput* prevOut = vin->add_prevout();
        prevOut->set_hash(plan.released);
        prevOut->set_n(TxHelper::kReleasedOutputN);
        vin->set_sequence(0);
        spent.push_back(plan.released);
    }
    AppendUnsignedInputs(tx, chosen, owners, plan.released.empty() ? 0 : 1, spent);
    // Copied because the plan is const and beforeGas may add fields, as the bonus claim does with
    // its sums; `data` must be written after that.
    Json txInfo = plan.txInfo;
    if (plan.beforeGas && !plan.beforeGas(ack, txInfo))
    {
        return;
    }
    tx.set_data(MakeTxInfoData(txInfo));
    tx.set_info(plan.encodedInfo);
    tx.set_type(global::ca::kTxSign);

    uint64_t gas = 0;
    // GenerateGas gets the inputs, data, info and type but no outputs and no header: the outputs
    // contain the gas, so they cannot come first.
    if (GenerateGas(tx, plan.voutCount, gas) != 0)
    {
        return Fail(ack, plan.gasCode, plan.gasMessage);
    }
    // Read once and used for the agent type, the reply, the header, the VRF text and the pending
    // entry. A second reading could differ, and the proof would then cover a time other than the
    // transaction's.
    const uint64_t time = Now();
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    TxHelper::GetTxStartIdentity(plan.height, time, type);
    ack->gas = std::to_string(gas);
    ack->time = std::to_string(time);

    // Called without a test for emptiness, unlike beforeGas, so every builder must set it; an
    // empty std::function would throw. On false the reply is already filled.
    if (!plan.writeOutputs(tx, total, gas, ack))
    {
        return;
    }
    SetHeader(tx, time, plan.txType);

    Vrf vrf;
    std::string identity;
    if (int r = ChooseIdentity(type, VrfInputText(plan.released, chosen, time), identity, vrf); r != 0)
    {
        if (r == kNoEligibleNode)
        {
            ERRORLOG("{}: No eligible nodes", plan.builder);
            return Refuse(*ack, plan.noNodeCode, "No eligible nodes");
        }
        return Fail(ack, plan.drawCode, plan.drawMessage + (plan.drawCodeInMessage ? std::to_string(r) : ""));
    }
    tx.set_identity(identity);
    // The last step that can refuse: a build that failed earlier leaves no pending entry behind
    // that would block a retry with the same outputs.
    if (!RegisterPendingSpend(plan.fromAddr, time, std::move(spent), plan.builder))
    {
        return Refuse(*ack, plan.inUseCode, "utxo is using!");
    }
    AnswerBuilt(ack, tx, vrf, type, plan.height);
}

std::string ShortfallText(uint64_t total, uint64_t cost)
{
    return "The total cost = " + std::to_string(total) + " is less than the cost = " + std::to_string(cost);
}

// Outputs of stake and invest: the locked amount, the change, the gas.
auto LockOutputs(const std::string& fromAddr, const std::string& lockAddr, uint64_t amount, int shortfallCode)
{
    // With amount 1000, gas 20 and total 1500 the cost is 1020 and the outputs are 1000 locked,
    // 480 change and 20 gas, together 1500 again. If the total equals the cost, a change output of
    // 0 is still written.
    return [=](CTransaction& tx, uint64_t total, uint64_t gas, txAck* ack) {
        uint64_t cost = 0;
        const bool costFits = AddOutputAmount(amount, gas, cost);
        if (!costFits || total > kMaxOutputValue || total < cost)
        {
            // When the sum did not fit there is no cost to show, so the text names the amount
            // alone.
            Fail(ack, shortfallCode, ShortfallText(total, costFits ? cost : amount));
            return false;
        }
        AppendVout(tx, lockAddr, amount);
        AppendVout(tx, fromAddr, total - cost);
        AppendVout(tx, global::ca::kVirtualBurnGasAddr, gas);
        return true;
    };
}

// Outputs of unstake and disinvest: the released amount, the change, the gas.
auto ReleaseOutputs(const std::string& fromAddr, uint64_t released, int shortfallCode)
{
    // The gas is paid from the chosen outputs alone; even a large release cannot cover it. With
    // 1000 released, total 50 and gas 20 the outputs are 1000, 30 and 20. The test of total
    // against gas must precede the subtraction, which is unsigned and would wrap.
    return [=](CTransaction& tx, uint64_t total, uint64_t gas, txAck* ack) {
        if (total > kMaxOutputValue || released > kMaxOutputValue || total < gas)
        {
            Fail(ack, shortfallCode, ShortfallText(total, gas));
            return false;
        }
        AppendVout(tx, fromAddr, released);
        AppendVout(tx, fromAddr, total - gas);
        AppendVout(tx, global::ca::kVirtualBurnGasAddr, gas);
        return true;
    };
}

// 0 with the build height (top + 1), or -1 logged.
int BuildHeight(uint64_t& height)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -1;
    }
    // The transaction is built for the block after the top: top 100 gives height 101, and
    // AnswerBuilt turns it back into 100 for the reply.
    height = top + 1;
    return 0;
}
}  // namespace

// Locks stakeAmount at the virtual stake address. The checks that need no search for outputs come
// first, with codes -2 to -8; the plan then carries -9 to -17 and kStakeUtxoInUse for
// BuildUnsigned. commissionRate is a fraction here, not a percentage: GetStake divides the
// client's number by 100.
void ReplaceCreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, int32_t pledgeType,
                                   txAck* ack, double commissionRate, bool isFindUtxo,
                                   const std::string& encodedInfo)
{
    Plan plan;
    if (BuildHeight(plan.height) != 0)
    {
        return Refuse(*ack, -2, "Failed to get the current block height");
    }
    if (int r = TxHelper::Check({fromAddr}, plan.height); r != 0)
    {
        return Fail(ack, -3, "Check parameters failed! The error code is " + std::to_string(r - 100));
    }
    if (!isValidAddress(fromAddr))
    {
        return Fail(ack, -4, "From address invlaid!");
    }
    // Zero has its own code, so this test stands before the one for the minimum.
    if (stakeAmount == 0)
    {
        return Fail(ack, -5, "Stake amount is zero !");
    }
    if (stakeAmount < global::ca::kMinStakeAmount)
    {
        return Fail(ack, -6, "The pledge amount must be greater than " + std::to_string(global::ca::kMinStakeAmount));
    }
    if (pledgeType != TxHelper::kPledgeTypeNet)
    {
        return Fail(ack, -7, "Unknown stake type!");
    }
    DBReader reader;
    std::vector<std::string> stakes;
    // Success is the refusing case: it means a stake output is already on record for this address.
    if (reader.GetStakeAddressUtxo(fromAddr, stakes) == DB_SUCCESS)
    {
        return Fail(ack, -8, "There has been a pledge transaction before !");
    }

    plan.builder = "ReplaceCreateStakeTransaction";
    plan.fromAddr = fromAddr;
    plan.txInfo[global::ca::kStakeType] = global::ca::kNetSign;
    plan.txInfo[global::ca::kStakeAmount] = stakeAmount;
    plan.txInfo[global::ca::kCommissionRate] = commissionRate;
    plan.encodedInfo = encodedInfo;
    plan.maxVin = TxHelper::kMaxVinSize;
    plan.isFindUtxo = isFindUtxo;
    plan.txType = global::ca::kTxTypeStake;
    plan.exactlyOneOwner = true;
    plan.infoCode = -9;
    plan.findCode = -10;
    plan.findMessage = "FindUtxo failed! The error code is ";
    plan.findShift = -200;
    plan.emptyCode = -11;
    plan.emptyMessage = "Utxo is empty!";
    plan.ownerCode = -12;
    plan.ownerMessage = "Tx owner is invalid!";
    plan.beforeGas = [commissionRate](txAck* a, Json&) {
        // Both bounds are exclusive. The test is a negated "inside", so a NaN, for which each
        // comparison is false, is refused as well. It runs after the owner check, so -13 is
        // answered only once outputs were found.
        if (!(commissionRate > kMinCommissionRate && commissionRate < kMaxCommissionRate))
        {
            Fail(a, -13, "The commission ratio is not in the range");
            return false;
        }
        return true;
    };
    plan.gasCode = -14;
    plan.gasMessage = "The gas charge cannot be 0";
    plan.writeOutputs = LockOutputs(fromAddr, global::ca::kVirtualStakeAddr, stakeAmount, -15);
    plan.drawCode = -16;
    plan.drawMessage = "Failed to get the packager, error code is ";
    plan.drawCodeInMessage = true;
    plan.noNodeCode = -17;
    plan.inUseCode = kStakeUtxoInUse;
    BuildUnsigned(plan, ack);
}

// Releases the stake made by utxoHash. IsQualifiedToUnstake both decides and yields the staked
// amount, which becomes the first output; the other outputs chosen from the address only fund the
// gas.
void ReplaceCreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, bool isFindUtxo,
                                    const std::string& encodedInfo, txAck* ack)
{
    Plan plan;
    if (BuildHeight(plan.height) != 0)
    {
        return Refuse(*ack, -1, "Failed to get the current highest block height");
    }
    if (int r = TxHelper::Check({fromAddr}, plan.height); r != 0)
    {
        return Fail(ack, -2, "-2 Check parameters failed! The error code is " + std::to_string(r - 100));
    }
    if (!isValidAddress(fromAddr))
    {
        return Fail(ack, -3, "FromAddr is not normal addr.");
    }
    uint64_t staked = 0;
    if (int r = IsQualifiedToUnstake(fromAddr, utxoHash, staked); r != 0)
    {
        return FailQualification(ack, r, unstakeErrorList, "IsQualifiedToUnstake error");
    }

    plan.builder = "ReplaceCreatUnstakeTransaction";
    plan.fromAddr = fromAddr;
    plan.released = utxoHash;
    plan.txInfo[global::ca::kUnstakeUtxo] = utxoHash;
    plan.encodedInfo = encodedInfo;
    plan.maxVin = TxHelper::kMaxReleaseVinSize;
    plan.isFindUtxo = isFindUtxo;
    plan.txType = global::ca::kTxTypeUnstake;
    plan.infoAfterInputs = true;
    plan.findCode = -4;
    plan.findMessage = "FindUtxo failed! The error code is ";
    plan.findShift = -300;
    plan.emptyCode = -5;
    plan.emptyMessage = "Utxo is empty";
    plan.ownerCode = -6;
    plan.ownerMessage = "Tx owner is empty";
    plan.infoCode = -7;
    plan.gasCode = -9;
    plan.gasMessage = "The gas charge cannot be 0";
    plan.writeOutputs = ReleaseOutputs(fromAddr, staked, -8);
    plan.drawCode = -9;
    plan.drawMessage = "GetBlockPackager error , error code is ";
    plan.drawCodeInMessage = true;
    plan.noNodeCode = -10;
    plan.inUseCode = kUnstakeUtxoInUse;
    BuildUnsigned(plan, ack);
}

// Locks investAmount at the virtual invest address in favour of toAddr, which is recorded in the
// data as the bonus address; no output goes to toAddr itself.
void ReplaceCreateInvestTransaction(const std::string& fromAddr, const std::string& toAddr, uint64_t investAmount,
                                    int32_t investType, bool isFindUtxo, const std::string& encodedInfo, txAck* ack)
{
    // The thread's last RPC error slot comes with contract building; nothing to clear.
    Plan plan;
    if (BuildHeight(plan.height) != 0)
    {
        return Refuse(*ack, -1, "Failed to get the current highest block height");
    }
    if (int r = TxHelper::Check({fromAddr}, plan.height); r != 0)
    {
        ERRORLOG("Check parameters failed! The error code is {}", r - 100);
        return Refuse(*ack, -2, "Check parameters failed");
    }
    if (!isValidAddress(fromAddr))
    {
        return Fail(ack, -3, "The initiator address is incorrect");
    }
    if (!isValidAddress(toAddr))
    {
        return Fail(ack, -4, "The receiver address is incorrect");
    }
    if (investAmount < kMinInvestAmount)
    {
        return Fail(ack, -5, "investment amount less " + std::to_string(kMinInvestAmount));
    }
    if (int r = CheckInvestQualification(fromAddr, toAddr, investAmount); r != 0)
    {
        return FailQualification(ack, r, investmentErrorList, "CheckInvestQualification error");
    }
    if (investType != TxHelper::kInvestTypeNormal)
    {
        return Fail(ack, -6, "Unknown invest type");
    }

    plan.builder = "ReplaceCreateInvestTransaction";
    plan.fromAddr = fromAddr;
    plan.txInfo[global::ca::kInvestType] = global::ca::kNormalSign;
    plan.txInfo[global::ca::kBonusAddr] = toAddr;
    plan.txInfo[global::ca::kInvestAmount] = investAmount;
    plan.encodedInfo = encodedInfo;
    plan.maxVin = TxHelper::kMaxVinSize;
    plan.isFindUtxo = isFindUtxo;
    plan.txType = global::ca::kTxTypeInvest;
    plan.infoCode = -7;
    plan.findCode = -8;
    plan.findMessage = "FindUtxo failed! The error code is ";
    plan.findShift = -300;
    plan.emptyCode = -9;
    plan.emptyMessage = "Utxo is empty";
    plan.ownerCode = -10;
    plan.ownerMessage = "Tx owner is empty";
    plan.gasCode = -11;
    plan.gasMessage = "gas cannot be 0";
    plan.writeOutputs = LockOutputs(fromAddr, global::ca::kVirtualInvestAddr, investAmount, -12);
    plan.drawCode = -13;
    plan.drawMessage = "GetBlockPackager error";
    plan.noNodeCode = -14;
    plan.inUseCode = kInvestUtxoInUse;
    BuildUnsigned(plan, ack);
}

// Undoes an investment: utxoHash names the transaction whose output is released and toAddr the
// node it was made in. The amount comes from IsQualifiedToDisinvest, not from the client, and
// returns to fromAddr.
void ReplaceCreateDisinvestTransaction(const std::string& fromAddr, const std::string& toAddr,
                                       const std::string& utxoHash, bool isFindUtxo, const std::string& encodedInfo,
                                       txAck* ack)
{
    Plan plan;
    if (BuildHeight(plan.height) != 0)
    {
        return Refuse(*ack, -1, "Failed to get the current highest block height");
    }
    if (int r = TxHelper::Check({fromAddr}, plan.height); r != 0)
    {
        return Fail(ack, -2, "Check parameters failed The error code is " + std::to_string(r - 100));
    }
    if (!isValidAddress(fromAddr))
    {
        return Fail(ack, -3, "FromAddr is not normal addr.");
    }
    if (!isValidAddress(toAddr))
    {
        return Fail(ack, -4, "To address is not normal addr.");
    }
    uint64_t invested = 0;
    if (int r = IsQualifiedToDisinvest(fromAddr, toAddr, utxoHash, invested); r != 0)
    {
        return FailQualification(ack, r, disinvestmentErrorList, "IsQualifiedToDisinvest error");
    }

    plan.builder = "ReplaceCreateDisinvestTransaction";
    plan.fromAddr = fromAddr;
    plan.released = utxoHash;
    plan.txInfo[global::ca::kBonusAddr] = toAddr;
    plan.txInfo[global::ca::kDisinvestUtxo] = utxoHash;
    plan.encodedInfo = encodedInfo;
    plan.maxVin = TxHelper::kMaxReleaseVinSize;
    plan.isFindUtxo = isFindUtxo;
    plan.txType = global::ca::kTxTypeDisinvest;
    plan.infoCode = -5;
    plan.findCode = -6;
    plan.findMessage = "FindUtxo failed The error code is ";
    plan.findShift = -300;
    plan.emptyCode = -7;
    plan.emptyMessage = "Utxo is empty";
    plan.ownerCode = -8;
    plan.ownerMessage = "Tx owner is empty";
    plan.gasCode = -9;
    plan.gasMessage = "gas cannot be 0";
    plan.writeOutputs = ReleaseOutputs(fromAddr, invested, -10);
    plan.drawCode = -11;
    plan.drawMessage = "GetBlockPackager error";
    plan.noNodeCode = -12;
    plan.inUseCode = kDisinvestUtxoInUse;
    BuildUnsigned(plan, ack);
}

// Pays the bonuses of addr's investors. The amounts are worked out here, split into share and
// commission in beforeGas and written by writeOutputs; the commission goes to addr together with
// the change.
void ReplaceCreateBonusTransaction(const std::string& addr, bool isFindUtxo, const std::string& encodedInfo,
                                   txAck* ack)
{
    Plan plan;
    if (int r = discoverTransactionHeight(plan.height); r != 0)
    {
        ERRORLOG("discoverTransactionHeight failed: {}", r);
        return Refuse(*ack, -1, "Failed to get the current highest block height");
    }
    if (int r = TxHelper::Check({addr}, plan.height); r != 0)
    {
        return Fail(ack, -2, "Check parameters failed" + std::to_string(r));
    }
    if (!isValidAddress(addr))
    {
        return Fail(ack, -3, "The bouns address is incorrect");
    }
    plan.encodedInfo = encodedInfo;
    plan.infoCode = -4;
    // BuildUnsigned repeats this test; the early call makes -4 win over the qualification codes
    // and spares an overlong request the bonus calculation.
    if (InfoTooLong(plan, ack))
    {
        return;
    }
    // One reading for the qualification and the bonus calculation, so both judge the same moment.
    const uint64_t now = Now();
    if (int r = CheckBonusQualification(addr, now, true); r != 0)
    {
        return FailQualification(ack, r, bounsErrorList, "CheckBonusQualification error");
    }
    std::map<std::string, uint64_t> bonuses;
    if (int r = ca_algorithm::CalcBonusValue(now, addr, bonuses, false); r < 0)
    {
        return Fail(ack, -5, "Failed to obtain the amount claimed by the investor, ret" + std::to_string(r));
    }

    // Per investor (ascending address): the commission c = rate x b rounded, the share
    // b - c. Sums past the largest output value are refused as a shortfall.
    struct Claim
    {
        double rate = 0;
        uint64_t bonusSum = 0;
        uint64_t commissionSum = 0;
        bool overflow = false;
        std::map<std::string, std::pair<uint64_t, uint64_t>> parts;  // address -> (b - c, c)
    };
    // Shared because two closures work on it: beforeGas fills it and writeOutputs reads it later.
    // Each std::function holds its own copy of its closure, so a Claim captured by value would
    // leave the second one without the results.
    auto claim = std::make_shared<Claim>();

    plan.builder = "ReplaceCreateBonusTransaction";
    plan.fromAddr = addr;
    plan.maxVin = TxHelper::kMaxReleaseVinSize;
    plan.isFindUtxo = isFindUtxo;
    plan.txType = global::ca::kTxTypeBonus;
    // One output per investor, one for addr and one for the gas: 3 investors give 5. The same sum
    // goes into the data as kBonusAddrList, so the two must change together.
    plan.voutCount = bonuses.size() + 2;
    plan.findCode = -6;
    plan.findMessage = "FindUtxo failed";
    plan.emptyCode = -7;
    plan.emptyMessage = "utxo is zero";
    plan.ownerCode = -8;
    plan.ownerMessage = "Tx owner is empty";
    const uint64_t height = plan.height;
    // `bonuses` is captured by reference, which holds because BuildUnsigned runs the closure
    // before this function returns; the plan must not outlive the call.
    plan.beforeGas = [claim, &bonuses, addr, height](txAck* a, Json& txInfo) {
        if (int r = ca_algorithm::GetCommissionPercentage(addr, height, claim->rate); r != 0)
        {
            Fail(a, -9, "GetCommissionPercentage error" + std::to_string(r));
            return false;
        }
        for (const auto& [investor, bonus] : bonuses)
        {
            // For an oversized bonus the calculation is skipped and the next test refuses it.
            // Otherwise a rate of 0.1 and a bonus of 1000 give a commission of 100 and the pair
            // (900, 100).
            const uint64_t commission = bonus > kMaxOutputValue ? bonus : ca_algorithm::CalcCommission(claim->rate, bonus);
            // A commission above the bonus is caught here because bonus - commission is unsigned
            // and would wrap.
            if (bonus > kMaxOutputValue || commission > bonus ||
                !AddOutputAmount(claim->bonusSum, bonus, claim->bonusSum) ||
                !AddOutputAmount(claim->commissionSum, commission, claim->commissionSum))
            {
                // No refusal yet: writeOutputs turns the flag into -11 once the gas is known,
                // since the shortfall text needs it.
                claim->overflow = true;
                break;
            }
            claim->parts[investor] = {bonus - commission, commission};
        }
        txInfo[global::ca::kBonusAmount] = claim->bonusSum;
        txInfo[global::ca::kBonusAddrList] = bonuses.size() + 2;
        return true;
    };
    plan.gasCode = -10;
    plan.gasMessage = "The gas charge cannot be 0";
    plan.writeOutputs = [claim, addr](CTransaction& tx, uint64_t total, uint64_t gas, txAck* a) {
        uint64_t funds = 0;
        // With total 500, gas 20 and commissions of 100, addr receives 480 + 100 = 580. Together
        // with shares of 900 and the gas that makes 1500: the total plus the bonus sum of 1000.
        // total < gas is tested first because the subtraction is unsigned.
        if (claim->overflow || total > kMaxOutputValue || total < gas ||
            !AddOutputAmount(total - gas, claim->commissionSum, funds))
        {
            Fail(a, -11, ShortfallText(total, gas));
            return false;
        }
        std::cout << "\033[33m" << "Claim addr : Claim Amount" << "\033[0m" << std::endl;
        for (const auto& [investor, part] : claim->parts)
        {
            AppendVout(tx, investor, part.first);
            // Prints the whole bonus, share plus commission, and not what the output carries;
            // 150000000 appears as 1.50000000.
            std::cout << investor << ":" << std::fixed << std::setprecision(8)
                      << static_cast<double>(part.first + part.second) / 100000000.0 << std::endl;
        }
        AppendVout(tx, addr, funds);
        AppendVout(tx, global::ca::kVirtualBurnGasAddr, gas);
        std::cout << addr << ":" << claim->commissionSum << std::endl;
        // The outputs are already in tx here, but false makes BuildUnsigned drop it before a node
        // is chosen or a spend registered.
        if (claim->bonusSum == 0)
        {
            Fail(a, -12, "The claim amount is 0");
            return false;
        }
        return true;
    };
    plan.drawCode = -13;
    plan.drawMessage = "GetBlockPackager fail";
    plan.drawCodeInMessage = true;
    plan.noNodeCode = -14;
    plan.inUseCode = kBonusUtxoInUse;
    BuildUnsigned(plan, ack);
}

namespace
{
// The amount text of stake and invest in units; false (reply set to -3004) when the
// text is not plain unsigned decimal.
bool ReadAmount(const std::string& text, uint64_t& units, txAck& ack)
{
    int64_t value = 0;
    if (!AmountTextToUnits(text, value))
    {
        // The kind is a fixed text and the client's input goes into the detail. As the kind it
        // would open a log entry per input, since entries are kept per client and kind.
        LogRefusal("amount text", ShownText(text));
        Refuse(ack, kAmountTextRefused, "input value error:" + ShownText(text));
        return false;
    }
    units = static_cast<uint64_t>(value);
    return true;
}

// The order of the checks decides the answer: amount, then PledgeType, then commission. The
// builder is called only when all three were accepted.
void GetStake(const getStakeReq& req, txAck& ack)
{
    uint64_t amount = 0;
    if (!ReadAmount(req.stakeAmount, amount, ack))
    {
        return;
    }
    int64_t pledgeType = 0;
    if (!ReadLeadingInteger(req.PledgeType, pledgeType))
    {
        return RefuseNotNumber(ack, "PledgeType", req.PledgeType);
    }
    if (!IsCommissionText(req.commissionRate))
    {
        LogRefusal("commission text", ShownText(req.commissionRate));
        return Refuse(ack, kCommissionTextRefused, "input pumping percentage error:" + ShownText(req.commissionRate));
    }
    // std::stod throws on text that is no number, so the IsCommissionText test has to stay in
    // front. "5" becomes 0.05, the fraction the builder compares with its bounds.
    const double rate = std::stod(req.commissionRate) / 100.0;
    ReplaceCreateStakeTransaction(StripLeading0x(req.fromAddr), amount, static_cast<int32_t>(pledgeType), &ack, rate, req.isFindUtxo,
                                  Base64Encode(req.txInfo));
}

void GetUnstake(const getUnStakeReq& req, txAck& ack)
{
    // Address and hash both lose a leading 0x here, because the builder checks them and writes the
    // hash into the data and the released input exactly as it gets them.
    ReplaceCreatUnstakeTransaction(StripLeading0x(req.fromAddr), StripLeading0x(req.utxoHash), req.isFindUtxo,
                                   Base64Encode(req.txInfo), &ack);
}

void GetInvest(const getInvestReq& req, txAck& ack)
{
    uint64_t amount = 0;
    if (!ReadAmount(req.investAmount, amount, ack))
    {
        return;
    }
    int64_t investType = 0;
    if (!ReadLeadingInteger(req.investType, investType))
    {
        return RefuseNotNumber(ack, "investType", req.investType);
    }
    ReplaceCreateInvestTransaction(StripLeading0x(req.fromAddr), StripLeading0x(req.toAddr), amount,
                                   static_cast<int32_t>(investType),
                                   req.isFindUtxo, Base64Encode(req.txInfo), &ack);
}

void GetDisinvest(const getDisinvestreq& req, txAck& ack)
{
    ReplaceCreateDisinvestTransaction(StripLeading0x(req.fromAddr), StripLeading0x(req.toAddr),
                                      StripLeading0x(req.utxoHash), req.isFindUtxo, Base64Encode(req.txInfo), &ack);
}

void GetBonus(const getBonusReq& req, txAck& ack)
{
    // A bonus claim has no amount to read: the client names only the address, and the sums come
    // from the builder.
    ReplaceCreateBonusTransaction(StripLeading0x(req.Addr), req.isFindUtxo, Base64Encode(req.txInfo), &ack);
}
}  // namespace

// The route only names the request and reply types and its handler; GetStake puts every outcome,
// refusals included, into the txAck and returns nothing.
void _GetStake(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getStakeReq, txAck>(request, response, "GetStakeTransaction", GetStake);
}

void _GetUnstake(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getUnStakeReq, txAck>(request, response, "GetUnStakeTransaction", GetUnstake);
}

void _GetInvest(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getInvestReq, txAck>(request, response, "GetInvestTransaction", GetInvest);
}

void _GetDisinvest(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getDisinvestreq, txAck>(request, response, "GetDisInvestTransaction", GetDisinvest);
}

void _GetBonus(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<getBonusReq, txAck>(request, response, "GetBounsTransaction", GetBonus);
}
