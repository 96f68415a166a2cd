#ifndef ZOR_CA_EVM_GAS_SCHEDULE_H
#define ZOR_CA_EVM_GAS_SCHEDULE_H

#include <cstddef>
#include <cstdint>

namespace zvm
{
// The one revision this interpreter implements (Cancun). The number is the one the
// contract runner passes; any other is refused.
inline constexpr int kRevision = 14;

// Cancun prices and limits that the interpreter and the hosts share.
inline constexpr int32_t kMaxCallDepth = 1024;
inline constexpr size_t kStackLimit = 1024;
inline constexpr size_t kMaxCodeSize = 24576;       // deployed code
inline constexpr size_t kMaxInitCodeSize = 49152;   // 2 * kMaxCodeSize
inline constexpr int64_t kCodeDepositPerByte = 200;

inline constexpr int64_t kWarmAccess = 100;
inline constexpr int64_t kColdAccountAccess = 2600;
inline constexpr int64_t kColdSload = 2100;
inline constexpr int64_t kSstoreSet = 20000;
inline constexpr int64_t kSstoreReset = 5000 - kColdSload;
inline constexpr int64_t kSstoreClearRefund = 4800;
inline constexpr int64_t kSstoreSentry = 2300;      // SSTORE needs more gas left than this
inline constexpr int64_t kCallValue = 9000;
inline constexpr int64_t kCallNewAccount = 25000;
inline constexpr int64_t kCallStipend = 2300;
inline constexpr int64_t kCreate = 32000;
inline constexpr int64_t kInitCodeWord = 2;
inline constexpr int64_t kKeccakWord = 6;
inline constexpr int64_t kCopyWord = 3;
inline constexpr int64_t kLogTopic = 375;
inline constexpr int64_t kLogByte = 8;
inline constexpr int64_t kExpByte = 50;
inline constexpr int64_t kMemoryWord = 3;
inline constexpr int64_t kMemoryQuadDivisor = 512;
inline constexpr int64_t kSelfDestruct = 5000;
inline constexpr uint64_t kBlockHashWindow = 256;
// No blob transactions reach the chain: BLOBHASH answers 0 and the blob base fee
// is its minimum.
inline constexpr uint64_t kBlobBaseFee = 1;

// Words of `bytes` rounded up.
constexpr uint64_t WordCount(uint64_t bytes) { return (bytes + 31) / 32; }
}  // namespace zvm

#endif
