#ifndef ZOR_DB_DB_API_H
#define ZOR_DB_DB_API_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/rocksdb.h"
#include "db/store_overlay.h"

// Result of every store access. Readers answer all four; writers 0 or 1.
enum DBStatus
{
    DB_SUCCESS = 0,    // done; for a read the value was found
    DB_ERROR = 1,      // store or transaction error
    DB_EMPTY_KEY = 2,  // empty key or key list; also a sum/check-hash height never kept
    DB_NOT_FOUND = 3,  // key absent; the output text is cleared
};

// Opens the store at the path (created when missing). false on failure, logged
// "rocksdb init fail {}". Called once at start-up on the main thread.
bool DBInit(const std::string& path);

// Drops the process-wide ownership of the store; it closes when the last reader or
// writer that still shares it is gone. Any thread.
void DBDestory();

// Plain reads of committed data. Made per operation, used by one thread, never
// shared. Every named accessor below reads through the virtual ReadData /
// MultiReadData, so on a DBReadWriter it reads inside that transaction.
//
// Record and text reads fill the output (cleared on DB_NOT_FOUND). Decimal reads
// set the integer only on DB_SUCCESS; a stored text that is not a decimal of the
// width answers DB_ERROR. List reads append the items to the caller's list on
// DB_SUCCESS (not cleared first) and append nothing otherwise.
class DBReader
{
public:
    DBReader();
    virtual ~DBReader() = default;
    DBReader(const DBReader&) = delete;
    DBReader& operator=(const DBReader&) = delete;

    // Many keys in one multi-get; values gets one entry per key in key order (an
    // absent key gives an empty entry). 0 all found; 2 empty key list; 3 at least
    // one key absent (the found values stay usable); 1 other failure.
    virtual DBStatus MultiReadData(const std::vector<std::string>& keys, std::vector<std::string>& values);
    // One key. 0 found; 2 empty key (store not called); 3 absent (value cleared);
    // 1 other failure.
    virtual DBStatus ReadData(const std::string& key, std::string& value);

    // "blkhs2blkht_": height of a block; 2 for an empty hash.
    DBStatus GetBlockHeightByBlockHash(const std::string& blockHash, unsigned int& blockHeight);
    // "blkht2blkhs_": every block hash at the height; the first is the main one.
    DBStatus GetBlockHashsByBlockHeight(uint64_t blockHeight, std::vector<std::string>& hashes);
    DBStatus GetBlockHashByBlockHeight(uint64_t blockHeight, std::string& hash);
    // All hashes of the heights start..end in one multi-read; the list is cleared
    // first. 2 with nothing for start > end; 3 with the existing heights' hashes
    // when some height is absent.
    DBStatus GetBlockHashesByBlockHeight(uint64_t startHeight, uint64_t endHeight, std::vector<std::string>& hashes);
    // "blkhs2blkraw_": the serialised block; 2 for an empty hash.
    DBStatus GetBlockByBlockHash(const std::string& blockHash, std::string& block);
    // One serialised block per hash in order (empty when absent); code of the multi-read.
    DBStatus GetBlocksByBlockHash(const std::vector<std::string>& blockHashes, std::vector<std::string>& blocks);
    // "blkht2sumhs_": 2 without a read unless the height is a non-zero multiple of 100.
    DBStatus GetSumHashByHeight(uint64_t height, std::string& sumHash);
    // "thousandsblkht2sumhs_": 2 without a read unless a non-zero multiple of 1000.
    DBStatus GetCheckBlockHashsByBlockHeight(uint64_t blockHeight, std::string& checkHash);
    DBStatus GetTopThousandSumhash(uint64_t& thousandNum);
    // "blktop_": the chain's top height.
    DBStatus GetBlockTop(uint64_t& blockHeight);
    DBStatus GetTransactionByHash(const std::string& txHash, std::string& txRaw);
    DBStatus GetBlockHashByTransactionHash(const std::string& txHash, std::string& blockHash);
    DBStatus GetUtxoHashsByAddress(const std::string& address, std::vector<std::string>& utxoHashs);
    // Key address + "_" + UTXO hash (address first): the output amount as text.
    DBStatus GetUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, std::string& value);
    DBStatus GetBalanceByAddress(const std::string& address, int64_t& balance);
    DBStatus GetStakeAddress(std::vector<std::string>& addresses);
    DBStatus GetStakeAddressUtxo(const std::string& address, std::vector<std::string>& utxos);
    DBStatus GetMutliSignAddress(std::vector<std::string>& addresses);
    DBStatus GetMutliSignAddressUtxo(const std::string& address, std::vector<std::string>& utxos);
    DBStatus GetBonusaddr(std::vector<std::string>& addresses);
    DBStatus GetInvestAddrsByBonusAddr(const std::string& bonusAddr, std::vector<std::string>& investAddrs);
    DBStatus GetBonusAddrByInvestAddr(const std::string& investAddr, std::vector<std::string>& bonusAddrs);
    DBStatus GetBonusAddrInvestUtxosByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                std::vector<std::string>& utxos);
    DBStatus GetBonusUtxoByPeriod(uint64_t period, std::vector<std::string>& utxos);
    DBStatus GetInvestUtxoByPeriod(uint64_t period, std::vector<std::string>& utxos);
    // "signnumber_" + period + address (no joiner).
    DBStatus GetSignNumberByPeriod(uint64_t period, const std::string& address, uint64_t& signNumber);
    DBStatus GetBlockNumberByPeriod(uint64_t period, uint64_t& blockNumber);
    DBStatus GetSignAddrByPeriod(uint64_t period, std::vector<std::string>& addresses);
    DBStatus GetburnAmountByPeriod(uint64_t period, uint64_t& burnAmount);
    DBStatus GetDM(uint64_t& totalBurn);
    DBStatus GetTotalInvestAmount(uint64_t& totalInvest);
    // "M2_": total circulation.
    DBStatus GetM2(uint64_t& totalCirculation);
    DBStatus GetKM2FlagTime(uint64_t& time);
    // "initver_"; a non-zero result is also logged at debug level.
    DBStatus GetInitVer(std::string& version);
    DBStatus GetAllEvmDeployerAddr(std::vector<std::string>& deployers);
    DBStatus GetContractAddrByDeployerAddr(const std::string& deployerAddr, std::vector<std::string>& contractAddrs);
    DBStatus GetContractCodeByContractAddr(const std::string& contractAddr, std::string& contractCode);
    DBStatus GetLatestUtxoByContractAddr(const std::string& contractAddr, std::string& utxo);
    DBStatus GetMptValueByMptKey(const std::string& mptKey, std::string& mptValue);

protected:
    // Decimal readers: parse the whole stored text base 10 into the width.
    DBStatus _ReadUint64(const std::string& key, uint64_t& number);
    DBStatus _ReadList(const std::string& key, std::vector<std::string>& items);

private:
    RocksDBReader _reader;
};

// One store transaction: begun at construction, committed by TransactionCommit,
// rolled back when dropped uncommitted. Made per unit of work and used by one
// thread; never copied. Reads through it see its own uncommitted writes. Writers
// answer 0 on success and 1 on any failure (logged by the store layer).
class DBReadWriter : public DBReader
{
public:
    // The name is printed in the store layer's failure lines. A transaction that
    // cannot be begun makes every later write answer 1.
    explicit DBReadWriter(const std::string& txnName = "");
    virtual ~DBReadWriter();

    // Rolls back what is open, then begins a fresh transaction. 0, or 1 on failure.
    int ReTransactionInit();
    // 0 committed; 1 failed (logged), the transaction stays open for the rollback.
    // Gathered overlay records are written into the transaction first.
    int TransactionCommit();
    // 0 rolled back or nothing open; 1 failed (logged). Gathered overlay records
    // are forgotten with the transaction.
    int TransactionRollBack();

    // From here on the records this transaction reads and changes gather in a
    // StoreOverlay: each key is read from the store at most once, reads see the
    // gathered changes, and the changes reach the transaction once, at EndOverlay or
    // at a commit (gathering goes on over a commit or a fresh transaction until
    // EndOverlay). true when this call started gathering; false when it was on
    // already or the overlay is bypassed (see SetStoreOverlayBypass).
    bool BeginOverlay();
    // Writes the gathered changes into the transaction and stops gathering. 0; 1
    // when a write failed (logged): the transaction must then be dropped.
    int EndOverlay();
    // Forgets the gathered changes (gathering stays on): what they held never
    // reaches the transaction.
    void DiscardOverlay();

    DBStatus MultiReadData(const std::vector<std::string>& keys, std::vector<std::string>& values) override;
    DBStatus ReadData(const std::string& key, std::string& value) override;

    DBStatus WriteData(const std::string& key, const std::string& value);
    // As above; a gathering transaction takes the value over without copying it.
    DBStatus WriteData(const std::string& key, std::string&& value);
    DBStatus DeleteData(const std::string& key);
    // Adds an item to the list value under the key (at the front when asked).
    DBStatus MergeValue(const std::string& key, const std::string& value, bool front = false);
    // Removes the item; deletes the key when the list becomes empty.
    DBStatus RemoveMergeValue(const std::string& key, const std::string& value);

    DBStatus SetBlockHeightByBlockHash(const std::string& blockHash, unsigned int blockHeight);
    DBStatus DeleteBlockHeightByBlockHash(const std::string& blockHash);
    DBStatus SetBlockHashByBlockHeight(unsigned int blockHeight, const std::string& blockHash, bool isMainBlock = false);
    DBStatus RemoveBlockHashByBlockHeight(unsigned int blockHeight, const std::string& blockHash);
    DBStatus SetBlockByBlockHash(const std::string& blockHash, const std::string& block);
    DBStatus SetBlockByBlockHash(const std::string& blockHash, std::string&& block);
    DBStatus DeleteBlockByBlockHash(const std::string& blockHash);
    DBStatus SetSumHashByHeight(uint64_t height, const std::string& sumHash);
    DBStatus RemoveSumHashByHeight(uint64_t height);
    DBStatus SetCheckBlockHashsByBlockHeight(uint64_t blockHeight, const std::string& checkHash);
    DBStatus RemoveCheckBlockHashsByBlockHeight(uint64_t blockHeight);
    DBStatus SetTopThousandSumhash(uint64_t thousandNum);
    DBStatus RemoveTopThousandSumhash(uint64_t thousandNum);
    DBStatus SetBlockTop(unsigned int blockHeight);
    DBStatus SetTransactionByHash(const std::string& txHash, const std::string& txRaw);
    DBStatus SetTransactionByHash(const std::string& txHash, std::string&& txRaw);
    DBStatus DeleteTransactionByHash(const std::string& txHash);
    DBStatus SetBlockHashByTransactionHash(const std::string& txHash, const std::string& blockHash);
    DBStatus DeleteBlockHashByTransactionHash(const std::string& txHash);
    DBStatus SetUtxoHashsByAddress(const std::string& address, const std::string& utxoHash);
    DBStatus RemoveUtxoHashsByAddress(const std::string& address, const std::string& utxoHash);
    DBStatus SetUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, const std::string& value);
    DBStatus RemoveUtxoValueByUtxoHashs(const std::string& utxoHash, const std::string& address, const std::string& value);
    DBStatus SetBalanceByAddress(const std::string& address, int64_t balance);
    DBStatus DeleteBalanceByAddress(const std::string& address);
    DBStatus SetStakeAddresses(const std::string& address);
    DBStatus RemoveStakeAddresses(const std::string& address);
    // These two and the investor and invest-output writers below raise
    // StakeRecordsVersion once the transaction has committed.
    DBStatus SetStakeAddressUtxo(const std::string& address, const std::string& utxo);
    DBStatus RemoveStakeAddressUtxo(const std::string& address, const std::string& utxo);
    DBStatus SetMutliSignAddresses(const std::string& address);
    DBStatus RemoveMutliSignAddresses(const std::string& address);
    DBStatus SetMutliSignAddressUtxo(const std::string& address, const std::string& utxo);
    DBStatus RemoveMutliSignAddressUtxo(const std::string& address, const std::string& utxo);
    DBStatus SetBonusAddr(const std::string& bonusAddr);
    DBStatus RemoveBonusAddr(const std::string& bonusAddr);
    // SetInvestAddrByBonusAddr, RemoveInvestAddrByBonusAddr and the two invest-output
    // writers also mark the bonus address dirty in BonusAddrCache, now and again once
    // the transaction has committed.
    DBStatus SetInvestAddrByBonusAddr(const std::string& bonusAddr, const std::string& investAddr);
    DBStatus RemoveInvestAddrByBonusAddr(const std::string& bonusAddr, const std::string& investAddr);
    DBStatus SetBonusAddrByInvestAddr(const std::string& investAddr, const std::string& bonusAddr);
    DBStatus RemoveBonusAddrByInvestAddr(const std::string& investAddr, const std::string& bonusAddr);
    DBStatus SetBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                   const std::string& utxo);
    DBStatus RemoveBonusAddrInvestAddrUtxoByBonusAddr(const std::string& bonusAddr, const std::string& investAddr,
                                                      const std::string& utxo);
    DBStatus SetBonusUtxoByPeriod(uint64_t period, const std::string& utxo);
    DBStatus RemoveBonusUtxoByPeriod(uint64_t period, const std::string& utxo);
    DBStatus SetInvestUtxoByPeriod(uint64_t period, const std::string& utxo);
    DBStatus RemoveInvestUtxoByPeriod(uint64_t period, const std::string& utxo);
    DBStatus SetSignNumberByPeriod(uint64_t period, const std::string& address, uint64_t signNumber);
    DBStatus RemoveSignNumberByPeriod(uint64_t period, const std::string& address);
    DBStatus SetBlockNumberByPeriod(uint64_t period, uint64_t blockNumber);
    DBStatus RemoveBlockNumberByPeriod(uint64_t period);
    DBStatus SetSignAddrByPeriod(uint64_t period, const std::string& address);
    DBStatus RemoveSignAddrberByPeriod(uint64_t period, const std::string& address);
    DBStatus SetburnAmountByPeriod(uint64_t period, uint64_t burnAmount);
    DBStatus SetDM(uint64_t totalBurn);
    DBStatus SetTotalInvestAmount(uint64_t totalInvest);
    DBStatus SetTotalCirculation(uint64_t totalCirculation);
    DBStatus SetKM2FlagTime(uint64_t time);
    DBStatus SetInitVer(const std::string& version);
    DBStatus SetEvmDeployerAddr(const std::string& deployerAddr);
    DBStatus RemoveEvmDeployerAddr(const std::string& deployerAddr);
    DBStatus SetContractAddrByDeployerAddr(const std::string& deployerAddr, const std::string& contractAddr);
    DBStatus RemoveContractAddrByDeployerAddr(const std::string& deployerAddr, const std::string& contractAddr);
    DBStatus SetContractCodeByContractAddr(const std::string& contractAddr, const std::string& contractCode);
    DBStatus RemoveContractCodeByContractAddr(const std::string& contractAddr);
    DBStatus SetContractDeployUtxoByContractAddr(const std::string& contractAddr, const std::string& utxo);
    DBStatus RemoveContractDeployUtxoByContractAddr(const std::string& contractAddr);
    DBStatus SetLatestUtxoByContractAddr(const std::string& contractAddr, const std::string& utxo);
    DBStatus RemoveLatestUtxoByContractAddr(const std::string& contractAddr);
    DBStatus SetMptValueByMptKey(const std::string& mptKey, const std::string& mptValue);
    DBStatus RemoveMptValueByMptKey(const std::string& mptKey);

private:
    // The store read behind ReadData, without the overlay.
    DBStatus _StoreRead(const std::string& key, std::string& value);
    // Loads the key into the overlay for a change, taking its lock; false on a
    // store error.
    bool _LoadForUpdate(const std::string& key);
    // Writes the overlay's changes into the transaction and clears it.
    int _FlushOverlay();

    RocksDBReadWriter _readWriter;
    std::unique_ptr<StoreOverlay> _overlay;  // set while gathering
    bool _transactionOpen = false;  // set while a transaction is open and uncommitted
    // Bonus addresses whose invest records this transaction changed.
    std::set<std::string> _touchedBonusAddrs;
    // Set when this transaction wrote a record StakeRecordsVersion counts.
    bool _touchedStakeRecords = false;
};

#endif
