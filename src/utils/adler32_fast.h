#ifndef ZOR_UTILS_ADLER32_FAST_H
#define ZOR_UTILS_ADLER32_FAST_H

#include <cstddef>
#include <cstdint>

// Adler-32 of len bytes (initial value 1), the checksum of every frame. Sums in
// blocks with the modulo taken once per block, with SSSE3 where the processor has
// it. The same value as the one-byte-at-a-time definition. Pure; any thread.
uint32_t Adler32(const unsigned char* data, size_t len);

// The one-byte-at-a-time definition, for comparison.
uint32_t Adler32Bytewise(const unsigned char* data, size_t len);

#endif
