#ifndef ZOR_TESTS_EVM_MEMORY_HOST_H
#define ZOR_TESTS_EVM_MEMORY_HOST_H

// An in-memory host with Ethereum's account rules, for tests only: balances,
// nonces, code, storage with original and current values, warm/cold access lists,
// CREATE addresses keccak(rlp([sender, nonce])), CREATE2 per EIP-1014, a journal
// that undoes everything a failed frame did, logs and transient storage. One
// transaction at a time: BeginTransaction resets what lasts a transaction only.

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ca/evm/host.h"
#include "ca/evm/run_options.h"
#include "ca/evm/word.h"

namespace zvmtest
{
struct Slot
{
    zvm::Bytes32 original;  // at the start of the transaction
    zvm::Bytes32 current;
};

struct Account
{
    zvm::Word balance;
    uint64_t nonce = 0;
    std::vector<uint8_t> code;
    std::map<zvm::Bytes32, Slot> storage;

    bool IsEmpty() const { return balance.IsZero() && nonce == 0 && code.empty(); }
};

struct LogRecord
{
    zvm::Address address;
    std::vector<zvm::Bytes32> topics;
    std::vector<uint8_t> data;
};

class MemoryHost : public zvm::Host
{
public:
    std::map<zvm::Address, Account> accounts;
    zvm::TxContext context;
    std::vector<LogRecord> logs;           // of the current transaction
    std::vector<zvm::Address> created;     // contracts created in the current transaction
    // Options of every frame this host runs; the top-level run's are what count.
    zvm::RunOptions options;
    // The oracle's rule for the steps of one case file: a slot's original value
    // (what SSTORE is priced against) is its value at the first write of the whole
    // case, not of the transaction. Ethereum resets it per transaction (false).
    bool originalsLastTheCase = false;

    // Starts a transaction: originals become the current values, access lists,
    // transient storage, logs and the created list are emptied, and the given
    // addresses and the built-ins are warm.
    void BeginTransaction(const std::vector<zvm::Address>& warm);
    // Ends it: accounts created and destroyed in it are removed.
    void EndTransaction();

    // Runs a top-level frame of `code` on this host; with `transferValue` the
    // message's value moves from sender to recipient first. A failed frame leaves
    // nothing behind.
    zvm::Result RunTop(const zvm::Message& message, std::span<const uint8_t> code, bool transferValue = true);

    static zvm::Address CreateAddress(const zvm::Address& sender, uint64_t nonce);
    static zvm::Address Create2Address(const zvm::Address& sender, const zvm::Bytes32& salt, std::span<const uint8_t> initCode);

    bool AccountExists(const zvm::Address& address) override;
    zvm::Bytes32 GetStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    zvm::StorageStatus SetStorage(const zvm::Address& address, const zvm::Bytes32& key, const zvm::Bytes32& value) override;
    zvm::Bytes32 GetBalance(const zvm::Address& address) override;
    size_t GetCodeSize(const zvm::Address& address) override;
    zvm::Bytes32 GetCodeHash(const zvm::Address& address) override;
    size_t CopyCode(const zvm::Address& address, size_t offset, uint8_t* buffer, size_t size) override;
    bool SelfDestruct(const zvm::Address& address, const zvm::Address& beneficiary) override;
    zvm::Result Call(const zvm::Message& message) override;
    zvm::TxContext GetTxContext() override { return context; }
    zvm::Bytes32 GetBlockHash(int64_t number) override;
    void EmitLog(const zvm::Address& address, std::span<const uint8_t> data, std::span<const zvm::Bytes32> topics) override;
    zvm::AccessStatus AccessAccount(const zvm::Address& address) override;
    zvm::AccessStatus AccessStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    zvm::Bytes32 GetTransientStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    void SetTransientStorage(const zvm::Address& address, const zvm::Bytes32& key, const zvm::Bytes32& value) override;

    // Number of nested frames the host was asked for (calls and creations).
    size_t callCount = 0;

private:
    Account& Touch(const zvm::Address& address);
    void Transfer(const zvm::Address& from, const zvm::Address& to, const zvm::Word& value);
    void RevertTo(size_t mark);
    zvm::Result Create(const zvm::Message& message);

    std::vector<std::function<void()>> _journal;
    std::set<zvm::Address> _warmAccounts;
    std::set<std::pair<zvm::Address, zvm::Bytes32>> _warmSlots;
    std::map<std::pair<zvm::Address, zvm::Bytes32>, zvm::Bytes32> _transient;
    std::set<zvm::Address> _createdInTx;
    std::set<zvm::Address> _destroyed;
    bool _begun = false;
};
}  // namespace zvmtest

#endif
