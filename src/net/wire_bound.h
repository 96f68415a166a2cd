#ifndef ZOR_NET_WIRE_BOUND_H
#define ZOR_NET_WIRE_BOUND_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bounds on peer messages checked on the serialized message before it is parsed: the
// bytes of each message type, and the repeated entries of the node lists. A message a
// peer may fill up to the frame size would otherwise be built in memory whole before
// any handler could refuse it. Pure; any thread.

// Bytes of a request or answer that names only ids, heights, one hash or one verdict.
inline constexpr size_t kSmallMessageMaxBytes = 64u << 10;
// Bytes of a request that lists what it asks for (up to 5000 hashes, 1000 heights or
// 199 contract pairs).
inline constexpr size_t kRequestListMaxBytes = 1u << 20;

// The most bytes the serialized message of schema name `type` may have: its entry in
// the one table of bounds, kFrameMaxLen for a type without one.
size_t MessageByteBound(const std::string& type);

// 0 when `bytes` is at most `bound`; -1, logged with the type, the size and the bound,
// when the message of `type` passes it.
int CheckByteBound(const std::string& type, size_t bytes, size_t bound);

// The number of top-level fields numbered `number` in the serialized message `body`,
// counted up to limit + 1 (the scan stops there); -1 when `body` is not well-formed
// wire data up to that point.
int64_t CountWireField(std::string_view body, uint32_t number, size_t limit);

// 0 when the message of schema name `type` in `body` holds no more entries than its
// bound allows (also for types without a bound); -1, logged, when it holds more.
int CheckEntryBound(const std::string& type, std::string_view body);

#endif
