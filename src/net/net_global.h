#ifndef ZOR_NET_NET_GLOBAL_H
#define ZOR_NET_NET_GLOBAL_H

#include <atomic>
#include <string>

// Process-wide values of the peer-to-peer layer.
namespace global
{
// The node's own IPv4 address as dotted text; set once by net_com::InitializeNetwork
// on the main thread before any network thread starts, read-only afterwards.
inline std::string g_localIp;

// Seconds the node map's node-list thread sleeps between two node-list passes.
inline std::atomic<int> g_nodelistRefreshTime{100};

// Fan-out threshold of the block broadcast.
inline int g_broadcastThreshold = 9;
}  // namespace global

#endif
