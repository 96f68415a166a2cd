#ifndef ZOR_CA_EVM_EVM_ENVIRONMENT_H
#define ZOR_CA_EVM_EVM_ENVIRONMENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ca/evm/evm_host.h"
#include "ca/evm/message.h"
#include "ca/evm/tx_context.h"
#include "ca/tx_constants.h"

class CTransaction;
class LedgerAtHeight;

// What a contract run sees of the chain. Every value that reaches the interpreter is
// the same on every node that runs the transaction: the builder fixes the block
// timestamp and prev-randao into the transaction, the chain id follows from the
// genesis block, the coinbase is the zero address, and the gas is bounded by
// ZorEvm::kMaxRunGas. Stateless apart from the chain id, kept once computed; any
// thread (the store is read through a reader per call).
namespace evm_environment
{
inline constexpr uint32_t kTxTypeDeploy = global::ca::kTxTypeDeployContract;
inline constexpr uint32_t kTxTypeCall = global::ca::kTxTypeCallContract;
// At most this many of the sender's outputs make its prev-randao.
inline constexpr uint64_t kPrevRandaoUtxos = 1000;
// The block timestamp grid, in microseconds.
inline constexpr int64_t kTimestampGridUs = 5000000;

// The sum of the character codes of the first 8 characters of the genesis hash; -1
// while that hash cannot be read (tried again on the next call).
int64_t GetChainId();
// Fills the context. 0; -2 no chain id (the fields before it stay written).
int MakeTxContext(const std::string& from, zvm::TxContext& context, int64_t blockTimestamp, int64_t blockPrevRandao,
                  int64_t blockNumber);
// Prepare the host of a deploy or a call: context, create counter, the top-level
// transfer as its first entry, for a call the contract's code, and the trie of `to`
// (empty for a deploy, at the stored root for a call). The create counter starts at
// the sender's deploy count in the host's ledger (the store when it has none).
// 0; -1 no context; -2 no nonce;
// -3 no root hash of the contract; -4 the contract's root record unreadable.
int PrepareHost(uint32_t type, const std::string& from, const std::string& to, uint64_t amount,
                const std::vector<uint8_t>& code, EvmHost& host, int64_t blockTimestamp, int64_t blockPrevRandao,
                int64_t blockNumber);
int MakeDeployHost(const std::string& from, const std::string& contractAddress, EvmHost& host, int64_t blockTimestamp,
                   int64_t blockPrevRandao, int64_t blockNumber, uint64_t amount);
int MakeCallHost(const std::string& from, const std::string& contractAddress, uint64_t amount,
                 const std::vector<uint8_t>& code, EvmHost& host, int64_t blockTimestamp, int64_t blockPrevRandao,
                 int64_t blockNumber);
// The message of a deploy (CREATE) or a call (CALL) with gas min(sender's balance,
// ZorEvm::kMaxRunGas): the balance in `ledger` (the ledger the run is judged on), or
// the stored balance record when it is null. The message points at `input`. 0; -1
// the balance unreadable.
int MakeMessage(uint32_t type, const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                uint64_t amount, zvm::Message& message, const LedgerAtHeight* ledger = nullptr);
// The same with gas ZorEvm::kMaxRunGas, no balance read. Always 0.
int MakeRpcMessage(uint32_t type, const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                   uint64_t amount, zvm::Message& message);
int MakeDeployMessage(const zvm::Address& from, const zvm::Address& to, zvm::Message& message,
                      const LedgerAtHeight* ledger = nullptr);
// Written into `message` only on success.
int MakeCallMessage(const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                    uint64_t amount, zvm::Message& message, const LedgerAtHeight* ledger = nullptr);
// `ledger` is not read: the gas is fixed.
int RPC_MakeCallMessage(const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                        uint64_t amount, zvm::Message& message, const LedgerAtHeight* ledger = nullptr);
// Contracts the address has deployed: 0 for none; -1 the list unreadable.
int64_t GetNonce(const std::string& deployer);
int64_t GetNextNonce(const std::string& deployer);
// Microseconds to seconds on the 5-second grid; -1 above the largest signed 64-bit.
int64_t CalculateBlockTimestamp(uint64_t timeUs);
// The sum of the character codes of the hashes of the sender's largest outputs; -1
// when they cannot be read.
int64_t CalculateBlockPrevRandao(const std::string& from);
// The values the builder put into the transaction's "TxInfo"; -1 when absent.
int64_t GetBlockTimestamp(const CTransaction& transaction);
int64_t GetBlockPrevRandao(const CTransaction& transaction);
}  // namespace evm_environment

#endif
