#ifndef ZOR_CA_SYNC_NODE_CHOICE_H
#define ZOR_CA_SYNC_NODE_CHOICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ca/transaction_cache.h"

// What the peer choice reads of the node: the node map, the verify-node qualification
// and the own chain top (the same three readings as the build-height vote).
using SyncNodeView = BuildHeightView;

// Peers that qualify as sync sources.
inline constexpr size_t kMinSyncQualNodes = 25;
// Own top from which too few qualified peers refuses outright.
inline constexpr uint64_t kSyncStrictQualHeight = 800000;
// Own top up to which every known peer may be chosen.
inline constexpr uint64_t kSyncYoungChainTop = 499;
// `num` asking for every counted peer at the lowest height.
inline constexpr uint32_t kSyncWholeNetwork = 4294967295U;

class SyncBlock
{
public:
    // Random choice of up to `num` peers (24 or less asks for 25) at or above
    // `heightBaseline`; `pledgeAddr` is only reported by its size. The chosen addresses
    // are appended to `sendNodeIds` in ascending order. 0; -1 own top unreadable;
    // -2 too few peers (own top 500 or more); -3 fewer than 80 % of `num` chosen
    // (`sendNodeIds` left empty). Keeps no state: any thread.
    static int _GetSyncNodeBasic(uint32_t num, uint64_t heightBaseline, const std::vector<std::string>& pledgeAddr,
                                 std::vector<std::string>& sendNodeIds,
                                 const SyncNodeView& view = SyncNodeView::Default());

    // _GetSyncNodeBasic at the own top; -10 minus 1 when the top is unreadable.
    static int GetSyncNodeSimplify(uint32_t num, const std::vector<std::string>& pledgeAddr,
                                   std::vector<std::string>& sendNodeIds,
                                   const SyncNodeView& view = SyncNodeView::Default());
};

#endif
