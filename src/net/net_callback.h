#ifndef ZOR_NET_NET_CALLBACK_H
#define ZOR_NET_NET_CALLBACK_H

#include <cstdint>
#include <functional>

// The two ways the network layer learns chain heights from the chain layer. Both are
// empty until the chain layer registers them during start-up, before any network
// thread runs; afterwards they are only read, from any thread.
namespace net_callback
{
// Fills in the node's own chain height; a negative answer means the height could not
// be read. The node map calls it when it refreshes its own height.
extern std::function<int(uint32_t&)> chainHeightCallback;

// Fills in the chain height of the network; false when it is not known. The node map
// refuses to add or update a peer while it answers false.
extern std::function<bool(uint64_t&)> calculateChainHeightCallback;

// Store the callable, replacing any earlier one. Start-up only.
void RegisterChainHeightCallback(std::function<int(uint32_t&)> callback);
void RegisterCalculateChainHeightCallback(std::function<bool(uint64_t&)> callback);
}  // namespace net_callback

#endif
