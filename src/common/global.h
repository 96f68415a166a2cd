#ifndef ZOR_COMMON_GLOBAL_H
#define ZOR_COMMON_GLOBAL_H

#include <cstdint>
#include <string>

// Process-wide values written by main on the main thread before any other thread
// exists, read-only afterwards.
namespace global
{
inline int g_cpuNums = 0;
inline bool isDaemonMode = false;
}  // namespace global

// What "-m" asked for; read by the node-address choice of the configuration.
namespace IpFactor
{
inline bool kMOptionUsed = false;
inline bool kMLocalhostUsed = false;
inline bool kMPublicIpUsed = false;
inline std::string kPublicIpAddress;
}  // namespace IpFactor

// Version texts.
inline const std::string kProtocolVersion = "3.4";
inline const std::string kSoftwareVersion = "3.4.1";
inline const std::string kSystemWord = "1";
inline const std::string kNodeVersion = kSystemWord + "_" + kSoftwareVersion + "_p";
inline const std::string kMinVersionKind3 = "4.0.4";
inline const std::string kMinVersionKind4 = "3.1.0";

// The network's genesis: generated data, compiled in from db/genesis_data.cpp.
extern const std::string kGenesisAddress;
extern const std::string kGenesisBlockHex;

// The built-in config.json, defined beside the configuration.
extern const std::string kDefaultConfigJson;
// The permission bits of every config.json the node writes.
inline constexpr unsigned int kConfigFileMode = 0644;

class CTimer;

// Process-wide timers: the block acceptance loop ("blockpool") and the previous-hash
// seek ("SeekBlock"), started by CaStartTimerTask; "database" is never started and
// only cancelled at shutdown. Defined in common/global.cpp; include utils/ctimer.h
// to use them.
namespace global::ca
{
extern CTimer kBlockPoolTimer;
extern CTimer kSeekBlockTimer;
extern CTimer kDataBaseTimer;
}  // namespace global::ca

// Transaction type words shared by the transaction rules.
namespace global::ca
{
inline const std::string kGenesisSign = "Genesis";
inline const std::string kTxSign = "Tx";
inline const std::string kVirtualStakeAddr = "VirtualStake";
inline const std::string kVirtualInvestAddr = "VirtualInvest";
inline const std::string kVirtualBurnGasAddr = "VirtualBurnGas";
inline const std::string kNetSign = "Net";
inline const std::string kNormalSign = "Normal";
inline const std::string kVirtualDeployContractAddr = "VirtualDeployContractBurnGas";
inline const std::string kVirtualCallContractAddr = "VirtualCallContractBurnGas";

// Where a block being verified or saved comes from (a 32-bit enumeration).
enum class SaveType : uint32_t
{
    NewSync = 0,
    FromZeroSync = 1,
    Broadcast = 2,
    Unknown = 3,
};

// Kind of a stake; a node stake ("Net" in a stake transaction's TxInfo "StakeType")
// is the only one.
enum class StakeType
{
    Net = 1
};
}  // namespace global::ca

// How a block reached the save step (beside where it came from, SaveType).
namespace global::ca
{
enum class BlockObtainMean
{
    Normal = 0,
    ByPreHash = 1,
    ByFetch = 2,
};
}  // namespace global::ca

#endif
