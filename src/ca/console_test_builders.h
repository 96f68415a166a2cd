#ifndef ZOR_CA_CONSOLE_TEST_BUILDERS_H
#define ZOR_CA_CONSOLE_TEST_BUILDERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ca/txhelper.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"

// Test-console tools that build transactions or a block by hand: a transfer to the
// receivers listed in a file (MultiTx), a transfer between typed senders and
// receivers (MultiTransaction), a hand-made genesis block written as hexadecimal text
// (ImitateCreateTxStruct), a gas estimate for spending all of an address's outputs
// (PrecomputeGas) and the switch of the endless transfer generator (AutoTx). They
// run on the console thread, prompt on `out`, read words from `in` and log their
// failures. The no-argument forms use std::cin, std::cout and the node's services.

// Files of the working directory the tools read or write.
inline constexpr const char* kReceiverListFile = "toaddr.txt";
inline constexpr const char* kHexBlockFile = "HexBlock.txt";
// The chain name in the data of the hand-made genesis block (the development network's).
inline constexpr const char* kImitatedChainName = "zor development network";

// Bounds on what the operator gives: lines of the receiver file (a longer file is
// refused), the characters kept of one line (a longer line is kept to this + 1, no
// valid address), and the senders or receivers typed for one transfer.
inline constexpr size_t kMaxReceiverFileLines = 10000;
inline constexpr size_t kMaxReceiverLineLength = 128;
inline constexpr int64_t kMaxTypedAccounts = 1000;

// Results of MultiTx and MultiTransaction: 0 handed on (whatever the hand-over
// answered, which is logged); one code per failed step.
inline constexpr int kTestBuilderNoFile = -1;
inline constexpr int kTestBuilderInputEnded = -2;
inline constexpr int kTestBuilderBadAmount = -3;
inline constexpr int kTestBuilderBadIndex = -4;
inline constexpr int kTestBuilderTooMany = -5;
inline constexpr int kTestBuilderNoTop = -6;
inline constexpr int kTestBuilderNotBuilt = -7;
inline constexpr int kTestBuilderNoUtxoHeight = -8;
inline constexpr int kTestBuilderBadCount = -9;

// A typed amount in coins to units: digits with an optional point followed by
// digits, multiplied by 10^8 in double arithmetic and truncated (no rounding term:
// "0.000000019" gives 1). std::nullopt for other text, text longer than
// kMaxReceiverLineLength, and units not below 2^63.
std::optional<int64_t> TruncatedAmountUnits(const std::string& word);

// What a submitted transfer reaches; Default() is the node's own. A test replaces it.
struct TestTransferServices
{
    // The chain top (DBReader::GetBlockTop); a DBStatus.
    std::function<int(uint64_t& top)> top;
    std::function<decltype(TxHelper::CreateTxTransaction)> createTx;
    std::function<int(const CTransaction&, uint64_t&)> txUtxoHeight;
    // The issuing node's intake run here (DoHandleTx).
    std::function<int(const std::shared_ptr<TxMsgReq>&, CTransaction&)> handleHere;
    // Sent to the node named by the transaction's identity (DropshippingTx).
    std::function<int(const std::shared_ptr<TxMsgReq>&, const CTransaction&)> sendToIdentity;
    std::function<std::string()> defaultAddr;

    static TestTransferServices Default();
};

// Builds the transfer from `from` to `to` at top + 1 and hands it to its issuing
// node: another node when the agent is VRF-chosen and not this node's default
// address, this node's intake otherwise. 0 handed on, the hand-over's code in
// `handOverResult`; kTestBuilderNoTop, kTestBuilderNotBuilt or
// kTestBuilderNoUtxoHeight (logged, nothing sent).
int SubmitTestTransfer(const std::vector<std::string>& from, const std::map<std::string, int64_t>& to,
                       const TestTransferServices& services, int& handOverResult);

// Pays one typed amount from one typed sender to the lines `start` to `end` (both
// included, numbered from 0) of kReceiverListFile; a line's carriage return is
// dropped. Indexes outside the file's lines, or start above end, send nothing.
int MultiTx(std::istream& in, std::ostream& out, const TestTransferServices& services);
void MultiTx();

// Asks for n senders, then m receivers each with its amount (a receiver typed twice
// keeps its first amount), and submits one transfer from all to all. n, m above
// kMaxTypedAccounts send nothing; n or m at most 0 means none (the builder refuses).
int MultiTransaction(std::istream& in, std::ostream& out, const TestTransferServices& services);
void MultiTransaction();

// The hand-made genesis block.
inline constexpr uint64_t kImitatedGenesisTime = 1721088000000000;  // 2024-07-16 00:00:00 UTC
inline constexpr int64_t kImitatedGenesisValue = 7000000000000000000;
inline constexpr uint32_t kImitatedGenesisTxType = 4294967295U;
inline constexpr int kImitateNoGenesisAccount = -1;
inline constexpr int kImitateInputNotSigned = -3;
inline constexpr int kImitateUtxoNotSigned = -4;
inline constexpr int kImitateFileFailed = -5;

// What the block maker reaches; Default() is the node's AccountManager.
struct ImitateGenesisServices
{
    // A copy of the default account; non-zero when there is none.
    std::function<int(Account&)> defaultAccount;
    std::function<void(std::vector<std::string>&)> accounts;

    static ImitateGenesisServices Default();
};

// Builds a genesis block paying kImitatedGenesisValue to the default account, signed
// by it, and writes its serialisation as lower-case hexadecimal text without a line
// end to kHexBlockFile (through a temporary file, so a failed write leaves nothing).
// 0, or one of the kImitate codes; nothing is written unless the node holds the
// genesis account.
int ImitateCreateTxStruct(std::ostream& out, const ImitateGenesisServices& services);
int ImitateCreateTxStruct();

// Results of PrecomputeGas: 0 printed; otherwise the test menu closes.
inline constexpr int kGasInputEnded = -1;
inline constexpr int kGasFindUtxoFailed = -2;
inline constexpr int kGasNoUtxo = -3;
inline constexpr int kGasNoOwner = -4;
inline constexpr int kGasNotGenerated = -5;
inline constexpr size_t kGasRuleWidth = 39;

// What the gas estimate reaches; Default() is TxHelper::FindUtxo and GenerateGas.
struct GasPrecomputeServices
{
    std::function<int(const std::vector<std::string>&, uint64_t, uint64_t&,
                      std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>&, bool)>
        findUtxo;
    std::function<int(const CTransaction&, uint64_t, uint64_t&)> generateGas;

    static GasPrecomputeServices Default();
};

// The estimate transaction over the chosen outputs: owners ascending, one input per
// owner with its outputs' previous outputs in chosen order, sequences 0, 1, ...
CTransaction GasEstimateTransaction(const std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>& chosen);

// Asks for a sender F and a receiver T and prints the gas of a transfer spending up
// to TxHelper::kMaxVinSize of F's outputs, with as many outputs as T, F and the gas
// burn have distinct addresses.
int PrecomputeGas(std::istream& in, std::ostream& out, const GasPrecomputeServices& services);
int PrecomputeGas();

// The switch of the endless transfer generator that cycles coins between the
// node's accounts; Default() is the node's generator and its two flags.
struct AutoTxServices
{
    // Whether a generator runs (its running flag).
    std::function<bool()> generatorRuns;
    // Sets or clears the generator's stop request.
    std::function<void(bool)> setStop;
    std::function<void()> printAccounts;
    std::function<void(std::vector<std::string>&)> accounts;
    // The generator itself, run on the calling thread until it ends: the accounts and
    // the pause after each transfer in microseconds.
    std::function<void(const std::vector<std::string>&, const int&)> generator;

    static AutoTxServices Default();
};

// The longest interval the generator can pause: its pause is a 32-bit count of
// microseconds.
inline constexpr int64_t kMaxAutoTxPauseMicros = 2147483647;
inline constexpr int kAutoTxInputEnded = -1;
inline constexpr int kAutoTxBadChoice = -2;
inline constexpr int kAutoTxBadInterval = -3;
inline constexpr int kAutoTxNotStarted = -4;

// Typed seconds to the generator's pause: same text shape as an amount, times 10^6,
// truncated; std::nullopt beyond kMaxAutoTxPauseMicros.
std::optional<int> AutoTxPauseMicros(const std::string& word);

// While a generator runs (its flag is set, or a thread started here has not ended),
// offers to stop it: 1 asks it to stop, 0 leaves it. Otherwise clears the stop
// request, shows the accounts, asks the interval and starts the generator over all
// accounts on a detached thread; returns at once. 0 done.
int AutoTx(std::istream& in, std::ostream& out, const AutoTxServices& services);
void AutoTx();
// Generator threads started by AutoTx that have not ended yet.
unsigned AutoTxThreadsAlive();

#endif
