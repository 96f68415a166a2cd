#ifndef ZOR_UTILS_UTIL_H
#define ZOR_UTILS_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The version gate, the frame checksum and an integer conversion. Stateless: any
// thread may call any of them at the same time.
class Util
{
public:
    // The gate every handler applies to a peer's or client's version text: 0 when
    // accepted. -1 empty text; -2 no field or more than three "_" fields; -3 a
    // one-field text other than the protocol version; -4 kind not a number 1 to 4;
    // -5 a node (kind 1) whose version differs from ours in its first two
    // components or is malformed; -6 kind 2; -7 a kind-3 client below 4.0.4; -8 a
    // kind-4 client below 3.1.0. Every refusal is logged.
    static int IsVersionCompatible(std::string version);

    // The fields of a kind-1 text ("1", "x.y.z", "p"): 0 when x and y equal ours.
    // -1 not three fields; -2 third field not "p"; -5, -6 our own version text is
    // malformed; -7 not three components; -8 first component differs; -9 second.
    static int IsLinuxVersionCompatible(const std::vector<std::string>& vRecvVersion);

    // A client's "x.y.z" against the kind-4 minimum (isKind4) or the kind-3 one:
    // 0 at or above it. -1 empty; -2 not three components; -3 below the minimum,
    // components compared as text ("10" orders before "4").
    static int IsOtherVersionCompatible(const std::string& vRecvVersion, bool isKind4);

    // Adler-32 (RFC 1950) of `len` bytes; 1 for none.
    static uint32_t adler32(const unsigned char* data, size_t len);

    // The value as int64_t; throws std::overflow_error above INT64_MAX.
    static int64_t Unsign64toSign64(uint64_t value);
};

#endif
