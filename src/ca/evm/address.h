#ifndef ZOR_CA_EVM_ADDRESS_H
#define ZOR_CA_EVM_ADDRESS_H

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvm
{
// A 20-byte account address, big-endian as on the wire. Ordered byte-wise and
// hashable, so it keys both ordered and unordered maps. Plain value: any thread.
struct Address
{
    std::array<uint8_t, 20> bytes{};

    auto operator<=>(const Address&) const = default;
    bool operator==(const Address&) const = default;

    bool IsZero() const
    {
        for (uint8_t b : bytes)
            if (b != 0) return false;
        return true;
    }
};

struct AddressHash
{
    size_t operator()(const Address& a) const noexcept
    {
        // The trailing bytes of an address are already uniformly spread.
        uint64_t h = 0;
        std::memcpy(&h, a.bytes.data() + 12, sizeof(h));
        uint32_t top = 0;
        std::memcpy(&top, a.bytes.data(), sizeof(top));
        return static_cast<size_t>(h ^ (static_cast<uint64_t>(top) << 17));
    }
};
}  // namespace zvm

#endif
