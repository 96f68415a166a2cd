#ifndef ZOR_CA_EVM_PENDING_DEPLOYS_H
#define ZOR_CA_EVM_PENDING_DEPLOYS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ca/tx_constants.h"

// The deploys this node's builders have made whose contracts the store has not
// registered yet. A deployer's next contract address follows from its stored
// contracts only (every node must derive it alike), so until the block holding a
// deploy is saved a second deploy of the same deployer would name the same address
// and be refused when it runs or is saved. Builders hold the address here and refuse
// that second deploy at once, with a code that says so.
//
// A hold ends by itself when the deployer's next address moves on (its contract was
// saved) or after kHoldUs (the deploy never reached a block); a builder whose
// transaction failed after the hold releases it. Process-wide (MagicSingleton); every
// call is thread-safe.
class PendingDeploys
{
public:
    // Deploys held at once; beyond, holds are refused (kHoldFull).
    static constexpr size_t kMaxHolds = 10000;
    // Longer than a deploy stays acceptable to the chain (its time window) and the
    // block holding it takes to be saved.
    static constexpr uint64_t kHoldUs = 2 * global::ca::kVerifyContractTxTimeOut;

    static constexpr int kHoldPending = -1;  // the deployer's deploy to that address is pending
    static constexpr int kHoldFull = -2;     // kMaxHolds reached

    // Holds `contractAddress`, the deployer's next address as derived now, from nowUs.
    // 0; kHoldPending when the deployer holds that same address still in time (a hold
    // of another address, or one past kHoldUs, is replaced); kHoldFull.
    int Hold(const std::string& deployer, const std::string& contractAddress, uint64_t nowUs);
    // Ends the deployer's hold when it is of `contractAddress`.
    void Release(const std::string& deployer, const std::string& contractAddress);
    size_t Size();

private:
    struct Entry
    {
        std::string address;
        uint64_t since = 0;
    };
    // Drops the holds past kHoldUs at nowUs (lock held).
    void _DropExpired(uint64_t nowUs);

    std::mutex _mutex;
    std::map<std::string, Entry> _holds;  // by deployer
};

namespace ZorEvm
{
// ReserveDeployAddress's answers.
inline constexpr int kReserveNoAddress = -1;  // the deployer's contract list unreadable
inline constexpr int kReservePending = -2;    // a deploy of the deployer is pending: "a deploy is pending"
inline constexpr int kReserveFull = -3;

// For a deploy builder: 0 with `contractAddress` the deployer's next contract address,
// now held for it; a code above otherwise (logged), `contractAddress` untouched. Any
// thread.
int ReserveDeployAddress(const std::string& deployer, uint64_t nowUs, std::string& contractAddress);
// A builder that reserved an address and then made no transaction gives it back.
void ReleaseDeployAddress(const std::string& deployer, const std::string& contractAddress);
}  // namespace ZorEvm

#endif
