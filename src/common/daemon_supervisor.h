#ifndef ZOR_COMMON_DAEMON_SUPERVISOR_H
#define ZOR_COMMON_DAEMON_SUPERVISOR_H

// Seconds the supervisor waits after a node child ended before starting the next.
inline constexpr unsigned kDaemonRestartDelaySeconds = 10;

// Detaches the process (working directory kept, standard streams to /dev/null; the
// starting process ends with status 0) and supervises: starts `program` with the
// single option "-m" in `workingDirectory`, waits for it to end, reports a non-zero
// exit on standard error, sleeps kDaemonRestartDelaySeconds and starts it again.
// Never returns. A failed detach ("Failed to daemonize process.") or fork
// (perror "fork failed") ends the process with status 255; a child whose program
// cannot be started ends with 0.
[[noreturn]] void startDaemon(const char* program, const char* workingDirectory);

#endif
