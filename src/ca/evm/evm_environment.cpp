/*
 * Prepares what an EVM run needs: a host with its block context, transfer and target account, and
 * the message that starts the run. The host makers share PrepareHost and the message makers share
 * FillMessage, with the transaction type choosing between deploy and call. With a ledger given,
 * the deployer's count and the sender's balance come from it, otherwise from the store, so that a
 * run can be judged on the state it belongs to. The remaining functions derive block values for a
 * new transaction or read them back from an existing one, and report failure as a negative number.
 */
#include "ca/evm/evm_environment.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <set>

#include "ca/evm/contract_root_hash.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/ledger_at_height.h"
#include "ca/tx_ledger_records.h"
#include "ca/txhelper.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/string_util.h"
#include "utils/util.h"

namespace evm_environment
{
namespace
{
// 0 means not read yet. Two threads may both find 0 and read the store, but they derive the id
// from the same genesis hash, so either store leaves the same value.
std::atomic<int64_t> gChainId{0};

// The value as a 32-byte big-endian word.
zvm::Bytes32 U64Word(uint64_t value)
{
    zvm::Bytes32 w;
    for (int i = 0; i < 8; ++i)
    {
        // The lowest byte goes last: 258 (0x0102) puts 2 in bytes[31] and 1 in bytes[30]. Bytes 0
        // to 23 are not written here and keep what the word starts with.
        w.bytes[31 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return w;
}

int64_t TxInfoNumber(const CTransaction& transaction, const char* member)
{
    nlohmann::json info;
    // A number with a fraction part or a text is refused here. An unsigned value above the int64_t
    // range passes, but converts to a negative one: 18446744073709551615 becomes -1, which the two
    // readers at the end treat as a failure.
    if (!ParseTxInfo(transaction, info) || !info.contains(member) || !info[member].is_number_integer())
    {
        return -1;
    }
    try
    {
        return info[member].get<int64_t>();
    }
    catch (const std::exception&)
    {
        return -1;
    }
}
}  // namespace

int64_t GetChainId()
{
    int64_t kept = gChainId.load();
    if (kept != 0)
    {
        return kept;
    }
    // A failed read is not kept, so the next call tries the store again.
    DBReader reader;
    std::string hash;
    if (reader.GetBlockHashByBlockHeight(0, hash) != DB_SUCCESS)
    {
        ERRORLOG("fail to read genesis block hash");
        return -1;
    }
    int64_t id = StringUtil::StringToNumber(hash.substr(0, 8));
    gChainId.store(id);
    return id;
}

int MakeTxContext(const std::string& from, zvm::TxContext& context, int64_t blockTimestamp, int64_t blockPrevRandao,
                  int64_t blockNumber)
{
    context.gasPrice = evm_utils::Uint32ToEvmcUint256be(1);
    context.origin = evm_utils::StringToEvmAddr(from);
    // The same on every node: a node's own address would make runs diverge.
    context.coinbase = zvm::Address{};
    context.blockTimestamp = blockTimestamp;
    context.blockGasLimit = std::numeric_limits<int64_t>::max();
    // The cast keeps the low 32 bits: 4294967301 (2^32 + 5) becomes 5. Runs agree on this word as
    // long as they are given the same number.
    context.prevRandao = evm_utils::Uint32ToEvmcUint256be(static_cast<uint32_t>(blockPrevRandao));
    context.baseFee = evm_utils::Uint32ToEvmcUint256be(1);
    context.blockNumber = blockNumber;
    // Checked last, so on failure the context already holds the other fields.
    int64_t chainId = GetChainId();
    if (chainId < 0)
    {
        return -2;
    }
    context.chainId = evm_utils::Uint32ToEvmcUint256be(static_cast<uint32_t>(chainId));
    return 0;
}

int PrepareHost(uint32_t type, const std::string& from, const std::string& to, uint64_t amount,
                const std::vector<uint8_t>& code, EvmHost& host, int64_t blockTimestamp, int64_t blockPrevRandao,
                int64_t blockNumber)
{
    if (MakeTxContext(from, host.txContext, blockTimestamp, blockPrevRandao, blockNumber) < 0)
    {
        ERRORLOG("fail to make tx context of {}", from);
        return -1;
    }
    // The count without the added one: creations in the run start from the number of contracts the
    // sender has already deployed.
    int64_t nonce = host.ledger != nullptr ? host.ledger->DeployedCount(from) : GetNonce(from);
    if (nonce < 0)
    {
        ERRORLOG("fail to get nonce of {}", from);
        return -2;
    }
    host.createNonce = nonce;
    // Appended, not replaced: preparing the same host twice would record the transfer twice, and a
    // failure further down leaves the entry in place. Use a new host for each attempt.
    host.transfers.push_back({from, to, amount});
    ZorAccount& account = host.accounts[evm_utils::StringToEvmAddr(to)];
    std::string root;
    // A deploy has no stored code or storage yet, so the code argument is ignored and the root
    // stays empty. A call whose latest record has null storage also ends up with an empty root,
    // and that is no error.
    if (type != kTxTypeDeploy)
    {
        account.set_code(code);
        int ret = GetContractRootHash(to, root, host.contractDataCache, host.ledger);
        if (ret != 0)
        {
            ERRORLOG("fail to get root hash of {}, ret: {}", to, ret);
            return -3;
        }
    }
    // Turns an exception from opening the storage into a code, so callers have just one kind of
    // failure to handle.
    try
    {
        account.CreateTrie(root, to, host.contractDataCache);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("storage of {} unreadable: {}", to, e.what());
        return -4;
    }
    return 0;
}

int MakeDeployHost(const std::string& from, const std::string& contractAddress, EvmHost& host, int64_t blockTimestamp,
                   int64_t blockPrevRandao, int64_t blockNumber, uint64_t amount)
{
    return PrepareHost(kTxTypeDeploy, from, contractAddress, amount, {}, host, blockTimestamp, blockPrevRandao,
                       blockNumber);
}

int MakeCallHost(const std::string& from, const std::string& contractAddress, uint64_t amount,
                 const std::vector<uint8_t>& code, EvmHost& host, int64_t blockTimestamp, int64_t blockPrevRandao,
                 int64_t blockNumber)
{
    return PrepareHost(kTxTypeCall, from, contractAddress, amount, code, host, blockTimestamp, blockPrevRandao,
                       blockNumber);
}

namespace
{
void FillMessage(uint32_t type, const zvm::Address& to, const std::vector<uint8_t>& input, uint64_t amount,
                 zvm::Message& message)
{
    message.codeAddress = to;
    if (type == kTxTypeDeploy)
    {
        // Neither the input nor the amount enters a deploy's message; the amount is carried by the
        // host's transfer entry alone.
        message.kind = zvm::CallKind::kCreate;
    }
    else if (type == kTxTypeCall)
    {
        message.kind = zvm::CallKind::kCall;
        // A view, not a copy: the caller's input has to outlive the message and the run that reads
        // it.
        message.input = std::span<const uint8_t>(input);
        if (amount > 0)
        {
            message.value = U64Word(amount);
        }
    }
}
}  // namespace

namespace
{
// The sender's balance in the ledger the run is judged on, or the stored record.
bool SenderBalance(const std::string& sender, const LedgerAtHeight* ledger, int64_t& balance)
{
    if (ledger == nullptr)
    {
        DBReader reader;
        return reader.GetBalanceByAddress(sender, balance) == DB_SUCCESS;
    }
    uint64_t held = 0;
    if (ledger->Balance(sender, held) != 0)
    {
        return false;
    }
    // Cut down before the cast, because a balance of 2^63 or more would turn negative and the
    // clamp in MakeMessage would then give the run 0 gas. The result is therefore good as a gas
    // figure, not as the exact balance.
    balance = static_cast<int64_t>(std::min<uint64_t>(held, static_cast<uint64_t>(ZorEvm::kMaxRunGas)));
    return true;
}
}  // namespace

int MakeMessage(uint32_t type, const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                uint64_t amount, zvm::Message& message, const LedgerAtHeight* ledger)
{
    // Written before the balance is known, so a failure leaves the message half filled.
    message.sender = from;
    message.recipient = to;
    int64_t balance = 0;
    const std::string sender = evm_utils::EvmAddrToString(from);
    if (!SenderBalance(sender, ledger, balance))
    {
        ERRORLOG("can't get balance of {}", sender);
        return -1;
    }
    // The whole balance as gas would bound a run only by the wall clock.
    message.gas = std::clamp<int64_t>(balance, 0, ZorEvm::kMaxRunGas);
    FillMessage(type, to, input, amount, message);
    return 0;
}

int MakeRpcMessage(uint32_t type, const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                   uint64_t amount, zvm::Message& message)
{
    message.sender = from;
    message.recipient = to;
    // No balance is looked up, so a sender without funds gets the full gas and the call cannot
    // fail here.
    message.gas = ZorEvm::kMaxRunGas;
    FillMessage(type, to, input, amount, message);
    return 0;
}

int MakeDeployMessage(const zvm::Address& from, const zvm::Address& to, zvm::Message& message,
                      const LedgerAtHeight* ledger)
{
    // The temporary empty input is gone after this call, which does no harm because a deploy's
    // message takes no view of it.
    return MakeMessage(kTxTypeDeploy, from, to, {}, 0, message, ledger);
}

int MakeCallMessage(const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                    uint64_t amount, zvm::Message& message, const LedgerAtHeight* ledger)
{
    // Built aside and copied on success, so the caller's message stays as it was when the balance
    // cannot be read.
    zvm::Message made;
    int ret = MakeMessage(kTxTypeCall, from, to, input, amount, made, ledger);
    if (ret == 0)
    {
        message = made;
    }
    return ret;
}

int RPC_MakeCallMessage(const zvm::Address& from, const zvm::Address& to, const std::vector<uint8_t>& input,
                        uint64_t amount, zvm::Message& message, const LedgerAtHeight* /*ledger*/)
{
    zvm::Message made;
    int ret = MakeRpcMessage(kTxTypeCall, from, to, input, amount, made);
    message = made;
    return ret;
}

int64_t GetNonce(const std::string& deployer)
{
    DBReader reader;
    std::vector<std::string> contracts;
    DBStatus ret = reader.GetContractAddrByDeployerAddr(deployer, contracts);
    // No list means nothing deployed yet, which is a valid count of 0 and has to stay apart from
    // an unreadable list.
    if (ret == DB_NOT_FOUND)
    {
        return 0;
    }
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("fail to read contracts deployed by {}, status: {}", deployer, static_cast<int>(ret));
        return -1;
    }
    return static_cast<int64_t>(contracts.size());
}

int64_t GetNextNonce(const std::string& deployer)
{
    int64_t nonce = GetNonce(deployer);
    // The failure is passed on before the addition; -1 + 1 would otherwise look like a valid 0.
    return nonce < 0 ? -1 : nonce + 1;
}

int64_t CalculateBlockTimestamp(uint64_t timeUs)
{
    int64_t t = 0;
    try
    {
        t = Util::Unsign64toSign64(timeUs);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("{}", e.what());
        return -1;
    }
    // The whole-number division drops the rest, so times within one grid step give the same
    // result: 7 full steps and a part of the eighth give 35.
    return (t / kTimestampGridUs) * 5;
}

int64_t CalculateBlockPrevRandao(const std::string& from)
{
    uint64_t total = 0;
    std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare> chosen;
    int ret = TxHelper::FindUtxo(std::vector<std::string>{from}, kPrevRandaoUtxos, total, chosen, false);
    if (ret != 0 || chosen.empty())
    {
        ERRORLOG("can't found utxo from {}", from);
        return -1;
    }
    // The hashes are joined in the order UtxoCompare gives the set. The number depends on that
    // order as well as on the chosen outputs, so a change to the comparison changes the result.
    std::string hashes;
    for (const auto& utxo : chosen)
    {
        DEBUGLOG("PrevRandao hash: {}", utxo.hash);
        hashes += utxo.hash;
    }
    return StringUtil::StringToNumber(hashes);
}

int64_t GetBlockTimestamp(const CTransaction& transaction)
{
    // A negative number in the data is logged and returned as it is, so test for below 0, not for
    // -1.
    int64_t value = TxInfoNumber(transaction, "blockTimestamp");
    if (value < 0)
    {
        ERRORLOG("fail to get block timestamp from tx {}", transaction.hash());
    }
    return value;
}

int64_t GetBlockPrevRandao(const CTransaction& transaction)
{
    int64_t value = TxInfoNumber(transaction, "blockPrevRandao");
    if (value < 0)
    {
        ERRORLOG("fail to get block prev randao from tx {}", transaction.hash());
    }
    return value;
}
}  // namespace evm_environment
