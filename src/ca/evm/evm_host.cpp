/*
 * Answers the interpreter's requests for code, storage, balances and value moves during one run.
 * Call is the centre: it moves the value, then runs code through zvm::Execute, whose nested calls
 * come back to it, or hands a creation to Create. State changes push an undo onto one journal;
 * Call and Create note its length first, and RevertTo plays it back to that mark when the frame
 * fails. Balances combine UtxoBalance with the sums in _moved, while `transfers` lists who pays
 * whom. The order is BeginRun, the run, CommitStorage if it succeeded, then EndRun.
 */
#include "ca/evm/evm_host.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ca/contract_state_at.h"
#include "ca/evm/code_deposit.h"
#include "ca/evm/contract_root_hash.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/evm/gas_schedule.h"
#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "ca/evm/keccak.h"
#include "ca/evm/precompile_hook.h"
#include "ca/ledger_at_height.h"
#include "ca/tx_qualification.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"

using zvm::Address;
using zvm::Bytes32;
using zvm::Result;
using zvm::StatusCode;
using zvm::StorageStatus;

namespace
{
// Big-endian: the lowest byte goes last. 0x0102 gives bytes[31] = 0x02 and bytes[30] = 0x01, with
// the upper 24 bytes zero.
Bytes32 U64ToWord(uint64_t value)
{
    Bytes32 w;
    for (int i = 0; i < 8; ++i)
    {
        w.bytes[31 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return w;
}

// The low 64 bits of a big-endian word.
uint64_t WordLow64(const Bytes32& w)
{
    // Bytes 24 to 31 are shifted in from the highest down, the reverse of U64ToWord: a word ending
    // in 0x01 0x02 gives 0x0102.
    uint64_t v = 0;
    for (int i = 24; i < 32; ++i)
    {
        v = (v << 8) | w.bytes[i];
    }
    return v;
}
}  // namespace

void ZorAccount::set_code(const std::vector<uint8_t>& newCode)
{
    // Code, hash and analysis must change together, because Call looks the analysis up by this
    // hash. A frame already running holds its own reference, so the reset does not take its code
    // away.
    code = newCode;
    codeHash = zvm::Keccak256(code);
    analysis.reset();
}

void ZorAccount::CreateTrie(const std::string& rootHash, const std::string& contractAddress, ContractDataCache* cache)
{
    // If opening the root raises an error, the assignment does not happen and trieLoaded keeps its
    // old value, so an account is not marked loaded with a trie that failed to open.
    trie = rootHash.empty() ? std::make_shared<Trie>(contractAddress, cache)
                            : std::make_shared<Trie>(rootHash, contractAddress, cache);
    trieLoaded = true;
}

void ZorAccount::CreateTrie(const std::string& rootHash, const std::string& contractAddress)
{
    // The same as above for a trie that is opened without a shared cache.
    trie = rootHash.empty() ? std::make_shared<Trie>(contractAddress) : std::make_shared<Trie>(rootHash, contractAddress);
    trieLoaded = true;
}

EvmHost::EvmHost(ContractDataCache* cache, CreatedInBatch* batch) : contractDataCache(cache), createdInBatch(batch) {}

void EvmHost::Fault(int code, const std::string& what)
{
    ERRORLOG("contract run fails: {}", what);
    // The first fault wins: later ones are often its consequences, and the runner should report
    // the cause. The flag is raised in either case.
    if (_fault == 0)
    {
        _fault = code;
    }
    _cancel.store(true);
}

void EvmHost::Journal(Undo undo)
{
    // The memory counted here is given back by RevertTo when the entry is played back, so the two
    // must use the same figure.
    _journal.push_back(std::move(undo));
    zvm::HoldRunMemory(kJournalEntryBytes);
}

void EvmHost::RevertTo(size_t mark)
{
    // Newest first, so that a value changed twice ends at its oldest state: a slot going 1, 2, 3
    // is set back to 2 and then to 1. Undos that resize or pop a list also rely on this order,
    // since they expect later additions to be gone already.
    while (_journal.size() > mark)
    {
        Undo undo = std::move(_journal.back());
        _journal.pop_back();
        undo();
        zvm::ReleaseRunMemory(kJournalEntryBytes);
    }
}

Result EvmHost::FailureResult(const zvm::Message& message) const
{
    // The frame's gas is handed back in full, unlike an address collision or a failed code deposit
    // in Create, which leave none.
    return Result(StatusCode::kFailure, message.gas);
}

void EvmHost::record_account_access(const Address& address)
{
    auto it = accounts.find(address);
    // Both answers are remembered, code found and no code, so repeated opcodes on one address do
    // not go back to the store.
    if ((it != accounts.end() && !it->second.code.empty()) || _noCode.count(address) != 0)
    {
        return;
    }
    const std::string& text = AddressText(address);
    // Create has already put the code of such a contract into its entry, so the ledger need not be
    // asked.
    if (createdContracts.count(text) != 0)
    {
        return;
    }
    std::vector<uint8_t> stored;
    int ret = ContractCodeAt(text, ledger, stored);
    // A failed read is remembered in neither place: the address looks codeless for now, and the
    // next access tries again.
    if (ret < 0)
    {
        ERRORLOG("fail to get contract code");
        return;
    }
    if (ret > 0)
    {
        _noCode.insert(address);
        zvm::HoldRunMemory(kAddressEntryBytes);
        return;
    }
    // The bytes and, once it runs, their analysis.
    zvm::HoldRunMemory(kAddressEntryBytes + 2 * stored.size());
    accounts[address].set_code(stored);
}

bool EvmHost::AccountExists(const Address& address)
{
    // The code must be loaded before the lookup, since an address not touched so far has no entry.
    // Without code, a non-zero balance is enough to exist.
    record_account_access(address);
    auto it = accounts.find(address);
    if (it != accounts.end() && !it->second.code.empty())
    {
        return true;
    }
    return !GetBalance(address).IsZero();
}

ZorAccount* EvmHost::StorageAccount(const Address& address)
{
    // After any fault no further storage is served, not even from tries that are already open: the
    // run is going to be discarded.
    if (_fault != 0)
    {
        return nullptr;
    }
    ZorAccount& account = accounts[address];
    // Also true for a contract created in this run: Create gives it an empty trie, so no root hash
    // is looked for that could not be found yet.
    if (account.trieLoaded)
    {
        return &account;
    }
    const std::string text = AddressText(address);
    std::string root;
    int ret = GetContractRootHash(text, root, contractDataCache, ledger);
    if (ret != 0)
    {
        Fault(kFaultRootHash, "no root hash of " + text + ", ret: " + std::to_string(ret));
        return nullptr;
    }
    try
    {
        account.CreateTrie(root, text, contractDataCache);
    }
    catch (const std::exception& e)
    {
        Fault(kFaultTrieRecord, "trie of " + text + " unreadable: " + e.what());
        return nullptr;
    }
    loadedContracts.insert(text);
    return &account;
}

StorageValue* EvmHost::Slot(const Address& address, const Bytes32& key)
{
    ZorAccount* account = StorageAccount(address);
    if (account == nullptr)
    {
        return nullptr;
    }
    // A slot is read from the trie once; later reads and writes work on this copy. It stays after
    // a revert, because the undos put its fields back to what they were.
    auto found = account->storage.find(key);
    if (found != account->storage.end())
    {
        return &found->second;
    }
    StorageValue slot;
    try
    {
        std::string stored = account->trie->Get(zvm::Hex(key));
        // An empty answer means the trie lacks the slot: it reads as zero and inTrie stays false,
        // which CommitStorage needs to know.
        if (!stored.empty())
        {
            auto value = zvm::Bytes32FromHex(stored);
            if (!value)
            {
                Fault(kFaultTrieRecord, "slot value is no word: " + stored);
                return nullptr;
            }
            slot.original = *value;
            slot.value = *value;
            slot.inTrie = true;
        }
    }
    catch (const std::exception& e)
    {
        Fault(kFaultTrieRecord, std::string("trie read failed: ") + e.what());
        return nullptr;
    }
    zvm::HoldRunMemory(kStorageSlotBytes);
    // Pointers into a std::map stay valid while other slots are added, so callers may use the
    // returned slot after further lookups.
    return &account->storage.emplace(key, slot).first->second;
}

Bytes32 EvmHost::GetStorage(const Address& address, const Bytes32& key)
{
    StorageValue* slot = Slot(address, key);
    return slot == nullptr ? Bytes32{} : slot->value;
}

StorageStatus EvmHost::SetStorage(const Address& address, const Bytes32& key, const Bytes32& value)
{
    StorageValue* slot = Slot(address, key);
    if (slot == nullptr)
    {
        // The slot could not be loaded, so nothing is written or journaled. The status is only a
        // filler, as the fault has already cancelled the run.
        return StorageStatus::kAssigned;
    }
    const Bytes32 original = slot->original, current = slot->value;
    const StorageStatus status = StorageStatusOf(original, current, value);
    // The old dirty mark is restored with the value, so an inner failure does not lose an outer
    // write. If the outer frame wrote 5 and an inner one writes 7 and fails, the slot is back at 5
    // and still dirty.
    const bool wasDirty = slot->dirty;
    Journal([this, address, key, current, wasDirty] {
        StorageValue& s = accounts[address].storage[key];
        s.value = current;
        s.dirty = wasDirty;
    });
    slot->value = value;
    slot->dirty = true;
    return status;
}

uint64_t EvmHost::UtxoBalance(const Address& address)
{
    auto it = _utxoBalances.find(address);
    if (it != _utxoBalances.end())
    {
        return it->second;
    }
    const std::string& text = AddressText(address);
    uint64_t balance = 0;
    const int ret = ledger != nullptr ? ledger->Balance(text, balance) : GetBalanceByUtxo(text, balance);
    if (ret != 0)
    {
        balance = 0;
    }
    // A failed read is kept as 0 too, so the balance cannot change between two questions within
    // the run. What the run itself moves is not in this figure; RunningBalance adds it.
    _utxoBalances.emplace(address, balance);
    return balance;
}

Bytes32 EvmHost::GetBalance(const Address& address)
{
    record_account_access(address);
    return U64ToWord(RunningBalance(address));
}

size_t EvmHost::GetCodeSize(const Address& address)
{
    record_account_access(address);
    auto it = accounts.find(address);
    if (it == accounts.end())
    {
        DEBUGLOG("can't find code of address {}", AddressText(address));
        return 0;
    }
    return it->second.code.size();
}

Bytes32 EvmHost::GetCodeHash(const Address& address)
{
    record_account_access(address);
    auto it = accounts.find(address);
    if (it != accounts.end() && !it->second.code.empty())
    {
        return it->second.codeHash;
    }
    // An existing account without code has the hash of no bytes.
    static const Bytes32 kNoCodeHash = zvm::Keccak256({});
    // Without code, the balance decides between the two answers: the hash of no bytes for an
    // account that holds something, the zero word for one that holds nothing.
    if (!GetBalance(address).IsZero())
    {
        return kNoCodeHash;
    }
    return {};
}

size_t EvmHost::CopyCode(const Address& address, size_t offset, uint8_t* buffer, size_t size)
{
    record_account_access(address);
    auto it = accounts.find(address);
    if (it == accounts.end() || offset >= it->second.code.size())
    {
        return 0;
    }
    // The copy stops at the end of the code: with 100 bytes of code, offset 90 and size 32, 10
    // bytes are written and 10 is returned. The rest of the buffer is left untouched. The check
    // above keeps the subtraction from wrapping.
    size_t n = std::min(size, it->second.code.size() - offset);
    std::memcpy(buffer, it->second.code.data() + offset, n);
    return n;
}

void EvmHost::AppendTransfers(std::vector<TransferInfo>& list)
{
    if (list.empty())
    {
        return;
    }
    // Entries added from outside must reach the running balances before the counter jumps to the
    // end of the list below, or they would be skipped.
    TakeOutsideTransfers();
    const size_t before = transfers.size();
    for (auto& t : list)
    {
        transfers.push_back(std::move(t));
    }
    // The run's own entries move value through MoveValue, not here.
    _transfersTaken = transfers.size();
    Journal([this, before] {
        transfers.resize(before);
        _transfersTaken = before;
    });
}

int EvmHost::getContractTransfer(uint64_t amount, const std::string& from, const std::string& to,
                                 std::vector<TransferInfo>& out)
{
    if (amount == 0)
    {
        return 0;
    }
    // Done before the loop lowers any amount: an outside entry has to enter the running balances
    // with its full value. On -1 some entries may already be changed, so the caller has to revert
    // to its mark.
    TakeOutsideTransfers();
    for (size_t i = 0; i < transfers.size(); ++i)
    {
        TransferInfo& t = transfers[i];
        // Only entries `from` received and still has something left of are drawn on, oldest first.
        if (t.amount == 0 || t.to != from)
        {
            continue;
        }
        const uint64_t old = t.amount;
        // The undo keeps the index, not the reference, because the vector may move its elements
        // when it grows.
        Journal([this, i, old] { transfers[i].amount = old; });
        // One earlier receipt covers the rest. If X gave `from` 30 and 20 are passed on, that
        // entry drops to 10 and `out` gets X to `to` with 20, followed by the final entry with
        // amount 0.
        if (t.amount >= amount)
        {
            t.amount -= amount;
            out.push_back({t.from, to, amount});
            amount = 0;
            break;
        }
        // Value going back to the address it came from cancels out: the earlier entry is emptied
        // and no new transfer is listed.
        if (t.from != to)
        {
            out.push_back({t.from, to, t.amount});
        }
        amount -= t.amount;
        t.amount = 0;
        const uint64_t bal = UtxoBalance(evm_utils::StringToEvmAddr(from));
        auto spent = spentAmounts.find(from);
        const bool had = spent != spentAmounts.end();
        const uint64_t oldSpent = had ? spent->second : 0;
        Journal([this, from, had, oldSpent] {
            if (had)
                spentAmounts[from] = oldSpent;
            else
                spentAmounts.erase(from);
        });
        uint64_t& entry = spentAmounts[from];
        entry += amount;
        if (entry > bal)
        {
            ERRORLOG("fromAddr:{}, balance:{} < amount:{} failed!", from, bal, entry);
            return -1;
        }
    }
    out.push_back({from, to, amount});
    return 0;
}

bool EvmHost::SelfDestruct(const Address& address, const Address& beneficiary)
{
    record_account_access(address);
    selfDestructed.push_back({address, beneficiary});
    zvm::HoldRunMemory(kAddressEntryBytes);
    Journal([this] {
        // The record may or may not have been counted by Call yet. If it was, the count is taken
        // back first, so that the address can be called again after the revert.
        if (_destructsTaken == selfDestructed.size())
        {
            const Address gone = selfDestructed.back().selfdestructed;
            if (--_destructed[gone] == 0) _destructed.erase(gone);
            --_destructsTaken;
        }
        selfDestructed.pop_back();
        zvm::ReleaseRunMemory(kAddressEntryBytes);
    });
    TakeOutsideTransfers();
    const std::string f = AddressText(address), t = AddressText(beneficiary);
    // Taken before the list is rewritten, and used whole for MoveValue at the end, while the list
    // receives only what the redirected entries do not cover.
    const uint64_t balance = RunningBalance(address);
    uint64_t amount = balance;
    for (size_t i = 0; i < transfers.size(); ++i)
    {
        TransferInfo& entry = transfers[i];
        if (entry.amount == 0 || entry.to != f)
        {
            continue;
        }
        // Value received in the run is redirected at its source instead of being passed on. With a
        // balance of 100, of which X paid 30, X's entry now names the beneficiary and the last
        // entry carries the other 70.
        amount -= std::min(amount, entry.amount);
        const std::string oldTo = entry.to;
        Journal([this, i, oldTo] { transfers[i].to = oldTo; });
        entry.to = t;
    }
    DEBUGLOG("fromAddr:{}, toAddr:{}, amount:{}", f, t, amount);
    std::vector<TransferInfo> rest{{f, t, amount}};
    AppendTransfers(rest);
    // AppendTransfers marks its entry as already taken, so the balances change here and the value
    // is not counted twice.
    MoveValue(address, beneficiary, balance);
    return true;
}

std::string EvmHost::calculateCreate2Address(const zvm::Message& message)
{
    // The hashed text is 85 bytes: the 0xff prefix, 20 of the sender, 32 of the salt and 32 of the
    // hash of the init code. The last 20 bytes of the result are the address.
    std::vector<uint8_t> data{0xff};
    data.insert(data.end(), message.sender.bytes.begin(), message.sender.bytes.end());
    data.insert(data.end(), message.salt.bytes.begin(), message.salt.bytes.end());
    Bytes32 codeHash = zvm::Keccak256(message.input);
    data.insert(data.end(), codeHash.bytes.begin(), codeHash.bytes.end());
    Bytes32 h = zvm::Keccak256(data);
    Address a;
    std::memcpy(a.bytes.data(), h.bytes.data() + 12, 20);
    return evm_utils::EvmAddrToString(a);
}

std::string EvmHost::CalculateCreateAddress(const Address& creator, int64_t nonce)
{
    // The transaction's sender is part of it, so two senders through one factory at
    // the same counter get different addresses.
    return GenerateAddr(evm_utils::EvmAddrToString(creator) + evm_utils::EvmAddrToString(txContext.origin) +
                        std::to_string(nonce));
}

bool EvmHost::HoldsCode(const Address& address)
{
    const std::string text = evm_utils::EvmAddrToString(address);
    // The cheap checks come first: this run, then the batch, then loaded code, and the ledger
    // records only after those.
    if (createdContracts.count(text) != 0)
    {
        return true;
    }
    if (createdInBatch != nullptr && createdInBatch->Contains(address))
    {
        return true;
    }
    record_account_access(address);
    auto it = accounts.find(address);
    if (it != accounts.end() && !it->second.code.empty())
    {
        return true;
    }
    // Created by an earlier transaction of the batch: its storage is in the cache.
    std::string root;
    if (contractDataCache != nullptr && contractDataCache->get(text + "_rootHash", root))
    {
        return true;
    }
    // A nonce or storage collides as code does. A contract record in the ledger
    // (code or not) means a creation there, whose storage root it keeps; an address
    // that deployed contracts has a nonce. A store that cannot answer counts as taken.
    std::string latest;
    if (LatestContractTxAt(text, ledger, latest) != kContractAbsentAtHeight)
    {
        return true;
    }
    // With a ledger given, the count comes from it alone, so the answer does not depend on what
    // the store holds at the moment.
    if (ledger != nullptr)
    {
        return ledger->DeployedCount(text) != 0;
    }
    DBReader reader;
    std::vector<std::string> deployed;
    const DBStatus nonce = reader.GetContractAddrByDeployerAddr(text, deployed);
    if (nonce != DB_NOT_FOUND && nonce != DB_SUCCESS)
    {
        ERRORLOG("can't read the contracts deployed by {}, status: {}", text, static_cast<int>(nonce));
        return true;
    }
    return nonce == DB_SUCCESS && !deployed.empty();
}

Result EvmHost::Create(const zvm::Message& message, uint64_t value)
{
    std::string text;
    if (message.kind == zvm::CallKind::kCreate)
    {
        // Raised before use: with the counter at 3, the address is made from 4.
        ++createNonce;
        Journal([this] { --createNonce; });
        text = CalculateCreateAddress(message.sender, createNonce);
    }
    else
    {
        text = calculateCreate2Address(message);
    }
    const Address address = evm_utils::StringToEvmAddr(text);
    // The new address becomes warm before the collision check. This entry and the counter's lie
    // before the mark taken below, so it is Call's own mark that undoes them.
    AccessAccount(address);
    if (HoldsCode(address))
    {
        DEBUGLOG("contract address collision: {}", text);
        // A collision uses up all the gas of the creation.
        return Result(StatusCode::kFailure, 0);
    }
    const size_t mark = _journal.size();
    ZorAccount& account = accounts[address];
    // The constructor starts from empty storage and an empty trie, already marked as loaded, so
    // its first storage access does not ask for a root hash.
    account.storage.clear();
    account.CreateTrie("", text);
    std::vector<TransferInfo> list;
    if (getContractTransfer(value, AddressText(message.sender), text, list) != 0)
    {
        RevertTo(mark);
        return FailureResult(message);
    }
    AppendTransfers(list);
    MoveValue(message.sender, address, value);

    zvm::Message init = message;
    // The init code runs as the new contract itself: storage and value belong to the new address.
    // The code is passed separately, so the call data the constructor sees is empty.
    init.recipient = address;
    init.codeAddress = address;
    init.input = {};
    const std::vector<uint8_t> initCode(message.input.begin(), message.input.end());
    std::string runtime;
    Result r;
    if (ZorEvm::SynchronousExecuteByEvm(init, initCode, *this, runtime, r) != 0)
    {
        // Takes back the value transfer and what the constructor did, and passes on the result as
        // the execution left it.
        RevertTo(mark);
        return r;
    }
    std::vector<uint8_t> made = std::move(r.output);
    int64_t gasLeft = r.gasLeft;
    // What the constructor returned becomes the contract's code, provided the remaining gas pays
    // for keeping it; otherwise nothing of the creation stays and no gas is left.
    if (!zvm::DepositCode(made, gasLeft))
    {
        RevertTo(mark);
        return Result(StatusCode::kOutOfGas, 0);
    }
    createdContracts[text] = runtime;
    // Needed although the creation succeeded: a calling frame may still fail later, and then the
    // contract must be gone as well.
    Journal([this, text] { createdContracts.erase(text); });
    accounts[address].set_code(made);
    // set_code with no bytes would leave the hash of empty input, so the hash is zeroed separately
    // to match an account that never had code.
    Journal([this, address] { accounts[address].set_code({}); accounts[address].codeHash = Bytes32{}; });
    Result ok(StatusCode::kSuccess, gasLeft, r.gasRefund);
    ok.createAddress = address;
    return ok;
}

Result EvmHost::Call(const zvm::Message& message)
{
    record_account_access(message.recipient);
    // New self-destruct records are counted once, so the check below is a single lookup however
    // long the list is.
    while (_destructsTaken < selfDestructed.size())
    {
        ++_destructed[selfDestructed[_destructsTaken++].selfdestructed];
    }
    // A contract that destroyed itself earlier in this run can no longer be called; the caller
    // gets its gas back. If the destruction was reverted, the count is gone and the call proceeds.
    if (_destructed.count(message.codeAddress) != 0)
    {
        DEBUGLOG("Contract selfdestructs addr:{}", AddressText(message.codeAddress));
        return FailureResult(message);
    }
    const uint64_t value = WordLow64(message.value);
    if (message.kind == zvm::CallKind::kCreate || message.kind == zvm::CallKind::kCreate2)
    {
        // Taken ahead of Create, so that a failure also restores the create counter and the warm
        // mark, which Create sets before its own mark.
        const size_t mark = _journal.size();
        Result r = Create(message, value);
        if (r.status != StatusCode::kSuccess)
        {
            RevertTo(mark);
        }
        return r;
    }
    // Taken before the value moves: a callee that fails must also give the value back.
    const size_t mark = _journal.size();
    // Only a plain call moves value: a delegate call runs with its caller's value and
    // a call-code's value stays with the caller, who is also the recipient.
    if (message.kind == zvm::CallKind::kCall && value != 0)
    {
        std::vector<TransferInfo> list;
        if (getContractTransfer(value, AddressText(message.sender), AddressText(message.recipient), list) != 0)
        {
            RevertTo(mark);
            return FailureResult(message);
        }
        AppendTransfers(list);
        MoveValue(message.sender, message.recipient, value);
    }
    if (zvm::IsPrecompileAddress(message.codeAddress))
    {
        // When no answer comes back, the address is treated like any other and its code is looked
        // up below.
        if (auto answer = zvm::CallPrecompile(message))
        {
            if (answer->status != StatusCode::kSuccess)
            {
                RevertTo(mark);
            }
            return std::move(*answer);
        }
    }
    record_account_access(message.codeAddress);
    auto it = accounts.find(message.codeAddress);
    if (it == accounts.end() || it->second.code.empty())
    {
        DEBUGLOG("no code at {}, sender: {}", AddressText(message.codeAddress), AddressText(message.sender));
        // Calling an address without code is a plain payment: it succeeds, uses no gas here, and
        // the transfer made above stays.
        return Result(StatusCode::kSuccess, message.gas);
    }
    // The recipient's trie is opened before the first instruction, so an unreadable root ends the
    // call here. The other kinds open a trie when storage is first touched.
    if (message.kind == zvm::CallKind::kCall && StorageAccount(message.recipient) == nullptr)
    {
        RevertTo(mark);
        return FailureResult(message);
    }
    // The account's analysis, made at its first frame of the run: no frame copies or
    // hashes the code again. The frame keeps its own reference.
    ZorAccount& callee = it->second;
    if (!callee.analysis)
    {
        callee.analysis = zvm::CachedAnalysis(callee.code, callee.codeHash);
    }
    const std::shared_ptr<const zvm::CodeAnalysis> analysis = callee.analysis;
    zvm::Result r = zvm::Execute(*this, message, analysis);
    DEBUGLOG("ContractAddress: {} , Result: {}", AddressText(message.codeAddress), static_cast<int>(r.status));
    // State is undone, but the result is still returned with its output, so the caller can read
    // the revert data.
    if (r.status != StatusCode::kSuccess)
    {
        DEBUGLOG("Output:   {}\n", zvm::Hex(std::span<const uint8_t>(r.output)));
        RevertTo(mark);
    }
    return r;
}

Bytes32 EvmHost::GetBlockHash(int64_t /*number*/)
{
    return blockHash;
}

void EvmHost::EmitLog(const Address& address, std::span<const uint8_t> data, std::span<const Bytes32> topics)
{
    logs.push_back(log_record{address, std::vector<uint8_t>(data.begin(), data.end()),
                              std::vector<Bytes32>(topics.begin(), topics.end())});
    // Example: 32 bytes of data and two topics count 96 bytes, and the journal entry adds its own
    // 128. The undo releases the same 96.
    const size_t held = data.size() + topics.size() * sizeof(Bytes32);
    zvm::HoldRunMemory(held);
    Journal([this, held] {
        logs.pop_back();
        zvm::ReleaseRunMemory(held);
    });
}

zvm::AccessStatus EvmHost::AccessAccount(const Address& address)
{
    if (zvm::IsPrecompileAddress(address))
    {
        return zvm::AccessStatus::kWarm;
    }
    // The insertion itself tells whether this is the first access. If the frame fails, the address
    // turns cold again.
    if (!accountAccesses.insert(address).second)
    {
        return zvm::AccessStatus::kWarm;
    }
    Journal([this, address] { accountAccesses.erase(address); });
    return zvm::AccessStatus::kCold;
}

zvm::AccessStatus EvmHost::AccessStorage(const Address& address, const Bytes32& key)
{
    // Asking for the status already loads the slot, so the read or write that follows finds it in
    // memory.
    StorageValue* slot = Slot(address, key);
    if (slot == nullptr)
    {
        return zvm::AccessStatus::kWarm;
    }
    if (slot->accessStatus == zvm::AccessStatus::kWarm)
    {
        return zvm::AccessStatus::kWarm;
    }
    slot->accessStatus = zvm::AccessStatus::kWarm;
    Journal([this, address, key] { accounts[address].storage[key].accessStatus = zvm::AccessStatus::kCold; });
    return zvm::AccessStatus::kCold;
}

Bytes32 EvmHost::GetTransientStorage(const Address& address, const Bytes32& key)
{
    auto it = _transient.find({address, key});
    return it == _transient.end() ? Bytes32{} : it->second;
}

void EvmHost::SetTransientStorage(const Address& address, const Bytes32& key, const Bytes32& value)
{
    // Only the first write to a key counts memory. Undoing it leaves the entry in place with a
    // zero word, which reads the same as a missing one.
    auto k = std::make_pair(address, key);
    auto it = _transient.find(k);
    Bytes32 old;
    if (it == _transient.end())
    {
        zvm::HoldRunMemory(kTransientEntryBytes);
        _transient.emplace(k, value);
    }
    else
    {
        old = it->second;
        it->second = value;
    }
    Journal([this, k, old] { _transient[k] = old; });
}

void EvmHost::BeginRun(const zvm::Message& message)
{
    // Inserted without a journal entry, so these addresses stay warm whatever frame is reverted
    // later.
    accountAccesses.insert(message.sender);
    accountAccesses.insert(message.recipient);
    accountAccesses.insert(txContext.coinbase);
    // The top-level transfer must already be in `transfers` at this point; from here on the
    // contract sees it in its balance.
    TakeOutsideTransfers();
}

int EvmHost::CommitStorage()
{
    if (_fault != 0)
    {
        return _fault;
    }
    for (auto& [address, account] : accounts)
    {
        for (const auto& [key, slot] : account.storage)
        {
            // A slot the trie lacks is stored even when it is written with zero: the
            // trie has no deletion, and every node must end with the same root.
            if (!slot.dirty || (slot.inTrie && slot.value == slot.original))
            {
                // A slot that was 5, became 7 and returned to 5 is dirty but needs no write, since
                // the trie already holds 5.
                continue;
            }
            try
            {
                account.trie->Update(zvm::Hex(key), zvm::Hex(slot.value));
            }
            catch (const std::exception& e)
            {
                // Slots handled before this one are already in their tries, so the caller must
                // discard the run and not call this again.
                Fault(kFaultTrieRecord, std::string("trie write failed: ") + e.what());
                return _fault;
            }
        }
    }
    return 0;
}

void EvmHost::EndRun()
{
    _transient.clear();
    // With the undos gone, the run's changes are final and can no longer be reverted.
    _journal.clear();
}

const std::string& EvmHost::AddressText(const Address& address)
{
    auto it = _texts.find(address);
    if (it != _texts.end())
    {
        return it->second;
    }
    zvm::HoldRunMemory(kAddressEntryBytes);
    // The returned reference stays valid while other addresses are added, so callers may keep it
    // across further lookups.
    return _texts.emplace(address, evm_utils::EvmAddrToString(address)).first->second;
}

void EvmHost::TakeOutsideTransfers()
{
    // Picks up where the last call stopped, so an entry is counted once. These sums get no undo.
    // An entry from an address to itself raises both sides and leaves the balance as it was.
    while (_transfersTaken < transfers.size())
    {
        const TransferInfo& t = transfers[_transfersTaken++];
        Moved& from = _moved[evm_utils::StringToEvmAddr(t.from)];
        Moved& to = _moved[evm_utils::StringToEvmAddr(t.to)];
        from.out += t.amount;
        to.in += t.amount;
    }
}

uint64_t EvmHost::RunningBalance(const Address& address)
{
    TakeOutsideTransfers();
    uint64_t balance = UtxoBalance(address);
    auto it = _moved.find(address);
    if (it != _moved.end())
    {
        // Incoming value is added before the outgoing is taken off, so money received and passed
        // on in the run does not hit the floor early: 0 unspent, 30 in and 20 out gives 10.
        balance += it->second.in;
        balance = balance > it->second.out ? balance - it->second.out : 0;
    }
    return balance;
}

void EvmHost::MoveValue(const Address& from, const Address& to, uint64_t amount)
{
    // A transfer to oneself changes no balance, so it needs neither sums nor an undo.
    if (amount == 0 || from == to)
    {
        return;
    }
    TakeOutsideTransfers();
    // A first entry for an address is counted against the memory limit before the lines below
    // create it.
    for (const Address* a : {&from, &to})
    {
        if (_moved.count(*a) == 0)
        {
            zvm::HoldRunMemory(kAddressEntryBytes);
        }
    }
    _moved[from].out += amount;
    _moved[to].in += amount;
    Journal([this, from, to, amount] {
        _moved[from].out -= amount;
        _moved[to].in -= amount;
    });
}
