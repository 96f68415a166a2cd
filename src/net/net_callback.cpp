/*
 * Holds the two callables that supply chain heights; registering moves a new one in without a
 * lock, hence before other threads start.
 */
#include "net/net_callback.h"

#include <utility>

namespace net_callback
{
std::function<int(uint32_t&)> chainHeightCallback;
std::function<bool(uint64_t&)> calculateChainHeightCallback;

void RegisterChainHeightCallback(std::function<int(uint32_t&)> callback)
{
    chainHeightCallback = std::move(callback);
}

void RegisterCalculateChainHeightCallback(std::function<bool(uint64_t&)> callback)
{
    calculateChainHeightCallback = std::move(callback);
}
}  // namespace net_callback
