#include "ca/zor_wasmtime.h"

#include <iostream>

#include "ca/tx_qualification.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/ca_console.h"
#include "utils/magic_singleton.h"
#include "utils/sutil.h"

namespace
{
thread_local wasmtime::_Error _host_error;

void PrintLine(const std::string& text)
{
    std::cout << text << std::endl;
}

void SetHostErrorAndPrint(const char* file, int line, const std::string& text, int32_t code)
{
    MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance()->SetHostError(text, code);
    ZOR::PrintHostError(file, line, text);
}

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
    if (!store || !store->trie)
    {
        MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance()->SetHostError("not found contract " + contract,
                                                                          ZOR::kHostNoStore);
        return nullptr;
    }
    return store;
}

void Selfdestruct(const std::string& contract, const std::string& target)
{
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
    const std::string caller = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    if (tx.utxo().owner_size() == 0 || tx.utxo().owner(0) != caller)
    {
        SetHostErrorAndPrint(__FILE__, __LINE__,
                             "The contract destruction error is executed, and the current account is not the "
                             "contract owner",
                             ZOR::kHostNotOwner);
        return;
    }
    MagicSingleton<ZOR::StoreManager>::GetInstance()->AddDestruction(
        ZOR::destruction_information{contract, target, BalanceText(contract, true)});
}
}  // namespace

namespace ZOR
{
void PrintHostError(const char* file, int line, const std::string& text)
{
    std::cout << Sutil::Format("\033[31mError:[%s:%s]:%s%s", LogSourcePath(file), line, text, CaConsole::Reset())
              << std::endl;
}

void WasmtimeVMhost::RegisterHostFunction(const std::string& name, HostCallerBase* caller)
{
    _hostFunctions[name].reset(caller);
}

HostCallerBase* WasmtimeVMhost::GetHostFunction(const std::string& name) const
{
    auto it = _hostFunctions.find(name);
    return it == _hostFunctions.end() ? nullptr : it->second.get();
}

void WasmtimeVMhost::SetHostError(const std::string& message, int32_t code)
{
    _host_error.errorText = message;
    _host_error.errorCode = code;
}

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

void StoreManager::SetStore(const std::string& contractAddr, std::shared_ptr<WasmStore> store)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stores[contractAddr] = std::move(store);
}

void StoreManager::InstertTransationTarget(const std::string& contractAddr, const transation_target& target)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _transationTargets[contractAddr].push_back(target);
}

std::vector<transation_target> StoreManager::GetTransationTargets(const std::string& contractAddr) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _transationTargets.find(contractAddr);
    return it == _transationTargets.end() ? std::vector<transation_target>() : it->second;
}

void StoreManager::AddDestruction(const destruction_information& destruction)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _destructions.push_back(destruction);
}

std::vector<destruction_information> StoreManager::GetDestructions() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _destructions;
}

std::string StoreManager::getCurrentContractAddr() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _currentContractAddr;
}

void StoreManager::setCurrentContractAddr(const std::string& contractAddr)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _currentContractAddr = contractAddr;
}

void _wasm_time_init()
{
    WasmtimeVMhost& host = *MagicSingleton<WasmtimeVMhost>::GetInstance();
    MakeHost(host, "GetBalance",
             std::function<std::string(std::string)>([](std::string address) { return BalanceText(address, false); }));
    MakeHost(host, "Transfer", std::function<void(std::string, std::string)>([](std::string target, std::string amount) {
                 auto manager = MagicSingleton<StoreManager>::GetInstance();
                 const std::string contract = manager->getCurrentContractAddr();
                 manager->InstertTransationTarget(contract, transation_target{amount, contract, target});
             }));
    MakeHost(host, "SetStore", std::function<void(std::string, std::string)>([](std::string key, std::string value) {
                 if (auto store = CurrentStore())
                 {
                     store->InsterValue(key, value);
                 }
             }));
    MakeHost(host, "GetStore", std::function<std::string(std::string)>([](std::string key) {
                 auto store = CurrentStore();
                 return store ? store->GetValue(key) : std::string();
             }));
    MakeHost(host, "GetTime", std::function<long long()>([]() {
                 PrintLine("input time:");
                 return 100LL;
             }));
    MakeHost(host, "Selfdestruct", std::function<void(std::string, std::string)>(Selfdestruct));
}
}  // namespace ZOR
