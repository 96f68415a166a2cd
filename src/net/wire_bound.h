#ifndef ZOR_NET_WIRE_BOUND_H
#define ZOR_NET_WIRE_BOUND_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bounds on the repeated entries of peer messages, checked on the serialized message
// before it is parsed: a list a peer may fill up to the frame size would otherwise be
// built in memory whole before any handler could refuse it. Pure; any thread.

// The number of top-level fields numbered `number` in the serialized message `body`,
// counted up to limit + 1 (the scan stops there); -1 when `body` is not well-formed
// wire data up to that point.
int64_t CountWireField(std::string_view body, uint32_t number, size_t limit);

// 0 when the message of schema name `type` in `body` holds no more entries than its
// bound allows (also for types without a bound); -1, logged, when it holds more.
int CheckEntryBound(const std::string& type, std::string_view body);

#endif
