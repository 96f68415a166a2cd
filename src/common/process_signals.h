#ifndef ZOR_COMMON_PROCESS_SIGNALS_H
#define ZOR_COMMON_PROCESS_SIGNALS_H

// How the node ends on signals.
//
// SIGINT and SIGTERM are blocked in every thread and taken by one watcher thread
// with sigwait, so that their handling (log record, lock file removal) runs as
// ordinary code. The fault signals SIGABRT, SIGSEGV, SIGFPE and SIGILL get an
// async-signal-safe handler. Set up on the main thread before any other thread.

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask. 0, or -1 when the mask cannot be set.
int BlockTerminationSignals();

// Starts the detached thread that waits for SIGINT or SIGTERM and runs sigHandler.
// 0, or -1 when the thread cannot be started. Call again after a fork that should
// keep handling them (a forked process has only the forking thread).
int StartTerminationWatcher();

// SIGINT, SIGTERM: removes the lock file, logs "*** Program abnormal exit Caught
// signal N" at error level and ends the process at once with status 0 (no clean-up,
// no exit handlers). Runs on the watcher thread, not in signal context.
void sigHandler(int sig);

// SIGABRT, SIGSEGV, SIGFPE, SIGILL: writes the same record to the log file (when
// there is one) and standard error with async-signal-safe calls and ends the
// process with the signal number as status. The lock file stays.
void sigHandlerOnther(int sig);

// Installs sigHandlerOnther for the four fault signals (empty mask, no flags).
// 0, or -1 when an installation failed.
int InstallFaultHandlers();

#endif
