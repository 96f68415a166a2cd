#ifndef ZOR_CA_TX_CONSTANTS_H
#define ZOR_CA_TX_CONSTANTS_H

#include <cstdint>
#include <string>

#include "common/global.h"

// The words and limits every transaction builder and verifier shares. The type
// texts and virtual addresses themselves live in common/global.h (global::ca).
namespace global::ca
{
// The kind of a transaction, held in CTransaction::txType.
enum TxType : uint32_t
{
    kTxTypeUnknown = 0,         // no builder writes it; the rules refuse it
    kTxTypeTx = 1,              // transfer
    kTxTypeStake = 2,
    kTxTypeUnstake = 3,
    kTxTypeInvest = 4,
    kTxTypeDisinvest = 5,
    kTxTypeDeclaration = 6,     // multi-signature address set-up (received only)
    kTxTypeDeployContract = 7,  // EVM deploy
    kTxTypeCallContract = 8,    // EVM call
    kTxTypeBonus = 99,          // daily bonus claim
};

// true for the two kinds that run a contract: deploy and call.
constexpr bool IsContractTxType(uint32_t txType)
{
    return txType == kTxTypeDeployContract || txType == kTxTypeCallContract;
}

// The machine a contract transaction names in its "virtualMachine"; only the EVM runs.
enum class VmType : int32_t
{
    EVM = 0,
    WASM = 1,
};

// The kinds of the `type` text, as GetTransactionType answers them.
inline constexpr int kTransactionTypeGenesis = 0;
inline constexpr int kTransactionTypeTx = 1;
inline constexpr int kTransactionTypeUnknown = -1;

// The only consensus value the rules accept (checked for every kind but transfer).
inline constexpr uint32_t kConsensus = 7;

// A transaction is timely while its time lies strictly within this distance of now.
inline constexpr uint64_t kVerifyTxTimeOut = 10000000;          // 10 s
inline constexpr uint64_t kVerifyContractTxTimeOut = 30000000;  // 30 s, deploy and call

// A transaction's time must lie after 2024-07-16 00:00:00 UTC (the genesis day).
inline constexpr uint64_t kTxTimeFloor = 1721088000000000;

inline constexpr size_t kHashLength = 64;  // transaction and previous-output hashes
inline constexpr int kMinVinCount = 1;
inline constexpr int kMaxVinCount = 100;
inline constexpr int kMinVoutCount = 3;
inline constexpr int kMaxVoutCount = 1000;
inline constexpr int kAccountKindVoutCount = 3;  // stake, unstake, invest, disinvest, multi-sign
inline constexpr int kMaxVerifySignCount = 13;
inline constexpr size_t kMaxInfoLength = 1024;
inline constexpr int kMinSignAddrCount = 2;
inline constexpr int kMaxSignAddrCount = 100;

// The least stake: 20000 coins once the chain's top height is not 0, 2000 at top 0.
inline constexpr uint64_t kMinStakeAmount = 2000000000000;
inline constexpr uint64_t kMinStakeAmountAtGenesis = 200000000000;

// Gas: 100 units of 10^-8 coin per size unit; size units per owner, per spent output
// and per output (the free texts count one per byte).
inline constexpr uint64_t kGasPrice = 100;
inline constexpr uint64_t kGasUnitsPerOwner = 34;
inline constexpr uint64_t kGasUnitsPerPrevOut = 64;
inline constexpr uint64_t kGasUnitsPerVout = 34;

// Keys of the JSON carried in `data`: {"TxInfo": {...}}.
inline const std::string kTxInfo = "TxInfo";
inline const std::string kStakeAmount = "StakeAmount";
inline const std::string kStakeType = "StakeType";
inline const std::string kCommissionRate = "CommissionRate";
inline const std::string kUnstakeUtxo = "UnstakeUtxo";
inline const std::string kInvestAmount = "InvestAmount";
inline const std::string kBonusAddr = "BonusAddr";
inline const std::string kInvestType = "InvestType";
inline const std::string kDisinvestUtxo = "DisinvestUtxo";
inline const std::string kBonusAmount = "BonusAmount";
inline const std::string kBonusAddrList = "BonusAddrList";
inline const std::string kMultiSignPub = "MultiSignPub";
inline const std::string kSignThreshold = "SignThreshold";
inline const std::string kSignAddrList = "SignAddrList";
}  // namespace global::ca

#endif
