#ifndef ZOR_CA_CLAIMED_HEIGHT_H
#define ZOR_CA_CLAIMED_HEIGHT_H

#include <cstdint>

// A chain height a peer claims in a message (the height a sender built on, the height
// a VRF record names, the height a batch of contract calls was made at) drives store
// reads: the data-source walk reads one height after another down from it. No honest
// sender is more than one block ahead of the node it sends to, so a claim above the
// own top + kClaimedHeightAboveTop is refused before any work is spent on it.
//
// Stateless; any thread.

inline constexpr uint64_t kClaimedHeightAboveTop = 1;

// true when `claimed` lies above `top` + kClaimedHeightAboveTop (no wrap at the top of
// the range). Logs nothing: the caller logs its own refusal.
bool ClaimedHeightAhead(uint64_t claimed, uint64_t top);

#endif
