/*
 * Undoes what saving a block wrote: height and hash records, signer counts, spent and created
 * outputs, balances, burned totals and checkpoints. DeleteBlock parses the stored block and works
 * from that copy, first on the block's own records, then transaction by transaction, and finally
 * on contract data. All steps go through the caller's DBReadWriter, and the later ones rely on
 * what the earlier ones wrote, above all the lowered top. Nothing is committed or reversed here,
 * so after a non-zero code the writes already made through it must not be kept. The codes differ
 * by step, which lets the caller tell where it stopped.
 */
#include "ca/block_delete.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "ca/block_save.h"
#include "ca/block_save_db.h"
#include "ca/block_sum_hash.h"
#include "ca/block_tx_info.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
uint64_t Period(uint64_t time)
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time);
}

// Steps 3 and 4: the top and the block's own records.
int DeleteBlockRecords(DBReadWriter& db, const CBlock& block)
{
    uint64_t top = 0;
    if (DeleteTrace(db.GetBlockTop(top), "GetBlockTop") != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -3;
    }
    const auto height = static_cast<unsigned int>(block.height());
    // Deleting a block below the top leaves the top alone.
    if (top == static_cast<uint64_t>(block.height()))
    {
        std::vector<std::string> hashes;
        if (DeleteTrace(db.GetBlockHashsByBlockHeight(height, hashes), "GetBlockHashsByBlockHeight", height) !=
            DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashsByBlockHeight failed, height:{}", height);
            return -4;
        }
        // The top drops only with the last block of its height. With two blocks at height 90,
        // deleting the first keeps the top at 90 and deleting the second sets it to 89. The list
        // must be read before this block's hash is taken out of it below, or the count would be
        // one too low. DeleteBlock refuses heights of 0 and less, so height - 1 does not wrap.
        if (hashes.size() == 1 && DeleteTrace(db.SetBlockTop(height - 1), "SetBlockTop", height - 1) != DB_SUCCESS)
        {
            ERRORLOG("SetBlockTop failed, height:{}", height - 1);
            return -5;
        }
    }
    // The block is filed three ways: height by hash, hash by height, and the raw block by hash.
    // They go together, so no lookup is left that leads to a deleted block.
    if (DeleteTrace(db.DeleteBlockHeightByBlockHash(block.hash()), "DeleteBlockHeightByBlockHash", block.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("DeleteBlockHeightByBlockHash failed, hash:{}", block.hash());
        return -6;
    }
    if (DeleteTrace(db.RemoveBlockHashByBlockHeight(height, block.hash()), "RemoveBlockHashByBlockHeight", height,
                    block.hash()) != DB_SUCCESS)
    {
        ERRORLOG("RemoveBlockHashByBlockHeight failed, height:{} hash:{}", height, block.hash());
        return -7;
    }
    if (DeleteTrace(db.DeleteBlockByBlockHash(block.hash()), "DeleteBlockByBlockHash", block.hash()) != DB_SUCCESS)
    {
        ERRORLOG("DeleteBlockByBlockHash failed, hash:{}", block.hash());
        return -8;
    }
    return 0;
}

// Steps 5 and 6: the day's signer and block counts.
int UndoSignerStatistics(DBReadWriter& db, const CBlock& block)
{
    // The day comes from the block's own time, not from the clock, so a late rollback still
    // reaches the counters that saving raised.
    const uint64_t period = Period(block.time());
    for (const auto& sign : block.sign())
    {
        const std::string signer = GenerateAddr(sign.pub());
        if (!isValidAddress(signer))
        {
            ERRORLOG("block {} carries a signature without valid address", block.hash());
            return -9;
        }
        uint64_t count = 0;
        DBStatus ret =
            DeleteTrace(db.GetSignNumberByPeriod(period, signer, count), "GetSignNumberByPeriod", period, signer);
        // A signer without a count is an error here: the block was saved with this signature, so a
        // count is expected.
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetSignNumberByPeriod failed, period:{} addr:{} status:{}", period, signer,
                     static_cast<int>(ret));
            return -10;
        }
        // A count of 3 becomes 2. A count of 1 would become 0, so the signer's address and the
        // number are both removed for that day instead of leaving a zero behind.
        if (count > 1)
        {
            if (DeleteTrace(db.SetSignNumberByPeriod(period, signer, count - 1), "SetSignNumberByPeriod", period,
                            signer, count - 1) != DB_SUCCESS)
            {
                ERRORLOG("SetSignNumberByPeriod failed, period:{} addr:{}", period, signer);
                return -11;
            }
            continue;
        }
        if (DeleteTrace(db.RemoveSignAddrberByPeriod(period, signer), "RemoveSignAddrberByPeriod", period, signer) !=
            DB_SUCCESS)
        {
            ERRORLOG("RemoveSignAddrberByPeriod failed, period:{} addr:{}", period, signer);
            return -12;
        }
        if (DeleteTrace(db.RemoveSignNumberByPeriod(period, signer), "RemoveSignNumberByPeriod", period, signer) !=
            DB_SUCCESS)
        {
            ERRORLOG("RemoveSignNumberByPeriod failed, period:{} addr:{}", period, signer);
            return -13;
        }
    }
    uint64_t blocks = 0;
    DBStatus ret = DeleteTrace(db.GetBlockNumberByPeriod(period, blocks), "GetBlockNumberByPeriod", period);
    // The day's block count is judged by ReadOrZero, not by a plain test for success as the signer
    // count is.
    if (!ReadOrZero(ret, blocks))
    {
        ERRORLOG("Get BLock Num Failed!");
        return -14;
    }
    // Same rule as for the signers: above 1 the number is lowered, otherwise the record is
    // removed.
    if (blocks > 1)
    {
        if (DeleteTrace(db.SetBlockNumberByPeriod(period, blocks - 1), "SetBlockNumberByPeriod", period,
                        blocks - 1) != DB_SUCCESS)
        {
            ERRORLOG("SetBlockNumberByPeriod failed, period:{}", period);
            return -15;
        }
        return 0;
    }
    if (DeleteTrace(db.RemoveBlockNumberByPeriod(period), "RemoveBlockNumberByPeriod", period) != DB_SUCCESS)
    {
        ERRORLOG("RemoveBlockNumberByPeriod failed, period:{}", period);
        return -16;
    }
    return 0;
}

// Gives one spent output back to its owner: the unspent list, a value record with
// the sum of every output of its transaction to the owner, and the balance.
int GiveBackOutput(DBReadWriter& db, const CBlock& block, const std::string& owner, const std::string& hash)
{
    if (DeleteTrace(db.SetUtxoHashsByAddress(owner, hash), "SetUtxoHashsByAddress", owner, hash) != DB_SUCCESS)
    {
        ERRORLOG("SetUtxoHashsByAddress failed, addr:{} hash:{}", owner, hash);
        return -56;
    }
    CTransaction spent;
    const int read = ReadStoredTransaction(db, hash, spent);
    if (read != 0)
    {
        // The two failures of the read keep separate codes: -1 becomes -57, any other becomes -58.
        return read == -1 ? -57 : -58;
    }
    int64_t sum = 0;
    for (const auto& out : spent.utxo().vout())
    {
        // With outputs of 30 to A, 5 to B and 20 to A, the sum for A is 50. AddAmount reports an
        // overflow instead of letting the sum wrap.
        if (out.addr() == owner && !AddAmount(sum, out.value()))
        {
            ERRORLOG("outputs of {} to {} overflow", hash, owner);
            return -61;
        }
    }
    // The value record is keyed by transaction and owner, not by output, so it has to carry the
    // joined sum.
    if (DeleteTrace(db.SetUtxoValueByUtxoHashs(hash, owner, std::to_string(sum)), "SetUtxoValueByUtxoHashs", hash,
                    owner, sum) != DB_SUCCESS)
    {
        ERRORLOG("SetUtxoValueByUtxoHashs failed, hash:{} addr:{}", hash, owner);
        return -59;
    }
    int64_t balance = 0;
    DBStatus ret = DeleteTrace(db.GetBalanceByAddress(owner, balance), "GetBalanceByAddress", owner);
    if (!ReadOrZero(ret, balance))
    {
        ERRORLOG("GetBalanceByAddress failed, addr:{} status:{}", owner, static_cast<int>(ret));
        return -60;
    }
    // The sum is added to the stored balance, and a result below zero is refused before anything
    // is written. The code -61 is shared with the overflow of the sum above.
    if (!AddAmount(balance, sum) || balance < 0)
    {
        ERRORLOG("DeleteBlock vin height:{} hash:{} addr:{} balance:{}", block.height(), block.hash(), owner, balance);
        return -61;
    }
    if (DeleteTrace(db.SetBalanceByAddress(owner, balance), "SetBalanceByAddress", owner, balance) != DB_SUCCESS)
    {
        ERRORLOG("SetBalanceByAddress failed, addr:{}", owner);
        return -62;
    }
    return 0;
}

// Step 8: the inputs of a "Tx" transaction; output 1 of a released stake or
// investment was never spent by saving and is not given back.
int GiveBackInputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx, const std::string& releasedUtxo)
{
    // Only these two types pass over an output; for the others releasedUtxo is not looked at.
    const bool releases =
        tx.txtype() == global::ca::kTxTypeUnstake || tx.txtype() == global::ca::kTxTypeDisinvest;
    std::set<std::string> handled;
    for (const auto& vin : tx.utxo().vin())
    {
        std::string owner;
        int ret = ca_algorithm::InputOwner(tx, vin, owner);
        // The owner is worked out per input, so the outputs one input draws on all go back to the
        // same address.
        if (ret != 0)
        {
            return ret == -1 ? -54 : -55;
        }
        for (const auto& prevOut : vin.prevout())
        {
            // Both the hash and the index must match: output 0 of the released transaction, if it
            // is spent here, is still given back.
            if (releases && prevOut.hash() == releasedUtxo && prevOut.n() == 1)
            {
                continue;
            }
            // The key joins hash, owner and index, so an output named twice in the inputs of one
            // transaction is credited once.
            if (!handled.insert(prevOut.hash() + "_" + owner + "_" + std::to_string(prevOut.n())).second)
            {
                continue;
            }
            ret = GiveBackOutput(db, block, owner, prevOut.hash());
            if (ret != 0)
            {
                return ret;
            }
        }
    }
    return 0;
}

// Takes one "VirtualBurnGas" output off the burned totals; never below zero.
int UndoBurn(DBReadWriter& db, const CTransaction& tx, int64_t value)
{
    // This must precede the cast to an unsigned amount below, where a negative value would turn
    // into a huge one.
    if (value < 0)
    {
        ERRORLOG("burn output of {} has the negative value {}", tx.hash(), value);
        return -94;
    }
    // The day is taken from the transaction's time, whereas the signer statistics use the block's
    // time.
    const uint64_t period = Period(tx.time());
    // The lock spans the reads and the writes of both totals, so another holder of this mutex
    // cannot change a total between its reading and its writing.
    std::lock_guard<std::mutex> lock(g_totalBurnMutex);
    uint64_t total = 0;
    DBStatus ret = DeleteTrace(db.GetDM(total), "GetDM");
    if (!ReadOrZero(ret, total))
    {
        ERRORLOG("GetDM failed: {}", static_cast<int>(ret));
        return -63;
    }
    uint64_t burned = 0;
    ret = DeleteTrace(db.GetburnAmountByPeriod(period, burned), "GetburnAmountByPeriod", period);
    if (!ReadOrZero(ret, burned))
    {
        ERRORLOG("GetburnAmountByPeriod failed, period:{} status:{}", period, static_cast<int>(ret));
        return -64;
    }
    const auto amount = static_cast<uint64_t>(value);
    // Both totals are tested before either is written. With a total of 500 and 80 for the day, a
    // burn of 30 leaves 470 and 50; with only 20 for the day the answer is -93 and neither total
    // has moved. Since the amounts are unsigned, subtracting without these tests would wrap.
    if (total < amount)
    {
        ERRORLOG("total burned {} is below the burn {} of {}", total, amount, tx.hash());
        return -92;
    }
    if (burned < amount)
    {
        ERRORLOG("burned amount {} of day {} is below the burn {} of {}", burned, period, amount, tx.hash());
        return -93;
    }
    if (DeleteTrace(db.SetburnAmountByPeriod(period, burned - amount), "SetburnAmountByPeriod", period,
                    burned - amount) != DB_SUCCESS)
    {
        ERRORLOG("SetburnAmountByPeriod failed, period:{}", period);
        return -65;
    }
    if (DeleteTrace(db.SetDM(total - amount), "SetDM", total - amount) != DB_SUCCESS)
    {
        ERRORLOG("SetDM failed, total:{}", total - amount);
        return -66;
    }
    return 0;
}

// Takes a created output's value off its owner's balance (the record goes at 0).
int LowerBalance(DBReadWriter& db, const CBlock& block, const std::string& addr, int64_t value)
{
    int64_t balance = 0;
    DBStatus ret = DeleteTrace(db.GetBalanceByAddress(addr, balance), "GetBalanceByAddress", addr);
    if (!ReadOrZero(ret, balance))
    {
        ERRORLOG("GetBalanceByAddress failed, addr:{} status:{}", addr, static_cast<int>(ret));
        return -70;
    }
    // A balance of 70 less an output of 70 reaches 0 and the record is deleted; an output of 80
    // would give -10, which is refused with -71.
    if (!AddAmount(balance, -value) || balance < 0)
    {
        ERRORLOG("DeleteBlock vout height:{} hash:{} addr:{} balance:{}", block.height(), block.hash(), addr, balance);
        return -71;
    }
    if (balance == 0)
    {
        if (DeleteTrace(db.DeleteBalanceByAddress(addr), "DeleteBalanceByAddress", addr) != DB_SUCCESS)
        {
            ERRORLOG("DeleteBalanceByAddress failed, addr:{}", addr);
            return -72;
        }
        return 0;
    }
    if (DeleteTrace(db.SetBalanceByAddress(addr, balance), "SetBalanceByAddress", addr, balance) != DB_SUCCESS)
    {
        ERRORLOG("SetBalanceByAddress failed, addr:{}", addr);
        return -73;
    }
    return 0;
}

// Removes the value record of one transaction for one address. The caller passes the code to
// return on failure, so the shared helper still reports which kind of output it was working on.
int RemoveValueRecord(DBReadWriter& db, const std::string& txHash, const std::string& addr, int failCode)
{
    if (DeleteTrace(db.RemoveUtxoValueByUtxoHashs(txHash, addr, ""), "RemoveUtxoValueByUtxoHashs", txHash, addr) !=
        DB_SUCCESS)
    {
        ERRORLOG("RemoveUtxoValueByUtxoHashs failed, hash:{} addr:{}", txHash, addr);
        return failCode;
    }
    return 0;
}

// Steps 9 and 10: the outputs of a transaction of any kind, then the value records
// saving wrote joined.
int RemoveCreatedOutputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    using namespace global::ca;
    const uint32_t txType = tx.txtype();
    // A transaction without owners gets an empty claimant, which avoids reading owner(0) from an
    // empty list.
    const std::string claimant = tx.utxo().owner_size() > 0 ? tx.utxo().owner(0) : std::string();
    std::vector<std::string> released;  // unstake, disinvest: every output's address
    bool claimed = false;               // bonus claim: an output to the claimant
    std::set<std::string> contract;     // contract kinds: the output addresses
    for (const auto& out : tx.utxo().vout())
    {
        const std::string& addr = out.addr();
        // A burn output is undone in the burned totals alone: the loop moves on before the unspent
        // list and the balances are touched.
        if (addr == kVirtualBurnGasAddr)
        {
            int ret = UndoBurn(db, tx, out.value());
            if (ret != 0)
            {
                return ret;
            }
            continue;
        }
        // These two virtual addresses are skipped altogether, so nothing is removed or lowered for
        // them.
        if (addr == kVirtualDeployContractAddr || addr == kVirtualCallContractAddr)
        {
            continue;
        }
        if (DeleteTrace(db.RemoveUtxoHashsByAddress(addr, tx.hash()), "RemoveUtxoHashsByAddress", addr, tx.hash()) !=
            DB_SUCCESS)
        {
            ERRORLOG("RemoveUtxoHashsByAddress failed, addr:{} hash:{}", addr, tx.hash());
            return -67;
        }
        int ret = 0;
        if (txType == kTxTypeUnstake || txType == kTxTypeDisinvest)
        {
            // The removal waits until the loop has ended, because the joined record's address is
            // known only when both outputs have been seen. Burn outputs never get this far and so
            // do not count towards the two.
            released.push_back(addr);
        }
        else if (txType == kTxTypeBonus)
        {
            // The claimant may appear in several outputs but has one value record, so the loop
            // only notes it and the record is removed once afterwards. Other addresses of the
            // claim lose theirs right here.
            if (addr == claimant)
            {
                claimed = true;
            }
            else if ((ret = RemoveValueRecord(db, tx.hash(), addr, -68)) != 0)
            {
                return ret;
            }
        }
        else if (global::ca::IsContractTxType(txType))
        {
            // A set, because a contract transaction may pay the same address more than once while
            // its joined value record is to be removed once.
            contract.insert(addr);
        }
        else if ((ret = RemoveValueRecord(db, tx.hash(), addr, -69)) != 0)
        {
            return ret;
        }
        // The balance is lowered output by output for the kinds handled above, even where the
        // value record is joined. Outputs of 30 and 20 to A lower A's balance by 30 and then by
        // 20.
        ret = LowerBalance(db, block, addr, out.value());
        if (ret != 0)
        {
            return ret;
        }
    }

    // Saving writes the joined record of the two released outputs under the address
    // that sorts last.
    if (released.size() == 2)
    {
        // std::max compares the addresses as text: of "0xA1" and "0xB2" it picks "0xB2". If both
        // outputs go to one address, it picks that one.
        int ret = RemoveValueRecord(db, tx.hash(), std::max(released[0], released[1]), -74);
        if (ret != 0)
        {
            return ret;
        }
    }
    if (claimed)
    {
        int ret = RemoveValueRecord(db, tx.hash(), claimant, -75);
        if (ret != 0)
        {
            return ret;
        }
    }
    for (const auto& addr : contract)
    {
        // Iterating over the set gives address order, not output order; the removals do not depend
        // on one another.
        int ret = RemoveValueRecord(db, tx.hash(), addr, -76);
        if (ret != 0)
        {
            return ret;
        }
    }
    return 0;
}

// The checkpoint step after each transaction of the block at `height`: the range's
// sum hash is removed or rebuilt, and a thousand's check hash leaves with its top.
int UpdateCheckpoints(DBReadWriter& db, uint64_t height)
{
    const uint64_t ceiling = ca_algorithm::GetSumHashCeilingHeight(height);
    uint64_t top = 0;
    // DeleteBlockRecords has already run on the same db, so this is the top after the block's
    // removal.
    if (DeleteTrace(db.GetBlockTop(top), "GetBlockTop") != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -79;
    }
    std::string sumHash;
    DBStatus ret = DeleteTrace(db.GetSumHashByHeight(ceiling, sumHash), "GetSumHashByHeight", ceiling);
    if (ret == DB_SUCCESS)
    {
        // This is the first height of a sum hash range, the one case in which the deletion can
        // leave the range without a block.
        if (height % db_key::kSumHashInterval == 1)
        {
            if (DeleteTrace(db.GetBlockTop(top), "GetBlockTop") != DB_SUCCESS)
            {
                ERRORLOG("GetBlockTop error!");
                return -80;
            }
            INFOLOG("rollback block height: {}, top: {}", height, top);
            // The height lies above the top only if this was the last block there and the top was
            // lowered. Say the only block at height h goes: the top is now h - 1, the range that
            // began at h is empty, and its sum hash is removed rather than rebuilt. If a second
            // block remains at h, the top stays and the hash is recalculated below.
            if (height > top)
            {
                if (DeleteTrace(db.RemoveSumHashByHeight(ceiling), "RemoveSumHashByHeight", ceiling) != DB_SUCCESS)
                {
                    ERRORLOG("RemoveSumHashByHeight failed, height:{}", ceiling);
                    return -81;
                }
                INFOLOG("delete height sum hash at height {}", ceiling);
                return 0;
            }
            int rt = ca_algorithm::RecalculateCalcHeightsSumHash(top, ceiling, sumHash, height, db);
            if (rt != 0)
            {
                ERRORLOG("RecalculateCalcHeightsSumHash error! rt:{}", rt);
                return -82;
            }
        }
        else
        {
            // Further inside the range, lower heights still hold blocks, so the sum hash is
            // recalculated without the emptiness test. The separate code tells this call from the
            // one above.
            int rt = ca_algorithm::RecalculateCalcHeightsSumHash(top, ceiling, sumHash, height, db);
            if (rt != 0)
            {
                ERRORLOG("RecalculateCalcHeightsSumHash error! rt:{}", rt);
                return -83;
            }
        }
    }
    else if (ret != DB_NOT_FOUND)
    {
        // A sum hash left as it was would no longer match the chain.
        ERRORLOG("GetSumHashByHeight failed, height:{} status:{}", ceiling, static_cast<int>(ret));
        // Only a missing sum hash is passed over: a range that has none needs no rebuilding, and
        // the check hash step below still runs.
        return -95;
    }

    // The test looks at the new top, not at the deleted block's height. When top + 1 is a multiple
    // of the interval, the chain has ended just below a checkpoint, whose check hash can no longer
    // hold.
    if ((top + 1) % db_key::kCheckHashInterval != 0)
    {
        return 0;
    }
    if (DeleteTrace(db.RemoveCheckBlockHashsByBlockHeight(top + 1), "RemoveCheckBlockHashsByBlockHeight", top + 1) !=
        DB_SUCCESS)
    {
        ERRORLOG("RemoveCheckBlockHashsByBlockHeight failed, height:{}", top + 1);
        return -84;
    }
    // Below the first checkpoint there is no lower one to fall back to, so the marker is removed
    // instead of being lowered.
    if (top + 1 == db_key::kCheckHashInterval)
    {
        if (DeleteTrace(db.RemoveTopThousandSumhash(0), "RemoveTopThousandSumhash") != DB_SUCCESS)
        {
            ERRORLOG("RemoveTopThousandSumhash failed");
            return -85;
        }
        return 0;
    }
    uint64_t marker = 0;
    {
        // A node that never agreed a checkpoint holds no marker: nothing needs lowering,
        // and refusing here would stop every rollback across the thousand.
        DBReader committed;
        // The marker is read through a reader of its own, not through db, and the reader lives
        // only in this block.
        const DBStatus read = committed.GetTopThousandSumhash(marker);
        if (read == DB_NOT_FOUND)
        {
            return 0;
        }
        if (read != DB_SUCCESS)
        {
            ERRORLOG("GetTopThousandSumhash deleteblock failed!");
            return -86;
        }
    }
    // Integer division rounds down to a multiple of the interval: if that is 1000, a top of 2999
    // gives 2999 / 1000 * 1000 = 2000.
    const uint64_t lowered = top / db_key::kCheckHashInterval * db_key::kCheckHashInterval;
    // The marker only ever moves down here; one that is already at or below the new value is not
    // rewritten.
    if (lowered < marker &&
        DeleteTrace(db.SetTopThousandSumhash(lowered), "SetTopThousandSumhash", lowered) != DB_SUCCESS)
    {
        ERRORLOG("SetTopThousandSumhash failed, height:{}", lowered);
        return -87;
    }
    return 0;
}

// Steps 7 to 12 for one transaction.
int DeleteTransaction(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    // Inputs are given back only for this kind. Contract transactions go straight to their
    // outputs, and their contract data is undone once for the whole block in DeleteBlock.
    if (GetTransactionType(tx) == global::ca::kTransactionTypeTx)
    {
        std::string releasedUtxo;
        if (tx.txtype() != global::ca::kTxTypeTx)
        {
            // This must run before GiveBackInputs, because it fills in releasedUtxo, the hash
            // whose output 1 is to be passed over. For a plain transfer the string stays empty.
            int ret = ca_algorithm::UndoTxTypeIndexes(db, tx, releasedUtxo);
            if (ret != 0)
            {
                return ret;
            }
        }
        int ret = GiveBackInputs(db, block, tx, releasedUtxo);
        if (ret != 0)
        {
            return ret;
        }
    }
    // Suppose A spent 100, sending 40 to B and 60 back to itself, and neither holds anything else.
    // The inputs step raises A from 60 to 160, this step lowers A to 100 and B from 40 to 0, and
    // B's balance record disappears.
    int ret = RemoveCreatedOutputs(db, block, tx);
    if (ret != 0)
    {
        return ret;
    }
    // The transaction's own two records go last, after its effects have been undone: the raw
    // transaction by hash, then the link from its hash to the block.
    if (DeleteTrace(db.DeleteTransactionByHash(tx.hash()), "DeleteTransactionByHash", tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("DeleteTransactionByHash failed, hash:{}", tx.hash());
        return -77;
    }
    if (DeleteTrace(db.DeleteBlockHashByTransactionHash(tx.hash()), "DeleteBlockHashByTransactionHash", tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("DeleteBlockHashByTransactionHash failed, hash:{}", tx.hash());
        return -78;
    }
    // The last step's answer becomes the transaction's answer, so a failed checkpoint update stops
    // the block as well.
    return UpdateCheckpoints(db, static_cast<uint64_t>(block.height()));
}
}  // namespace

namespace ca_algorithm
{
// Reads the block once and drives all steps from the parsed copy, so removing the stored block
// early on does not disturb the rest. A hash that is not stored gives 0 without a write, so asking
// twice for the same block succeeds both times.
int DeleteBlock(DBReadWriter& db, const std::string& blockHash)
{
    std::string raw;
    DBStatus ret = DeleteTrace(db.GetBlockByBlockHash(blockHash, raw), "GetBlockByBlockHash", blockHash);
    if (ret == DB_NOT_FOUND)
    {
        INFOLOG("block {} is not stored, nothing to delete", blockHash);
        return 0;
    }
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash failed, hash:{} status:{}", blockHash, static_cast<int>(ret));
        return -1;
    }
    CBlock block;
    // Everything to be undone is derived from the block's content, so without a parsed block no
    // step can start.
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("stored block {} does not parse", blockHash);
        return -2;
    }
    // This test comes before the first write and also protects the height - 1 in
    // DeleteBlockRecords.
    if (block.height() <= 0)
    {
        // The chain has nothing to stand on without its genesis block.
        ERRORLOG("block {} at height {} is the genesis block: never deleted", blockHash, block.height());
        return -91;
    }
    // The records go first because they settle the new top, which UpdateCheckpoints reads for each
    // transaction further down.
    int code = DeleteBlockRecords(db, block);
    if (code != 0)
    {
        return code;
    }
    code = UndoSignerStatistics(db, block);
    if (code != 0)
    {
        return code;
    }
    // Transactions are undone in block order, and the first failure ends the loop with the later
    // ones untouched.
    for (const auto& tx : block.txs())
    {
        code = DeleteTransaction(db, block, tx);
        if (code != 0)
        {
            return code;
        }
    }
    // Contract data is undone after the transactions, and only for version 0 blocks that
    // IsContractBlock recognises; other blocks are finished at this point.
    if (block.version() == 0 && IsContractBlock(block))
    {
        return UndoContractBlock(db, block);
    }
    return 0;
}
}  // namespace ca_algorithm
