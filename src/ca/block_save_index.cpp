// The economic and staking records a saved block leaves: the height-30000
// circulation raise, the day's signer and block counts, the indexes of stake,
// unstake, multi-sign, invest, disinvest and bonus-claim transactions, and the burn
// statistics.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ca/block_economic_totals.h"
#include "ca/block_save.h"
#include "ca/block_save_db.h"
#include "ca/block_tx_info.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Linear search over a list just read from the store. The save steps use it to add an address to a
// list only when it is not there yet.
bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The period number under which the by-period records are kept. Which time is passed in decides
// which record is touched: signer and block counts use the block's time, the transaction indexes
// use a transaction's time.
uint64_t Period(uint64_t time)
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time);
}

// Whether an input releases the stake or investment `released`: one of its spent
// outputs is that transaction or has the index 1.
bool ReleasesUtxo(const CTxInput& vin, const std::string& released)
{
    for (const auto& prevOut : vin.prevout())
    {
        if (prevOut.hash() == released || prevOut.n() == 1)
        {
            return true;
        }
    }
    return false;
}

// Records the transaction under the address of its first input's signer, then adds that address to
// the list of stakers unless it is listed. A transaction without inputs leaves no record and
// counts as success.
int SaveStake(DBReadWriter& db, const CTransaction& tx)
{
    if (tx.utxo().vin_size() == 0)
    {
        return 0;
    }
    const std::string staker = GenerateAddr(tx.utxo().vin(0).vinsign().pub());
    if (!isValidAddress(staker))
    {
        ERRORLOG("stake transaction {} has no valid staker address", tx.hash());
        return -15;
    }
    if (SaveTrace(db.SetStakeAddressUtxo(staker, tx.hash()), "SetStakeAddressUtxo", staker, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddressUtxo failed, addr:{} hash:{}", staker, tx.hash());
        return -16;
    }
    std::vector<std::string> stakers;
    DBStatus ret = SaveTrace(db.GetStakeAddress(stakers), "GetStakeAddress");
    // For the first stake ever the list is absent; `stakers` is then empty and the address is
    // added below.
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetStakeAddress failed: {}", static_cast<int>(ret));
        return -17;
    }
    if (!Contains(stakers, staker) &&
        SaveTrace(db.SetStakeAddresses(staker), "SetStakeAddresses", staker) != DB_SUCCESS)
    {
        ERRORLOG("SetStakeAddresses failed, addr:{}", staker);
        return -18;
    }
    return 0;
}

// Takes the released stake away from the signer of each input that ReleasesUtxo accepts, and drops
// a signer with no stake left from the list of stakers. At least one input must be accepted,
// otherwise the result is -23.
int SaveUnstake(DBReadWriter& db, const CTransaction& tx, const std::string& unstakeUtxo)
{
    bool counted = false;
    for (const auto& vin : tx.utxo().vin())
    {
        // Inputs that spend neither the stake transaction nor an output of index 1 are passed
        // over, for instance one that spends only output 0 of some other transaction.
        if (!ReleasesUtxo(vin, unstakeUtxo))
        {
            continue;
        }
        counted = true;
        const std::string staker = GenerateAddr(vin.vinsign().pub());
        if (!isValidAddress(staker))
        {
            ERRORLOG("unstake transaction {} has no valid staker address", tx.hash());
            return -19;
        }
        if (SaveTrace(db.RemoveStakeAddressUtxo(staker, unstakeUtxo), "RemoveStakeAddressUtxo", staker, unstakeUtxo) !=
            DB_SUCCESS)
        {
            ERRORLOG("RemoveStakeAddressUtxo failed, addr:{} utxo:{}", staker, unstakeUtxo);
            return -20;
        }
        std::vector<std::string> stakes;
        // Read after the removal, so the list shows what remains. A staker with s1 and s2 who
        // releases s1 stays listed because of s2; releasing s2 later leaves nothing and removes
        // the address from the list.
        DBStatus ret = SaveTrace(db.GetStakeAddressUtxo(staker, stakes), "GetStakeAddressUtxo", staker);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetStakeAddressUtxo failed, addr:{} status:{}", staker, static_cast<int>(ret));
            return -22;
        }
        if ((ret == DB_NOT_FOUND || stakes.empty()) &&
            SaveTrace(db.RemoveStakeAddresses(staker), "RemoveStakeAddresses", staker) != DB_SUCCESS)
        {
            ERRORLOG("RemoveStakeAddresses failed, addr:{}", staker);
            return -21;
        }
    }
    if (!counted)
    {
        ERRORLOG(" TxType unknow");
        return -23;
    }
    return 0;
}

// Registers the multi-sign address and the transaction that set it up. Unlike a repeated stake, an
// address that is registered already is an error (-26), so an address gets one set-up.
int SaveMultiSign(DBReadWriter& db, const CTransaction& tx, const std::string& multiSignPub)
{
    // Only the address of the set-up's own key is made multi-sign; a set-up that
    // pays another address first is not registered.
    const std::string multiSign = ca_algorithm::MultiSignAddress(tx);
    if (multiSign.empty())
    {
        ERRORLOG("addr.size() == 0");
        return -24;
    }
    // The key is held as Base64 text in the TxInfo and must be decoded before an address can be
    // made from it. Both this mismatch and an empty address answer -24; the log line tells them
    // apart.
    if (multiSign != GenerateAddr(Base64Decode(multiSignPub)))
    {
        ERRORLOG("set-up {} would register {}, not the address of its key", tx.hash(), multiSign);
        return -24;
    }
    std::vector<std::string> registered;
    DBStatus ret = SaveTrace(db.GetMutliSignAddress(registered), "GetMutliSignAddress");
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetMutliSignAddress failed: {}", static_cast<int>(ret));
        return -25;
    }
    if (Contains(registered, multiSign))
    {
        ERRORLOG("multi-sign address {} is registered already", multiSign);
        return -26;
    }
    if (SaveTrace(db.SetMutliSignAddresses(multiSign), "SetMutliSignAddresses", multiSign) != DB_SUCCESS)
    {
        ERRORLOG("SetMutliSignAddresses failed, addr:{}", multiSign);
        return -27;
    }
    if (SaveTrace(db.SetMutliSignAddressUtxo(multiSign, tx.hash()), "SetMutliSignAddressUtxo", multiSign, tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("SetMutliSignAddressUtxo failed, addr:{} hash:{}", multiSign, tx.hash());
        return -28;
    }
    return 0;
}

// Links investor and bonus address, adds the amount to the total invested and lists the
// transaction under the period of its own time. SaveDisinvest looks for that listing to decide
// whether the total has to go down again.
int SaveInvest(DBReadWriter& db, const CTransaction& tx, const std::string& bonusAddr, uint64_t amount)
{
    int linked = ca_algorithm::LinkInvestment(db, tx, bonusAddr, tx.hash());
    if (linked != 0)
    {
        // Shifts the codes of LinkInvestment, -1 to -8, to -29 to -36, just before the -37 used
        // below. A ninth code there would run into -37.
        return linked - 28;
    }

    // Held until the return, so that reading, adding and writing the total are one step for other
    // holders of this mutex. Without it two threads could read the same total and one amount would
    // be lost.
    std::lock_guard<std::mutex> lock(g_totalInvestMutex);
    uint64_t total = 0;
    DBStatus ret = SaveTrace(db.GetTotalInvestAmount(total), "GetTotalInvestAmount");
    if (!ReadOrZero(ret, total))
    {
        ERRORLOG("GetTotalInvestAmount failed: {}", static_cast<int>(ret));
        return -37;
    }
    // Compared by subtraction because the sum itself would wrap around. With a total of UINT64_MAX
    // - 5, an amount of 5 still fits and 6 is refused.
    if (amount > UINT64_MAX - total)
    {
        ERRORLOG("investment {} of {} would overflow the total invested {}", tx.hash(), amount, total);
        return -89;
    }
    total += amount;
    if (SaveTrace(db.SetTotalInvestAmount(total), "SetTotalInvestAmount", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount failed, total:{}", total);
        return -38;
    }
    const uint64_t period = Period(tx.time());
    if (SaveTrace(db.SetInvestUtxoByPeriod(period, tx.hash()), "SetInvestUtxoByPeriod", period, tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("SetInvestUtxoByPeriod failed, period:{} hash:{}", period, tx.hash());
        return -39;
    }
    return 0;
}

// Works in two parts. The first removes the investment from the links of each releasing input's
// signer; the second reads the investment transaction itself and takes its amount off the total
// invested, if it was listed under its period.
int SaveDisinvest(DBReadWriter& db, const CTransaction& tx, const std::string& disinvestUtxo,
                  const std::string& bonusAddr)
{
    bool counted = false;
    for (const auto& vin : tx.utxo().vin())
    {
        if (!ReleasesUtxo(vin, disinvestUtxo))
        {
            continue;
        }
        counted = true;
        const std::string investor = GenerateAddr(vin.vinsign().pub());
        if (!isValidAddress(investor))
        {
            ERRORLOG("disinvest transaction {} has no valid investor address", tx.hash());
            return -40;
        }
        if (SaveTrace(db.RemoveBonusAddrInvestAddrUtxoByBonusAddr(bonusAddr, investor, disinvestUtxo),
                      "RemoveBonusAddrInvestAddrUtxoByBonusAddr", bonusAddr, investor, disinvestUtxo) != DB_SUCCESS)
        {
            ERRORLOG("RemoveBonusAddrInvestAddrUtxoByBonusAddr failed, bonus:{} investor:{}", bonusAddr, investor);
            return -41;
        }
        std::vector<std::string> left;
        DBStatus ret = SaveTrace(db.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, left),
                                 "GetBonusAddrInvestUtxosByBonusAddr", bonusAddr, investor);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed, bonus:{} investor:{} status:{}", bonusAddr, investor,
                     static_cast<int>(ret));
            return -45;
        }
        // Only when this investor has no other investment with this bonus address is the pair
        // unlinked; one remaining investment keeps all the links.
        if (ret == DB_NOT_FOUND || left.empty())
        {
            // Indexed by the negated result of ForgetInvestor: -1 gives -42, -2 gives -87, -3
            // gives -43 and -4 gives -44. Entry 0 is never read. A new code in ForgetInvestor
            // needs an entry here, or the index runs past the table.
            static constexpr int kForgetCodes[] = {0, -42, -87, -43, -44};
            int forgotten = ca_algorithm::ForgetInvestor(db, bonusAddr, investor);
            if (forgotten != 0)
            {
                return kForgetCodes[-forgotten];
            }
        }
    }
    if (!counted)
    {
        ERRORLOG("unknow type");
        return -46;
    }

    CTransaction investTx;
    const int read = ReadStoredTransaction(db, disinvestUtxo, investTx);
    // Only the result -1 is reported through NoticeMissingUtxo; other read failures answer -48
    // without that notice.
    if (read == -1)
    {
        ca_algorithm::NoticeMissingUtxo(disinvestUtxo);
        return -47;
    }
    if (read != 0)
    {
        return -48;
    }
    const uint64_t amount = FirstVirtualInvestValue(investTx);

    std::lock_guard<std::mutex> lock(g_totalInvestMutex);
    // The period comes from the time of the investment, not of this transaction, because
    // SaveInvest listed it under that time. With tx.time() an investment withdrawn in a later
    // period would not be found.
    const uint64_t period = Period(investTx.time());
    std::vector<std::string> investments;
    DBStatus ret = SaveTrace(db.GetInvestUtxoByPeriod(period, investments), "GetInvestUtxoByPeriod", period);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetInvestUtxoByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -49;
    }
    // The listing marks that the amount is part of the total. If it is absent, the total stays as
    // it is and the save still succeeds, with the links already removed above.
    if (!Contains(investments, disinvestUtxo))
    {
        return 0;
    }
    uint64_t total = 0;
    // An absent total is an error here, while SaveInvest takes it as zero: a listed investment
    // means that a total was written.
    if (SaveTrace(db.GetTotalInvestAmount(total), "GetTotalInvestAmount") != DB_SUCCESS)
    {
        ERRORLOG("GetTotalInvestAmount failed");
        return -50;
    }
    // The total is unsigned, so taking 10 from 7 would wrap to a huge number instead of going
    // below zero.
    if (total < amount)
    {
        ERRORLOG("total invested {} is below the amount withdrawn {}", total, amount);
        return -85;
    }
    total -= amount;
    if (SaveTrace(db.SetTotalInvestAmount(total), "SetTotalInvestAmount", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalInvestAmount failed, total:{}", total);
        return -51;
    }
    // Removing the listing together with the subtraction keeps the same investment from being
    // taken off the total twice.
    if (SaveTrace(db.RemoveInvestUtxoByPeriod(period, disinvestUtxo), "RemoveInvestUtxoByPeriod", period,
                  disinvestUtxo) != DB_SUCCESS)
    {
        ERRORLOG("RemoveInvestUtxoByPeriod failed, period:{} hash:{}", period, disinvestUtxo);
        return -52;
    }
    return 0;
}

// Adds the claimed amount to the total circulation and lists the claim under its period. The mutex
// is the one SaveCirculationRaise takes, so the two cannot overwrite each other's sum. The total
// must exist already; an absent one gives -53 rather than counting as zero.
int SaveBonusClaim(DBReadWriter& db, const CTransaction& tx, uint64_t amount)
{
    std::lock_guard<std::mutex> lock(g_totalCirculationMutex);
    uint64_t total = 0;
    if (SaveTrace(db.GetM2(total), "GetM2") != DB_SUCCESS)
    {
        ERRORLOG("GetM2 failed");
        return -53;
    }
    if (amount > UINT64_MAX - total)
    {
        ERRORLOG("bonus claim {} of {} would overflow the total circulation {}", tx.hash(), amount, total);
        return -90;
    }
    total += amount;
    const uint64_t period = Period(tx.time());
    if (SaveTrace(db.SetBonusUtxoByPeriod(period, tx.hash()), "SetBonusUtxoByPeriod", period, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetBonusUtxoByPeriod failed, period:{} hash:{}", period, tx.hash());
        return -54;
    }
    if (SaveTrace(db.SetTotalCirculation(total), "SetTotalCirculation", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalCirculation failed, total:{}", total);
        return -55;
    }
    return 0;
}
}  // namespace

namespace ca_algorithm
{
// Keeps the links in both directions: the list of bonus addresses, the investments of the pair,
// the investors of the bonus address and the bonus addresses of the investor. The lists are read
// first so that a second investment of the same pair adds only its hash. The investment's hash is
// a parameter of its own, apart from `tx`, which supplies the investor. Callers turn the codes -1
// to -8 into their own, so their range matters.
int LinkInvestment(DBReadWriter& db, const CTransaction& tx, const std::string& bonusAddr, const std::string& investUtxo)
{
    std::vector<std::string> bonusAddrs;
    DBStatus ret = SaveTrace(db.GetBonusaddr(bonusAddrs), "GetBonusaddr");
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetBonusaddr failed: {}", static_cast<int>(ret));
        return -1;
    }
    if (!Contains(bonusAddrs, bonusAddr) && SaveTrace(db.SetBonusAddr(bonusAddr), "SetBonusAddr", bonusAddr) != DB_SUCCESS)
    {
        ERRORLOG("SetBonusAddr failed, addr:{}", bonusAddr);
        return -2;
    }
    // Without an input there is no signer to take as investor, so only the list of bonus addresses
    // is brought up to date.
    if (tx.utxo().vin_size() > 0)
    {
        const std::string investor = GenerateAddr(tx.utxo().vin(0).vinsign().pub());
        if (!isValidAddress(investor))
        {
            ERRORLOG("transaction {} has no valid investor address", tx.hash());
            return -3;
        }
        if (SaveTrace(db.SetBonusAddrInvestAddrUtxoByBonusAddr(bonusAddr, investor, investUtxo),
                      "SetBonusAddrInvestAddrUtxoByBonusAddr", bonusAddr, investor, investUtxo) != DB_SUCCESS)
        {
            ERRORLOG("SetBonusAddrInvestAddrUtxoByBonusAddr failed, bonus:{} investor:{}", bonusAddr, investor);
            return -4;
        }
        std::vector<std::string> investors;
        ret = SaveTrace(db.GetInvestAddrsByBonusAddr(bonusAddr, investors), "GetInvestAddrsByBonusAddr", bonusAddr);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetInvestAddrsByBonusAddr failed, bonus:{} status:{}", bonusAddr, static_cast<int>(ret));
            return -5;
        }
        if (!Contains(investors, investor) &&
            SaveTrace(db.SetInvestAddrByBonusAddr(bonusAddr, investor), "SetInvestAddrByBonusAddr", bonusAddr,
                      investor) != DB_SUCCESS)
        {
            ERRORLOG("SetInvestAddrByBonusAddr failed, bonus:{} investor:{}", bonusAddr, investor);
            return -6;
        }
        std::vector<std::string> investedIn;
        ret = SaveTrace(db.GetBonusAddrByInvestAddr(investor, investedIn), "GetBonusAddrByInvestAddr", investor);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetBonusAddrByInvestAddr failed, investor:{} status:{}", investor, static_cast<int>(ret));
            return -7;
        }
        if (!Contains(investedIn, bonusAddr) &&
            SaveTrace(db.SetBonusAddrByInvestAddr(investor, bonusAddr), "SetBonusAddrByInvestAddr", investor,
                      bonusAddr) != DB_SUCCESS)
        {
            ERRORLOG("SetBonusAddrByInvestAddr failed, investor:{} bonus:{}", investor, bonusAddr);
            return -8;
        }
    }
    return 0;
}

// Takes back the list entries that LinkInvestment made for the pair. It does not check for
// remaining investments itself, so it may be called only once the pair has none, as SaveDisinvest
// does. The results -1 to -4 serve there as table indexes.
int ForgetInvestor(DBReadWriter& db, const std::string& bonusAddr, const std::string& investor)
{
    if (SaveTrace(db.RemoveInvestAddrByBonusAddr(bonusAddr, investor), "RemoveInvestAddrByBonusAddr", bonusAddr,
                  investor) != DB_SUCCESS)
    {
        ERRORLOG("RemoveInvestAddrByBonusAddr failed, bonus:{} investor:{}", bonusAddr, investor);
        return -1;
    }
    std::vector<std::string> investors;
    // Read after this investor was removed. If another investor remains, the bonus address stays
    // in the list; if none does, it is dropped too.
    DBStatus ret = SaveTrace(db.GetInvestAddrsByBonusAddr(bonusAddr, investors), "GetInvestAddrsByBonusAddr", bonusAddr);
    if (!FoundOrAbsent(ret))
    {
        // A node is never dropped from the bonus list on a read that failed.
        ERRORLOG("GetInvestAddrsByBonusAddr failed, bonus:{} status:{}", bonusAddr, static_cast<int>(ret));
        return -2;
    }
    if ((ret == DB_NOT_FOUND || investors.empty()) &&
        SaveTrace(db.RemoveBonusAddr(bonusAddr), "RemoveBonusAddr", bonusAddr) != DB_SUCCESS)
    {
        ERRORLOG("RemoveBonusAddr failed, bonus:{}", bonusAddr);
        return -3;
    }
    if (SaveTrace(db.RemoveBonusAddrByInvestAddr(investor, bonusAddr), "RemoveBonusAddrByInvestAddr", investor,
                  bonusAddr) != DB_SUCCESS)
    {
        ERRORLOG("RemoveBonusAddrByInvestAddr failed, investor:{} bonus:{}", investor, bonusAddr);
        return -4;
    }
    return 0;
}

// Raises the total circulation by kM2RaiseAmount at one block height, and only once. The stored
// flag time is the mark: absent means the raise is due, present means it is done, and a failed
// read stops the save with -20000 instead of guessing.
int SaveCirculationRaise(DBReadWriter& db, const CBlock& block)
{
    if (block.height() != kM2RaiseHeight)
    {
        return 0;
    }
    uint64_t flagTime = 0;
    DBStatus ret = SaveTrace(db.GetKM2FlagTime(flagTime), "GetKM2FlagTime");
    if (ret == DB_SUCCESS)
    {
        return 0;
    }
    if (ret != DB_NOT_FOUND)
    {
        ERRORLOG("GetKM2FlagTime failed: {}", static_cast<int>(ret));
        return -20000;
    }
    std::lock_guard<std::mutex> lock(g_totalCirculationMutex);
    uint64_t total = 0;
    if (SaveTrace(db.GetM2(total), "GetM2") != DB_SUCCESS)
    {
        ERRORLOG("GetM2 failed");
        return -20001;
    }
    if (kM2RaiseAmount > UINT64_MAX - total)
    {
        ERRORLOG("the raise would overflow the total circulation {}", total);
        return -20004;
    }
    total += kM2RaiseAmount;
    if (SaveTrace(db.SetTotalCirculation(total), "SetTotalCirculation", total) != DB_SUCCESS)
    {
        ERRORLOG("SetTotalCirculation failed, total:{}", total);
        return -20002;
    }
    // Without this mark, saving a block of this height again would add the amount a second time.
    if (SaveTrace(db.SetKM2FlagTime(block.time()), "SetKM2FlagTime", block.time()) != DB_SUCCESS)
    {
        ERRORLOG("SetKM2FlagTime failed, time:{}", block.time());
        return -20003;
    }
    return 0;
}

// Counts, for the period of the block's time, the signatures of each signer and the blocks. A
// block with three different signers raises three signer counts by one each, but the block count
// by one only.
int SaveSignerStatistics(DBReadWriter& db, const CBlock& block)
{
    const uint64_t period = Period(block.time());
    std::vector<std::string> signers;
    DBStatus ret = SaveTrace(db.GetSignAddrByPeriod(period, signers), "GetSignAddrByPeriod", period);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetSignAddrByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -8;
    }
    for (const auto& sign : block.sign())
    {
        const std::string signer = GenerateAddr(sign.pub());
        if (!isValidAddress(signer))
        {
            ERRORLOG("block {} carries a signature without valid address", block.hash());
            return -9;
        }
        if (!Contains(signers, signer) &&
            SaveTrace(db.SetSignAddrByPeriod(period, signer), "SetSignAddrByPeriod", period, signer) != DB_SUCCESS)
        {
            ERRORLOG("SetSignAddrByPeriod failed, period:{} addr:{}", period, signer);
            return -10;
        }
        uint64_t count = 0;
        ret = SaveTrace(db.GetSignNumberByPeriod(period, signer, count), "GetSignNumberByPeriod", period, signer);
        // A signer's first signature in the period finds no count, starts from 0 and is stored as
        // 1.
        if (!ReadOrZero(ret, count))
        {
            ERRORLOG("GetSignNumberByPeriod failed, period:{} addr:{} status:{}", period, signer, static_cast<int>(ret));
            return -11;
        }
        ++count;
        if (SaveTrace(db.SetSignNumberByPeriod(period, signer, count), "SetSignNumberByPeriod", period, signer, count) !=
            DB_SUCCESS)
        {
            ERRORLOG("SetSignNumberByPeriod failed, period:{} addr:{}", period, signer);
            return -12;
        }
    }
    uint64_t blocks = 0;
    ret = SaveTrace(db.GetBlockNumberByPeriod(period, blocks), "GetBlockNumberByPeriod", period);
    if (!ReadOrZero(ret, blocks))
    {
        ERRORLOG("GetBlockNumberByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -13;
    }
    ++blocks;
    if (SaveTrace(db.SetBlockNumberByPeriod(period, blocks), "SetBlockNumberByPeriod", period, blocks) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockNumberByPeriod failed, period:{}", period);
        return -14;
    }
    return 0;
}

// Chooses the index step by transaction type and reads from the TxInfo just the members that step
// needs. An unreadable TxInfo or member gives -56, whichever type it is. `releasedUtxo` is written
// only for unstake and disinvest, so for other types the caller keeps the value it passed in.
int SaveTxTypeIndexes(DBReadWriter& db, const CTransaction& tx, std::string& releasedUtxo)
{
    using namespace global::ca;
    nlohmann::json txInfo;
    // Comes before the switch, so it also holds for types that have no index of their own.
    if (!ReadTxInfo(tx, txInfo))
    {
        ERRORLOG("transaction {} holds no readable TxInfo", tx.hash());
        return -56;
    }
    std::string bonusAddr;
    uint64_t amount = 0;
    switch (tx.txtype())
    {
    case kTxTypeStake:
        return SaveStake(db, tx);
    case kTxTypeUnstake:
        if (!ReadTxInfoText(txInfo, kUnstakeUtxo, releasedUtxo))
        {
            ERRORLOG("unstake transaction {} holds no readable UnstakeUtxo", tx.hash());
            return -56;
        }
        return SaveUnstake(db, tx, releasedUtxo);
    // The braces give the string a scope of its own; without them the later case labels would jump
    // over its initialisation, which C++ does not allow.
    case kTxTypeDeclaration:
    {
        std::string multiSignPub;
        if (!ReadTxInfoText(txInfo, kMultiSignPub, multiSignPub))
        {
            ERRORLOG("multi-sign transaction {} holds no readable MultiSignPub", tx.hash());
            return -56;
        }
        return SaveMultiSign(db, tx, multiSignPub);
    }
    case kTxTypeInvest:
        if (!ReadTxInfoText(txInfo, kBonusAddr, bonusAddr) || !ReadTxInfoAmount(txInfo, kInvestAmount, amount))
        {
            ERRORLOG("invest transaction {} holds no readable BonusAddr and InvestAmount", tx.hash());
            return -56;
        }
        return SaveInvest(db, tx, bonusAddr, amount);
    case kTxTypeDisinvest:
        // The members are read from left to right, so `releasedUtxo` may be filled even though a
        // bad BonusAddr makes the call fail.
        if (!ReadTxInfoText(txInfo, kDisinvestUtxo, releasedUtxo) || !ReadTxInfoText(txInfo, kBonusAddr, bonusAddr))
        {
            ERRORLOG("disinvest transaction {} holds no readable DisinvestUtxo and BonusAddr", tx.hash());
            return -56;
        }
        return SaveDisinvest(db, tx, releasedUtxo, bonusAddr);
    case kTxTypeBonus:
        if (!ReadTxInfoAmount(txInfo, kBonusAmount, amount))
        {
            ERRORLOG("bonus transaction {} holds no readable BonusAmount", tx.hash());
            return -56;
        }
        return SaveBonusClaim(db, tx, amount);
    default:
        return 0;
    }
}

// Adds one burn output to the total burned and to the amount of the transaction's period. With 40
// burned in the period and 100 in total, a value of 5 leaves 45 and 105. Absent numbers count as
// zero, so the first burn needs no set-up.
int SaveBurnStatistics(DBReadWriter& db, const CTransaction& tx, int64_t value)
{
    if (value < 0)
    {
        // Added in unsigned arithmetic it would lower the totals.
        ERRORLOG("burn output of {} has the negative value {}", tx.hash(), value);
        return -88;
    }
    const uint64_t period = Period(tx.time());
    std::lock_guard<std::mutex> lock(g_totalBurnMutex);
    uint64_t total = 0;
    DBStatus ret = SaveTrace(db.GetDM(total), "GetDM");
    if (!ReadOrZero(ret, total))
    {
        ERRORLOG("GetDM failed: {}", static_cast<int>(ret));
        return -66;
    }
    uint64_t burned = 0;
    ret = SaveTrace(db.GetburnAmountByPeriod(period, burned), "GetburnAmountByPeriod", period);
    if (!ReadOrZero(ret, burned))
    {
        ERRORLOG("GetburnAmountByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -67;
    }
    const auto amount = static_cast<uint64_t>(value);
    // Both sums are tested before either is changed, so an overflow of one leaves the period
    // amount and the total unwritten.
    if (amount > UINT64_MAX - burned || amount > UINT64_MAX - total)
    {
        ERRORLOG("burn output of {} of {} would overflow the totals {} / {}", tx.hash(), amount, burned, total);
        return -91;
    }
    burned += amount;
    total += amount;
    if (SaveTrace(db.SetburnAmountByPeriod(period, burned), "SetburnAmountByPeriod", period, burned) != DB_SUCCESS)
    {
        ERRORLOG("SetburnAmountByPeriod failed, period:{}", period);
        return -68;
    }
    if (SaveTrace(db.SetDM(total), "SetDM", total) != DB_SUCCESS)
    {
        ERRORLOG("SetDM failed, total:{}", total);
        return -69;
    }
    return 0;
}
}  // namespace ca_algorithm
