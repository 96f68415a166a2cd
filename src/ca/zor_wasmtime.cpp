/*
 * Carries out the calls a contract makes to its host and holds what they leave behind.
 * _wasm_time_init wraps the free functions below as named callers in the registry. The current
 * contract address and its store have to be set in StoreManager beforehand, because storage
 * access, transfers and self-destruction all start from that address. Storage calls go on to the
 * contract's trie, while transfers and destructions are only appended to StoreManager's lists, so
 * no funds move here. Host functions return no status code: a refusal is left in a thread-local
 * error, which the same thread has to collect after the call.
 */
#include "ca/zor_wasmtime.h"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <system_error>

#include "ca/tx_qualification.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/ca_console.h"
#include "utils/magic_singleton.h"
#include "utils/sutil.h"

namespace
{
// One error per thread, although the WasmtimeVMhost object that reads and writes it is shared. An
// error set on one thread can't be seen from another.
thread_local wasmtime::_Error _host_error;

void PrintLine(const std::string& text)
{
    std::cout << text << std::endl;
}

// The file and line are parameters so that the console shows the place of the refusal rather than
// this helper.
void SetHostErrorAndPrint(const char* file, int line, const std::string& text, int32_t code)
{
    MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance()->SetHostError(text, code);
    ZOR::PrintHostError(file, line, text);
}

// With zeroOnFailure a failed lookup gives "0" whatever was written to balance. Without it the
// return code is ignored and the text is whatever balance holds after the call, starting from 0.
std::string BalanceText(const std::string& address, bool zeroOnFailure)
{
    uint64_t balance = 0;
    const int ret = GetBalanceByUtxo(address, balance);
    if (ret != 0 && zeroOnFailure)
    {
        return "0";
    }
    return std::to_string(balance);
}

// The current contract's store; none: the host error kHostNoStore.
std::shared_ptr<ZOR::WasmStore> CurrentStore()
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = manager->getCurrentContractAddr();
    auto store = manager->GetStore(contract);
    // The trie pointer is a public member and could be reset after SetStore accepted the store, so
    // it is tested again before use.
    if (!store || !store->trie)
    {
        // Only the host error is set here, because StoreManager::GetStore has already printed the
        // console line when it finds no entry.
        MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance()->SetHostError("not found contract " + contract,
                                                                          ZOR::kHostNoStore);
        return nullptr;
    }
    return store;
}

// A key or value comes from the contract: the trie refuses what it cannot store
// (and fails on a damaged record) by raising, which must end here.
void SetStoreValue(const std::string& key, const std::string& value)
{
    auto store = CurrentStore();
    // CurrentStore has already recorded the error, so returning is enough.
    if (!store)
    {
        return;
    }
    try
    {
        store->InsterValue(key, value);
    }
    catch (const TrieException& e)
    {
        // The exception's own detail goes to the log only; the contract side gets the fixed text
        // and the code.
        ERRORLOG("SetStore fail: {}", dev::CommentOf(e));
        SetHostErrorAndPrint(__FILE__, __LINE__, "SetStore fail", ZOR::kHostStoreFail);
    }
}

// An empty result can accompany a failure, so the caller has to look at the host error code to
// recognise one.
std::string GetStoreValue(const std::string& key)
{
    auto store = CurrentStore();
    if (!store)
    {
        return std::string();
    }
    try
    {
        return store->GetValue(key);
    }
    catch (const TrieException& e)
    {
        ERRORLOG("GetStore fail: {}", dev::CommentOf(e));
        SetHostErrorAndPrint(__FILE__, __LINE__, "GetStore fail", ZOR::kHostStoreFail);
        return std::string();
    }
}

// Decimal digits only, of a value that fits 64 bits.
bool IsAmountText(const std::string& text)
{
    // The length limit also bounds leading zeros, which from_chars would accept without end: 21
    // characters of zeros ending in 1 are refused although the value is 1.
    if (text.empty() || text.size() > ZOR::kMaxAmountDigits)
    {
        return false;
    }
    uint64_t value = 0;
    // For an unsigned target from_chars takes no sign or space and stops at the first non-digit.
    // "12a" parses as 12 but leaves end at the 'a', so it is refused; "18446744073709551616" has
    // 20 digits and fails as out of range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Records a request to pay and neither checks nor changes a balance. The checks run before
// anything is stored, so a refused call leaves the list as it was.
void Transfer(const std::string& target, const std::string& amount)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = manager->getCurrentContractAddr();
    if (contract.empty())
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "Transfer fail: no contract is executed", ZOR::kHostNoContract);
        return;
    }
    // A transfer to text that is no address could never be paid out.
    if (!isValidAddress(target))
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "Transfer fail: invalid target address", ZOR::kHostBadTarget);
        return;
    }
    if (!IsAmountText(amount))
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "Transfer fail: invalid amount", ZOR::kHostBadAmount);
        return;
    }
    // The paying side is the current contract, not an argument, so a contract can't name another
    // one as the source. The amount is kept as the text given: "007" stays "007".
    const int ret = manager->InstertTransationTarget(contract, ZOR::transation_target{amount, contract, target});
    // Both refusals of the list give the contract the same code; the log keeps ret to tell them
    // apart.
    if (ret != 0)
    {
        ERRORLOG("InstertTransationTarget fail, contract:{} ret:{}", contract, ret);
        SetHostErrorAndPrint(__FILE__, __LINE__, "Transfer fail: too many transfers", ZOR::kHostTransferLimit);
    }
}

void Selfdestruct(const std::string& contract, const std::string& target)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    // The owner check below is about the node's account, not the contract: without
    // this one a contract could destroy any other contract the same account deployed.
    if (contract.empty() || contract != manager->getCurrentContractAddr())
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "Selfdestruct fail: not the executed contract", ZOR::kHostNotSelf);
        return;
    }
    if (!isValidAddress(target))
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "Selfdestruct fail: invalid target address", ZOR::kHostBadTarget);
        return;
    }
    std::string deployHash;
    DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr, contractAddr:{}, DBContractPreHash:{}", contract, deployHash);
    DBReader reader;
    // The owner is who deployed the contract, not who called it last.
    if (reader.ReadData(db_key::kContractAddr2DeployUtxo + contract, deployHash) != DB_SUCCESS)
    {
        ZOR::PrintHostError(__FILE__, __LINE__, "GetContractDeployUtxoByContractAddr fail");
        deployHash.clear();
    }
    DEBUGLOG("AAABBBCCC GetTransactionByHash end");
    std::string raw;
    if (reader.GetTransactionByHash(deployHash, raw) != DB_SUCCESS)
    {
        MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance()->SetHostError("GetTransactionByHash fail",
                                                                          ZOR::kHostTxReadFail);
        ZOR::PrintHostError(__FILE__, __LINE__, " GetTransactionByHash fail");
        return;
    }
    CTransaction tx;
    if (!tx.ParseFromString(raw))
    {
        SetHostErrorAndPrint(__FILE__, __LINE__, "ParseFromString tx  fail", ZOR::kHostTxParseFail);
        return;
    }
    // This is the node's default account, which has to match the first owner of the deploying
    // transaction.
    const std::string caller = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    // The size is tested first because owner(0) may not be read from an empty list.
    if (tx.utxo().owner_size() == 0 || tx.utxo().owner(0) != caller)
    {
        SetHostErrorAndPrint(__FILE__, __LINE__,
                             "The contract destruction error is executed, and the current account is not the "
                             "contract owner",
                             ZOR::kHostNotOwner);
        return;
    }
    // Paying a balance out twice, or without end, is refused.
    const int ret = manager->AddDestruction(ZOR::destruction_information{contract, target, BalanceText(contract, true)});
    if (ret != 0)
    {
        ERRORLOG("AddDestruction fail, contract:{} ret:{}", contract, ret);
        // The two causes share one code and differ only in the message.
        SetHostErrorAndPrint(__FILE__, __LINE__, ret == -1 ? "Selfdestruct fail: already destroyed"
                                                           : "Selfdestruct fail: too many destructions",
                             ZOR::kHostDestructionLimit);
    }
}
}  // namespace

namespace ZOR
{
// The escape sequence turns the text red and Reset ends the colour, so later console output isn't
// affected.
void PrintHostError(const char* file, int line, const std::string& text)
{
    std::cout << Sutil::Format("\033[31mError:[%s:%s]:%s%s", LogSourcePath(file), line, text, CaConsole::Reset())
              << std::endl;
}

// Called from the catch handlers of WASMTIMECaller::Call. The console line therefore points here,
// and only the text tells what was raised.
void HostCallFailed(const std::string& what)
{
    ERRORLOG("host function fail: {}", what);
    SetHostErrorAndPrint(__FILE__, __LINE__, "host function fail: " + what, kHostCallFailed);
}

// The caller must come from new and must not be deleted elsewhere. Registering a name again
// invalidates pointers that GetHostFunction gave out for it.
void WasmtimeVMhost::RegisterHostFunction(const std::string& name, HostCallerBase* caller)
{
    _hostFunctions[name].reset(caller);
}

HostCallerBase* WasmtimeVMhost::GetHostFunction(const std::string& name) const
{
    // Uses find because operator[] would add an empty entry for an unknown name.
    auto it = _hostFunctions.find(name);
    return it == _hostFunctions.end() ? nullptr : it->second.get();
}

// Overwrites an error that has not been collected yet, so the last one on the thread wins.
void WasmtimeVMhost::SetHostError(const std::string& message, int32_t code)
{
    _host_error.errorText = message;
    _host_error.errorCode = code;
}

// The copy is taken before the reset. A second call returns code 0 with the old text, so test the
// code and not the text.
wasmtime::_Error WasmtimeVMhost::GetHostError()
{
    wasmtime::_Error copy = _host_error;
    _host_error.errorCode = 0;
    return copy;
}

void WasmStore::InsterValue(const std::string& key, const std::string& value)
{
    trie->Update(key, value);
}

std::string WasmStore::GetValue(const std::string& key)
{
    return trie->Get(key);
}

std::shared_ptr<WasmStore> StoreManager::GetStore(const std::string& contractAddr)
{
    {
        // The lock ends with this block, so the console output below doesn't hold up other
        // threads. The shared pointer returned keeps a store alive even if SetStore replaces it
        // meanwhile.
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _stores.find(contractAddr);
        if (it != _stores.end())
        {
            return it->second;
        }
    }
    PrintHostError(__FILE__, __LINE__, Sutil::Format("not found contract %s", contractAddr));
    return nullptr;
}

int StoreManager::SetStore(const std::string& contractAddr, std::shared_ptr<WasmStore> store)
{
    if (!isValidAddress(contractAddr))
    {
        ERRORLOG("SetStore: invalid contract address {}", contractAddr);
        return -1;
    }
    if (!store || !store->trie)
    {
        ERRORLOG("SetStore: no trie for {}", contractAddr);
        return -2;
    }
    // The trie keeps its nodes under its own contract's records.
    if (store->trie->ContractAddress() != contractAddr)
    {
        ERRORLOG("SetStore: the trie of {} given for {}", store->trie->ContractAddress(), contractAddr);
        return -3;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // The limit applies to new addresses only: with 4096 stores held, one of them can still be
    // replaced, but another address gets -4.
    if (_stores.size() >= kMaxContractStores && _stores.find(contractAddr) == _stores.end())
    {
        ERRORLOG("SetStore: {} stores already, {} refused", _stores.size(), contractAddr);
        return -4;
    }
    _stores[contractAddr] = std::move(store);
    return 0;
}

int StoreManager::InstertTransationTarget(const std::string& contractAddr, const transation_target& target)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _transationTargets.find(contractAddr);
    if (it == _transationTargets.end())
    {
        // Tested before the list is created, so a refused contract leaves no empty list that would
        // use up a place.
        if (_transationTargets.size() >= kMaxTransferContracts)
        {
            ERRORLOG("InstertTransationTarget: {} contracts have transfers, {} refused", _transationTargets.size(),
                     contractAddr);
            return -2;
        }
        it = _transationTargets.emplace(contractAddr, std::vector<transation_target>()).first;
    }
    // With 1024 transfers recorded the next one is refused; a list just created has size 0 and
    // passes.
    if (it->second.size() >= kMaxTransfersPerContract)
    {
        ERRORLOG("InstertTransationTarget: {} has {} transfers already", contractAddr, it->second.size());
        return -1;
    }
    it->second.push_back(target);
    return 0;
}

std::vector<transation_target> StoreManager::GetTransationTargets(const std::string& contractAddr) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _transationTargets.find(contractAddr);
    return it == _transationTargets.end() ? std::vector<transation_target>() : it->second;
}

// The search and the append happen under one lock, so two threads can't both record the same
// contract.
int StoreManager::AddDestruction(const destruction_information& destruction)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& recorded : _destructions)
    {
        // Only the contract is compared, so a second request with another target is refused too.
        // As this comes before the limit, a repeat gets -1 even when the list is full.
        if (recorded.contractAddr == destruction.contractAddr)
        {
            ERRORLOG("AddDestruction: {} is already destroyed", destruction.contractAddr);
            return -1;
        }
    }
    if (_destructions.size() >= kMaxDestructions)
    {
        ERRORLOG("AddDestruction: {} destructions already", _destructions.size());
        return -2;
    }
    _destructions.push_back(destruction);
    return 0;
}

std::vector<destruction_information> StoreManager::GetDestructions() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _destructions;
}

// Returns a copy, since a reference would be read after the lock is released.
std::string StoreManager::getCurrentContractAddr() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _currentContractAddr;
}

// Has to be called before host functions run for a contract; while the address is empty, Transfer
// and Selfdestruct refuse.
void StoreManager::setCurrentContractAddr(const std::string& contractAddr)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _currentContractAddr = contractAddr;
}

void _wasm_time_init()
{
    WasmtimeVMhost& host = *MagicSingleton<WasmtimeVMhost>::GetInstance();
    // Each MakeHost is a temporary whose constructor does the registration. The std::function is
    // spelled out because the result and parameter types can't be deduced from a bare lambda.
    MakeHost(host, "GetBalance",
             std::function<std::string(std::string)>([](std::string address) { return BalanceText(address, false); }));
    MakeHost(host, "Transfer", std::function<void(std::string, std::string)>(Transfer));
    MakeHost(host, "SetStore", std::function<void(std::string, std::string)>(SetStoreValue));
    MakeHost(host, "GetStore", std::function<std::string(std::string)>(GetStoreValue));
    // The result 100 reaches resultBytes as eight bytes, lowest first: 100 followed by seven
    // zeros.
    MakeHost(host, "GetTime", std::function<long long()>([]() {
                 PrintLine("input time:");
                 return 100LL;
             }));
    MakeHost(host, "Selfdestruct", std::function<void(std::string, std::string)>(Selfdestruct));
}
}  // namespace ZOR
