#ifndef ZOR_CA_CONSOLE_TX_H
#define ZOR_CA_CONSOLE_TX_H

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ca/console_input.h"
#include "ca/txhelper.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The console's transaction operations (menu items 1 to 6): each asks for its inputs,
// judges them, finds the build height, builds and signs the transaction from the
// node's own accounts and hands it to its issuing node, here or over the network.
// The outcome after the questions is shown on the console in one line: the hash on
// success, the failed step and its code otherwise. Main thread only, one at a time.

// What the operations reach beyond the node's accounts and store; Default() is the
// node's own services. A test replaces what it records.
struct ConsoleTxServices
{
    std::function<int(uint64_t&)> discoverHeight;
    std::function<decltype(TxHelper::CreateTxTransaction)> createTx;
    std::function<decltype(TxHelper::CreateStakeTransaction)> createStake;
    std::function<decltype(TxHelper::CreatUnstakeTransaction)> createUnstake;
    std::function<decltype(TxHelper::CreateInvestTransaction)> createInvest;
    std::function<decltype(TxHelper::CreateDisinvestTransaction)> createDisinvest;
    std::function<decltype(TxHelper::CreateBonusTransaction)> createBonus;
    std::function<int(const CTransaction&, uint64_t&)> txUtxoHeight;
    // The issuing node's intake run here (DoHandleTx).
    std::function<int(const std::shared_ptr<TxMsgReq>&, CTransaction&)> handleHere;
    // Sent to the transaction's identity, and to a named node (DropshippingTx).
    std::function<int(const std::shared_ptr<TxMsgReq>&, const CTransaction&)> sendToIdentity;
    std::function<int(const std::shared_ptr<TxMsgReq>&, const CTransaction&, const std::string&)> sendTo;
    // 0 when `addr` may claim a bonus at `now`: the day's bonus is computable and the
    // node qualifies as a verify node (both are evaluated).
    std::function<int(const std::string&, uint64_t)> rewardQualification;
    // 0 when `addr` has not claimed today's bonus yet at `now`.
    std::function<int(const std::string&, uint64_t)> rewardNotClaimed;
    std::function<uint64_t()> now;

    static ConsoleTxServices Default();
};

// Results of the operations: 0 handed over; one code per failed check.
inline constexpr int kConsoleInputEnded = -1;       // the input ended at a prompt (nothing printed)
inline constexpr int kConsoleBadAddress = -2;
inline constexpr int kConsoleBadAmount = -3;
inline constexpr int kConsoleBadPercent = -4;
inline constexpr int kConsoleBadFlag = -5;
inline constexpr int kConsoleLongDescription = -6;
inline constexpr int kConsoleNoHeight = -7;
inline constexpr int kConsoleNotBuilt = -8;
inline constexpr int kConsoleNoInputHeight = -9;
inline constexpr int kConsoleNotHandedOver = -10;
inline constexpr int kConsoleNotQualified = -11;
inline constexpr int kConsoleAlreadyClaimed = -12;

// The longest Base64 text of a description (768 typed bytes).
inline constexpr size_t kMaxEncodedDescription = 1024;
// Shift of a failed hand-over's code for every operation but the transfer.
inline constexpr int kHandOverShift = -100;

int HandleTransaction(std::istream& in, std::ostream& out, const ConsoleTxServices& services);
int HandleStake(std::istream& in, std::ostream& out, const ConsoleTxServices& services);
int HandleUnstake(std::istream& in, std::ostream& out, const ConsoleTxServices& services);
int HandleInvest(std::istream& in, std::ostream& out, const ConsoleTxServices& services);
int HandleDisinvest(std::istream& in, std::ostream& out, const ConsoleTxServices& services);
int HandleBonus(std::istream& in, std::ostream& out, const ConsoleTxServices& services);

// The same over std::cin and std::cout with the node's services.
void HandleTransaction();
void HandleStake();
void HandleUnstake();
void HandleInvest();
void HandleDisinvest();
void HandleBonus();

// The questions the console operations share; each answers kConsoleInputEnded when
// the input ended at its prompt.
// A valid address, "0x" removed; "Input addr error!" and kConsoleBadAddress when
// refused (also logged when `logRefusal`).
int AskConsoleAddress(std::istream& in, std::ostream& out, const std::string& prompt, bool logRefusal,
                      std::string& address);
// The network-wide UTXO question and the description (its Base64 text): 0,
// kConsoleBadFlag "Error in parameter input", kConsoleLongDescription "The
// information entered exceeds the specified length".
int AskFindUtxoAndDescription(std::istream& in, std::ostream& out, bool& isFindUtxo, std::string& description);

// The accounts as "0x" + address per line, " [default]" after the default one.
void PrintConsoleAccounts(std::ostream& out);

#endif
