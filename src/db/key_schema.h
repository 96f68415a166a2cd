/*
 * Names the key families of the store as text prefixes that the accessors extend with a hash,
 * address, height or period in decimal. Some serve as complete keys for a single record, and two
 * serve both ways. Readers and writers share these constants, which keeps both sides on the same
 * key.
 */
#ifndef ZOR_DB_KEY_SCHEMA_H
#define ZOR_DB_KEY_SCHEMA_H

#include <cstdint>
#include <string>

// Key prefixes of the chain store. They are stored data: a store written by one
// build is read by every other, so none of them may change.
namespace db_key
{
inline const std::string kBlockHash2BlockHeight = "blkhs2blkht_";
inline const std::string kBlockHeight2BlockHash = "blkht2blkhs_";
inline const std::string kBlockHash2BlockRaw = "blkhs2blkraw_";
inline const std::string kBlockHeight2SumHash = "blkht2sumhs_";
inline const std::string kBlockHeight2ThousandSumHash = "thousandsblkht2sumhs_";
inline const std::string kTopThousandSumHash = "topthousandsumhs_";
// A complete key: one record for the whole chain, with nothing appended.
inline const std::string kBlockTop = "blktop_";
inline const std::string kTxHash2TxRaw = "txhs2txraw_";
inline const std::string kTxHash2BlockHash = "txhs2blkhs_";
inline const std::string kAddr2Utxo = "addr2utxo_";
inline const std::string kAddr2Balance = "addr2bal_";
// Used bare for the address list and with an address appended for that address's utxos; kMutliSign
// works alike.
inline const std::string kStakeAddr = "stakeaddr_";
inline const std::string kMutliSign = "mutlisign_";
inline const std::string kBonusAddr = "bonusaddr_";
inline const std::string kBonusAddr2InvestAddr = "bonusaddr2investaddr_";
inline const std::string kInvestAddr2BonusAddr = "investaddr2bonusaddr_";
// Followed by the bonus address, an underscore and the invest address.
inline const std::string kBonusAddrInvestAddr2Utxo = "invest_nodeaddr2investaddrutxo_";
inline const std::string kBonusUtxoByPeriod = "bonusutxo_";
inline const std::string kInvestUtxoByPeriod = "investutxo_";
// Followed by the period and then the address, without a separator.
inline const std::string kSignNumberByPeriod = "signnumber_";
inline const std::string kBlockNumberByPeriod = "blocknumber_";
inline const std::string kSignAddrByPeriod = "signaddr_";
inline const std::string kBurnAmountByPeriod = "burnamount_";
inline const std::string kTotalBurn = "DM_";
inline const std::string kTotalInvestAmount = "totalinvestamount_";
inline const std::string kTotalCirculation = "M2_";
inline const std::string kM2FlagTime = "M2flag_";
inline const std::string kInitVersion = "initver_";
inline const std::string kAllEvmDeployerAddr = "allevmdeployeraddr_";
inline const std::string kDeployerAddr2ContractAddr = "deployeraddr2contractaddr_";
inline const std::string kContractAddr2ContractCode = "contractaddr2contractcode_";
inline const std::string kContractAddr2DeployUtxo = "contractaddr2deployutxo_";
inline const std::string kContractAddr2LatestUtxo = "contractaddr2latestutxo_";
inline const std::string kContractMpt = "contractmpt_";

// Heights between which the sum and check hashes are kept.
inline constexpr uint64_t kSumHashInterval = 100;
// A multiple of kSumHashInterval, so a height such as 3000 qualifies for both kinds of hash, while
// 300 has a sum hash only. Height 0 is excluded by the readers of both.
inline constexpr uint64_t kCheckHashInterval = 1000;
}  // namespace db_key

#endif
