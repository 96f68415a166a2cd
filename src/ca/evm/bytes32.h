#ifndef ZOR_CA_EVM_BYTES32_H
#define ZOR_CA_EVM_BYTES32_H

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvm
{
// 32 bytes in big-endian order: storage keys and values, hashes, and 256-bit
// numbers as they cross the host interface. Plain value: any thread.
struct Bytes32
{
    std::array<uint8_t, 32> bytes{};

    auto operator<=>(const Bytes32&) const = default;
    bool operator==(const Bytes32&) const = default;

    bool IsZero() const
    {
        for (uint8_t b : bytes)
            if (b != 0) return false;
        return true;
    }
};

struct Bytes32Hash
{
    size_t operator()(const Bytes32& b) const noexcept
    {
        uint64_t parts[4];
        std::memcpy(parts, b.bytes.data(), sizeof(parts));
        return static_cast<size_t>(parts[0] ^ (parts[1] * 0x9e3779b97f4a7c15ULL) ^ (parts[2] << 1) ^
                                   (parts[3] * 0xc2b2ae3d27d4eb4fULL));
    }
};
}  // namespace zvm

#endif
