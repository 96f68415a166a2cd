#ifndef ZOR_COMMON_MALLOC_ARENAS_H
#define ZOR_COMMON_MALLOC_ARENAS_H

// The C library gives every new thread an allocation arena of its own until there are
// eight per processor. A node runs some five hundred threads, and memory freed into an
// arena stays there for that arena's next allocations only, so under load the arenas
// together hold several times the memory in use. One arena per processor halved the
// held memory under load, with throughput and CPU per transfer within the spread
// between runs.
inline constexpr int kMallocArenasPerProcessor = 1;

// Caps the C library's allocation arenas at `arenas` (the main one included). Takes
// effect for threads that have not allocated yet: call it before the pools start.
// 0 success; -1 `arenas` below 1; -2 the C library refused the setting.
int LimitMallocArenas(int arenas);

#endif
