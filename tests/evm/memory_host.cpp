/*
 * Keeps EVM accounts in ordinary maps and runs frames over them. Control loops between host and
 * interpreter: RunTop starts a frame, and that frame's calls and creations come back through Call,
 * which runs the nested one. Shared state is undone through one journal: a change pushes a closure
 * restoring the old value, and a failing frame unwinds to the length it noted at its start. A
 * transaction is BeginTransaction, then RunTop, then EndTransaction, since journal, warm sets and
 * destroyed set carry over between them.
 */
#include "memory_host.h"

#include <algorithm>
#include <cstring>

#include "ca/evm/gas_schedule.h"
#include "ca/evm/interpreter.h"
#include "ca/evm/keccak.h"
#include "ca/evm/precompile_hook.h"
#include "rlp_encode.h"

namespace zvmtest
{
using zvm::Address;
using zvm::Bytes32;
using zvm::Result;
using zvm::StatusCode;
using zvm::StorageStatus;
using zvm::Word;

void MemoryHost::BeginTransaction(const std::vector<Address>& warm)
{
    // With originalsLastTheCase set, only the first transaction copies current into original;
    // later ones keep pricing against those values.
    if (!originalsLastTheCase || !_begun)
        for (auto& [address, account] : accounts)
            for (auto& [key, slot] : account.storage) slot.original = slot.current;
    _begun = true;
    _journal.clear();
    _warmAccounts.clear();
    _warmSlots.clear();
    _transient.clear();
    _createdInTx.clear();
    _destroyed.clear();
    logs.clear();
    created.clear();
    for (const auto& a : warm) _warmAccounts.insert(a);
    // Built-in addresses are numbers in the last byte, so 1 is nineteen zero bytes and then 0x01.
    for (uint8_t i = 1; i <= zvm::kLastPrecompile; ++i)
    {
        Address p;
        p.bytes[19] = i;
        _warmAccounts.insert(p);
    }
}

void MemoryHost::EndTransaction()
{
    // Removal waits until here, so code still running after a self-destruct finds the account. The
    // journal must go too: its closures use accounts[...], which would bring an erased account
    // back.
    for (const auto& a : _destroyed) accounts.erase(a);
    _destroyed.clear();
    _journal.clear();
}

Result MemoryHost::RunTop(const zvm::Message& message, std::span<const uint8_t> code, bool transferValue)
{
    // Marked before the transfer, so any status but success, a revert included, also gives the
    // value back.
    size_t mark = _journal.size();
    if (transferValue) Transfer(message.sender, message.recipient, Word::FromBytes32(message.value));
    Result r = zvm::Execute(*this, message, code, options);
    if (r.status != StatusCode::kSuccess) RevertTo(mark);
    return r;
}

Address MemoryHost::CreateAddress(const Address& sender, uint64_t nonce)
{
    auto rlp = RlpList({RlpBytes(sender.bytes), RlpUint(nonce)});
    Bytes32 h = zvm::Keccak256(rlp);
    Address a;
    // The address is the low end of the 32-byte hash: skip 12 bytes, keep 20.
    std::memcpy(a.bytes.data(), h.bytes.data() + 12, 20);
    return a;
}

Address MemoryHost::Create2Address(const Address& sender, const Bytes32& salt, std::span<const uint8_t> initCode)
{
    // The hashed text is always 1 + 20 + 32 + 32 = 85 bytes, because the init code enters as its
    // hash. No nonce takes part, so the same sender, salt and code give the same address again.
    std::vector<uint8_t> data{0xff};
    data.insert(data.end(), sender.bytes.begin(), sender.bytes.end());
    data.insert(data.end(), salt.bytes.begin(), salt.bytes.end());
    Bytes32 codeHash = zvm::Keccak256(initCode);
    data.insert(data.end(), codeHash.bytes.begin(), codeHash.bytes.end());
    Bytes32 h = zvm::Keccak256(data);
    Address a;
    std::memcpy(a.bytes.data(), h.bytes.data() + 12, 20);
    return a;
}

Account& MemoryHost::Touch(const Address& address)
{
    auto it = accounts.find(address);
    if (it != accounts.end()) return it->second;
    // Pushed before any change to the new account's fields, so it is undone after them and no
    // field's undo can recreate the account.
    _journal.push_back([this, address] { accounts.erase(address); });
    return accounts[address];
}

// Does not check the balance: the caller must know that `from` covers the value. A zero value or a
// transfer to oneself changes nothing and does not even create the recipient.
void MemoryHost::Transfer(const Address& from, const Address& to, const Word& value)
{
    if (value.IsZero() || from == to) return;
    Account& a = Touch(from);
    Word oldFrom = a.balance;
    a.balance = a.balance - value;
    // Closures hold the address and look the account up again, since a reference could outlive an
    // erased entry.
    _journal.push_back([this, from, oldFrom] { accounts[from].balance = oldFrom; });
    Account& b = Touch(to);
    Word oldTo = b.balance;
    b.balance = b.balance + value;
    _journal.push_back([this, to, oldTo] { accounts[to].balance = oldTo; });
}

// Undoes newest first, as each closure restores the value it saw: a balance that went 5, 7, 9
// returns to 7, then 5. A nested frame that succeeded leaves its entries here, so a failing caller
// undoes them as well.
void MemoryHost::RevertTo(size_t mark)
{
    while (_journal.size() > mark)
    {
        auto undo = std::move(_journal.back());
        _journal.pop_back();
        undo();
    }
}

bool MemoryHost::AccountExists(const Address& address)
{
    auto it = accounts.find(address);
    // An entry with no balance, nonce or code counts as absent, even if it has storage.
    return it != accounts.end() && !it->second.IsEmpty();
}

Bytes32 MemoryHost::GetStorage(const Address& address, const Bytes32& key)
{
    auto it = accounts.find(address);
    if (it == accounts.end()) return {};
    auto s = it->second.storage.find(key);
    return s == it->second.storage.end() ? Bytes32{} : s->second.current;
}

StorageStatus MemoryHost::SetStorage(const Address& address, const Bytes32& key, const Bytes32& value)
{
    Account& account = Touch(address);
    auto found = account.storage.find(key);
    if (found == account.storage.end())
    {
        account.storage[key] = Slot{};
        // Runs after the undo of the value below, whose storage[key] would otherwise leave a slot
        // behind; Create takes any slot for a collision.
        _journal.push_back([this, address, key] { accounts[address].storage.erase(key); });
        found = account.storage.find(key);
    }
    Slot& slot = found->second;
    // Copied before the write: both the status and the undo need the old value.
    const Bytes32 original = slot.original, current = slot.current;
    const StorageStatus status = StorageStatusOf(original, current, value);
    _journal.push_back([this, address, key, current] { accounts[address].storage[key].current = current; });
    slot.current = value;
    return status;
}

Bytes32 MemoryHost::GetBalance(const Address& address)
{
    auto it = accounts.find(address);
    return it == accounts.end() ? Bytes32{} : it->second.balance.ToBytes32();
}

size_t MemoryHost::GetCodeSize(const Address& address)
{
    auto it = accounts.find(address);
    return it == accounts.end() ? 0 : it->second.code.size();
}

Bytes32 MemoryHost::GetCodeHash(const Address& address)
{
    auto it = accounts.find(address);
    // An account with a balance but no code is not empty and gets the hash of zero bytes.
    if (it == accounts.end() || it->second.IsEmpty()) return {};
    return zvm::Keccak256(it->second.code);
}

size_t MemoryHost::CopyCode(const Address& address, size_t offset, uint8_t* buffer, size_t size)
{
    auto it = accounts.find(address);
    // This test keeps the subtraction below from wrapping. With 10 bytes of code, offset 8 and
    // size 32, 2 bytes are copied and the rest of the buffer is left as it was.
    if (it == accounts.end() || offset >= it->second.code.size()) return 0;
    size_t n = std::min(size, it->second.code.size() - offset);
    std::memcpy(buffer, it->second.code.data() + offset, n);
    return n;
}

bool MemoryHost::SelfDestruct(const Address& address, const Address& beneficiary)
{
    Account& self = Touch(address);
    Word balance = self.balance;
    Transfer(address, beneficiary, balance);
    // Since Cancun only a contract created in the same transaction goes away, and
    // each of its self-destructs sends what it holds by then: to itself, burned.
    if (_createdInTx.count(address) == 0) return true;
    // Only the first insertion is journaled, so a later failing frame cannot cancel an earlier
    // destruction.
    if (_destroyed.insert(address).second) _journal.push_back([this, address] { _destroyed.erase(address); });
    if (beneficiary == address)
    {
        // Transfer skipped this case because both addresses are equal, so the balance is cleared
        // here.
        Word old = accounts[address].balance;
        accounts[address].balance = Word();
        _journal.push_back([this, address, old] { accounts[address].balance = old; });
    }
    return true;
}

Result MemoryHost::Call(const zvm::Message& message)
{
    // Counts built-ins and failed frames too, and is never rolled back.
    ++callCount;
    if (message.kind == zvm::CallKind::kCreate || message.kind == zvm::CallKind::kCreate2) return Create(message);
    size_t mark = _journal.size();
    // Comes before the built-in is tried, so built-ins receive value as well. Other kinds move
    // none.
    if (message.kind == zvm::CallKind::kCall) Transfer(message.sender, message.recipient, Word::FromBytes32(message.value));
    if (auto answer = zvm::CallPrecompile(message))
    {
        if (answer->status != StatusCode::kSuccess) RevertTo(mark);
        return std::move(*answer);
    }
    // A copy, because the frame may change or erase accounts while its code runs. A missing
    // account runs empty code.
    std::vector<uint8_t> code;
    auto it = accounts.find(message.codeAddress);
    if (it != accounts.end()) code = it->second.code;
    Result r = zvm::Execute(*this, message, code, options);
    if (r.status != StatusCode::kSuccess) RevertTo(mark);
    return r;
}

Result MemoryHost::Create(const zvm::Message& message)
{
    Account& sender = Touch(message.sender);
    uint64_t nonce = sender.nonce;
    if (nonce == UINT64_MAX) return Result(StatusCode::kFailure, message.gas);
    Address address = message.kind == zvm::CallKind::kCreate ? CreateAddress(message.sender, nonce)
                                                             : Create2Address(message.sender, message.salt, message.input);
    // The nonce and the warm address come before the mark below: failed init code leaves both in
    // place, and only a failure of the calling frame undoes them.
    sender.nonce = nonce + 1;
    _journal.push_back([this, s = message.sender, nonce] { accounts[s].nonce = nonce; });
    AccessAccount(address);

    auto existing = accounts.find(address);
    // A balance alone is no collision, so an address funded beforehand can still be created.
    if (existing != accounts.end() &&
        (!existing->second.code.empty() || existing->second.nonce != 0 || !existing->second.storage.empty()))
        return Result(StatusCode::kFailure, 0);  // address collision: the creation's gas is gone

    size_t mark = _journal.size();
    Account& account = Touch(address);
    uint64_t oldNonce = account.nonce;
    // Set before the init code runs, so contracts it creates itself are numbered from 1.
    account.nonce = 1;
    _journal.push_back([this, address, oldNonce] { accounts[address].nonce = oldNonce; });
    if (_createdInTx.insert(address).second) _journal.push_back([this, address] { _createdInTx.erase(address); });
    Transfer(message.sender, address, Word::FromBytes32(message.value));

    zvm::Message init = message;
    init.recipient = address;
    init.codeAddress = address;
    // The init code is the code to run, not call data, so the frame sees empty input.
    init.input = {};
    std::vector<uint8_t> initCode(message.input.begin(), message.input.end());
    Result r = zvm::Execute(*this, init, initCode, options);
    if (r.status != StatusCode::kSuccess)
    {
        RevertTo(mark);
        return r;
    }
    std::vector<uint8_t> code = std::move(r.output);
    int64_t deposit = zvm::kCodeDepositPerByte * static_cast<int64_t>(code.size());
    // Code that is too long, starts with 0xef or costs more than the gas left fails the creation
    // and takes all its gas, unlike failed init code, whose own result is returned.
    if (code.size() > zvm::kMaxCodeSize || (!code.empty() && code[0] == 0xef) || r.gasLeft < deposit)
    {
        RevertTo(mark);
        return Result(StatusCode::kOutOfGas, 0);
    }
    Account& made = accounts[address];
    made.code = std::move(code);
    _journal.push_back([this, address] { accounts[address].code.clear(); });
    created.push_back(address);
    // pop_back removes the right entry because undoing runs strictly backwards; EmitLog relies on
    // the same.
    _journal.push_back([this] { created.pop_back(); });
    Result ok(StatusCode::kSuccess, r.gasLeft - deposit, r.gasRefund);
    ok.createAddress = address;
    return ok;
}

Bytes32 MemoryHost::GetBlockHash(int64_t number)
{
    // Tests see a hash made from the number alone.
    Word w(static_cast<uint64_t>(number));
    Bytes32 b = w.ToBytes32();
    return zvm::Keccak256(b.bytes);
}

void MemoryHost::EmitLog(const Address& address, std::span<const uint8_t> data, std::span<const Bytes32> topics)
{
    logs.push_back(LogRecord{address, std::vector<Bytes32>(topics.begin(), topics.end()), std::vector<uint8_t>(data.begin(), data.end())});
    _journal.push_back([this] { logs.pop_back(); });
}

zvm::AccessStatus MemoryHost::AccessAccount(const Address& address)
{
    // The insertion is both test and mark. Only a new entry gets an undo, so what was warm before
    // a failed frame stays warm.
    if (!_warmAccounts.insert(address).second) return zvm::AccessStatus::kWarm;
    _journal.push_back([this, address] { _warmAccounts.erase(address); });
    return zvm::AccessStatus::kCold;
}

zvm::AccessStatus MemoryHost::AccessStorage(const Address& address, const Bytes32& key)
{
    auto k = std::make_pair(address, key);
    if (!_warmSlots.insert(k).second) return zvm::AccessStatus::kWarm;
    _journal.push_back([this, k] { _warmSlots.erase(k); });
    return zvm::AccessStatus::kCold;
}

Bytes32 MemoryHost::GetTransientStorage(const Address& address, const Bytes32& key)
{
    auto it = _transient.find({address, key});
    return it == _transient.end() ? Bytes32{} : it->second;
}

void MemoryHost::SetTransientStorage(const Address& address, const Bytes32& key, const Bytes32& value)
{
    auto k = std::make_pair(address, key);
    Bytes32 old = GetTransientStorage(address, key);
    _transient[k] = value;
    // Undoing a first write stores zero instead of erasing the entry; both read the same.
    _journal.push_back([this, k, old] { _transient[k] = old; });
}
}  // namespace zvmtest
