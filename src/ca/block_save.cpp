/*
 * Turns one accepted block into its stored form: the block and transaction records plus the
 * unspent sets, value records and balances that its inputs and outputs change. SaveBlock gathers
 * the writes in db's overlay around SaveBlockSteps, which turns away an already stored block, or
 * one without a stored predecessor, before it writes anything. After that the top and block
 * records are written and the transactions follow in block order, inputs before outputs. A step
 * returns at its first failure and undoes nothing itself; the discard in SaveBlock is what removes
 * the partial writes. The notice functions are shared between threads, so they are copied under a
 * mutex and called after it is released.
 */
#include "ca/block_save.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "ca/block_economic_totals.h"
#include "ca/block_save_db.h"
#include "ca/block_sum_hash.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/string_util.h"

std::mutex g_totalCirculationMutex;
std::mutex g_totalInvestMutex;
std::mutex g_totalBurnMutex;

namespace
{
// Offset of the sum-hash step's codes in SaveBlock's answer.
constexpr int kSumHashCodeBase = -10000;
// The gathered records of a save could not be written into its transaction.
constexpr int kGatheredWriteFailed = -92;

// Guards g_notices only; it is held just long enough to copy or replace the set, never while a
// notice runs.
std::mutex g_noticesMutex;
ca_algorithm::SaveBlockNotices g_notices;

// Returns a copy, so the caller runs the functions without holding g_noticesMutex. A notice that
// itself calls SetSaveBlockNotices therefore does not lock the same mutex twice.
ca_algorithm::SaveBlockNotices CurrentNotices()
{
    std::lock_guard<std::mutex> lock(g_noticesMutex);
    return g_notices;
}

void NoticeMissingPrehash()
{
    // Testing and calling use this one copy, so a registration that changes in between cannot
    // leave an empty function to be called.
    auto notices = CurrentNotices();
    if (!notices.setMissingPrehash)
    {
        // The block queues register this at start-up; without them nobody seeks the block.
        ERRORLOG("missing previous block not reported: no block queue registered");
        return;
    }
    notices.setMissingPrehash();
}

// The amount of a value record: one decimal, or several joined by "_", summed.
bool ParseUtxoValue(const std::string& text, int64_t& amount)
{
    std::vector<std::string> pieces;
    StringUtil::SplitString(text, "_", pieces);
    if (pieces.empty())
    {
        return false;
    }
    // Example: "100_250" gives 0 + 100 + 250 = 350. The sum is kept apart from amount, which is
    // set only once every piece has passed, so a refused text leaves the caller's value as it was.
    int64_t sum = 0;
    for (const auto& piece : pieces)
    {
        int64_t value = 0;
        const char* end = piece.data() + piece.size();
        auto [ptr, ec] = std::from_chars(piece.data(), end, value, 10);
        // A piece must be a plain decimal from its first to its last character: "12a" stops short
        // of end, an empty piece has no digits to convert, and "-5" converts but is refused as
        // negative. A sum that AddAmount refuses fails the whole text.
        if (ec != std::errc() || ptr != end || value < 0 || !AddAmount(sum, value))
        {
            return false;
        }
    }
    amount = sum;
    return true;
}

// Values collected per key, written joined by "_" in collection order.
using JoinedValues = std::map<std::string, std::vector<std::string>>;

// Takes one spent output out of the unspent set and its amount off the owner's
// balance. 0, or -59 to -65, -86.
int SpendOutput(DBReadWriter& db, const CBlock& block, const std::string& owner, const std::string& hash)
{
    if (SaveTrace(db.RemoveUtxoHashsByAddress(owner, hash), "RemoveUtxoHashsByAddress", owner, hash) != DB_SUCCESS)
    {
        ERRORLOG("RemoveUtxoHashsByAddress failed, addr:{} hash:{}", owner, hash);
        return -59;
    }
    // The value has to be read before its record is deleted, because the deletion takes it as an
    // argument and the balance is lowered by it further down.
    std::string value;
    if (SaveTrace(db.GetUtxoValueByUtxoHashs(hash, owner, value), "GetUtxoValueByUtxoHashs", hash, owner) !=
        DB_SUCCESS)
    {
        ERRORLOG("GetUtxoValueByUtxoHashs failed, hash:{} addr:{}", hash, owner);
        // The notice leaves the process of saving at once and is not a record in db, so it stands
        // even though the save then fails and its writes are discarded.
        ca_algorithm::NoticeMissingUtxo(hash);
        return -60;
    }
    if (SaveTrace(db.RemoveUtxoValueByUtxoHashs(hash, owner, value), "RemoveUtxoValueByUtxoHashs", hash, owner,
                  value) != DB_SUCCESS)
    {
        ERRORLOG("RemoveUtxoValueByUtxoHashs failed, hash:{} addr:{}", hash, owner);
        return -61;
    }
    // One record can hold several amounts of this owner from the same transaction; their sum
    // leaves the balance in one step.
    int64_t amount = 0;
    if (!ParseUtxoValue(value, amount))
    {
        ERRORLOG("value record of {} at {} holds no decimal amounts: {}", hash, owner, value);
        return -86;
    }
    int64_t balance = 0;
    DBStatus ret = SaveTrace(db.GetBalanceByAddress(owner, balance), "GetBalanceByAddress", owner);
    if (!ReadOrZero(ret, balance))
    {
        ERRORLOG("GetBalanceByAddress failed, addr:{} status:{}", owner, static_cast<int>(ret));
        return -62;
    }
    // ParseUtxoValue only yields amounts of zero or more, so negating one cannot overflow. An
    // owner holding 100 who spends 150 would end at -50 and is refused here, before any balance is
    // written.
    if (!AddAmount(balance, -amount) || balance < 0)
    {
        ERRORLOG("SaveBlock vin height:{} hash:{} addr:{} balance:{}", block.height(), block.hash(), owner, balance);
        return -63;
    }
    // An owner left with nothing keeps no balance record instead of a stored 0. Example: 350 held
    // and 350 spent deletes the record, while 350 held and 100 spent stores 250.
    if (balance == 0)
    {
        if (SaveTrace(db.DeleteBalanceByAddress(owner), "DeleteBalanceByAddress", owner) != DB_SUCCESS)
        {
            ERRORLOG("DeleteBalanceByAddress failed, addr:{}", owner);
            return -64;
        }
        return 0;
    }
    if (SaveTrace(db.SetBalanceByAddress(owner, balance), "SetBalanceByAddress", owner, balance) != DB_SUCCESS)
    {
        ERRORLOG("SetBalanceByAddress failed, addr:{}", owner);
        return -65;
    }
    return 0;
}

// Step 8.3: the inputs of a "Tx" transaction. releasedUtxo is the stake or
// investment an unstake or disinvest releases: its output 1 is not in the unspent set.
int SaveSpentInputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx, const std::string& releasedUtxo)
{
    const bool releases =
        tx.txtype() == global::ca::kTxTypeUnstake || tx.txtype() == global::ca::kTxTypeDisinvest;
    // Lives for the whole transaction, not for one input, so an output named again by a later
    // input with the same owner is also taken only once. The owner and the output number are part
    // of the key.
    std::set<std::tuple<std::string, std::string, uint32_t>> handled;
    for (const auto& vin : tx.utxo().vin())
    {
        // One owner is worked out per input, and all of that input's previous outputs are spent
        // under it.
        std::string owner;
        int ret = ca_algorithm::InputOwner(tx, vin, owner);
        if (ret != 0)
        {
            // InputOwner has two failures of its own: -1, the missing key, becomes -57, and the
            // other one becomes -58.
            return ret == -1 ? -57 : -58;
        }
        for (const auto& prevOut : vin.prevout())
        {
            // Only output 1 of the released transaction is passed over; its other outputs named by
            // the same input still go through SpendOutput.
            if (releases && prevOut.hash() == releasedUtxo && prevOut.n() == 1)
            {
                continue;
            }
            if (!handled.emplace(prevOut.hash(), owner, prevOut.n()).second)
            {
                continue;
            }
            ret = SpendOutput(db, block, owner, prevOut.hash());
            if (ret != 0)
            {
                return ret;
            }
        }
    }
    return 0;
}

// Adds one output to its recipient's unspent list (once per transaction) and balance.
// 0, -70, -71, -74 to -76.
int CreditOutput(DBReadWriter& db, const CBlock& block, const CTransaction& tx, const CTxOutput& out)
{
    const std::string& addr = out.addr();
    std::vector<std::string> utxos;
    DBStatus ret = SaveTrace(db.GetUtxoHashsByAddress(addr, utxos), "GetUtxoHashsByAddress", addr);
    if (!FoundOrAbsent(ret))
    {
        ERRORLOG("GetUtxoHashsByAddress failed, addr:{} status:{}", addr, static_cast<int>(ret));
        return -70;
    }
    // The list is read through db, so it already shows what an earlier output of this transaction
    // added. Outputs of 5 and 7 to one address add the hash once, while the balance rises by both,
    // 12 in total.
    if (std::find(utxos.begin(), utxos.end(), tx.hash()) == utxos.end() &&
        SaveTrace(db.SetUtxoHashsByAddress(addr, tx.hash()), "SetUtxoHashsByAddress", addr, tx.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetUtxoHashsByAddress failed, addr:{} hash:{}", addr, tx.hash());
        return -71;
    }
    int64_t balance = 0;
    ret = SaveTrace(db.GetBalanceByAddress(addr, balance), "GetBalanceByAddress", addr);
    if (!ReadOrZero(ret, balance))
    {
        ERRORLOG("GetBalanceByAddress failed, addr:{} status:{}", addr, static_cast<int>(ret));
        return -74;
    }
    // The balance check needs both halves: AddAmount refuses a sum it cannot hold, and the second
    // test refuses a result below zero.
    if (!AddAmount(balance, out.value()) || balance < 0)
    {
        ERRORLOG("SaveBlock vout height:{} hash:{} addr:{} balance:{}", block.height(), block.hash(), addr, balance);
        return -75;
    }
    if (SaveTrace(db.SetBalanceByAddress(addr, balance), "SetBalanceByAddress", addr, balance) != DB_SUCCESS)
    {
        ERRORLOG("SetBalanceByAddress failed, addr:{}", addr);
        return -76;
    }
    return 0;
}

// Writes each collected key's values joined by "_" under (transaction hash, address).
// keyIsAddress: the key is the address itself; otherwise it is "hash_address" and
// only the last key's address is written, over all values (the joined form of
// unstake, disinvest and bonus outputs). 0 or failCode.
int WriteJoined(DBReadWriter& db, const std::string& txHash, const JoinedValues& values, bool keyIsAddress,
                int failCode)
{
    // Kinds that collected nothing come here with an empty map; returning early also keeps
    // rbegin() below from being used on one.
    if (values.empty())
    {
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> records;
    if (keyIsAddress)
    {
        for (const auto& [addr, amounts] : values)
        {
            records.emplace_back(addr, StringUtil::concat(amounts, "_"));
        }
    }
    else
    {
        // Amounts are gathered in ascending key order, and within a key in output order. Example:
        // key "h_A" with 5 and 7 becomes the single record "5_7" under (h, A).
        std::vector<std::string> all;
        for (const auto& [key, amounts] : values)
        {
            all.insert(all.end(), amounts.begin(), amounts.end());
        }
        const std::string& lastKey = values.rbegin()->first;
        // The address is what follows the first underscore, so the transaction hash in front must
        // not contain one.
        records.emplace_back(lastKey.substr(lastKey.find('_') + 1), StringUtil::concat(all, "_"));
    }
    for (const auto& [addr, joined] : records)
    {
        if (SaveTrace(db.SetUtxoValueByUtxoHashs(txHash, addr, joined), "SetUtxoValueByUtxoHashs", txHash, addr,
                      joined) != DB_SUCCESS)
        {
            ERRORLOG("SetUtxoValueByUtxoHashs failed, hash:{} addr:{}", txHash, addr);
            return failCode;
        }
    }
    return 0;
}

// Counts amounts, not keys: one address that receives two outputs is a single key but counts as 2.
size_t CountValues(const JoinedValues& values)
{
    size_t count = 0;
    for (const auto& [key, amounts] : values)
    {
        count += amounts.size();
    }
    return count;
}

// Steps 8.4 and 8.5: the outputs of a transaction of any kind.
int SaveCreatedOutputs(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    using namespace global::ca;
    const uint32_t txType = tx.txtype();
    // A claim's first owner is taken as the claimant; without owners it is the empty text, which
    // then matches no output that has an address.
    const std::string claimant = tx.utxo().owner_size() > 0 ? tx.utxo().owner(0) : std::string();
    JoinedValues released;    // unstake / disinvest, keyed "hash_address"
    JoinedValues claimed;     // bonus claim, the claimant's outputs, keyed "hash_address"
    JoinedValues contract;    // contract kinds, keyed by address
    JoinedValues single;      // every other kind (and a claim's other outputs), by address
    JoinedValues claimOthers;
    for (const auto& out : tx.utxo().vout())
    {
        const std::string& addr = out.addr();
        // Burned gas goes to the statistics only: it reaches no balance, no unspent list and no
        // value record.
        if (addr == kVirtualBurnGasAddr)
        {
            int ret = ca_algorithm::SaveBurnStatistics(db, tx, out.value());
            if (ret != 0)
            {
                return ret;
            }
            continue;
        }
        // Outputs to these two virtual addresses leave no record in this step at all.
        if (addr == kVirtualDeployContractAddr || addr == kVirtualCallContractAddr)
        {
            continue;
        }
        // Balance and unspent list are updated output by output, whereas value records wait until
        // after the loop: there is one record per transaction and address, so all its amounts must
        // be known first.
        int ret = CreditOutput(db, block, tx, out);
        if (ret != 0)
        {
            return ret;
        }
        const std::string amount = std::to_string(out.value());
        const std::string joinedKey = tx.hash() + "_" + addr;
        if (txType == kTxTypeUnstake || txType == kTxTypeDisinvest)
        {
            released[joinedKey].push_back(amount);
        }
        else if (txType == kTxTypeBonus)
        {
            (addr == claimant ? claimed[joinedKey] : claimOthers[addr]).push_back(amount);
        }
        else if (global::ca::IsContractTxType(txType))
        {
            contract[addr].push_back(amount);
        }
        else
        {
            // Two outputs to one address share one value record: joined, so that the
            // unspent set holds what the balance counts.
            single[addr].push_back(amount);
        }
    }

    // Each later write runs only while ret is still 0, so the code returned is that of the first
    // failure.
    int ret = WriteJoined(db, tx.hash(), claimOthers, true, -72);
    if (ret == 0)
    {
        ret = WriteJoined(db, tx.hash(), single, true, -73);
    }
    if (ret == 0 && CountValues(released) == 2)
    {
        ret = WriteJoined(db, tx.hash(), released, false, -77);
    }
    if (ret == 0)
    {
        ret = WriteJoined(db, tx.hash(), claimed, false, -78);
    }
    if (ret == 0)
    {
        ret = WriteJoined(db, tx.hash(), contract, true, -79);
    }
    return ret;
}

int SaveTransaction(DBReadWriter& db, const CBlock& block, const CTransaction& tx)
{
    // Two separate classifications are at work: this kind decides whether inputs are spent at all,
    // while txtype() chooses the indexes and the layout of the value records.
    const int kind = GetTransactionType(tx);
    if (kind == global::ca::kTransactionTypeUnknown)
    {
        // Such a transaction spends nothing here: recording its outputs would create coins.
        ERRORLOG("transaction {} of block {} has the unknown type {}", tx.hash(), block.hash(), tx.type());
        return -83;
    }
    // A genesis transaction skips this branch, so its outputs are credited without anything being
    // spent for them.
    if (kind == global::ca::kTransactionTypeTx)
    {
        std::string releasedUtxo;
        if (tx.txtype() != global::ca::kTxTypeTx)
        {
            // Must run before SaveSpentInputs, because it fills in releasedUtxo, which that step
            // needs to pass over the released output. For a plain transfer the hash stays empty.
            int ret = ca_algorithm::SaveTxTypeIndexes(db, tx, releasedUtxo);
            if (ret != 0)
            {
                return ret;
            }
        }
        // Example of a payment with change: an owner with 100 spends it all and gets 40 back, so
        // the balance goes from 100 to 0 here and to 40 when the outputs are credited.
        int ret = SaveSpentInputs(db, block, tx, releasedUtxo);
        if (ret != 0)
        {
            return ret;
        }
    }
    int ret = SaveCreatedOutputs(db, block, tx);
    if (ret != 0)
    {
        return ret;
    }
    if (SaveTrace(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), "SetTransactionByHash", tx.hash()) !=
        DB_SUCCESS)
    {
        ERRORLOG("SetTransactionByHash failed, hash:{}", tx.hash());
        return -80;
    }
    if (SaveTrace(db.SetBlockHashByTransactionHash(tx.hash(), block.hash()), "SetBlockHashByTransactionHash",
                  tx.hash(), block.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockHashByTransactionHash failed, hash:{}", tx.hash());
        return -81;
    }
    return 0;
}

// Writes the three ways a block is found: hash to height, height to hash, and hash to the
// serialized block. PreviousBlockStored relies on the first and the last when the next block
// arrives.
int SaveBlockRecords(DBReadWriter& db, const CBlock& block)
{
    const auto height = static_cast<unsigned int>(block.height());
    if (SaveTrace(db.SetBlockHeightByBlockHash(block.hash(), height), "SetBlockHeightByBlockHash", block.hash(),
                  height) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockHeightByBlockHash failed, hash:{}", block.hash());
        return -5;
    }
    if (SaveTrace(db.SetBlockHashByBlockHeight(height, block.hash(), false), "SetBlockHashByBlockHeight", height,
                  block.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockHashByBlockHeight failed, height:{}", height);
        return -6;
    }
    if (SaveTrace(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), "SetBlockByBlockHash",
                  block.hash()) != DB_SUCCESS)
    {
        ERRORLOG("SetBlockByBlockHash failed, hash:{}", block.hash());
        return -7;
    }
    return 0;
}
}  // namespace

namespace ca_algorithm
{
void SetSaveBlockNotices(SaveBlockNotices notices)
{
    // A save that has already copied the old set may still call it after this function returns, so
    // whatever the old functions refer to must outlive such a save.
    std::lock_guard<std::mutex> lock(g_noticesMutex);
    g_notices = std::move(notices);
}

// Only reports: the answer of the save is decided by the caller, as SpendOutput does with -60.
void NoticeMissingUtxo(const std::string& txHash)
{
    auto notices = CurrentNotices();
    if (!notices.pushMissUtxo)
    {
        // The block queues register this at start-up; without them nobody fetches it.
        ERRORLOG("missing utxo {} not reported: no block queue registered", txHash);
        return;
    }
    notices.pushMissUtxo(txHash);
}

int InputOwner(const CTransaction& tx, const CTxInput& vin, std::string& owner)
{
    // Cleared first, so a failure, or a contract input that names no owner, never leaves the
    // address of an earlier input in the caller's variable.
    owner.clear();
    if (vin.contractaddr().empty())
    {
        if (vin.vinsign().pub().empty())
        {
            ERRORLOG("vin of {} without contract address has no public key", tx.hash());
            return -1;
        }
        owner = GenerateAddr(vin.vinsign().pub());
        return 0;
    }
    if (global::ca::IsContractTxType(tx.txtype()))
    {
        if (!vin.vinsign().pub().empty())
        {
            ERRORLOG("contract vin of {} carries a public key", tx.hash());
            return -2;
        }
        owner = vin.contractaddr();
    }
    return 0;
}

std::string MultiSignAddress(const CTransaction& tx)
{
    for (const auto& out : tx.utxo().vout())
    {
        if (isValidAddress(out.addr()))
        {
            return out.addr();
        }
    }
    return {};
}

namespace
{
// Whether the previous block is stored. A saved block's height record is written
// with its block record, so a found height answers without reading the whole
// previous block; without one the block record alone decides, as it always did.
bool PreviousBlockStored(DBReadWriter& db, const std::string& prevHash)
{
    unsigned int height = 0;
    // Any status other than success, a failed read included, falls through to the block record
    // instead of deciding the answer.
    if (SaveTrace(db.GetBlockHeightByBlockHash(prevHash, height), "GetBlockHeightByBlockHash", prevHash) ==
        DB_SUCCESS)
    {
        return true;
    }
    std::string raw;
    return SaveTrace(db.GetBlockByBlockHash(prevHash, raw), "GetBlockByBlockHash", prevHash) == DB_SUCCESS;
}

// Every step of a save, each writing into db (gathered in its overlay when on).
int SaveBlockSteps(DBReadWriter& db, const CBlock& block, global::ca::SaveType saveType,
                   global::ca::BlockObtainMean obtainMean)
{
    DEBUGLOG("CCCCCCCCC block height:{}, block hash:{}, saveType:{}, obtainMean:{}", block.height(), block.hash(),
             static_cast<int>(saveType), static_cast<int>(obtainMean));
    std::string raw;
    DBStatus ret = SaveTrace(db.GetBlockByBlockHash(block.hash(), raw), "GetBlockByBlockHash", block.hash());
    // Returning here, before the first write, is what makes saving a block twice harmless to the
    // totals: a second pass would credit its outputs and count its signers again.
    if (ret == DB_SUCCESS)
    {
        INFOLOG("block {} already in cache , skip", block.hash().substr(0, 6));
        return 0;
    }
    // A failed read must not pass for "not stored", or a block that is already there could be
    // applied a second time.
    if (ret != DB_NOT_FOUND)
    {
        ERRORLOG("GetBlockByBlockHash failed, hash:{} status:{}", block.hash(), static_cast<int>(ret));
        return -1;
    }
    // Checked before the top is moved, so a block that does not connect changes no record.
    if (!PreviousBlockStored(db, block.prevhash()))
    {
        NoticeMissingPrehash();
        ERRORLOG("DB error or not found prev block");
        return -2;
    }

    uint64_t top = 0;
    if (SaveTrace(db.GetBlockTop(top), "GetBlockTop") != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error!");
        return -3;
    }
    // The top only ever rises here. With the top at 120, a block of height 121 moves it to 121,
    // while another block at height 119 or 120 is stored and leaves it alone.
    if (static_cast<int64_t>(top) < block.height() &&
        SaveTrace(db.SetBlockTop(static_cast<unsigned int>(block.height())), "SetBlockTop", block.height()) !=
            DB_SUCCESS)
    {
        ERRORLOG("SetBlockTop failed, height:{}", block.height());
        return -4;
    }

    int code = SaveCirculationRaise(db, block);
    if (code != 0)
    {
        return code;
    }
    code = SaveBlockRecords(db, block);
    if (code != 0)
    {
        return code;
    }
    code = SaveSignerStatistics(db, block);
    if (code != 0)
    {
        return code;
    }
    // Block order matters: a later transaction may spend an output of an earlier one, whose
    // unspent and value records are by then readable through db.
    for (const auto& tx : block.txs())
    {
        code = SaveTransaction(db, block, tx);
        if (code != 0)
        {
            return code;
        }
    }
    if (IsContractBlock(block))
    {
        code = SaveContractBlock(db, block);
        if (code != 0)
        {
            return code;
        }
    }

    // Comes last and works through db, so that it can take in the records this save has gathered
    // but not committed.
    code = CalcHeightsSumHash(static_cast<uint64_t>(block.height()), db);
    if (code != 0)
    {
        // The shift keeps these codes apart from the small ones above: -1 becomes -10001 and
        // cannot be mistaken for an unreadable block record.
        return code + kSumHashCodeBase;
    }
    return 0;
}
}  // namespace

int SaveBlock(DBReadWriter& db, const CBlock& block, global::ca::SaveType saveType,
              global::ca::BlockObtainMean obtainMean)
{
    // A save reads and rewrites the same lists, value records and totals once per
    // transaction; gathered, each reaches the transaction once.
    const bool own = db.BeginOverlay();
    // own is true only when this call switched the overlay on. It decides who ends the overlay,
    // both after a failure and after success.
    const int ret = SaveBlockSteps(db, block, saveType, obtainMean);
    if (ret != 0)
    {
        // Nothing of a failed save may reach the transaction or a later save.
        db.DiscardOverlay();
        // When the caller was gathering already, the overlay stays on for it, and only the call
        // that began one ends it.
        if (own)
        {
            db.EndOverlay();
        }
        return ret;
    }
    // Ending the overlay is what writes the gathered records into the transaction, so it can fail
    // after every step has succeeded. When the caller owns the overlay, the test stops at own and
    // the records wait for that caller's commit.
    if (own && db.EndOverlay() != 0)
    {
        ERRORLOG("the records of block {} were not written into the transaction", block.hash());
        return kGatheredWriteFailed;
    }
    return 0;
}
}  // namespace ca_algorithm
