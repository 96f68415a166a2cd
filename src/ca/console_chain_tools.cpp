/*
 * Console tools that read chain data through a DBReader opened inside the call and print it, or
 * write it to a text file, plus thin wrappers that bind the same work to std::cin and std::cout.
 * Typed heights are turned into numbers before a file name or a range is made from them. The
 * throughput report runs from TpsCount into GetTxHashByHeight, which gathers blocks height by
 * height through BlocksAt and then takes the time span from the two ends. The block range dump
 * only settles the range and the destination, then leaves the printing to the function passed in.
 */
#include "ca/console_chain_tools.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "ca/algorithm_reward.h"
#include "ca/block_helper.h"
#include "ca/console_input.h"
#include "ca/query_stake.h"
#include "ca/test.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/interface.pb.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr const char* kYellow = "\033[33m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kColourEnd = "\033[0m";
constexpr const char* kOpenFileFailed = "Open file failed!";
constexpr size_t kShortHashLength = 6;
constexpr float kMicrosecondsPerSecond = 1000000.0f;
constexpr uint64_t kDumpToScreen = 0;
constexpr uint64_t kDumpToFile = 1;

// A key with no entry counts as a successful read, because the caller's vector then stays empty
// and the listing simply has nothing to show. Only other statuses end the listing with an error
// code.
bool ListRead(DBStatus status)
{
    return status == DB_SUCCESS || status == DB_NOT_FOUND;
}

// A height typed at the console: decimal digits only.
std::optional<uint64_t> ParseHeight(const std::optional<std::string>& word)
{
    // The sign is refused before parsing because the result is cast to unsigned: -1 would become
    // 18446744073709551615. This also refuses "-0". A missing word, meaning the input ended, is
    // treated like an unparsable one.
    if (!word || word->empty() || (*word)[0] == '-')
    {
        return std::nullopt;
    }
    const auto value = ParseConsoleInteger(*word);
    if (!value)
    {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*value);
}

// The blocks stored at one height, in stored order; a block that cannot be read or
// parsed stands as an empty one. false when the height's hashes cannot be read.
bool BlocksAt(DBReader& reader, int64_t height, std::vector<std::pair<std::string, CBlock>>& blocks)
{
    std::vector<std::string> hashes;
    // The sign test must come first, since the cast would turn a negative height into a huge one.
    // Blocks are appended to the caller's vector, which is not cleared here, so callers pass a
    // fresh one.
    if (height < 0 || reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(height), hashes) != DB_SUCCESS)
    {
        return false;
    }
    for (const auto& hash : hashes)
    {
        std::string raw;
        CBlock block;
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw))
        {
            ERRORLOG("block {} at height {} unreadable", hash, height);
            // A failed parse can leave some fields filled, so the block is reset. It keeps its
            // place in the list: the height still counts it as a block, with 0 transactions and
            // time 0.
            block.Clear();
        }
        blocks.emplace_back(hash, std::move(block));
    }
    return true;
}

// Takes the vector by value because it sorts it; callers that are done with theirs move it in.
// Gives 0 when the height holds no blocks.
uint64_t EarliestTime(std::vector<std::pair<std::string, CBlock>> blocks)
{
    std::sort(blocks.begin(), blocks.end(),
              [](const auto& a, const auto& b) { return a.second.time() < b.second.time(); });
    return blocks.empty() ? 0 : blocks.front().second.time();
}

// The counterpart for the end of the range: same sort, but the last element is taken. Blocks at
// one height need not be stored in time order, so position in the list says nothing about time.
uint64_t LatestTime(std::vector<std::pair<std::string, CBlock>> blocks)
{
    std::sort(blocks.begin(), blocks.end(),
              [](const auto& a, const auto& b) { return a.second.time() < b.second.time(); });
    return blocks.empty() ? 0 : blocks.back().second.time();
}
}  // namespace

// Walks three nested lists: bonus addresses, the investors of one address, and the transactions of
// one investor there. Output is written as the walk goes on, so an error return leaves the lines
// printed so far but no total for the address being worked on.
int GetBonusAddrInfo(std::ostream& out)
{
    DBReader reader;
    std::vector<std::string> bonusAddrs;
    reader.GetBonusaddr(bonusAddrs);
    for (const auto& bonusAddr : bonusAddrs)
    {
        out << kYellow << "BonusAddr: " << addHexPrefix(bonusAddr) << kColourEnd << std::endl;
        std::vector<std::string> investors;
        if (!ListRead(reader.GetInvestAddrsByBonusAddr(bonusAddr, investors)))
        {
            ERRORLOG("GetInvestAddrsByBonusAddr failed, bonus addr {}", bonusAddr);
            return kBonusInfoInvestorsUnreadable;
        }
        // Starts again for each bonus address, so the printed total covers that address alone, not
        // the whole listing.
        uint64_t total = 0;
        out << "InvestAddr:" << std::endl;
        for (const auto& investor : investors)
        {
            out << addHexPrefix(investor) << std::endl;
            std::vector<std::string> utxos;
            if (!ListRead(reader.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, utxos)))
            {
                ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed, investor {}", investor);
                return kBonusInfoInvestUtxosUnreadable;
            }
            uint64_t sum = 0;
            for (const auto& hash : utxos)
            {
                std::string raw;
                if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS)
                {
                    ERRORLOG("GetTransactionByHash failed, tx {}", hash);
                    return kBonusInfoTxUnreadable;
                }
                CTransaction tx;
                if (!tx.ParseFromString(raw))
                {
                    ERRORLOG("transaction {} does not parse", hash);
                    return kBonusInfoTxUnparsable;
                }
                for (const auto& vout : tx.utxo().vout())
                {
                    // The invested amount is the output paid to the virtual invest address. The
                    // search stops at the first such output, so a transaction adds at most one
                    // value: with outputs of 500 to that address and 300 elsewhere, sum grows by
                    // 500.
                    if (vout.addr() == global::ca::kVirtualInvestAddr)
                    {
                        sum += static_cast<uint64_t>(vout.value());
                        break;
                    }
                }
            }
            total += sum;
        }
        out << "total invest amount :" << total << std::endl;
    }
    return 0;
}

int GetBonusAddrInfo()
{
    return GetBonusAddrInfo(std::cout);
}

void CalculatePledgeYield(std::ostream& out, const std::string& addr, uint64_t now, const BonusCalculation& calc)
{
    // The map only satisfies the signature of calc and is dropped afterwards. The figures come
    // from calc itself, which is asked to display them by the last argument; it is not given
    // `out`, so only the "ret :" line goes there.
    std::map<std::string, uint64_t> rewards;
    const int ret = calc(now, addr, rewards, true);
    out << "ret :" << ret << std::endl;
}

void CalculatePledgeYield()
{
    CalculatePledgeYield(std::cout, MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(),
                         MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(), &ca_algorithm::CalcBonusValue);
}

void GetBlockinfoByTxhash(std::istream& in, std::ostream& out)
{
    // Ended input becomes an empty hash and goes through the same lookup as a typed one.
    const std::string txHash = AskConsoleWord(in, out, "Tx Hash : ", false).value_or("");
    DBReader reader;
    std::string blockHash;
    if (reader.GetBlockHashByTransactionHash(txHash, blockHash) != DB_SUCCESS)
    {
        out << kRed << "Error : GetBlockHashByTransactionHash failed !" << kColourEnd << std::endl;
        return;
    }
    std::string raw;
    CBlock block;
    if (reader.GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS || !block.ParseFromString(raw))
    {
        // The hash is already known from the index at this point, so it is still printed. Clearing
        // the block makes the height read 0 instead of whatever a broken parse left behind.
        block.Clear();
    }
    out << kGreen << "Block Hash : " << blockHash << kColourEnd << std::endl;
    out << kGreen << "Block height : " << block.height() << kColourEnd << std::endl;
}

void GetBlockinfoByTxhash()
{
    GetBlockinfoByTxhash(std::cin, std::cout);
}

void TpsCount(std::istream& in, std::ostream& out, const std::filesystem::path& dir)
{
    const auto startWord = AskConsoleWord(in, out, "Please input start height:", false);
    const auto start = startWord ? ParseConsoleInteger(*startWord) : std::nullopt;
    // Each step depends on the one before: a start that does not parse skips the question for the
    // end, and both cases meet in the single check below.
    const auto endWord = start ? AskConsoleWord(in, out, "Please input end height:", false) : std::nullopt;
    const auto end = endWord ? ParseConsoleInteger(*endWord) : std::nullopt;
    if (!start || !end || *end < *start)
    {
        out << kConsoleInputInvalid << std::endl;
        return;
    }
    const std::string name = "TPS_INFO_" + std::to_string(*start) + "_" + std::to_string(*end) + ".txt";
    // Opened only once the range is known to be valid, so a refused range creates or empties no
    // file. Heights 5 and 10 give "TPS_INFO_5_10.txt". A failed open is noticed by
    // GetTxHashByHeight, which tests the stream before writing.
    std::ofstream file(dir / name, std::ios::out | std::ios::trunc);
    GetTxHashByHeight(*start, *end, file, out);
}

void TpsCount()
{
    TpsCount(std::cin, std::cout, ".");
}

void GetTxHashByHeight(int64_t start, int64_t end, std::ostream& file, std::ostream& console)
{
    if (end < start)
    {
        console << kConsoleInputInvalid << std::endl;
        return;
    }
    if (!file)
    {
        console << kOpenFileFailed << std::endl;
        return;
    }
    file << "TPS_INFO:" << std::endl;
    DBReader reader;
    uint64_t blockTotal = 0;
    uint64_t txTotal = 0;
    // The counter must be signed: with start 0 it steps to -1 and the loop ends, while an unsigned
    // one would wrap round and never fall below start.
    for (int64_t height = end; height >= start; --height)
    {
        std::vector<std::pair<std::string, CBlock>> blocks;
        if (!BlocksAt(reader, height, blocks))
        {
            ERRORLOG("(GetTxHashByHeight) GetBlockHashsByBlockHeight  Failed!!");
            // Leaves the file with the heights written so far and without totals or a TPS line, so
            // a report lacking those lines is an incomplete one.
            return;
        }
        uint64_t txs = 0;
        for (const auto& entry : blocks)
        {
            txs += static_cast<uint64_t>(entry.second.txs_size());
        }
        file << "Height >: " << height << " Blocks >: " << blocks.size() << " Txs >: " << txs << std::endl;
        for (const auto& [hash, block] : blocks)
        {
            file << " BlockHash: " << hash.substr(0, kShortHashLength) << " TxHashSize: " << block.txs_size()
                 << std::endl;
        }
        blockTotal += blocks.size();
        txTotal += txs;
    }
    file << "Total block sum >:" << blockTotal << std::endl;
    file << "Total tx sum >:" << txTotal << std::endl;

    // The two end heights are read again, because the loop keeps only counts and lets the blocks
    // of each height go.
    std::vector<std::pair<std::string, CBlock>> first;
    if (!BlocksAt(reader, start, first))
    {
        ERRORLOG("GetBlockHashsByBlockHeight fail  top = {} ", start);
        return;
    }
    std::vector<std::pair<std::string, CBlock>> last;
    if (!BlocksAt(reader, end, last))
    {
        ERRORLOG("GetBlockHashsByBlockHeight fail  top = {} ", end);
        return;
    }
    const uint64_t firstTime = EarliestTime(std::move(first));
    const uint64_t lastTime = LatestTime(std::move(last));
    // The difference is taken in whole microseconds: a float of a UTC time in
    // microseconds keeps only its leading digits.
    const float seconds =
        lastTime == firstTime
            ? 1.0f
            : static_cast<float>(static_cast<int64_t>(lastTime - firstTime)) / kMicrosecondsPerSecond;
    file << "TPS : " << static_cast<float>(txTotal) / seconds << std::endl;
}

void GetTxHashByHeight(int64_t start, int64_t end, std::ofstream& stream)
{
    // A file stream that was never opened still tests as good, so the check in the stream form
    // would let it through; is_open catches it. The range is tested first so that end < start is
    // still reported as invalid input by the call below.
    if (end >= start && !stream.is_open())
    {
        std::cout << kOpenFileFailed << std::endl;
        return;
    }
    GetTxHashByHeight(start, end, stream, std::cout);
}

void Get_InvestedNodeBlance(std::istream& in, std::ostream& out)
{
    // The prefix is optional when typing and is removed here, then added again for the listed
    // investors. Ended input sends an empty address, and the request's own result code decides
    // what is shown.
    const std::string addr =
        remove0xPrefix(AskConsoleWord(in, out, "Please enter the address you need to inquire: ").value_or(""));
    auto req = std::make_shared<GetAllInvestAddressReq>();
    req->set_version(kNodeVersion);
    req->set_addr(addr);
    GetAllInvestAddressAck ack;
    const int ret = GetAllInvestAddressReqImpl(req, ack);
    if (ret != 0)
    {
        out << "code: " << ret << std::endl;
        ERRORLOG("Get_InvestedNodeBlance failed!");
        return;
    }
    out << "------------" << ack.addr() << "------------" << std::endl;
    out << "size: " << ack.list_size() << std::endl;
    for (const auto& item : ack.list())
    {
        out << "addr:" << addHexPrefix(item.addr()) << "\tamount:" << item.value() << std::endl;
    }
}

void Get_InvestedNodeBlance()
{
    Get_InvestedNodeBlance(std::cin, std::cout);
}

void RollBack()
{
    MagicSingleton<BlockHelper>::GetInstance()->RollbackTest();
}

void GetStakeList(std::ostream& out)
{
    DBReader reader;
    std::vector<std::string> stakers;
    reader.GetStakeAddress(stakers);
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        // Without a readable top the rates are still looked up, at height 0, rather than the
        // listing being dropped.
        top = 0;
    }
    out << "StakeList :" << std::endl;
    for (const auto& addr : stakers)
    {
        // Set anew for every staker, so a lookup that fails without writing a rate shows 0 and not
        // the rate of the staker before.
        double rate = 0;
        ca_algorithm::GetCommissionPercentage(addr, top, rate);
        out << "addr: " << addHexPrefix(addr) << "\tbonus pumping: " << rate << std::endl;
    }
}

void GetStakeList()
{
    GetStakeList(std::cout);
}

void getTxBlockInfo(uint64_t top, std::istream& in, std::ostream& out, const std::filesystem::path& dir,
                    const BlockRangeDump& dump)
{
    out << "amount: " << top << std::endl;
    const auto startWord = AskConsoleWord(in, out, "pleace input start: ", false);
    uint64_t start = 0;
    uint64_t end = top;
    // Either word for the whole chain keeps 0 to top and skips the question for the end. Ended
    // input takes the other branch, where ParseHeight refuses it.
    if (!startWord || (*startWord != "a" && *startWord != "pa"))
    {
        const auto typedStart = ParseHeight(startWord);
        if (!typedStart)
        {
            out << kConsoleInputInvalid << std::endl;
            return;
        }
        if (*typedStart > top)
        {
            out << "input > amount" << std::endl;
            return;
        }
        const auto typedEnd = ParseHeight(AskConsoleWord(in, out, "pleace input end: ", false));
        if (!typedEnd)
        {
            out << kConsoleInputInvalid << std::endl;
            return;
        }
        // A reversed range shrinks to its end height instead of being swapped. With top 100,
        // typing 90 and 20 gives 20 to 20, and typing 90 and 150 gives 90 to 100. As start is
        // already known to be at most top, the resulting start never exceeds the resulting end.
        start = std::min(*typedStart, *typedEnd);
        end = std::min(*typedEnd, top);
    }
    const auto target = ParseHeight(AskConsoleWord(in, out, "Print to screen[0] or file[1] ", false));
    // An empty optional equals neither constant, so an answer that is no number, or a number such
    // as 2, falls through both branches and nothing is dumped.
    if (target == kDumpToScreen)
    {
        dump(start, end, true, out);
    }
    else if (target == kDumpToFile)
    {
        const std::string name = "print_block_" + std::to_string(start) + "_" + std::to_string(end) + ".txt";
        std::ofstream file(dir / name, std::ios::out | std::ios::trunc);
        if (!file.is_open())
        {
            out << kOpenFileFailed << std::endl;
            return;
        }
        dump(start, end, true, file);
    }
}

void getTxBlockInfo(uint64_t& top)
{
    // The top is handed on by value, so the caller's variable stays unchanged even though it is
    // taken by reference.
    getTxBlockInfo(top, std::cin, std::cout, ".", &PrintRocksdb);
}
