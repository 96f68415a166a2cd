#ifndef ZOR_CA_CONSOLE_CHAIN_TOOLS_H
#define ZOR_CA_CONSOLE_CHAIN_TOOLS_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

// The chain menu's tools: stake, bonus and investment listings read straight from the
// store, the own account's bonus computation, the block of a transaction, a
// transactions-per-second report and a block range dump written to files of the
// working directory, and the rollback dialog. Console thread only; none keeps state
// between calls. Each no-argument form reads std::cin, writes std::cout and forwards
// to the stream form beside it, which reads the store through its own DBReader.
// Typed heights are parsed numbers, so a file name built from them stays in the
// directory given.

// Results of GetBonusAddrInfo; a list not found (status 3) is an empty list.
inline constexpr int kBonusInfoInvestorsUnreadable = -1;
inline constexpr int kBonusInfoInvestUtxosUnreadable = -2;
inline constexpr int kBonusInfoTxUnreadable = -3;
inline constexpr int kBonusInfoTxUnparsable = -4;

// Every bonus address in yellow with its investors and the sum of their investments
// there. 0 done (also with no bonus address: nothing printed); the codes above end the
// listing where it stands, what was printed stays.
int GetBonusAddrInfo(std::ostream& out);
int GetBonusAddrInfo();

// The bonus computation of the node's own account, printing its working figures, then
// "ret :" and its code. `calc` is ca_algorithm::CalcBonusValue's form.
using BonusCalculation =
    std::function<int(uint64_t time, const std::string& addr, std::map<std::string, uint64_t>& rewards, bool display)>;
void CalculatePledgeYield(std::ostream& out, const std::string& addr, uint64_t now, const BonusCalculation& calc);
// With the default account, the current UTC time and CalcBonusValue.
void CalculatePledgeYield();

// Asks a transaction hash; prints its block's hash and height in green, or a red
// error when no stored block holds it. An unparsable block shows height 0.
void GetBlockinfoByTxhash(std::istream& in, std::ostream& out);
void GetBlockinfoByTxhash();

// The text printed for a refused height or range.
inline constexpr const char* kConsoleInputInvalid = "input invalid";

// Asks a start and an end height, then writes GetTxHashByHeight's report to
// "TPS_INFO_<start>_<end>.txt" in `dir` (created or emptied). "input invalid" and no
// file when a height is not a number or end < start.
void TpsCount(std::istream& in, std::ostream& out, const std::filesystem::path& dir);
void TpsCount();

// The report of heights end down to start into `file`: per height its blocks and
// transactions, per block the first 6 characters of its hash and its transaction
// count, the totals and the transactions per second between the earliest block at
// start and the latest at end (1 s when they are one time). Notices go to `console`:
// "input invalid" when end < start, "Open file failed!" when `file` is not writable.
// A height whose hashes cannot be read ends the report after an error log.
void GetTxHashByHeight(int64_t start, int64_t end, std::ostream& file, std::ostream& console);
void GetTxHashByHeight(int64_t start, int64_t end, std::ofstream& stream);

// Asks a node address ("0x" allowed), asks its investors the way a peer does
// (GetAllInvestAddressReqImpl) and lists them with their amounts; "code: " and the
// code when that fails.
void Get_InvestedNodeBlance(std::istream& in, std::ostream& out);
void Get_InvestedNodeBlance();

// The rollback dialog of the block service (BlockHelper::RollbackTest).
void RollBack();

// Every staking address with its commission rate at the top height, in the stream's
// floating-point format; a failed lookup shows 0.
void GetStakeList(std::ostream& out);
void GetStakeList();

// The block dump of a height range (PrintRocksdb's form).
using BlockRangeDump = std::function<int(uint64_t start, uint64_t end, bool isConsoleOutput, std::ostream& stream)>;

// Asks a range (a start, or "a"/"pa" for 0 to `top`; then an end) and where to dump
// it: 0 on `out`, 1 into "print_block_<start>_<end>.txt" in `dir`. A start above the
// top prints "input > amount"; start > end starts at the end; an end above the top
// ends at the top. A word that is not a decimal number prints "input invalid" and
// dumps nothing.
void getTxBlockInfo(uint64_t top, std::istream& in, std::ostream& out, const std::filesystem::path& dir,
                    const BlockRangeDump& dump);
void getTxBlockInfo(uint64_t& top);

#endif
