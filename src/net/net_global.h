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

class CTimer;

namespace global
{
// The heartbeat timer (net_com::DealHeart every 60000 ms), started by
// net_com::InitializeNetwork and cancelled early in the shutdown. Defined in
// net/liveness.cpp; include utils/ctimer.h to use it.
extern CTimer g_heartTimer;
}  // namespace global

#endif
