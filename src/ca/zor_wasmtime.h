#ifndef ZOR_CA_ZOR_WASMTIME_H
#define ZOR_CA_ZOR_WASMTIME_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mpt/trie.h"

// The host side of a WebAssembly contract engine: named host functions with typed
// argument and result conversions, per-contract key/value stores, the transfers and
// self-destructions contracts request, and a per-thread host error. The node has no
// engine: nothing calls into this registry yet.

namespace wasmtime
{
// The host error of a thread; code 0 is no error.
struct _Error
{
    std::string errorText;
    int32_t errorCode = 0;
};
}  // namespace wasmtime

namespace ZOR
{
using HostBytes = std::vector<unsigned char>;

// Conversions between a supported type and its byte form.
template <class T>
struct SuportType;

template <>
struct SuportType<std::string>
{
    // One character per byte, in order.
    static std::string FromBytes(const HostBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
    static HostBytes ToBytes(const std::string& text) { return HostBytes(text.begin(), text.end()); }
};

template <>
struct SuportType<long long>
{
    // The 8 bytes of the value, lowest first. No host function takes an integer.
    static HostBytes ToBytes(long long value)
    {
        HostBytes out(8);
        const auto bits = static_cast<unsigned long long>(value);
        for (size_t i = 0; i < out.size(); ++i)
        {
            out[i] = static_cast<unsigned char>(bits >> (8 * i));
        }
        return out;
    }
};

// One value with its byte form.
template <class T>
struct Var
{
    T value;
    HostBytes ToBytes() const { return SuportType<T>::ToBytes(value); }
    static Var FromBytes(const HostBytes& bytes) { return Var{SuportType<T>::FromBytes(bytes)}; }
};

// A registered host function. Call converts the argument bytes, calls the function
// and keeps the result's bytes in resultBytes; a call with the wrong number of
// arguments prints "param num error expect <n> got <m>" and changes nothing.
class HostCallerBase
{
public:
    virtual ~HostCallerBase() = default;
    virtual void Call(const std::vector<HostBytes>& args) = 0;

    HostBytes resultBytes;
};

// Prints the red console error line "Error:[<source>:<line>]:<text>" on standard output.
void PrintHostError(const char* file, int line, const std::string& text);
// A host function raised: the calling thread's host error becomes kHostCallFailed
// ("host function fail: <what>") and the console error line says so.
void HostCallFailed(const std::string& what);

template <class R, class... Params>
class WASMTIMECaller : public HostCallerBase
{
public:
    explicit WASMTIMECaller(std::function<R(Params...)> f)
        : func(std::move(f)), paramCount(static_cast<int32_t>(sizeof...(Params)))
    {
    }

    void Call(const std::vector<HostBytes>& args) override
    {
        if (args.size() != static_cast<size_t>(paramCount))
        {
            PrintHostError(__FILE__, __LINE__, "param num error expect " + std::to_string(paramCount) + " got " +
                                                   std::to_string(args.size()));
            return;
        }
        // The engine above runs no C++ frames: nothing may leave a host function.
        try
        {
            CallWith(args, std::index_sequence_for<Params...>{});
        }
        catch (const std::exception& e)
        {
            HostCallFailed(e.what());
        }
        catch (...)
        {
            HostCallFailed("unknown exception");
        }
    }

    std::function<R(Params...)> func;
    int32_t paramCount;

private:
    template <size_t... I>
    void CallWith(const std::vector<HostBytes>& args, std::index_sequence<I...>)
    {
        if constexpr (std::is_void_v<R>)
        {
            func(SuportType<std::decay_t<Params>>::FromBytes(args[I])...);
        }
        else
        {
            resultBytes = SuportType<R>::ToBytes(func(SuportType<std::decay_t<Params>>::FromBytes(args[I])...));
        }
    }
};

// The process-wide registry of host functions (MagicSingleton). It owns the callers.
// Not locked: registration happens once, before any engine would call.
class WasmtimeVMhost
{
public:
    // Stores the caller under the name (ownership passes); a second registration of a
    // name replaces (and deletes) the first.
    void RegisterHostFunction(const std::string& name, HostCallerBase* caller);
    // The caller of a name, null when none; owned by the registry.
    HostCallerBase* GetHostFunction(const std::string& name) const;

    // The calling thread's host error: set it; or take a copy and reset the code to 0
    // (the message stays).
    void SetHostError(const std::string& message, int32_t code);
    wasmtime::_Error GetHostError();

private:
    std::map<std::string, std::unique_ptr<HostCallerBase>> _hostFunctions;
};

// Registers a new caller of the callable's signature under the name.
class MakeHost
{
public:
    template <class R, class... Params>
    MakeHost(WasmtimeVMhost& host, const std::string& name, std::function<R(Params...)> callable)
    {
        host.RegisterHostFunction(name, new WASMTIMECaller<R, Params...>(std::move(callable)));
    }
};

// One contract's key/value store over its storage trie (one thread at a time, as the
// trie).
struct WasmStore
{
    std::shared_ptr<Trie> trie;

    // Trie::Update / Trie::Get; the trie's errors (TrieException) pass through.
    void InsterValue(const std::string& key, const std::string& value);
    std::string GetValue(const std::string& key);
};

struct transation_target
{
    std::string amountText;
    std::string fromContract;
    std::string targetAddr;
};

struct destruction_information
{
    std::string contractAddr;
    std::string targetAddr;
    std::string balanceText;
};

// What a contract may leave behind in one process: each record is kept until the
// process ends, and a contract decides how many it asks for.
inline constexpr size_t kMaxContractStores = 4096;
inline constexpr size_t kMaxTransferContracts = 4096;
inline constexpr size_t kMaxTransfersPerContract = 1024;
inline constexpr size_t kMaxDestructions = 4096;
// The decimal digits of the largest amount (2^64 - 1).
inline constexpr size_t kMaxAmountDigits = 20;

// The process-wide stores and requested transfers and destructions (MagicSingleton).
// One mutex guards them, so any thread may call.
class StoreManager
{
public:
    // The contract's store; none: the console error "not found contract <address>"
    // and an empty pointer.
    std::shared_ptr<WasmStore> GetStore(const std::string& contractAddr);
    // Sets (or replaces) the contract's store.
    //  0 done; -1 not a valid address; -2 no store or no trie; -3 the trie is another
    //  contract's; -4 kMaxContractStores other contracts have a store.
    int SetStore(const std::string& contractAddr, std::shared_ptr<WasmStore> store);

    // Appends a copy to the contract's list of transfers (creating the list).
    //  0 done; -1 the contract has kMaxTransfersPerContract transfers; -2
    //  kMaxTransferContracts other contracts have transfers.
    int InstertTransationTarget(const std::string& contractAddr, const transation_target& target);
    std::vector<transation_target> GetTransationTargets(const std::string& contractAddr) const;

    // Appends a copy to the destructions.
    //  0 done; -1 that contract's destruction is already recorded; -2
    //  kMaxDestructions are recorded.
    int AddDestruction(const destruction_information& destruction);
    std::vector<destruction_information> GetDestructions() const;

    std::string getCurrentContractAddr() const;
    void setCurrentContractAddr(const std::string& contractAddr);

private:
    mutable std::mutex _mutex;
    std::vector<destruction_information> _destructions;
    std::string _currentContractAddr;
    std::map<std::string, std::vector<transation_target>> _transationTargets;
    std::map<std::string, std::shared_ptr<WasmStore>> _stores;
};

// Host error codes, each set with the message the console error line shows.
inline constexpr int32_t kHostTxReadFail = -1;      // "GetTransactionByHash fail"
inline constexpr int32_t kHostTxParseFail = -2;     // "ParseFromString tx  fail"
inline constexpr int32_t kHostNotOwner = -3;        // the caller did not deploy the contract
inline constexpr int32_t kHostNoStore = -4;         // "not found contract <address>"
inline constexpr int32_t kHostStoreFail = -5;       // the store's trie refused the key or failed
inline constexpr int32_t kHostCallFailed = -6;      // a host function raised
inline constexpr int32_t kHostNoContract = -7;      // no contract is being executed
inline constexpr int32_t kHostBadTarget = -8;       // the target is not a valid address
inline constexpr int32_t kHostBadAmount = -9;       // the amount is no decimal uint64
inline constexpr int32_t kHostTransferLimit = -10;  // the transfer cannot be recorded
inline constexpr int32_t kHostNotSelf = -11;        // a contract may destroy itself only
inline constexpr int32_t kHostDestructionLimit = -12;  // already destroyed, or too many

// Registers "GetBalance", "Transfer", "SetStore", "GetStore", "GetTime" and
// "Selfdestruct" on the registry (a second call replaces them). Each reports its
// failures through the calling thread's host error (codes above) and leaves no
// record behind then:
//  - "Transfer" (target, amount): kHostNoContract, kHostBadTarget, kHostBadAmount,
//    kHostTransferLimit;
//  - "SetStore" (key, value) / "GetStore" (key): kHostNoStore, kHostStoreFail (GetStore
//    then answers the empty text);
//  - "Selfdestruct" (contract, target): kHostNotSelf (not the current contract),
//    kHostBadTarget, kHostTxReadFail, kHostTxParseFail, kHostNotOwner (the default
//    account did not deploy it), kHostDestructionLimit.
void _wasm_time_init();
}  // namespace ZOR

#endif
