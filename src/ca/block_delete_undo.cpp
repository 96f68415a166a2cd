// The undo of the records that stake, unstake, invest, disinvest, bonus-claim and
// multi-sign transactions leave when their block is saved.
#include <algorithm>
#include <mutex>
#include <vector>

#include "ca/block_delete.h"
#include "ca/block_economic_totals.h"
#include "ca/block_save.h"
#include "ca/block_save_db.h"
#include "ca/block_tx_info.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Exact match by linear scan. The undo functions use it to see whether a record is still there
// before they change a total or a list.
bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Maps a transaction time to the key its period record is filed under. Pass the time of the
// transaction that made the record, not the current time, or the lookup reads another period's
// list.
uint64_t Period(uint64_t time)
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time);
}

// A list read back after a removal: absent or empty means the list is gone.
bool Gone(DBStatus status, const std::vector<std::string>& list)
{
    return status == DB_NOT_FOUND || (status == DB_SUCCESS && list.empty());
}

// Needs at least one input, since vin(0) of an empty list is out of range. The callers test
// vin_size() first.
std::string FirstInputAddress(const CTransaction& tx)
{
    return GenerateAddr(tx.utxo().vin(0).vinsign().pub());
}

// Takes the transaction off the staker's list, reads the list back and drops the staker only when
// nothing is left. With two stakes, undoing one leaves a list of one and the staker stays
// registered; undoing the other empties the list and removes the staker too.
int UndoStake(DBReadWriter& db, const CTransaction& tx)
{
    // Without an input there is no staker to derive, so this counts as nothing to undo, not as a
    // failure.
    if (tx.utxo().vin_size() == 0)
    {
        return 0;
    }
    const std::string staker = FirstInputAddress(tx);
    if (!isValidAddress(staker))
    {
        ERRORLOG("stake transaction {} has no valid staker address", tx.hash());
        return -17;
    }
    // The removal has to come before the read below: a list still holding this hash would never
    // look empty, and the staker would stay registered without a stake.
    if (DeleteTrace(db.RemoveStakeAddressUtxo(staker, tx.hash()), "RemoveStakeAddressUtxo", staker, tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("RemoveStakeAddressUtxo failed, addr:{} hash:{}", staker, tx.hash());
        return -18;
    }
    std::vector<std::string> left;
    DBStatus ret = DeleteTrace(db.GetStakeAddressUtxo(staker, left), "GetStakeAddressUtxo", staker);
    if (!FoundOrAbsent(ret))
    {
        // Never take a staker off the list on a read that failed.
        ERRORLOG("GetStakeAddressUtxo failed, addr:{} status:{}", staker, static_cast<int>(ret));
        return -110;
    }
    if (Gone(ret, left) && DeleteTrace(db.RemoveStakeAddresses(staker), "RemoveStakeAddresses", staker) != DB_SUCCESS)
    {
        ERRORLOG("RemoveStakeAddresses failed, addr:{}", staker);
        return -19;
    }
    return 0;
}

// Puts the released stake back under the address of the first input, then makes sure that address
// is registered as a staker again. It mirrors UndoStake, which removes in the same order: the
// stake record first, the staker second.
int UndoUnstake(DBReadWriter& db, const CTransaction& tx, const std::string& unstakeUtxo)
{
    if (tx.utxo().vin_size() == 0)
    {
        return 0;
    }
    const std::string staker = FirstInputAddress(tx);
    if (!isValidAddress(staker))
    {
        ERRORLOG("unstake transaction {} has no valid staker address", tx.hash());
        return -20;
    }
    if (DeleteTrace(db.SetStakeAddressUtxo(staker, unstakeUtxo), "SetStakeAddressUtxo", staker, unstakeUtxo) !=
        DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddressUtxo failed, addr:{} utxo:{}", staker, unstakeUtxo);
        return -21;
    }
    std::vector<std::string> stakers;
    DBStatus ret = DeleteTrace(db.GetStakeAddress(stakers), "GetStakeAddress");
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetStakeAddress failed: {}", static_cast<int>(ret));
        return -22;
    }
    // A staker who kept other stakes is still registered, so the address is added only when
    // missing; this avoids filing it twice.
    if (!Contains(stakers, staker) &&
        DeleteTrace(db.SetStakeAddresses(staker), "SetStakeAddresses", staker) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddresses failed, addr:{}", staker);
        return -23;
    }
    return 0;
}

// Works in two independent parts: first the link between investor and bonus address, then the
// invested total with its period record. A transaction without inputs skips the first part but
// still goes through the second.
int UndoInvest(DBReadWriter& db, const CTransaction& tx, const std::string& bonusAddr, uint64_t amount)
{
    if (tx.utxo().vin_size() > 0)
    {
        const std::string investor = FirstInputAddress(tx);
        if (DeleteTrace(db.RemoveBonusAddrInvestAddrUtxoByBonusAddr(bonusAddr, investor, tx.hash()),
                        "RemoveBonusAddrInvestAddrUtxoByBonusAddr", bonusAddr, investor, tx.hash()) != DB_SUCCESS)
        {
            ERRORLOG("RemoveBonusAddrInvestAddrUtxoByBonusAddr failed, bonus:{} investor:{}", bonusAddr, investor);
            return -24;
        }
        std::vector<std::string> left;
        DBStatus ret = DeleteTrace(db.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, left),
                                   "GetBonusAddrInvestUtxosByBonusAddr", bonusAddr, investor);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed, bonus:{} investor:{} status:{}", bonusAddr, investor,
                     static_cast<int>(ret));
            return -111;
        }
        // Other investments of the same investor at this bonus address keep the pair registered;
        // it is forgotten only after the last one.
        if (Gone(ret, left))
        {
            // Indexed by the negated result of ForgetInvestor, so -2 picks entry 2 and returns
            // -112. The table covers results 0 to -4, and a further code there needs a further
            // entry here.
            static constexpr int kForgetCodes[] = {0, -25, -112, -26, -27};
            const int forgotten = ca_algorithm::ForgetInvestor(db, bonusAddr, investor);
            if (forgotten != 0)
            {
                return kForgetCodes[-forgotten];
            }
        }
    }

    // Held to the end of the function, because the period lookup, the change of the total and the
    // removal of the record form one read-modify-write. UndoDisinvest changes the same total under
    // the same mutex.
    std::lock_guard<std::mutex> lock(g_totalInvestMutex);
    const uint64_t period = Period(tx.time());
    std::vector<std::string> investments;
    DBStatus ret = DeleteTrace(db.GetInvestUtxoByPeriod(period, investments), "GetInvestUtxoByPeriod", period);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetInvestUtxoByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -28;
    }
    // The hash in the period list marks that its amount is part of the total. When it is absent
    // there is nothing to subtract, and subtracting anyway would lower the total by money it does
    // not hold.
    if (!Contains(investments, tx.hash()))
    {
        return 0;
    }
    uint64_t total = 0;
    if (DeleteTrace(db.GetTotalInvestAmount(total), "GetTotalInvestAmount") != DB_SUCCESS)
    {
        ERRORLOG("GetTotalInvestAmount failed");
        return -29;
    }
    // The amounts are unsigned: with a total of 5 and an amount of 7, the subtraction would wrap
    // to a value near 2^64 instead of going negative.
    if (total < amount)
    {
        ERRORLOG("total invested {} is below the amount {} of {}", total, amount, tx.hash());
        return -113;
    }
    total -= amount;
    if (DeleteTrace(db.SetTotalInvestAmount(total), "SetTotalInvestAmount", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount failed, total:{}", total);
        return -30;
    }
    // The marker has to go together with the amount. If it stayed, the total would be lower while
    // the list still claimed that the investment is counted.
    if (DeleteTrace(db.RemoveInvestUtxoByPeriod(period, tx.hash()), "RemoveInvestUtxoByPeriod", period, tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("RemoveInvestUtxoByPeriod failed, period:{} hash:{}", period, tx.hash());
        return -31;
    }
    return 0;
}

// Links the investment again, then loads the original invest transaction, because both its amount
// and its period are needed to restore the total.
int UndoDisinvest(DBReadWriter& db, const CTransaction& tx, const std::string& disinvestUtxo,
                  const std::string& bonusAddr)
{
    // The investment comes back exactly as an invest transaction files it.
    const int linked = ca_algorithm::LinkInvestment(db, tx, bonusAddr, disinvestUtxo);
    // Shifts the codes of LinkInvestment behind those of UndoInvest: -1 becomes -32 and -8 becomes
    // -39. A code of -9 would collide with the -40 used below.
    if (linked != 0)
    {
        return linked - 31;
    }
    CTransaction investTx;
    const int read = ReadStoredTransaction(db, disinvestUtxo, investTx);
    if (read != 0)
    {
        // A result of -1 means the investment could not be read; any other failure is reported as
        // one that does not parse.
        return read == -1 ? -40 : -41;
    }
    const uint64_t amount = FirstVirtualInvestValue(investTx);

    std::lock_guard<std::mutex> lock(g_totalInvestMutex);
    // Uses the time of the investment, not of the disinvest transaction, so the record returns to
    // the period where UndoInvest will look for it.
    const uint64_t period = Period(investTx.time());
    std::vector<std::string> investments;
    DBStatus ret = DeleteTrace(db.GetInvestUtxoByPeriod(period, investments), "GetInvestUtxoByPeriod", period);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetInvestUtxoByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -42;
    }
    // A listed investment is already part of the total, and adding it again would count it twice.
    if (Contains(investments, disinvestUtxo))
    {
        return 0;
    }
    uint64_t total = 0;
    if (DeleteTrace(db.GetTotalInvestAmount(total), "GetTotalInvestAmount") != DB_SUCCESS)
    {
        ERRORLOG("GetTotalInvestAmount failed");
        return -43;
    }
    total += amount;
    if (DeleteTrace(db.SetTotalInvestAmount(total), "SetTotalInvestAmount", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount failed, total:{}", total);
        return -44;
    }
    if (DeleteTrace(db.SetInvestUtxoByPeriod(period, disinvestUtxo), "SetInvestUtxoByPeriod", period, disinvestUtxo) !=
        DB_SUCCESS)
    {
        ERRORLOG("SetInvestUtxoByPeriod failed, period:{} hash:{}", period, disinvestUtxo);
        return -45;
    }
    return 0;
}

// Follows the pattern of UndoInvest for the circulation: the claim's hash in the period list tells
// whether its amount was added, and the total and the list are changed under one lock.
int UndoBonusClaim(DBReadWriter& db, const CTransaction& tx, uint64_t amount)
{
    std::lock_guard<std::mutex> lock(g_totalCirculationMutex);
    const uint64_t period = Period(tx.time());
    std::vector<std::string> claims;
    DBStatus ret = DeleteTrace(db.GetBonusUtxoByPeriod(period, claims), "GetBonusUtxoByPeriod", period);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetBonusUtxoByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -46;
    }
    if (!Contains(claims, tx.hash()))
    {
        return 0;
    }
    uint64_t total = 0;
    if (DeleteTrace(db.GetM2(total), "GetM2") != DB_SUCCESS)
    {
        ERRORLOG("GetM2 failed");
        return -47;
    }
    // Guards the unsigned subtraction. A claim equal to the total passes and leaves 0; a larger
    // one stops here with nothing written.
    if (total < amount)
    {
        ERRORLOG("total circulation {} is below the claim {} of {}", total, amount, tx.hash());
        return -114;
    }
    total -= amount;
    if (DeleteTrace(db.SetTotalCirculation(total), "SetTotalCirculation", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalCirculation failed, total:{}", total);
        return -48;
    }
    if (DeleteTrace(db.RemoveBonusUtxoByPeriod(period, tx.hash()), "RemoveBonusUtxoByPeriod", period, tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("RemoveBonusUtxoByPeriod failed, period:{} hash:{}", period, tx.hash());
        return -49;
    }
    return 0;
}

// Removes the transaction from the multi-sign address's list and unregisters the address once that
// list is empty.
int UndoMultiSign(DBReadWriter& db, const CTransaction& tx)
{
    if (tx.utxo().vout_size() == 0)
    {
        return 0;
    }
    // The address saving registered, so that the undo never touches another one.
    const std::string multiSign = ca_algorithm::MultiSignAddress(tx);
    // Unlike a transaction without outputs, one that has outputs but yields no address is an
    // error, as the record to remove cannot be found.
    if (multiSign.empty())
    {
        ERRORLOG("multi-sign transaction {} has no output with a valid address", tx.hash());
        return -50;
    }
    if (DeleteTrace(db.RemoveMutliSignAddressUtxo(multiSign, tx.hash()), "RemoveMutliSignAddressUtxo", multiSign,
                    tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("RemoveMutliSignAddressUtxo failed, addr:{} hash:{}", multiSign, tx.hash());
        return -51;
    }
    std::vector<std::string> left;
    DBStatus ret = DeleteTrace(db.GetMutliSignAddressUtxo(multiSign, left), "GetMutliSignAddressUtxo", multiSign);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetMutliSignAddressUtxo failed, addr:{} status:{}", multiSign, static_cast<int>(ret));
        return -115;
    }
    // The address stays registered while other transactions are still listed under it.
    if (Gone(ret, left) &&
        DeleteTrace(db.RemoveMutliSignAddresses(multiSign), "RemoveMutliSignAddresses", multiSign) != DB_SUCCESS)
    {
        ERRORLOG("RemoveMutliSignAddresses failed, addr:{}", multiSign);
        return -52;
    }
    return 0;
}
}  // namespace

namespace ca_algorithm
{
// Reads the fields each type needs from TxInfo and hands over to the matching undo. TxInfo is read
// before the type is looked at, so an unreadable one fails with -53 even for a type that has no
// records here. The other codes come unchanged from the undo functions.
int UndoTxTypeIndexes(DBReadWriter& db, const CTransaction& tx, std::string& releasedUtxo)
{
    using namespace global::ca;
    // Cleared first so that no value from an earlier call survives. Only the unstake and disinvest
    // branches fill it, with the hash of the stake or investment they put back.
    releasedUtxo.clear();
    nlohmann::json txInfo;
    if (!ReadTxInfo(tx, txInfo))
    {
        ERRORLOG("transaction {} holds no readable TxInfo", tx.hash());
        return -53;
    }
    std::string bonusAddr;
    uint64_t amount = 0;
    switch (tx.txtype())
    {
    case kTxTypeStake:
        return UndoStake(db, tx);
    case kTxTypeUnstake:
        if (!ReadTxInfoText(txInfo, kUnstakeUtxo, releasedUtxo))
        {
            ERRORLOG("unstake transaction {} holds no readable UnstakeUtxo", tx.hash());
            return -53;
        }
        return UndoUnstake(db, tx, releasedUtxo);
    case kTxTypeInvest:
        if (!ReadTxInfoText(txInfo, kBonusAddr, bonusAddr) || !ReadTxInfoAmount(txInfo, kInvestAmount, amount))
        {
            ERRORLOG("invest transaction {} holds no readable BonusAddr and InvestAmount", tx.hash());
            return -53;
        }
        return UndoInvest(db, tx, bonusAddr, amount);
    case kTxTypeDisinvest:
        if (!ReadTxInfoText(txInfo, kDisinvestUtxo, releasedUtxo) || !ReadTxInfoText(txInfo, kBonusAddr, bonusAddr))
        {
            ERRORLOG("disinvest transaction {} holds no readable DisinvestUtxo and BonusAddr", tx.hash());
            return -53;
        }
        return UndoDisinvest(db, tx, releasedUtxo, bonusAddr);
    case kTxTypeBonus:
        if (!ReadTxInfoAmount(txInfo, kBonusAmount, amount))
        {
            ERRORLOG("bonus transaction {} holds no readable BonusAmount", tx.hash());
            return -53;
        }
        return UndoBonusClaim(db, tx, amount);
    case kTxTypeDeclaration:
        return UndoMultiSign(db, tx);
    // Other types have no records to undo here, which counts as success.
    default:
        return 0;
    }
}
}  // namespace ca_algorithm
