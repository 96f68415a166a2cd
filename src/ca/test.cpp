/*
 * Writes blocks and transactions as labelled text to a stream the caller supplies. PrintRocksdb
 * reads stored blocks height by height, parses them and hands them to PrintBlock; that function
 * and PrintContractBlock share PrintBlockHead, which calls PrintTx for every transaction of the
 * block. Paint decides value by value whether colour escapes are added, so coloured and plain
 * output follow nearly the same path. KeyValueSection turns the JSON data of a non-transfer into
 * lines for PrintTx and falls back to empty text when that data cannot be used.
 */
#include "ca/test.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/ca_console.h"
#include "utils/hex_code.h"
#include "utils/json_depth.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr int kTmYearBase = 1900;
// Shortens the hash in the debug line of PrintRocksdb; the dump itself writes hashes in full.
constexpr size_t kShortHashLength = 6;
constexpr int kCommissionRateDecimals = 6;
// Separates the labelled lines of a transaction from its raw data at the end of PrintTx.
const std::string kTxRule(28, '-');

// `text` between the holder's colour and its reset when `coloured`, else plain.
std::string Paint(const CaConsole& holder, const std::string& text, bool coloured)
{
    if (!coloured)
    {
        return text;
    }
    // The reset directly after the text keeps the colour from running on into whatever the stream
    // receives next.
    return holder.Color() + text + CaConsole::Reset();
}

CaConsole Holder(ConsoleColor foreground)
{
    return CaConsole(foreground, kConsoleColor_Black, true);
}

// The key/value lines of a non-transfer's JSON data; empty on any JSON fault, so a
// partial section is never shown.
std::string KeyValueSection(const CTransaction& tx)
{
    namespace ca = global::ca;
    // A transfer gets no section, and its data is not parsed at all.
    if (tx.txtype() == ca::kTxTypeTx)
    {
        return "";
    }
    // One handler covers a parse error, a missing key and a wrong type, since the JSON library
    // reports them with exceptions derived from std::exception.
    try
    {
        // The data may come from a peer: nesting is bounded before the parser
        // recurses over it.
        if (!JsonDepthWithin(tx.data()))
        {
            return "";
        }
        const nlohmann::json data = nlohmann::json::parse(tx.data());
        // A vector keeps the lines in the order they are added here; a map would sort them by key.
        std::vector<std::pair<std::string, std::string>> pairs;
        pairs.emplace_back("TxType", std::to_string(tx.txtype()));
        pairs.emplace_back("Consensus", std::to_string(tx.consensus()));
        // Gas and Cost are fixed texts here, not values computed from the transaction.
        pairs.emplace_back("Gas", "0");
        pairs.emplace_back("Cost", "0");
        if (tx.txtype() == ca::kTxTypeStake)
        {
            // at() throws when the key is missing or the value is not an object, which ends in the
            // handler below. operator[] on a const JSON value has no defined result for a missing
            // key.
            const nlohmann::json& info = data.at(ca::kTxInfo);
            const nlohmann::json& type = info.at(ca::kStakeType);
            const nlohmann::json& amount = info.at(ca::kStakeAmount);
            const nlohmann::json& rate = info.at(ca::kCommissionRate);
            // The types are checked before conversion because get<uint64_t>() would quietly
            // convert a negative or fractional number. An amount of -5, 1.5 or "500" in quotes
            // therefore empties the section, while the rate may be an integer or a fraction.
            if (!type.is_string() || !amount.is_number_unsigned() || !rate.is_number())
            {
                return "";
            }
            std::ostringstream rateText;
            // Fixed notation keeps small rates readable: 0.05 becomes 0.050000 and 0.00001 becomes
            // 0.000010 instead of 1e-05.
            rateText << std::fixed << std::setprecision(kCommissionRateDecimals) << rate.get<double>();
            pairs.emplace_back("StakeType", type.get<std::string>());
            pairs.emplace_back("StakeAmount", std::to_string(amount.get<uint64_t>()));
            pairs.emplace_back("CommissionRate", rateText.str());
        }
        else if (tx.txtype() == ca::kTxTypeUnstake)
        {
            const nlohmann::json& utxo = data.at(ca::kTxInfo).at(ca::kUnstakeUtxo);
            if (!utxo.is_string())
            {
                return "";
            }
            pairs.emplace_back("UnstakeUtxo", addHexPrefix(utxo.get<std::string>()));
        }
        // The text is joined once every field has been accepted; a pair becomes a line such as "
        // StakeAmount : 500".
        std::string section;
        for (const auto& [key, value] : pairs)
        {
            section += "  " + key + " : " + value + "\n";
        }
        return section;
    }
    catch (const std::exception&)
    {
        return "";
    }
}

// Lines 1 to 10 of a block dump, shared by the block and the contract block dump.
void PrintBlockHead(const CBlock& block, bool isConsoleOutput, std::ostream& stream)
{
    const CaConsole blue = Holder(kConsoleColor_Blue);
    const CaConsole green = Holder(kConsoleColor_Green);
    stream << std::endl;
    stream << "BlockInfo ---------------------- > height [" << block.height() << "]" << std::endl;
    stream << "HashMerkleRoot -> " << block.merkleroot() << std::endl;
    stream << "HashPrevBlock -> " << block.prevhash() << std::endl;
    stream << "BlockHash -> " << Paint(blue, block.hash(), isConsoleOutput) << std::endl;
    stream << "blockverifySign[" << block.sign_size() << "]" << std::endl;
    for (const auto& sign : block.sign())
    {
        // Signature and public key are raw bytes, so they are written as hex. The address is
        // derived from the public key, as the signature record is read for nothing else.
        stream << "block Verify Sign " << Str2Hex(sign.sign()) << " : " << Str2Hex(sign.pub()) << "["
               << Paint(green, GenerateAddr(sign.pub()), true) << "]" << std::endl;
    }
    // A second pass over the same signatures lists the addresses alone, one per line, after the
    // long hex lines.
    for (const auto& sign : block.sign())
    {
        stream << "block signer -> [" << Paint(green, GenerateAddr(sign.pub()), true) << "]" << std::endl;
    }
    stream << "Time-> ";
    // PrintFormatTime ends the line itself, so the label before it has no line end of its own.
    PrintFormatTime(block.time(), isConsoleOutput, stream);
    for (int i = 0; i < block.txs_size(); ++i)
    {
        stream << "TX_INFO -----------> index[" << i << "]" << std::endl;
        PrintTx(block.txs(i), isConsoleOutput, stream);
    }
}
}  // namespace

int PrintFormatTime(uint64_t time, bool isConsoleOutput, std::ostream& stream)
{
    // The division drops the fraction of a second: 1700000000123456 gives 1700000000, which in UTC
    // prints as 2023-11-14 22:13:20(1700000000123456). The full value in brackets keeps the lost
    // digits.
    const time_t seconds = static_cast<time_t>(time / kMicrosPerSecond);
    struct tm parts = {};
    // localtime_r fills the caller's struct, so concurrent calls do not share a buffer as they
    // would with localtime.
    localtime_r(&seconds, &parts);
    std::ostringstream text;
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 123 and 10 stand for
    // 2023 and 11.
    text << parts.tm_year + kTmYearBase << "-" << parts.tm_mon + 1 << "-" << parts.tm_mday << " " << parts.tm_hour
         << ":" << parts.tm_min << ":" << parts.tm_sec << "(" << time << ")";
    // The text is built in full first so that one colour and one reset enclose the whole time.
    stream << Paint(Holder(kConsoleColor_White), text.str(), isConsoleOutput) << std::endl;
    return 0;
}

int PrintBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream)
{
    PrintBlockHead(block, isConsoleOutput, stream);
    stream << "Block data ------->" << block.data() << std::endl;
    return 0;
}

int PrintTx(const CTransaction& tx, bool isConsoleOutput, std::ostream& stream)
{
    const CaConsole red = Holder(kConsoleColor_Red);
    const CaConsole green = Holder(kConsoleColor_Green);
    const CaConsole yellow = Holder(kConsoleColor_Yellow);
    // Adds the hex prefix and the colour in one place for the addresses below. It captures by
    // reference and must not outlive this call.
    const auto address = [&](const std::string& text) { return Paint(green, addHexPrefix(text), isConsoleOutput); };

    stream << "TxHash -> " << Paint(red, addHexPrefix(tx.hash()), isConsoleOutput) << std::endl;
    stream << "n -> " << tx.n() << std::endl;
    // The brackets around the identity belong to the coloured form; the plain form has the bare
    // address.
    if (isConsoleOutput)
    {
        stream << "identity -> " << "[" << address(tx.identity()) << "] " << std::endl;
    }
    else
    {
        stream << "identity -> " << addHexPrefix(tx.identity()) << std::endl;
    }
    stream << "type -> " << tx.type() << std::endl;
    stream << "verifySign[" << tx.verifysign_size() << "]" << std::endl;
    for (const auto& sign : tx.verifysign())
    {
        stream << "Verify Sign " << Str2Hex(sign.sign()) << " : " << Str2Hex(sign.pub()) << "["
               << address(GenerateAddr(sign.pub())) << "]" << std::endl;
    }
    for (const auto& sign : tx.verifysign())
    {
        stream << "Transaction signer -> [" << address(GenerateAddr(sign.pub())) << "]" << std::endl;
    }
    stream << "Owner -> ";
    for (const auto& owner : tx.utxo().owner())
    {
        stream << "[" << address(owner) << "]";
    }
    stream << std::endl;
    // The index i repeats on each line of an input, so its sequence, signature and spent outputs
    // can be matched up. An input that spends several outputs gets one hash line for each of them.
    for (int i = 0; i < tx.utxo().vin_size(); ++i)
    {
        const CTxInput& vin = tx.utxo().vin(i);
        stream << "vin[" << i << "] sequence -> " << vin.sequence() << std::endl;
        stream << "vin[" << i << "] sign -> " << Str2Hex(vin.vinsign().sign()) << " : "
               << Str2Hex(vin.vinsign().pub()) << "[" << address(GenerateAddr(vin.vinsign().pub())) << "]"
               << std::endl;
        for (const auto& prev : vin.prevout())
        {
            stream << "vin[" << i << "] Prev Output Hash -> " << prev.n() << " : " << addHexPrefix(prev.hash())
                   << std::endl;
        }
    }
    for (int j = 0; j < tx.utxo().vout_size(); ++j)
    {
        const CTxOutput& vout = tx.utxo().vout(j);
        stream << "vout[" << j << "] public key -> [" << address(vout.addr()) << "]" << std::endl;
        stream << "vout[" << j << "] value -> [" << Paint(yellow, std::to_string(vout.value()), isConsoleOutput)
               << "]" << std::endl;
    }
    for (int k = 0; k < tx.utxo().multisign_size(); ++k)
    {
        const CSign& sign = tx.utxo().multisign(k);
        stream << "multiSign[" << k << "] -> " << Str2Hex(sign.sign()) << " : " << Str2Hex(sign.pub());
        // As with the identity, the plain form writes the address without brackets, directly after
        // the public key.
        if (isConsoleOutput)
        {
            stream << "[" << address(GenerateAddr(sign.pub())) << "]";
        }
        else
        {
            stream << addHexPrefix(GenerateAddr(sign.pub()));
        }
        stream << std::endl;
    }
    // The readable time is followed by the stored number on its own line, so the exact value stays
    // visible.
    stream << "Time -> " << MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(tx.time()) << std::endl;
    stream << "(" << tx.time() << ")" << std::endl;
    stream << "data -> " << std::endl;
    // The section is empty or ends with its own newline, so nothing is added here and an empty one
    // leaves no blank line.
    stream << KeyValueSection(tx);
    stream << "version -> " << tx.version() << std::endl;
    stream << kTxRule << std::endl;
    // The raw data is written whatever KeyValueSection returned, so data it rejected can still be
    // seen in the dump.
    stream << tx.data() << std::endl;
    return 0;
}

int PrintContractBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream)
{
    // An empty block has no first transaction to look at; this check must come before txs(0) is
    // read.
    if (block.txs_size() == 0)
    {
        return -1;
    }
    // The first transaction alone decides the kind of the block; later ones are printed without a
    // check of their type. Both refusals come before any output, so -1 means the stream is
    // untouched.
    const uint32_t type = block.txs(0).txtype();
    if (!global::ca::IsContractTxType(type))
    {
        return -1;
    }
    PrintBlockHead(block, isConsoleOutput, stream);
    return 0;
}

int PrintRocksdb(uint64_t start, uint64_t end, bool isConsoleOutput, std::ostream& stream)
{
    // The loop below counts down and stops on equality with start, so it relies on start not being
    // above end.
    if (start > end)
    {
        ERRORLOG("start > end");
        return -1;
    }
    DBReader reader;
    uint64_t done = 0;
    // There is no loop condition because height is unsigned: with start 0 a test of height >=
    // start would always hold and --height would wrap past 0. Leaving by break before the
    // decrement visits 2, 1, 0 for start 0 and end 2.
    for (uint64_t height = end;; --height)
    {
        std::vector<std::string> hashes;
        reader.GetBlockHashsByBlockHeight(height, hashes);
        // Blocks are collected for one height at a time, so memory use follows the fullest height
        // and not the whole range.
        std::vector<CBlock> blocks;
        // Blocks that could not be read or parsed: named in the dump, never shown as
        // an empty block that looks real.
        std::vector<std::pair<std::string, std::string>> faults;
        for (const auto& hash : hashes)
        {
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
            {
                ERRORLOG("block {} at height {} cannot be read", hash, height);
                faults.emplace_back(hash, "cannot be read");
                continue;
            }
            // substr accepts a hash shorter than the limit and then returns all of it.
            DEBUGLOG("blockHash:{}, blockSize:{}", hash.substr(0, kShortHashLength), raw.size());
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                ERRORLOG("block {} at height {} does not parse", hash, height);
                faults.emplace_back(hash, "does not parse");
                continue;
            }
            blocks.push_back(std::move(block));
        }
        // Blocks with equal times keep the order in which the database listed their hashes.
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
        ++done;
        // Progress goes to standard output and not to stream, so it does not mix into a dump
        // written to a file.
        std::cout << "rate of progress------>" << done << "/" << end << std::endl;
        // Faulty blocks have no usable time to sort by, so their lines come before the blocks of
        // the same height.
        for (const auto& [hash, reason] : faults)
        {
            stream << "Block " << hash << " at height " << height << " " << reason << std::endl;
        }
        for (const auto& block : blocks)
        {
            PrintBlock(block, isConsoleOutput, stream);
        }
        if (height == start)
        {
            break;
        }
    }
    return 0;
}
