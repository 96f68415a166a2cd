#ifndef ZOR_CA_EVM_HEX_H
#define ZOR_CA_EVM_HEX_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"

namespace zvm
{
// Hexadecimal text of bytes: two lower-case digits per byte, no prefix.
std::string Hex(std::span<const uint8_t> bytes);
inline std::string Hex(const Address& a) { return Hex(std::span<const uint8_t>(a.bytes)); }
inline std::string Hex(const Bytes32& b) { return Hex(std::span<const uint8_t>(b.bytes)); }

// The bytes of an optional "0x" followed by an even number of hex digits of
// either case; none for any other text. "" and "0x" give no bytes (not none).
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

// An address from an optional "0x" and an even number of hex digits, at most 40,
// placed right-aligned (fewer digits leave leading zero bytes); none otherwise.
std::optional<Address> AddressFromHex(std::string_view text);

// A 32-byte word likewise: at most 64 digits, right-aligned; none otherwise.
std::optional<Bytes32> Bytes32FromHex(std::string_view text);
}  // namespace zvm

#endif
