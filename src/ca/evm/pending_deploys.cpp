/*
 * Keeps at most one held contract address per deployer in a mutex-guarded map.
 * ReserveDeployAddress derives the next address from the registry, lets Hold accept or refuse it,
 * and translates Hold's codes into its own. ReleaseDeployAddress undoes a reservation.
 */
#include "ca/evm/pending_deploys.h"

#include <optional>

#include "ca/evm/contract_registry.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

int PendingDeploys::Hold(const std::string& deployer, const std::string& contractAddress, uint64_t nowUs)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _holds.find(deployer);
    if (it != _holds.end())
    {
        const Entry& held = it->second;
        // The hold ends exactly at since + kHoldUs: one microsecond earlier still refuses, that
        // instant replaces it.
        if (held.address == contractAddress && nowUs < held.since + kHoldUs)
        {
            return kHoldPending;
        }
        // Replacing an entry doesn't grow the map, so a known deployer gets through even when the
        // map is full.
        it->second = Entry{contractAddress, nowUs};
        return 0;
    }
    if (_holds.size() >= kMaxHolds)
    {
        // Expired holds are swept only when the map is full, which spares other calls the full
        // walk.
        _DropExpired(nowUs);
        if (_holds.size() >= kMaxHolds)
        {
            return kHoldFull;
        }
    }
    _holds.emplace(deployer, Entry{contractAddress, nowUs});
    return 0;
}

void PendingDeploys::Release(const std::string& deployer, const std::string& contractAddress)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _holds.find(deployer);
    // The address must match, so a late release of an old address can't end a newer hold.
    if (it != _holds.end() && it->second.address == contractAddress)
    {
        _holds.erase(it);
    }
}

size_t PendingDeploys::Size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _holds.size();
}

void PendingDeploys::_DropExpired(uint64_t nowUs)
{
    for (auto it = _holds.begin(); it != _holds.end();)
    {
        // erase returns the following iterator; advancing an erased one would be undefined.
        it = nowUs >= it->second.since + kHoldUs ? _holds.erase(it) : std::next(it);
    }
}

namespace ZorEvm
{
int ReserveDeployAddress(const std::string& deployer, uint64_t nowUs, std::string& contractAddress)
{
    const std::optional<std::string> next = GetLatestContractAddress(deployer);
    if (!next.has_value())
    {
        ERRORLOG("no next contract address of {}", deployer);
        return kReserveNoAddress;
    }
    // Two threads may derive the same address before this call; Hold's lock lets just one of them
    // have it.
    const int ret = MagicSingleton<PendingDeploys>::GetInstance()->Hold(deployer, *next, nowUs);
    if (ret == PendingDeploys::kHoldPending)
    {
        ERRORLOG("a deploy of {} to {} is pending: wait for its block", deployer, *next);
        return kReservePending;
    }
    if (ret != 0)
    {
        ERRORLOG("too many pending deploys, {} refused", deployer);
        return kReserveFull;
    }
    contractAddress = *next;
    return 0;
}

void ReleaseDeployAddress(const std::string& deployer, const std::string& contractAddress)
{
    MagicSingleton<PendingDeploys>::GetInstance()->Release(deployer, contractAddress);
}
}  // namespace ZorEvm
