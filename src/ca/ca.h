#ifndef ZOR_CA_CA_H
#define ZOR_CA_CA_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/node.h"

#include "sync_block.pb.h"

// Start-up and shutdown of the chain layer. All run on the main thread.

// Registers the chain-layer handlers and callbacks, the HTTP routes when "rpc" is set,
// starts the periodic services, checks the clock and starts the service threads.
// Always true: the answers of the services it starts are not consulted.
bool CaInit();

// Installs the HTTP API's start (route registration and server start), which lives
// above the chain layer; CaInit runs it when "rpc" is set. Call before CaInit, on the
// main thread.
void SetHttpApiStart(std::function<void()> start);

// Starts the periodic chain services; 0.
int CaStartTimerTask();

// Cancels the timers "database", "blockpool" and "SeekBlock" (a cancel waits for a
// running pass); 0.
int CaEndTimerTask();

// Installs the network layer's two chain-height callbacks.
void RegisterCallback();

// The stored top height narrowed to 32 bits: 0, or -1 with `height` untouched when the
// database read fails. Any thread.
int GetChainHeight(unsigned int& height);

// TimeUtil::CheckNtpTime over the built-in servers: prints local UTC and NTP time;
// 0 when they are at most TimeUtil::kNtpMaxOffsetUs apart, -1 otherwise or when no
// NTP server answered.
int CheckNtpTime();

// The ordered shutdown: stops every service in turn, waits kCleanupPauseSeconds for
// work already running, then closes the database. Does not end the process.
void CaCleanup();
inline constexpr unsigned int kCleanupPauseSeconds = 5;

// ---- Height to build a transaction at ----

inline constexpr uint32_t kHeightDiscoveryWaitSeconds = 90;
inline constexpr double kHeightDiscoveryAwaited = 0.8;   // of the qualified peers asked
inline constexpr double kHeightDiscoveryUsable = 0.5;    // answers that make a time-out usable
inline constexpr double kHeightDiscoverySuccess = 0.66;  // successful answers among the answers
inline constexpr uint64_t kHeightDiscoveryDepth = 3;     // heights top - 3 ... top are asked about

// What the discovery reads of the node; Default() reads the node's own services.
struct HeightDiscoveryView
{
    // The network height estimate; false when it is unknown.
    std::function<bool(uint64_t&)> networkHeight;
    // 0 with the own top.
    std::function<int(uint64_t&)> ownTop;
    // The peers that qualify as verify nodes.
    std::function<std::vector<Node>()> qualifiedPeers;
    // Asks the peers for their block hashes of [start, end] under one wait and answers
    // the serialised SyncGetHeightHashAck answers: 0, -3 the wait cannot be opened,
    // -4 a peer cannot be registered; `complete` false when the wait timed out.
    std::function<int(const std::vector<Node>&, uint64_t, uint64_t, std::vector<std::string>&, bool&)> ask;
    // true with the height of the block stored under the hash; -7 comes from a stored
    // block that does not parse (answer false with `parsed` false).
    std::function<bool(const std::string&, uint64_t&, bool&)> storedBlockHeight;

    static HeightDiscoveryView Default();
};

// The height for a new transaction. 0 with `height`: the network height when the own
// top has reached it, else the highest own block among the top four that enough
// qualified peers confirm (0 when none). -1 network height unknown; -2 own top
// unreadable; -3 / -4 the wait cannot be opened / a peer registered; -5 the wait timed
// out with fewer than half of the peers answering; -6 fewer successful answers than
// 66 % of the answers; -7 a confirmed block does not parse; -8 the view has no `ask`
// (Default() always has one). Blocks its caller up to 90 s. Any thread.
int discoverTransactionHeight(uint64_t& height);
int discoverTransactionHeight(uint64_t& height, const HeightDiscoveryView& view);

// The vote over the answers of `asked` peers (steps after the wait): -5, -6, -7 as
// above, else 0 with the highest confirmed height (0 when none) in `height`.
int TallyHeightAnswers(const std::vector<std::string>& answers, size_t asked, bool complete,
                       const std::function<bool(const std::string&, uint64_t&, bool&)>& storedBlockHeight,
                       uint64_t& height);

#endif
