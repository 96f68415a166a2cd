#ifndef ZOR_CA_SYNC_NODE_CHOICE_H
#define ZOR_CA_SYNC_NODE_CHOICE_H

// The choice of the peers a sync request goes to and the fork check are members of
// SyncBlock (ca/sync_block.h); this header stays for the callers that only choose peers.
#include "ca/sync_block.h"

#endif
