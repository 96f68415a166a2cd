#ifndef ZOR_CA_EVM_EVM_HOST_H
#define ZOR_CA_EVM_EVM_HOST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ca/evm/created_in_batch.h"
#include "ca/evm/host.h"
#include "ca/evm/jump_analysis.h"
#include "mpt/contract_data_cache.h"
#include "mpt/trie.h"

class LedgerAtHeight;

// The chain as one contract run sees it. The chain keeps no account state: a balance
// is the address's unspent outputs plus what the run has moved, code is the code the
// store holds (or the run created), storage is each contract's trie at its latest
// root. Nothing here writes to the store; after a successful run the storage writes
// are in the tries' memory and everything else in the public members, for the
// contract record and the call-out transaction.
//
// Every change a frame makes (storage, transient storage, transfers, spent amounts,
// created contracts, logs, self-destructs, warm marks, the create counter) is
// journaled: a frame that fails leaves none of it behind. Storage writes reach the
// tries only at CommitStorage, in ascending key order.
//
// A trie record that cannot be read or decoded is never raised into the interpreter:
// the host records a fault, raises its cancellation flag so the run ends, and the
// runner discards the run.
//
// One host serves one top-level run and then is only read. No lock: all callbacks
// come on the run's thread; the preparing and reading code uses it before and after.
//
// Gas alone bounds a run, so every callback costs the host little whatever the run
// did before: balances are kept per address as the run moves value (never summed
// again over the run's transfers), address texts are made once per address, code is
// analysed once per account. What the host keeps for the run (journal, transient and
// storage slots, loaded code, per-address entries, logs) counts against the run's
// memory limit (zvm::HoldRunMemory): past it the asking frame fails as out of gas.

struct StorageValue
{
    zvm::Bytes32 original;  // the slot's value at the start of the run
    zvm::Bytes32 value;     // its current value
    bool inTrie = false;    // the trie held the slot at the start of the run
    bool dirty = false;     // written in the run (and not undone)
    zvm::AccessStatus accessStatus = zvm::AccessStatus::kCold;
};

struct ZorAccount
{
    std::vector<uint8_t> code;
    zvm::Bytes32 codeHash;  // Keccak-256 of code; zero while no code was set
    // The code ready to run, made at the account's first frame of the run and kept, so
    // that a frame neither copies nor hashes the code again. Reset by set_code.
    std::shared_ptr<const zvm::CodeAnalysis> analysis;
    std::map<zvm::Bytes32, StorageValue> storage;
    std::shared_ptr<Trie> trie = std::make_shared<Trie>();
    bool trieLoaded = false;  // the trie is the contract's own for this run

    void set_code(const std::vector<uint8_t>& newCode);
    // Replaces the trie: opened at rootHash when it is not empty, empty otherwise.
    // Raises the trie's errors when the root record cannot be read.
    void CreateTrie(const std::string& rootHash, const std::string& contractAddress, ContractDataCache* cache);
    void CreateTrie(const std::string& rootHash, const std::string& contractAddress);
};

struct TransferInfo
{
    std::string from;
    std::string to;
    uint64_t amount = 0;
};

struct log_record
{
    zvm::Address creator;
    std::vector<uint8_t> data;
    std::vector<zvm::Bytes32> topics;
};

struct selfdestruct_record
{
    zvm::Address selfdestructed;
    zvm::Address beneficiary;
};

class EvmHost : public zvm::Host
{
public:
    // What one kept entry counts against the run's memory limit, in bytes (a fixed
    // figure per kind, so that every node counts alike): a journal entry, a transient
    // slot, a storage slot, a per-address entry (text, balance, destruction mark); a
    // log counts this and its bytes, loaded code twice its size (bytes and analysis).
    static constexpr size_t kJournalEntryBytes = 128;
    static constexpr size_t kTransientEntryBytes = 128;
    static constexpr size_t kStorageSlotBytes = 160;
    static constexpr size_t kAddressEntryBytes = 160;

    // Faults that end a run; the runner reports them with a code of its own.
    static constexpr int kFaultTrieRecord = -1;  // a trie record unreadable or undecodable
    static constexpr int kFaultRootHash = -2;    // a contract's root hash not found

    // `batch` records the contracts earlier runs of the same batch created; null for a
    // run outside a batch. Neither is owned.
    explicit EvmHost(ContractDataCache* cache = nullptr, CreatedInBatch* batch = nullptr);
    EvmHost(const EvmHost&) = delete;
    EvmHost& operator=(const EvmHost&) = delete;

    // Ordered by the 20 address bytes, so every list built by walking it is the same
    // on every node.
    std::map<zvm::Address, ZorAccount> accounts;
    zvm::TxContext txContext;
    zvm::Bytes32 blockHash;
    std::set<zvm::Address> accountAccesses;  // warm accounts
    std::vector<log_record> logs;
    std::vector<selfdestruct_record> selfDestructed;
    std::vector<uint8_t> code;
    int64_t gasUsed = 0;
    std::string output;
    std::string outputError;
    std::map<std::string, uint64_t> spentAmounts;
    int64_t createNonce = 0;
    std::map<std::string, std::string> createdContracts;
    std::vector<TransferInfo> transfers;
    ContractDataCache* contractDataCache = nullptr;
    CreatedInBatch* createdInBatch = nullptr;
    std::set<std::string> loadedContracts;
    // The ledger the run is judged on (balances, deploy counts, which contracts exist,
    // their code and latest transactions, so their storage roots); null: the store as
    // it is now. Not owned; set before the run.
    const LedgerAtHeight* ledger = nullptr;

    bool AccountExists(const zvm::Address& address) override;
    zvm::Bytes32 GetStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    zvm::StorageStatus SetStorage(const zvm::Address& address, const zvm::Bytes32& key, const zvm::Bytes32& value) override;
    zvm::Bytes32 GetBalance(const zvm::Address& address) override;
    size_t GetCodeSize(const zvm::Address& address) override;
    zvm::Bytes32 GetCodeHash(const zvm::Address& address) override;
    size_t CopyCode(const zvm::Address& address, size_t offset, uint8_t* buffer, size_t size) override;
    bool SelfDestruct(const zvm::Address& address, const zvm::Address& beneficiary) override;
    zvm::Result Call(const zvm::Message& message) override;
    zvm::TxContext GetTxContext() override { return txContext; }
    zvm::Bytes32 GetBlockHash(int64_t number) override;
    void EmitLog(const zvm::Address& address, std::span<const uint8_t> data, std::span<const zvm::Bytes32> topics) override;
    zvm::AccessStatus AccessAccount(const zvm::Address& address) override;
    zvm::AccessStatus AccessStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    zvm::Bytes32 GetTransientStorage(const zvm::Address& address, const zvm::Bytes32& key) override;
    void SetTransientStorage(const zvm::Address& address, const zvm::Bytes32& key, const zvm::Bytes32& value) override;

    // Loads the stored code of the address into its entry (created then) unless the
    // entry already has code. Ordinary addresses get no entry.
    void record_account_access(const zvm::Address& address);

    // A transfer of `amount` from `from` to `to`: first out of what `from` received
    // earlier in the run and has not passed on, the rest out of its unspent outputs.
    // Appends the resulting transfers to `out`. The texts are EIP-55, as the run makes
    // them. 0; -1 when a sender's unspent outputs do not cover what it passes on.
    int getContractTransfer(uint64_t amount, const std::string& from, const std::string& to,
                            std::vector<TransferInfo>& out);
    // The EIP-1014 address text of a CREATE2 message.
    std::string calculateCreate2Address(const zvm::Message& message);
    // The address text CREATE gives for the creating contract at counter `nonce`.
    std::string CalculateCreateAddress(const zvm::Address& creator, int64_t nonce);
    // True when a creation at the address would collide: it holds code in the ledger,
    // was created by an earlier run of the batch or in this run, has a contract record
    // in the ledger (its storage root; code or not), or has deployed contracts there
    // (a nonce).
    bool HoldsCode(const zvm::Address& address);

    // Before a top-level run: the sender, the called contract, the coinbase and the
    // built-ins are warm from the start.
    void BeginRun(const zvm::Message& message);
    // After a top-level run that succeeded: every written slot into its trie, in
    // ascending key order within each account, accounts in address order. 0, or the
    // fault code when a trie failed (the run is then not to be used).
    int CommitStorage();
    // After every top-level run: transient storage and the journal are dropped.
    void EndRun();

    // The run's cancellation flag, raised by Cancel or by a fault.
    const std::atomic<bool>* CancelFlag() const { return &_cancel; }
    void Cancel() { _cancel.store(true); }
    // 0 while the run is sound, else the first fault code.
    int FaultCode() const { return _fault; }

private:
    using Undo = std::function<void()>;

    void Fault(int code, const std::string& what);
    void Journal(Undo undo);
    void RevertTo(size_t mark);
    // The address's entry with its own trie loaded; null after a fault.
    ZorAccount* StorageAccount(const zvm::Address& address);
    // The slot with its start value read from the trie; null after a fault.
    StorageValue* Slot(const zvm::Address& address, const zvm::Bytes32& key);
    // The address's unspent outputs, read once per run (0 when unreadable).
    uint64_t UtxoBalance(const zvm::Address& address);
    void AppendTransfers(std::vector<TransferInfo>& list);
    // The address's EIP-55 text, made once per run.
    const std::string& AddressText(const zvm::Address& address);
    // The balance as the run sees it: unspent outputs plus what the run moved in, less
    // what it moved out (never below 0).
    uint64_t RunningBalance(const zvm::Address& address);
    // Value moved by the run from one address to another (journaled).
    void MoveValue(const zvm::Address& from, const zvm::Address& to, uint64_t amount);
    // Takes into the running balances the transfers put into `transfers` from outside
    // the run's callbacks (the top-level transfer the preparation records).
    void TakeOutsideTransfers();
    zvm::Result Create(const zvm::Message& message, uint64_t value);
    zvm::Result FailureResult(const zvm::Message& message) const;

    std::vector<Undo> _journal;
    std::map<std::pair<zvm::Address, zvm::Bytes32>, zvm::Bytes32> _transient;
    std::set<zvm::Address> _noCode;               // known to hold no stored code
    std::map<zvm::Address, uint64_t> _utxoBalances;  // UtxoBalance, by address for the balance opcodes
    struct Moved
    {
        uint64_t in = 0;
        uint64_t out = 0;
    };
    std::map<zvm::Address, Moved> _moved;           // value the run moved, per address
    size_t _transfersTaken = 0;                     // entries of `transfers` in _moved
    std::map<zvm::Address, std::string> _texts;     // AddressText
    std::map<zvm::Address, size_t> _destructed;     // entries of selfDestructed per address
    size_t _destructsTaken = 0;                     // entries of selfDestructed in _destructed
    std::atomic<bool> _cancel{false};
    int _fault = 0;
};

#endif
