// The named accessors of the key schema: each builds one key and calls one
// primitive of DBReader / DBReadWriter.
#include <charconv>

#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "db/list_value.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

using namespace db_key;

namespace
{
// Accepts text only when the whole of it is one base-10 number that fits T. "120" gives 120, while
// "", "12x", " 12" and "+12" are refused, as is "4294967296" for a 32-bit unsigned int. A minus
// sign passes only for a signed T. On failure `number` keeps its old value.
template <typename T>
bool ParseDecimal(const std::string& text, T& number)
{
    T parsed{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed, 10);
    // from_chars stops at the first foreign character without an error, so ptr must be compared
    // with end to catch trailing text such as the x in "12x".
    if (text.empty() || ec != std::errc() || ptr != end)
    {
        return false;
    }
    number = parsed;
    return true;
}

// Keeps two failures apart: a status from ReadData, such as DB_NOT_FOUND, is handed on unchanged,
// while a value that is present but not numeric becomes DB_ERROR. InitRocksDb depends on this to
// tell an empty store from a damaged chain top. T sets the accepted range.
template <typename T>
DBStatus ReadDecimal(DBReader& reader, const std::string& key, T& number)
{
    std::string text;
    DBStatus ret = reader.ReadData(key, text);
    if (ret != DB_SUCCESS)
    {
        return ret;
    }
    if (!ParseDecimal(text, number))
    {
        ERRORLOG("key {} holds no decimal number: {}", key, text);
        return DB_ERROR;
    }
    return DB_SUCCESS;
}
}  // namespace

DBStatus DBReader::_ReadUint64(const std::string& key, uint64_t& number)
{
    return ReadDecimal(*this, key, number);
}

// Appends the items to `items` without clearing it, so a caller that reuses a vector keeps the
// earlier entries in front. When the read fails, nothing is appended and the status of ReadData is
// returned, so an absent list shows up as that status and not as an empty success.
DBStatus DBReader::_ReadList(const std::string& key, std::vector<std::string>& items)
{
    std::string text;
    DBStatus ret = ReadData(key, text);
    if (ret == DB_SUCCESS)
    {
        for (auto& item : SplitListValue(text))
        {
            items.push_back(std::move(item));
        }
    }
    return ret;
}

DBStatus DBReader::GetBlockHeightByBlockHash(const std::string& blockHash, unsigned int& blockHeight)
{
    // Without this check an empty hash would look up the bare prefix, which belongs to no block.
    if (blockHash.empty())
    {
        return DB_EMPTY_KEY;
    }
    return ReadDecimal(*this, kBlockHash2BlockHeight + blockHash, blockHeight);
}

// One height can list several block hashes, so the value is a list. The result is appended to
// `hashes`, as _ReadList does.
DBStatus DBReader::GetBlockHashsByBlockHeight(uint64_t blockHeight, std::vector<std::string>& hashes)
{
    return _ReadList(kBlockHeight2BlockHash + std::to_string(blockHeight), hashes);
}

// Picks the first hash of the height's list, so the order in which the list is stored decides
// which block is returned. CheckGenesisBlock uses this for height 0.
DBStatus DBReader::GetBlockHashByBlockHeight(uint64_t blockHeight, std::string& hash)
{
    std::vector<std::string> hashes;
    DBStatus ret = GetBlockHashsByBlockHeight(blockHeight, hashes);
    if (ret == DB_SUCCESS)
    {
        // A value that splits into no items is reported as DB_ERROR, because front() on an empty
        // vector is undefined behaviour.
        if (hashes.empty())
        {
            return DB_ERROR;
        }
        hash = hashes.front();
    }
    return ret;
}

// Reads the lists of an inclusive height range in one MultiReadData call and flattens them into
// one vector, so the result no longer shows which height a hash came from. Heights 5 to 7 give
// three keys, and more than three hashes if a height lists several. The key vector grows with the
// range, so its width decides the memory used.
DBStatus DBReader::GetBlockHashesByBlockHeight(uint64_t startHeight, uint64_t endHeight, std::vector<std::string>& hashes)
{
    std::vector<std::string> keys;
    for (uint64_t height = startHeight; height <= endHeight; ++height)
    {
        keys.push_back(kBlockHeight2BlockHash + std::to_string(height));
        // At UINT64_MAX the increment would wrap to 0 and the condition would hold again, so the
        // loop would never end.
        if (height == UINT64_MAX)
        {
            break;
        }
    }
    std::vector<std::string> values;
    DBStatus ret = MultiReadData(keys, values);
    // Fails outright only when no value came back. With some values present the hashes are still
    // delivered together with the failing status, so a caller can get a partial result and must
    // look at the status to notice it.
    if (values.empty() && ret != DB_SUCCESS)
    {
        return ret;
    }
    // Cleared only after the early return, so a complete failure leaves the caller's vector as it
    // was. The single-height list reader appends instead.
    hashes.clear();
    for (const auto& value : values)
    {
        for (auto& item : SplitListValue(value))
        {
            hashes.push_back(std::move(item));
        }
    }
    return ret;
}

DBStatus DBReader::GetBlockByBlockHash(const std::string& blockHash, std::string& block)
{
    if (blockHash.empty())
    {
        return DB_EMPTY_KEY;
    }
    return ReadData(kBlockHash2BlockRaw + blockHash, block);
}

// Builds one key for each hash in the given order, duplicates included, and fetches them with a
// single call instead of one read per block. The status of MultiReadData is returned as it is.
DBStatus DBReader::GetBlocksByBlockHash(const std::vector<std::string>& blockHashes, std::vector<std::string>& blocks)
{
    std::vector<std::string> keys;
    keys.reserve(blockHashes.size());
    for (const auto& hash : blockHashes)
    {
        keys.push_back(kBlockHash2BlockRaw + hash);
    }
    return MultiReadData(keys, blocks);
}

DBStatus DBReader::GetSumHashByHeight(uint64_t height, std::string& sumHash)
{
    // Sum hashes belong to positive multiples of 100, so other heights are answered with
    // DB_EMPTY_KEY without touching the store: 200 reads "blkht2sumhs_200", while 0 and 250 are
    // refused. A caller can thus tell an unsuitable height from a missing record.
    if (height == 0 || height % kSumHashInterval != 0)
    {
        return DB_EMPTY_KEY;
    }
    return ReadData(kBlockHeight2SumHash + std::to_string(height), sumHash);
}

DBStatus DBReader::GetCheckBlockHashsByBlockHeight(uint64_t blockHeight, std::string& checkHash)
{
    // The same rule with a step of 1000: 3000 is looked up, 0 and 1500 are refused.
    if (blockHeight == 0 || blockHeight % kCheckHashInterval != 0)
    {
        return DB_EMPTY_KEY;
    }
    return ReadData(kBlockHeight2ThousandSumHash + std::to_string(blockHeight), checkHash);
}

DBStatus DBReader::GetTopThousandSumhash(uint64_t& thousandNum) { return _ReadUint64(kTopThousandSumHash, thousandNum); }
// DB_NOT_FOUND from here is what makes InitRocksDb write a genesis block, so the status must not
// be folded into a general error.
DBStatus DBReader::GetBlockTop(uint64_t& blockHeight) { return _ReadUint64(kBlockTop, blockHeight); }

DBStatus DBReader::GetTransactionByHash(const std::string& txHash, std::string& txRaw)
{
    return ReadData(kTxHash2TxRaw + txHash, txRaw);
}

DBStatus DBReader::GetBlockHashByTransactionHash(const std::string& txHash, std::string& blockHash)
{
    return ReadData(kTxHash2BlockHash + txHash, blockHash);
}

DBStatus DBReader::GetUtxoHashsByAddress(const std::string& address, std::vector<std::string>& utxoHashs)
{
    return _ReadList(kAddr2Utxo + address, utxoHashs);
}

// The key has no schema prefix: it is the address, an underscore and the utxo hash, the reverse of
// the parameter order. The setter and remover below build the same key, so the three must change
// together. The value is returned as stored text, not parsed.
DBStatus DBReader::GetUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, std::string& value)
{
    return ReadData(address + "_" + utxoHash, value);
}

// Balances are signed, so ParseDecimal runs with int64_t here and would accept a stored "-5",
// which the unsigned readers reject.
DBStatus DBReader::GetBalanceByAddress(const std::string& address, int64_t& balance)
{
    return ReadDecimal(*this, kAddr2Balance + address, balance);
}

// The bare prefix is itself a key and holds the list of addresses; with an address appended, the
// same prefix names that address's utxo list. The per-address accessors therefore need a non-empty
// address, or they would work on the address list. The kMutliSign accessors follow the same
// layout.
DBStatus DBReader::GetStakeAddress(std::vector<std::string>& addresses) { return _ReadList(kStakeAddr, addresses); }

DBStatus DBReader::GetStakeAddressUtxo(const std::string& address, std::vector<std::string>& utxos)
{
    return _ReadList(kStakeAddr + address, utxos);
}

DBStatus DBReader::GetMutliSignAddress(std::vector<std::string>& addresses) { return _ReadList(kMutliSign, addresses); }

DBStatus DBReader::GetMutliSignAddressUtxo(const std::string& address, std::vector<std::string>& utxos)
{
    return _ReadList(kMutliSign + address, utxos);
}

DBStatus DBReader::GetBonusaddr(std::vector<std::string>& addresses) { return _ReadList(kBonusAddr, addresses); }

// This list and the one of GetBonusAddrByInvestAddr describe the same relation from its two ends.
// They are separate records with separate writers, so whoever changes one has to change the other.
DBStatus DBReader::GetInvestAddrsByBonusAddr(const std::string& bonusAddr, std::vector<std::string>& investAddrs)
{
    return _ReadList(kBonusAddr2InvestAddr + bonusAddr, investAddrs);
}

DBStatus DBReader::GetBonusAddrByInvestAddr(const std::string& investAddr, std::vector<std::string>& bonusAddrs)
{
    return _ReadList(kInvestAddr2BonusAddr + investAddr, bonusAddrs);
}

DBStatus DBReader::GetBonusAddrInvestUtxosByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                      std::vector<std::string>& utxos)
{
    return _ReadList(kBonusAddrInvestAddr2Utxo + bonusAddr + "_" + investAddr, utxos);
}

DBStatus DBReader::GetBonusUtxoByPeriod(uint64_t period, std::vector<std::string>& utxos)
{
    return _ReadList(kBonusUtxoByPeriod + std::to_string(period), utxos);
}

DBStatus DBReader::GetInvestUtxoByPeriod(uint64_t period, std::vector<std::string>& utxos)
{
    return _ReadList(kInvestUtxoByPeriod + std::to_string(period), utxos);
}

// The period and the address follow the prefix directly, with no separator: period 12 and address
// A give "signnumber_12A". The setter and remover rely on the same form.
DBStatus DBReader::GetSignNumberByPeriod(uint64_t period, const std::string& address, uint64_t& signNumber)
{
    return _ReadUint64(kSignNumberByPeriod + std::to_string(period) + address, signNumber);
}

DBStatus DBReader::GetBlockNumberByPeriod(uint64_t period, uint64_t& blockNumber)
{
    return _ReadUint64(kBlockNumberByPeriod + std::to_string(period), blockNumber);
}

DBStatus DBReader::GetSignAddrByPeriod(uint64_t period, std::vector<std::string>& addresses)
{
    return _ReadList(kSignAddrByPeriod + std::to_string(period), addresses);
}

// Amount of one period only; the running total is a separate record read by GetDM, and neither is
// derived from the other here.
DBStatus DBReader::GetburnAmountByPeriod(uint64_t period, uint64_t& burnAmount)
{
    return _ReadUint64(kBurnAmountByPeriod + std::to_string(period), burnAmount);
}

DBStatus DBReader::GetDM(uint64_t& totalBurn) { return _ReadUint64(kTotalBurn, totalBurn); }
DBStatus DBReader::GetTotalInvestAmount(uint64_t& totalInvest) { return _ReadUint64(kTotalInvestAmount, totalInvest); }
DBStatus DBReader::GetM2(uint64_t& totalCirculation) { return _ReadUint64(kTotalCirculation, totalCirculation); }
DBStatus DBReader::GetKM2FlagTime(uint64_t& time) { return _ReadUint64(kM2FlagTime, time); }

// A failed read is logged at debug level only and the status is still returned, which leaves it to
// the caller to decide whether a missing version matters.
DBStatus DBReader::GetInitVer(std::string& version)
{
    DBStatus ret = ReadData(kInitVersion, version);
    if (ret != DB_SUCCESS)
    {
        DEBUGLOG("ReadInitVersion Error {}", static_cast<int>(ret));
    }
    return ret;
}

DBStatus DBReader::GetAllEvmDeployerAddr(std::vector<std::string>& deployers)
{
    return _ReadList(kAllEvmDeployerAddr, deployers);
}

// Second step of a two-level lookup: GetAllEvmDeployerAddr lists the deployers, and each of them
// leads to its own contract list here.
DBStatus DBReader::GetContractAddrByDeployerAddr(const std::string& deployerAddr, std::vector<std::string>& contractAddrs)
{
    return _ReadList(kDeployerAddr2ContractAddr + deployerAddr, contractAddrs);
}

DBStatus DBReader::GetContractCodeByContractAddr(const std::string& contractAddr, std::string& contractCode)
{
    return ReadData(kContractAddr2ContractCode + contractAddr, contractCode);
}

DBStatus DBReader::GetLatestUtxoByContractAddr(const std::string& contractAddr, std::string& utxo)
{
    return ReadData(kContractAddr2LatestUtxo + contractAddr, utxo);
}

DBStatus DBReader::GetMptValueByMptKey(const std::string& mptKey, std::string& mptValue)
{
    return ReadData(kContractMpt + mptKey, mptValue);
}

// ---- writers ----

DBStatus DBReadWriter::SetBlockHeightByBlockHash(const std::string& blockHash, unsigned int blockHeight)
{
    // Numbers are stored as decimal text, the form ParseDecimal reads back. Any other format, such
    // as padding with spaces or a hex form, would make the readers return DB_ERROR.
    return WriteData(kBlockHash2BlockHeight + blockHash, std::to_string(blockHeight));
}

DBStatus DBReadWriter::DeleteBlockHeightByBlockHash(const std::string& blockHash)
{
    return DeleteData(kBlockHash2BlockHeight + blockHash);
}

// Adds the hash to the height's list rather than replacing the value, so competing blocks of one
// height can stand side by side. isMainBlock is handed to MergeValue as its third argument;
// WriteGenesis passes true.
DBStatus DBReadWriter::SetBlockHashByBlockHeight(unsigned int blockHeight, const std::string& blockHash, bool isMainBlock)
{
    return MergeValue(kBlockHeight2BlockHash + std::to_string(blockHeight), blockHash, isMainBlock);
}

// Takes one hash out of the height's list and leaves the others, whereas DeleteData would drop the
// record of the whole height.
DBStatus DBReadWriter::RemoveBlockHashByBlockHeight(unsigned int blockHeight, const std::string& blockHash)
{
    return RemoveMergeValue(kBlockHeight2BlockHash + std::to_string(blockHeight), blockHash);
}

DBStatus DBReadWriter::SetBlockByBlockHash(const std::string& blockHash, const std::string& block)
{
    return WriteData(kBlockHash2BlockRaw + blockHash, block);
}

// Overload for temporaries and moved strings, which spares a copy of a large serialized block on
// the way to WriteData. The SerializeAsString() result in WriteGenesis selects this one. A string
// passed with std::move must not be relied on afterwards.
DBStatus DBReadWriter::SetBlockByBlockHash(const std::string& blockHash, std::string&& block)
{
    return WriteData(kBlockHash2BlockRaw + blockHash, std::move(block));
}

DBStatus DBReadWriter::DeleteBlockByBlockHash(const std::string& blockHash)
{
    return DeleteData(kBlockHash2BlockRaw + blockHash);
}

// Does not test the height, unlike GetSumHashByHeight. A hash written for height 250 would be
// stored but could not be read through the getter, so callers pass positive multiples of
// kSumHashInterval.
DBStatus DBReadWriter::SetSumHashByHeight(uint64_t height, const std::string& sumHash)
{
    return WriteData(kBlockHeight2SumHash + std::to_string(height), sumHash);
}

DBStatus DBReadWriter::RemoveSumHashByHeight(uint64_t height)
{
    return DeleteData(kBlockHeight2SumHash + std::to_string(height));
}

// Same precondition with kCheckHashInterval: the getter only looks up positive multiples of 1000.
DBStatus DBReadWriter::SetCheckBlockHashsByBlockHeight(uint64_t blockHeight, const std::string& checkHash)
{
    return WriteData(kBlockHeight2ThousandSumHash + std::to_string(blockHeight), checkHash);
}

DBStatus DBReadWriter::RemoveCheckBlockHashsByBlockHeight(uint64_t blockHeight)
{
    return DeleteData(kBlockHeight2ThousandSumHash + std::to_string(blockHeight));
}

DBStatus DBReadWriter::SetTopThousandSumhash(uint64_t thousandNum)
{
    return WriteData(kTopThousandSumHash, std::to_string(thousandNum));
}

// The argument is ignored because a single record holds the top value. Removing it leaves no
// earlier value behind; a caller that steps back to a lower one has to write that with
// SetTopThousandSumhash.
DBStatus DBReadWriter::RemoveTopThousandSumhash(uint64_t)
{
    return DeleteData(kTopThousandSumHash);
}

// Takes an unsigned int while GetBlockTop reads into a uint64_t, so a larger height would be
// narrowed before it is stored.
DBStatus DBReadWriter::SetBlockTop(unsigned int blockHeight)
{
    return WriteData(kBlockTop, std::to_string(blockHeight));
}

DBStatus DBReadWriter::SetTransactionByHash(const std::string& txHash, const std::string& txRaw)
{
    return WriteData(kTxHash2TxRaw + txHash, txRaw);
}

DBStatus DBReadWriter::SetTransactionByHash(const std::string& txHash, std::string&& txRaw)
{
    return WriteData(kTxHash2TxRaw + txHash, std::move(txRaw));
}

DBStatus DBReadWriter::DeleteTransactionByHash(const std::string& txHash)
{
    return DeleteData(kTxHash2TxRaw + txHash);
}

DBStatus DBReadWriter::SetBlockHashByTransactionHash(const std::string& txHash, const std::string& blockHash)
{
    return WriteData(kTxHash2BlockHash + txHash, blockHash);
}

DBStatus DBReadWriter::DeleteBlockHashByTransactionHash(const std::string& txHash)
{
    return DeleteData(kTxHash2BlockHash + txHash);
}

// Maintains only the address's list of utxo hashes. The amount lives in its own record, so an
// output needs SetUtxoValueByUtxoHashs as well, as WriteGenesis shows.
DBStatus DBReadWriter::SetUtxoHashsByAddress(const std::string& address, const std::string& utxoHash)
{
    return MergeValue(kAddr2Utxo + address, utxoHash);
}

DBStatus DBReadWriter::RemoveUtxoHashsByAddress(const std::string& address, const std::string& utxoHash)
{
    return RemoveMergeValue(kAddr2Utxo + address, utxoHash);
}

DBStatus DBReadWriter::SetUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, const std::string& value)
{
    return WriteData(address + "_" + utxoHash, value);
}

// The value argument is not needed to find the record and is ignored; the record is deleted
// whatever amount it holds.
DBStatus DBReadWriter::RemoveUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, const std::string&)
{
    return DeleteData(address + "_" + utxoHash);
}

// Stores the given number as the new balance and adds nothing to the old one, so a caller applying
// a change reads the balance first and passes the sum: 70 held and 30 received means passing 100.
DBStatus DBReadWriter::SetBalanceByAddress(const std::string& address, int64_t balance)
{
    return WriteData(kAddr2Balance + address, std::to_string(balance));
}

DBStatus DBReadWriter::DeleteBalanceByAddress(const std::string& address)
{
    return DeleteData(kAddr2Balance + address);
}

// Changes only the list of staking addresses. The utxos of an address are kept by the next pair of
// methods, and neither pair updates the other.
DBStatus DBReadWriter::SetStakeAddresses(const std::string& address) { return MergeValue(kStakeAddr, address); }
DBStatus DBReadWriter::RemoveStakeAddresses(const std::string& address) { return RemoveMergeValue(kStakeAddr, address); }

DBStatus DBReadWriter::SetStakeAddressUtxo(const std::string& address, const std::string& utxo)
{
    // Set before the merge and not reset if it fails, so the flag can report a touch that changed
    // nothing but cannot miss one. The removal below does the same.
    _touchedStakeRecords = true;
    return MergeValue(kStakeAddr + address, utxo);
}

DBStatus DBReadWriter::RemoveStakeAddressUtxo(const std::string& address, const std::string& utxo)
{
    _touchedStakeRecords = true;
    return RemoveMergeValue(kStakeAddr + address, utxo);
}

DBStatus DBReadWriter::SetMutliSignAddresses(const std::string& address) { return MergeValue(kMutliSign, address); }
DBStatus DBReadWriter::RemoveMutliSignAddresses(const std::string& address) { return RemoveMergeValue(kMutliSign, address); }

DBStatus DBReadWriter::SetMutliSignAddressUtxo(const std::string& address, const std::string& utxo)
{
    return MergeValue(kMutliSign + address, utxo);
}

DBStatus DBReadWriter::RemoveMutliSignAddressUtxo(const std::string& address, const std::string& utxo)
{
    return RemoveMergeValue(kMutliSign + address, utxo);
}

DBStatus DBReadWriter::SetBonusAddr(const std::string& bonusAddr) { return MergeValue(kBonusAddr, bonusAddr); }
DBStatus DBReadWriter::RemoveBonusAddr(const std::string& bonusAddr) { return RemoveMergeValue(kBonusAddr, bonusAddr); }

// The four writers of the bonus-to-invest list and of the invest utxos share the same bookkeeping:
// notify BonusAddrCache, remember the bonus address in _touchedBonusAddrs and set
// _touchedStakeRecords. A new writer of these records has to repeat all three steps.
DBStatus DBReadWriter::SetInvestAddrByBonusAddr(const std::string& bonusAddr, const std::string& investAddr)
{
    // The cache is shared by the whole process and is told at once, not at commit, so it hears of
    // the change even if this transaction is later given up.
    MagicSingleton<BonusAddrCache>::GetInstance()->isDirty(bonusAddr, true);
    // Collected per writer; inserting the same address again for a further utxo is harmless if the
    // collection is a set, and no duplicate check is made here.
    _touchedBonusAddrs.insert(bonusAddr);
    _touchedStakeRecords = true;
    return MergeValue(kBonusAddr2InvestAddr + bonusAddr, investAddr);
}

DBStatus DBReadWriter::RemoveInvestAddrByBonusAddr(const std::string& bonusAddr, const std::string& investAddr)
{
    MagicSingleton<BonusAddrCache>::GetInstance()->isDirty(bonusAddr, true);
    _touchedBonusAddrs.insert(bonusAddr);
    _touchedStakeRecords = true;
    return RemoveMergeValue(kBonusAddr2InvestAddr + bonusAddr, investAddr);
}

// The reverse direction of the relation does none of that bookkeeping; it is done by the writer of
// the forward direction, which callers must call as well.
DBStatus DBReadWriter::SetBonusAddrByInvestAddr(const std::string& investAddr, const std::string& bonusAddr)
{
    return MergeValue(kInvestAddr2BonusAddr + investAddr, bonusAddr);
}

DBStatus DBReadWriter::RemoveBonusAddrByInvestAddr(const std::string& investAddr, const std::string& bonusAddr)
{
    return RemoveMergeValue(kInvestAddr2BonusAddr + investAddr, bonusAddr);
}

// The bookkeeping goes by bonusAddr alone, although the key also contains investAddr: a change for
// one investor marks the bonus address as a whole.
DBStatus DBReadWriter::SetBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                             const std::string& utxo)
{
    MagicSingleton<BonusAddrCache>::GetInstance()->isDirty(bonusAddr, true);
    _touchedBonusAddrs.insert(bonusAddr);
    _touchedStakeRecords = true;
    return MergeValue(kBonusAddrInvestAddr2Utxo + bonusAddr + "_" + investAddr, utxo);
}

DBStatus DBReadWriter::RemoveBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                                const std::string& utxo)
{
    MagicSingleton<BonusAddrCache>::GetInstance()->isDirty(bonusAddr, true);
    _touchedBonusAddrs.insert(bonusAddr);
    _touchedStakeRecords = true;
    return RemoveMergeValue(kBonusAddrInvestAddr2Utxo + bonusAddr + "_" + investAddr, utxo);
}

// The period goes into the key as plain decimal, so each period has its own list and removing a
// utxo needs the same period it was added under.
DBStatus DBReadWriter::SetBonusUtxoByPeriod(uint64_t period, const std::string& utxo)
{
    return MergeValue(kBonusUtxoByPeriod + std::to_string(period), utxo);
}

DBStatus DBReadWriter::RemoveBonusUtxoByPeriod(uint64_t period, const std::string& utxo)
{
    return RemoveMergeValue(kBonusUtxoByPeriod + std::to_string(period), utxo);
}

DBStatus DBReadWriter::SetInvestUtxoByPeriod(uint64_t period, const std::string& utxo)
{
    return MergeValue(kInvestUtxoByPeriod + std::to_string(period), utxo);
}

DBStatus DBReadWriter::RemoveInvestUtxoByPeriod(uint64_t period, const std::string& utxo)
{
    return RemoveMergeValue(kInvestUtxoByPeriod + std::to_string(period), utxo);
}

// Replaces the count with the given one. Incrementing is up to the caller: read 4 with
// GetSignNumberByPeriod, then pass 5.
DBStatus DBReadWriter::SetSignNumberByPeriod(uint64_t period, const std::string& address, uint64_t signNumber)
{
    return WriteData(kSignNumberByPeriod + std::to_string(period) + address, std::to_string(signNumber));
}

DBStatus DBReadWriter::RemoveSignNumberByPeriod(uint64_t period, const std::string& address)
{
    return DeleteData(kSignNumberByPeriod + std::to_string(period) + address);
}

DBStatus DBReadWriter::SetBlockNumberByPeriod(uint64_t period, uint64_t blockNumber)
{
    return WriteData(kBlockNumberByPeriod + std::to_string(period), std::to_string(blockNumber));
}

DBStatus DBReadWriter::RemoveBlockNumberByPeriod(uint64_t period)
{
    return DeleteData(kBlockNumberByPeriod + std::to_string(period));
}

// A list of addresses for the period, separate from the per-address counts of
// SetSignNumberByPeriod; writing one does not create the other.
DBStatus DBReadWriter::SetSignAddrByPeriod(uint64_t period, const std::string& address)
{
    return MergeValue(kSignAddrByPeriod + std::to_string(period), address);
}

DBStatus DBReadWriter::RemoveSignAddrberByPeriod(uint64_t period, const std::string& address)
{
    return RemoveMergeValue(kSignAddrByPeriod + std::to_string(period), address);
}

DBStatus DBReadWriter::SetburnAmountByPeriod(uint64_t period, uint64_t burnAmount)
{
    return WriteData(kBurnAmountByPeriod + std::to_string(period), std::to_string(burnAmount));
}

DBStatus DBReadWriter::SetDM(uint64_t totalBurn) { return WriteData(kTotalBurn, std::to_string(totalBurn)); }

DBStatus DBReadWriter::SetTotalInvestAmount(uint64_t totalInvest)
{
    return WriteData(kTotalInvestAmount, std::to_string(totalInvest));
}

// Overwrites the running total with an absolute number, as SetDM and SetTotalInvestAmount do for
// theirs. WriteGenesis supplies the starting value.
DBStatus DBReadWriter::SetTotalCirculation(uint64_t totalCirculation)
{
    return WriteData(kTotalCirculation, std::to_string(totalCirculation));
}

DBStatus DBReadWriter::SetKM2FlagTime(uint64_t time) { return WriteData(kM2FlagTime, std::to_string(time)); }
// The version is free text and is stored as given, without the decimal conversion used for the
// counters around it.
DBStatus DBReadWriter::SetInitVer(const std::string& version) { return WriteData(kInitVersion, version); }

DBStatus DBReadWriter::SetEvmDeployerAddr(const std::string& deployerAddr)
{
    return MergeValue(kAllEvmDeployerAddr, deployerAddr);
}

// Removes the deployer from the overall list only; its contract list stays until
// RemoveContractAddrByDeployerAddr takes the entries out.
DBStatus DBReadWriter::RemoveEvmDeployerAddr(const std::string& deployerAddr)
{
    return RemoveMergeValue(kAllEvmDeployerAddr, deployerAddr);
}

DBStatus DBReadWriter::SetContractAddrByDeployerAddr(const std::string& deployerAddr, const std::string& contractAddr)
{
    return MergeValue(kDeployerAddr2ContractAddr + deployerAddr, contractAddr);
}

DBStatus DBReadWriter::RemoveContractAddrByDeployerAddr(const std::string& deployerAddr, const std::string& contractAddr)
{
    return RemoveMergeValue(kDeployerAddr2ContractAddr + deployerAddr, contractAddr);
}

DBStatus DBReadWriter::SetContractCodeByContractAddr(const std::string& contractAddr, const std::string& contractCode)
{
    return WriteData(kContractAddr2ContractCode + contractAddr, contractCode);
}

DBStatus DBReadWriter::RemoveContractCodeByContractAddr(const std::string& contractAddr)
{
    return DeleteData(kContractAddr2ContractCode + contractAddr);
}

DBStatus DBReadWriter::SetContractDeployUtxoByContractAddr(const std::string& contractAddr, const std::string& utxo)
{
    return WriteData(kContractAddr2DeployUtxo + contractAddr, utxo);
}

DBStatus DBReadWriter::RemoveContractDeployUtxoByContractAddr(const std::string& contractAddr)
{
    return DeleteData(kContractAddr2DeployUtxo + contractAddr);
}

// One value per contract: a later utxo replaces the earlier one, and no history is kept here.
// Undoing a change therefore means writing the previous utxo back, since removal leaves the
// contract with none.
DBStatus DBReadWriter::SetLatestUtxoByContractAddr(const std::string& contractAddr, const std::string& utxo)
{
    return WriteData(kContractAddr2LatestUtxo + contractAddr, utxo);
}

DBStatus DBReadWriter::RemoveLatestUtxoByContractAddr(const std::string& contractAddr)
{
    return DeleteData(kContractAddr2LatestUtxo + contractAddr);
}

// Values are kept under the prefix plus the caller's key, with no contract address added here, so
// keys of different contracts must already differ when they arrive.
DBStatus DBReadWriter::SetMptValueByMptKey(const std::string& mptKey, const std::string& mptValue)
{
    return WriteData(kContractMpt + mptKey, mptValue);
}

DBStatus DBReadWriter::RemoveMptValueByMptKey(const std::string& mptKey)
{
    return DeleteData(kContractMpt + mptKey);
}
