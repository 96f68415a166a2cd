#ifndef ZOR_NET_NET_PACK_H
#define ZOR_NET_NET_PACK_H

#include <cstdint>
#include <string>

// The end marker that closes every frame (bytes F1 AD 76 00 on the wire).
inline constexpr uint32_t kFrameEndFlag = 7777777;
// Length field of the smallest frame: empty payload, checksum, flag.
inline constexpr uint32_t kFrameMinLen = 12;
// Largest length field a peer may send; a longer one is damage. Also the
// largest payload any inflation may produce.
inline constexpr uint32_t kFrameMaxLen = 100000000;
// Bits of the flag word that carry the priority (0 to 15, 15 most urgent).
inline constexpr uint32_t kFramePriorityMask = 0xF;

// One frame in memory. On the wire, all integers little-endian:
//   len (= payload size + 12) | data | checksum (Adler-32 of data) | flag | end_flag
// A plain value, copied and moved member by member.
struct NetPack
{
    uint32_t len = 0;
    std::string data;
    uint32_t checksum = 0;
    uint32_t flag = 0;
    uint32_t end_flag = kFrameEndFlag;
};

#endif
