#ifndef ZOR_CA_CA_H
#define ZOR_CA_CA_H

#include <cstdint>
#include <functional>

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

#endif
