#ifndef ZOR_CA_EVM_BLAKE2F_H
#define ZOR_CA_EVM_BLAKE2F_H

#include <cstdint>

namespace zvm
{
// The BLAKE2b compression function F with a chosen number of rounds: mixes the
// message block `m` and the offset counters `t` into the state `h` (in place);
// `last` marks the final block. Stateless: any thread.
void Blake2bCompress(uint32_t rounds, uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last);
}  // namespace zvm

#endif
