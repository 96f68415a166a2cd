/*
 * Tells an excessive height claim by subtracting only after an order check, which keeps the
 * unsigned difference from wrapping.
 */
#include "ca/claimed_height.h"

bool ClaimedHeightAhead(uint64_t claimed, uint64_t top)
{
    return claimed > top && claimed - top > kClaimedHeightAboveTop;
}
