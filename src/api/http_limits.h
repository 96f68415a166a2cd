#ifndef ZOR_API_HTTP_LIMITS_H
#define ZOR_API_HTTP_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// The bounds of the HTTP server: what one client may hold and send. Every request
// comes from a host of unknown intent (the server listens on every interface).

// Connections the kernel queues before the listen thread accepts them.
inline constexpr int kListenBacklog = 512;
// Worker threads: at least this many, more on a machine with many cores, so that a
// few slow connections or a "/ConfirmTransaction" (up to 10 s) leave workers free.
inline constexpr size_t kMinHttpWorkers = 64;
inline constexpr size_t kHttpWorkersPerCore = 4;
// Connections served at once from one client address; one more is closed at once. A
// wallet or explorer behind one address may ask in parallel (the lab asks 16 at once).
inline constexpr size_t kMaxConnectionsPerAddress = 32;
// Workers kept free of admitted connections, so that a refused connection is closed
// at once rather than queued behind the admitted ones.
inline constexpr size_t kSpareHttpWorkers = 16;
// The request line and headers must arrive whole within this many bytes and seconds;
// a slower or larger one is closed without an answer.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr time_t kRequestHeadSeconds = 3;
// The whole request (head and body) must arrive within this many seconds.
inline constexpr time_t kRequestReadSeconds = 10;
// One read or write waits at most this long for the socket.
inline constexpr time_t kHttpReadTimeoutSeconds = 5;
inline constexpr time_t kHttpWriteTimeoutSeconds = 5;
// The largest request body, counted as it arrives with its transfer and content
// codings undone (chunked, gzip, up to the close alike). A larger declared length is
// answered 413 before a byte of the body is read; an undeclared one is read up to the
// limit and answered 413 when it passes. No more than this is held per request.
inline constexpr size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
// The bytes of a body on the wire (chunk lines and trailers included) that one request
// may take; past them the read stops and the request is answered 413 too. Normal
// chunking costs a few bytes per chunk; this leaves room for small chunks.
inline constexpr size_t kMaxRequestBodyFramingBytes = 1024 * 1024;
inline constexpr size_t kMaxRequestWireBodyBytes = kMaxRequestBodyBytes + kMaxRequestBodyFramingBytes;
// The lingering close. After the answer, what the client still sends is read and
// dropped, up to this many bytes and seconds, before the close, so that a client that
// sends its whole body before it reads (most HTTP libraries) reads the answer rather
// than a reset. Nothing of it is held; a client that sends more or longer is reset.
inline constexpr size_t kMaxDrainBytes = 128 * 1024 * 1024;
inline constexpr time_t kDrainSeconds = 5;
// How long the drain waits for the first unread byte: a client refused before its body
// left it may not have sent any yet, and one that sent everything closes at once.
inline constexpr int kDrainGraceMilliseconds = 500;

// The read-only contract call ("/GetCallContractTransaction" not sent to the chain) is
// run for nobody's coins, so the node bounds what it spends on it. Its gas: a tenth of
// a transaction's ZorEvm::kMaxRunGas, by the host's pricing at most a tenth of a second
// of one core (the slowest run of the whole kMaxRunGas takes at most a second), and
// some 200 times what an ERC-20 transfer costs (a balanceOf a few thousand, a transfer
// under 50,000), so that ordinary view calls run with a wide margin.
inline constexpr int64_t kReadOnlyCallGas = 10000000;
// The calls run on their own workers, one per kCoresPerReadOnlyWorker processors and at
// most kMaxReadOnlyCallWorkers, so that most cores stay with the node's block checks.
inline constexpr size_t kCoresPerReadOnlyWorker = 4;
inline constexpr size_t kMaxReadOnlyCallWorkers = 4;
// Calls that wait for a worker; one more is answered busy at once.
inline constexpr size_t kReadOnlyCallQueue = 8;
// Calls running or waiting from one client address; one more is answered busy at once,
// so that one client leaves the others their turn.
inline constexpr size_t kReadOnlyCallsPerClient = 2;

// The worker count for a machine with `cores` processors.
inline constexpr size_t HttpWorkerCount(size_t cores)
{
    return cores * kHttpWorkersPerCore > kMinHttpWorkers ? cores * kHttpWorkersPerCore : kMinHttpWorkers;
}

// Connections served at once in all, for `workers` worker threads.
inline constexpr size_t HttpConnectionLimit(size_t workers)
{
    return workers - kSpareHttpWorkers;
}

// The read-only call workers for a machine with `cores` processors: at least one.
inline constexpr size_t ReadOnlyCallWorkerCount(size_t cores)
{
    const size_t workers = cores / kCoresPerReadOnlyWorker;
    return workers < 1 ? 1 : (workers > kMaxReadOnlyCallWorkers ? kMaxReadOnlyCallWorkers : workers);
}

#endif
