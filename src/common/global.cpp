/*
 * Defines the three process-wide timers, each constructed with its own text.
 */
#include "common/global.h"

#include "utils/ctimer.h"

namespace global::ca
{
CTimer kBlockPoolTimer("blockpool");
CTimer kSeekBlockTimer("SeekBlock");
CTimer kDataBaseTimer("database");
}  // namespace global::ca
