#ifndef ZOR_CA_EVM_HOST_H
#define ZOR_CA_EVM_HOST_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "ca/evm/access_status.h"
#include "ca/evm/address.h"
#include "ca/evm/bytes32.h"
#include "ca/evm/message.h"
#include "ca/evm/result.h"
#include "ca/evm/storage_status.h"
#include "ca/evm/tx_context.h"

namespace zvm
{
// Everything the interpreter knows of the chain. One host serves one top-level
// run; all its callbacks come on the thread of that run (nested frames included),
// so an implementation needs no lock for them. No callback may throw.
class Host
{
public:
    virtual ~Host() = default;

    // True when the account exists (has a balance, a nonce or code).
    virtual bool AccountExists(const Address& address) = 0;
    // The slot's current value; zero for a slot never written.
    virtual Bytes32 GetStorage(const Address& address, const Bytes32& key) = 0;
    // Writes the slot and answers what the write did against the slot's original
    // and current values; SSTORE is priced by that answer.
    virtual StorageStatus SetStorage(const Address& address, const Bytes32& key, const Bytes32& value) = 0;
    // Balance in wei, big-endian.
    virtual Bytes32 GetBalance(const Address& address) = 0;
    virtual size_t GetCodeSize(const Address& address) = 0;
    // Keccak-256 of the code; zero for an account that does not exist.
    virtual Bytes32 GetCodeHash(const Address& address) = 0;
    // Copies up to `size` bytes of the code from `offset` into `buffer`; answers
    // how many were copied (0 when offset is at or past the end).
    virtual size_t CopyCode(const Address& address, size_t offset, uint8_t* buffer, size_t size) = 0;
    // Registers the account for destruction, its balance going to `beneficiary`.
    virtual bool SelfDestruct(const Address& address, const Address& beneficiary) = 0;
    // Runs a nested frame (call or creation) and answers its result. For a
    // creation the host picks the address, runs the init code, enforces the
    // deployed-code rules and answers the address in `createAddress`.
    virtual Result Call(const Message& message) = 0;
    virtual TxContext GetTxContext() = 0;
    virtual Bytes32 GetBlockHash(int64_t number) = 0;
    virtual void EmitLog(const Address& address, std::span<const uint8_t> data, std::span<const Bytes32> topics) = 0;
    // Marks the account warm and answers whether it already was.
    virtual AccessStatus AccessAccount(const Address& address) = 0;
    // Marks the slot warm and answers whether it already was.
    virtual AccessStatus AccessStorage(const Address& address, const Bytes32& key) = 0;
    virtual Bytes32 GetTransientStorage(const Address& address, const Bytes32& key) = 0;
    virtual void SetTransientStorage(const Address& address, const Bytes32& key, const Bytes32& value) = 0;
};
}  // namespace zvm

#endif
