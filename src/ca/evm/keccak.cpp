#include "ca/evm/keccak.h"

#include <cryptopp/keccak.h>

namespace zvm
{
Bytes32 Keccak256(std::span<const uint8_t> data)
{
    // The same digest as the node's Keccak256Crypt, without its hex text round trip.
    CryptoPP::Keccak_256 keccak;
    keccak.Update(data.data(), data.size());
    Bytes32 out;
    keccak.Final(out.bytes.data());
    return out;
}
}  // namespace zvm
