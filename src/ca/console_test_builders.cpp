/*
 * Runs the console's test builders: transfers to many receivers, a genesis-like block written to a
 * file, a gas estimate and a background transfer generator. The dialogues read words from a
 * stream, turn the end of input or a bad value into a result code, and reach the node through a
 * struct of callables, so they also run on other streams and services. MultiTx and
 * MultiTransaction differ just in how they collect senders and receivers; both end in
 * SubmitTestTransfer, which builds, wraps and hands over the transaction. The one piece of
 * changing state at file level is g_autoTxThreads, which AutoTx uses to keep a second generator
 * from starting.
 */
#include "ca/console_test_builders.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca/algorithm_block.h"
#include "ca/console_input.h"
#include "ca/transaction.h"
#include "ca/tx_intake.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr double kCoinUnits = 100000000.0;
constexpr double kMicrosPerSecond = 1000000.0;
// The first value an int64_t cannot hold, and exact as a double. Amounts are compared with it
// before the cast, since casting a double outside the target's range is undefined.
constexpr double kUnitsBound = 9223372036854775808.0;  // 2^63
constexpr size_t kZeroHashLength = 64;
constexpr char kTempSuffix[] = ".tmp";

// Threads AutoTx started whose generator has not returned yet: the generator sets
// its running flag only once its thread runs, so a second AutoTx in that window
// would otherwise start a second generator.
std::atomic<unsigned> g_autoTxThreads{0};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits, optionally a point followed by digits; at most kMaxReceiverLineLength long.
bool IsDecimalText(const std::string& word)
{
    if (word.empty() || word.size() > kMaxReceiverLineLength)
    {
        return false;
    }
    size_t i = 0;
    while (i < word.size() && IsDigit(word[i]))
    {
        ++i;
    }
    if (i == 0)
    {
        return false;
    }
    if (i == word.size())
    {
        return true;
    }
    // At least one digit came before this point, so ".5" is already refused; this refuses "5." and
    // any other character, such as the "e" of "1e3". Callers can therefore give the text to strtod
    // without meeting signs, exponents or hex forms.
    if (word[i] != '.' || i + 1 == word.size())
    {
        return false;
    }
    for (++i; i < word.size(); ++i)
    {
        if (!IsDigit(word[i]))
        {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Ask(std::istream& in, std::ostream& out, const std::string& prompt)
{
    return AskConsoleWord(in, out, prompt, false);
}

// One line of the receiver file into `line`, without its line end and carriage
// return, kept to kMaxReceiverLineLength + 1 characters. false at the end of the file.
bool ReadReceiverLine(std::istream& in, std::string& line)
{
    line.clear();
    // Reading the buffer directly leaves the stream's state flags alone, so the return value is
    // the sole sign of the end. "a\n\nb\n" gives "a", an empty line and "b", then false: a blank
    // line counts and keeps its index, while a final line end adds no line.
    std::streambuf* buf = in.rdbuf();
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof())
    {
        return false;
    }
    while (c != std::char_traits<char>::eof() && c != '\n')
    {
        // The rest of a long line is read but dropped, which bounds memory. The one character kept
        // beyond the limit lets an overlong line still be told from one of exactly the limit.
        if (line.size() <= kMaxReceiverLineLength)
        {
            line.push_back(static_cast<char>(c));
        }
        c = buf->sbumpc();
    }
    if (!line.empty() && line.back() == '\r')
    {
        line.pop_back();
    }
    return true;
}

// Keeps two failures apart: std::nullopt means the input ended, while -1 stands for a text that is
// no number or is negative. The caller's range check must refuse the -1.
std::optional<int64_t> AskIndex(std::istream& in, std::ostream& out, const std::string& prompt)
{
    const auto word = Ask(in, out, prompt);
    if (!word)
    {
        return std::nullopt;
    }
    const auto value = ParseConsoleInteger(*word);
    if (!value || *value < 0)
    {
        return -1;
    }
    return value;
}

// A count of accounts for MultiTransaction: std::nullopt (with `code`) at the end of
// input or for a count that is no number or above kMaxTypedAccounts (after a notice).
std::optional<int64_t> AskCount(std::istream& in, std::ostream& out, const std::string& prompt, int& code)
{
    const auto word = Ask(in, out, prompt);
    if (!word)
    {
        code = kTestBuilderInputEnded;
        return std::nullopt;
    }
    const auto count = ParseConsoleInteger(*word);
    // There is no lower bound here: with a count of zero or less, the caller's loop asks for no
    // account.
    if (!count || *count > kMaxTypedAccounts)
    {
        out << "The number of accounts must be a whole number up to " << kMaxTypedAccounts << std::endl;
        code = kTestBuilderBadCount;
        return std::nullopt;
    }
    return count;
}

// Writes to a temporary file beside the target and then renames it, so a failed write leaves an
// existing target as it was. On failure the temporary file is removed as far as possible, and
// errors of that removal are ignored.
bool WriteWhole(const std::string& path, const std::string& text)
{
    const std::string temp = path + kTempSuffix;
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file)
        {
            return false;
        }
        file << text;
        // Buffered text may reach the file only now, so the stream is tested after the flush; a
        // test right after the output could miss a full disk.
        file.flush();
        if (!file)
        {
            file.close();
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The stream was closed at the end of the scope above, so the whole text is in the file before
    // it takes the target's name.
    std::filesystem::rename(temp, path, ec);
    if (ec)
    {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}
}  // namespace

// Multiplies by 1e8 and cuts off what is left after the point, with nothing added for rounding:
// "1.5" gives 150000000, and "0.000000019", which is 1.9 units, gives 1.
std::optional<int64_t> TruncatedAmountUnits(const std::string& word)
{
    if (!IsDecimalText(word))
    {
        return std::nullopt;
    }
    const double units = std::strtod(word.c_str(), nullptr) * kCoinUnits;
    // Written as a negated "less than" so that infinity, which strtod returns for a number too
    // large for a double, is refused too, as NaN would be.
    if (!(units < kUnitsBound))
    {
        return std::nullopt;
    }
    return static_cast<int64_t>(units);
}

TestTransferServices TestTransferServices::Default()
{
    TestTransferServices s;
    s.top = [](uint64_t& top) {
        DBReader reader;
        return static_cast<int>(reader.GetBlockTop(top));
    };
    s.createTx = TxHelper::CreateTxTransaction;
    s.txUtxoHeight = TxHelper::GetTxUtxoHeight;
    s.handleHere = [](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) { return DoHandleTx(msg, tx); };
    s.sendToIdentity = [](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx) {
        return DropshippingTx(msg, tx);
    };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    return s;
}

// Returns 0 once the transaction has been handed over, even if the receiver of the hand-over
// refused it; that outcome is in handOverResult alone. On an earlier failure handOverResult keeps
// the caller's value.
int SubmitTestTransfer(const std::vector<std::string>& from, const std::map<std::string, int64_t>& to,
                       const TestTransferServices& services, int& handOverResult)
{
    uint64_t top = 0;
    if (services.top(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return kTestBuilderNoTop;
    }

    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf information;
    // The transaction is built for the block after the current top, while the message below
    // carries the top itself: with a top of 500, it is built for 501 and sent with node height
    // 500. The values left in type and information decide the route further down.
    if (services.createTx(from, to, "", top + 1, tx, type, information, false) != 0)
    {
        ERRORLOG("CreateTxTransaction error!!");
        return kTestBuilderNotBuilt;
    }

    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(kNodeVersion);
    TxMsgInfo* info = msg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(tx.SerializeAsString());
    info->set_nodeheight(top);
    uint64_t utxoHeight = 0;
    if (const int ret = services.txUtxoHeight(tx, utxoHeight); ret != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
        return kTestBuilderNoUtxoHeight;
    }
    info->set_txutxoheight(utxoHeight);
    const bool vrfAgent = type == TxHelper::vrfAgentType::Vrf;
    if (vrfAgent)
    {
        *msg->mutable_vrfinfo() = information;
    }
    // Only a VRF transaction whose identity is another account is sent away. One that names the
    // default account, or that was not built with a VRF agent, is handled by this node.
    if (vrfAgent && tx.identity() != services.defaultAddr())
    {
        handOverResult = services.sendToIdentity(msg, tx);
    }
    else
    {
        // The handler takes a non-const reference, so it gets a copy; the log line below then
        // shows the hash of the transaction as it was built and serialized into the message.
        CTransaction handled = tx;
        handOverResult = services.handleHere(msg, handled);
    }
    DEBUGLOG("Transaction result, ret:{}  txHash: {}", handOverResult, tx.hash());
    return 0;
}

int MultiTx(std::istream& in, std::ostream& out, const TestTransferServices& services)
{
    // Opened before the first question, so a missing file ends the dialogue before anything is
    // typed.
    std::ifstream file(kReceiverListFile, std::ios::binary);
    if (!file)
    {
        out << "open file error" << std::endl;
        return kTestBuilderNoFile;
    }
    const auto fromWord = Ask(in, out, "input fromaddr >:");
    if (!fromWord)
    {
        return kTestBuilderInputEnded;
    }
    const std::string from = StripConsoleHexPrefix(*fromWord);
    const auto amountWord = Ask(in, out, "input amount>:");
    if (!amountWord)
    {
        return kTestBuilderInputEnded;
    }
    const auto amount = TruncatedAmountUnits(*amountWord);
    if (!amount)
    {
        out << "input amount error" << std::endl;
        return kTestBuilderBadAmount;
    }

    std::vector<std::string> lines;
    std::string line;
    while (ReadReceiverLine(file, line))
    {
        // Tested before the line is added, so a file with exactly kMaxReceiverFileLines lines is
        // accepted and the next line is what fails.
        if (lines.size() == kMaxReceiverFileLines)
        {
            out << kReceiverListFile << " has more than " << kMaxReceiverFileLines << " lines" << std::endl;
            return kTestBuilderTooMany;
        }
        lines.push_back(line);
    }
    file.close();

    const auto start = AskIndex(in, out, "please input start index>:");
    if (!start)
    {
        return kTestBuilderInputEnded;
    }
    const auto end = AskIndex(in, out, "please input end index>:");
    if (!end)
    {
        return kTestBuilderInputEnded;
    }
    // Both indexes count from 0 and are inclusive: a file of 3 lines accepts 0 to 2, and start 1
    // with end 1 picks one receiver. The negative tests come first because the cast would turn -1
    // into a huge unsigned number. An empty file fails for every index.
    if (*start < 0 || *end < 0 || *start > *end || static_cast<uint64_t>(*end) >= lines.size())
    {
        out << "index out of range: the file has " << lines.size() << " lines" << std::endl;
        ERRORLOG("MultiTx index out of range: start {} end {} lines {}", *start, *end, lines.size());
        return kTestBuilderBadIndex;
    }
    std::map<std::string, int64_t> receivers;
    for (int64_t i = *start; i <= *end; ++i)
    {
        // The map is keyed by address after the prefix is stripped, so an address listed twice in
        // the range is paid once.
        receivers.emplace(StripConsoleHexPrefix(lines[static_cast<size_t>(i)]), *amount);
    }
    int handOver = 0;
    // A result of 0 tells that the transfer was handed over; the hand-over's own result is dropped
    // here and appears just in the log.
    return SubmitTestTransfer({from}, receivers, services, handOver);
}

void MultiTx()
{
    MultiTx(std::cin, std::cout, TestTransferServices::Default());
}

// Asks for all senders first, then for receiver and amount in pairs. Nothing is built until the
// last answer is in, so input that ends early or a bad amount leaves no partial transfer behind.
int MultiTransaction(std::istream& in, std::ostream& out, const TestTransferServices& services)
{
    int code = 0;
    const auto senders = AskCount(in, out, "Number of initiator accounts:", code);
    if (!senders)
    {
        return code;
    }
    std::vector<std::string> from;
    for (int64_t i = 1; i <= *senders; ++i)
    {
        const auto word = Ask(in, out, "Initiating account" + std::to_string(i) + ": ");
        if (!word)
        {
            return kTestBuilderInputEnded;
        }
        from.push_back(StripConsoleHexPrefix(*word));
    }

    const auto receiverCount = AskCount(in, out, "Number of receiver accounts:", code);
    if (!receiverCount)
    {
        return code;
    }
    std::map<std::string, int64_t> to;
    for (int64_t j = 1; j <= *receiverCount; ++j)
    {
        const auto addr = Ask(in, out, "Receiving account" + std::to_string(j) + ": ");
        if (!addr)
        {
            return kTestBuilderInputEnded;
        }
        const auto amountWord = Ask(in, out, "amount : ");
        if (!amountWord)
        {
            return kTestBuilderInputEnded;
        }
        const auto amount = TruncatedAmountUnits(*amountWord);
        if (!amount)
        {
            out << "input amount error" << std::endl;
            return kTestBuilderBadAmount;
        }
        // emplace does not overwrite: if the same receiver is entered with 1 and then with 2, the
        // amount stays 1.
        to.emplace(StripConsoleHexPrefix(*addr), *amount);
    }
    int handOver = 0;
    return SubmitTestTransfer(from, to, services, handOver);
}

void MultiTransaction()
{
    MultiTransaction(std::cin, std::cout, TestTransferServices::Default());
}

ImitateGenesisServices ImitateGenesisServices::Default()
{
    ImitateGenesisServices s;
    s.defaultAccount = [](Account& account) {
        return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account);
    };
    s.accounts = [](std::vector<std::string>& list) {
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(list);
    };
    return s;
}

// Builds the block from the inside out, since each signature and hash covers the serialized bytes
// of what has been set so far. Moving a setter across one of these steps changes what is signed or
// hashed. The default account is owner, signer and receiver of the one transaction.
int ImitateCreateTxStruct(std::ostream& out, const ImitateGenesisServices& services)
{
    Account account;
    if (services.defaultAccount(account) != 0)
    {
        ERRORLOG("the default account is not held");
    }
    const std::string addr = account.GetAddr();
    std::vector<std::string> accounts;
    services.accounts(accounts);
    if (std::find(accounts.begin(), accounts.end(), kGenesisAddress) == accounts.end())
    {
        out << "The Genesis account is not in the node list !" << std::endl;
        return kImitateNoGenesisAccount;
    }

    CTransaction tx;
    tx.set_version(0);
    tx.set_time(kImitatedGenesisTime);
    tx.set_n(0);
    tx.set_identity(addr);
    tx.set_type(global::ca::kGenesisSign);
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(addr);
    CTxInput* vin = utxo->add_vin();
    CTxPrevOutput* prevOut = vin->add_prevout();
    prevOut->set_hash(std::string(kZeroHashLength, '0'));
    prevOut->set_n(0);
    vin->set_sequence(0);

    std::string signature;
    // Signed while vinsign is still unset, so the signature does not cover itself. Whoever checks
    // it has to clear vinsign first to get the same bytes.
    if (!account.Sign(Getsha256hash(vin->SerializeAsString()), signature))
    {
        ERRORLOG("the genesis input could not be signed");
        return kImitateInputNotSigned;
    }
    vin->mutable_vinsign()->set_sign(signature);
    vin->mutable_vinsign()->set_pub(account.GetPubStr());

    CTxOutput* vout = utxo->add_vout();
    vout->set_value(kImitatedGenesisValue);
    vout->set_addr(addr);
    signature.clear();
    // Covers the owner, the input with its signature and the output, so all of them must be in
    // place; multisign is added afterwards for the same reason as vinsign above.
    if (!account.Sign(Getsha256hash(utxo->SerializeAsString()), signature))
    {
        ERRORLOG("the genesis outputs could not be signed");
        return kImitateUtxoNotSigned;
    }
    CSign* multiSign = utxo->add_multisign();
    multiSign->set_sign(signature);
    multiSign->set_pub(account.GetPubStr());

    tx.set_txtype(kImitatedGenesisTxType);
    // The hash field is still empty while this is computed, and the type and both signatures are
    // already included.
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));

    CBlock block;
    block.set_time(kImitatedGenesisTime);
    block.set_version(0);
    block.set_prevhash(std::string(kZeroHashLength, '0'));
    block.set_height(0);
    *block.add_txs() = tx;
    // ordered_json writes keys in the order they were inserted. The text goes into the block hash,
    // so swapping the two assignments would give another hash.
    nlohmann::ordered_json data;
    data["Name"] = kImitatedChainName;
    data["Type"] = global::ca::kGenesisSign;
    block.set_data(data.dump());
    // The Merkle root needs the finished transaction in the block, and the block hash needs the
    // root and the data, so this order is fixed.
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(Getsha256hash(block.SerializeAsString()));

    if (!WriteWhole(kHexBlockFile, Str2Hex(block.SerializeAsString())))
    {
        out << "Open file failed!" << std::endl;
        ERRORLOG("{} not written", kHexBlockFile);
        return kImitateFileFailed;
    }
    return 0;
}

int ImitateCreateTxStruct()
{
    return ImitateCreateTxStruct(std::cout, ImitateGenesisServices::Default());
}

GasPrecomputeServices GasPrecomputeServices::Default()
{
    GasPrecomputeServices s;
    s.findUtxo = [](const std::vector<std::string>& from, uint64_t count, uint64_t& total,
                    std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>& chosen, bool confirm) {
        return TxHelper::FindUtxo(from, count, total, chosen, confirm);
    };
    s.generateGas = GenerateGas;
    return s;
}

// Gives the estimate the shape of a real transfer, but with no signatures and no outputs;
// PrecomputeGas passes the number of outputs separately. Inputs are grouped by owner: outputs of
// A, B and A give input 0 with two previous outputs and input 1 with one. The set yields the
// owners sorted and without duplicates, so owner i belongs to the input with sequence i.
CTransaction GasEstimateTransaction(const std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>& chosen)
{
    std::set<std::string> owners;
    for (const auto& utxo : chosen)
    {
        owners.insert(utxo.addr);
    }
    CTransaction tx;
    CTxUtxo* body = tx.mutable_utxo();
    uint32_t sequence = 0;
    for (const auto& owner : owners)
    {
        body->add_owner(owner);
        CTxInput* vin = body->add_vin();
        for (const auto& utxo : chosen)
        {
            if (utxo.addr == owner)
            {
                CTxPrevOutput* prevOut = vin->add_prevout();
                prevOut->set_hash(utxo.hash);
                prevOut->set_n(utxo.n);
            }
        }
        vin->set_sequence(sequence++);
    }
    tx.set_data("");
    tx.set_type(global::ca::kTxSign);
    return tx;
}

int PrecomputeGas(std::istream& in, std::ostream& out, const GasPrecomputeServices& services)
{
    const auto fromWord = Ask(in, out, "please input fromaddr >:");
    if (!fromWord)
    {
        return kGasInputEnded;
    }
    const auto toWord = Ask(in, out, "please input toaddr >:");
    if (!toWord)
    {
        return kGasInputEnded;
    }
    const std::string from = StripConsoleHexPrefix(*fromWord);
    const std::string to = StripConsoleHexPrefix(*toWord);

    uint64_t total = 0;
    std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare> chosen;
    // The search covers the one sender and is asked for at most kMaxVinSize outputs. The dialogue
    // has no amount to reach, so the estimate rests on what the search chooses, and total is not
    // used afterwards.
    if (const int ret = services.findUtxo({from}, TxHelper::kMaxVinSize, total, chosen, false); ret != 0)
    {
        out << "FindUtxo failed!" << std::endl;
        ERRORLOG("FindUtxo failed! ret = {}", ret);
        return kGasFindUtxoFailed;
    }
    if (chosen.empty())
    {
        out << "utxo is empty!" << std::endl;
        ERRORLOG("utxo is empty!");
        return kGasNoUtxo;
    }
    const CTransaction tx = GasEstimateTransaction(chosen);
    if (tx.utxo().owner_size() == 0)
    {
        out << "Tx owner is empty!" << std::endl;
        ERRORLOG("Tx owner is empty!");
        return kGasNoOwner;
    }
    // A set, so that equal addresses count once: with a burn address different from both, a
    // transfer from A to B has three outputs, and one from A to itself has two.
    const std::set<std::string> outputs{to, from, global::ca::kVirtualBurnGasAddr};
    uint64_t gas = 0;
    if (services.generateGas(tx, outputs.size(), gas) != 0)
    {
        out << "Generate gas fail!" << std::endl;
        ERRORLOG("Generate gas fail!");
        return kGasNotGenerated;
    }
    out << std::string(kGasRuleWidth, '-') << std::endl;
    out << "gas = " << gas << std::endl;
    return 0;
}

int PrecomputeGas()
{
    return PrecomputeGas(std::cin, std::cout, GasPrecomputeServices::Default());
}

// Turns seconds into whole microseconds, so "0.5" gives 500000 and "0" gives no pause.
std::optional<int> AutoTxPauseMicros(const std::string& word)
{
    if (!IsDecimalText(word))
    {
        return std::nullopt;
    }
    const double micros = std::strtod(word.c_str(), nullptr) * kMicrosPerSecond;
    // The bound lies one above the limit because the cast cuts off the fraction: a value of the
    // limit plus 0.5 passes and becomes the limit itself, so the result never exceeds it.
    if (!(micros < static_cast<double>(kMaxAutoTxPauseMicros) + 1.0))
    {
        return std::nullopt;
    }
    return static_cast<int>(micros);
}

// Works as a switch: while a generator runs or is about to, it offers to stop it; otherwise it
// asks for a pause and starts one. Starting returns at once, and a later failure of the generator
// is seen only in the log.
int AutoTx(std::istream& in, std::ostream& out, const AutoTxServices& services)
{
    if (services.generatorRuns() || g_autoTxThreads.load() != 0)
    {
        out << "1. Close the transaction" << std::endl;
        out << "0. Continue trading" << std::endl;
        out << ">>>" << std::endl;
        const auto word = ReadConsoleWord(in);
        if (!word)
        {
            return kAutoTxInputEnded;
        }
        const auto choice = ParseConsoleInteger(*word);
        if (choice && *choice == 1)
        {
            // This only asks for the stop and does not wait, so the generator may still be running
            // when AutoTx returns.
            services.setStop(true);
        }
        else if (!choice || *choice != 0)
        {
            out << "Error!" << std::endl;
            return kAutoTxBadChoice;
        }
        return 0;
    }

    // Clears a stop request left from an earlier run before the new thread exists. Done after the
    // start, it could wipe out a stop meant for the new generator.
    services.setStop(false);
    services.printAccounts();
    std::vector<std::string> accounts;
    services.accounts(accounts);
    const auto word = Ask(in, out, "Interval time (seconds):");
    if (!word)
    {
        return kAutoTxInputEnded;
    }
    const auto pause = AutoTxPauseMicros(*word);
    if (!pause)
    {
        out << "The interval must be a number of seconds from 0 to " << kMaxAutoTxPauseMicros / 1000000
            << std::endl;
        return kAutoTxBadInterval;
    }
    // Counted by the caller before the thread is created, which covers the time until the
    // generator sets its own flag. Every path from here on must take the count back exactly once,
    // or AutoTx would offer nothing but the stop menu from then on.
    ++g_autoTxThreads;
    try
    {
        // The detached thread can outlive this call and the services object, so it owns its copy
        // of the generator, the account list and the pause.
        std::thread([generator = services.generator, accounts = std::move(accounts), pause = *pause] {
            try
            {
                generator(accounts, pause);
            }
            catch (const std::exception& e)
            {
                // Caught inside the thread so that a failing generator neither ends the process
                // nor skips the decrement below.
                ERRORLOG("transfer generator failed: {}", e.what());
            }
            --g_autoTxThreads;
        }).detach();
    }
    catch (const std::exception& e)
    {
        // The thread never ran, so its own decrement will not happen and the count is taken back
        // here.
        --g_autoTxThreads;
        ERRORLOG("transfer generator thread not started: {}", e.what());
        return kAutoTxNotStarted;
    }
    return 0;
}

// Counts from just before a thread is created until its generator has returned or thrown. Zero
// therefore means that no generator is at work, though a detached thread may still be in its last
// steps.
unsigned AutoTxThreadsAlive()
{
    return g_autoTxThreads.load();
}
