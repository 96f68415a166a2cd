#ifndef ZOR_CA_CONSOLE_CONTRACT_H
#define ZOR_CA_CONSOLE_CONTRACT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ca/txhelper.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The console's contract operations (menu items 8 and 9): deploy an EVM contract from
// a code file and call a deployed one, from the node's own accounts. Each asks for its
// inputs, runs the deploy or call on the EVM while the signed transaction is built,
// and hands it in a ContractTxMsgReq to its distribution manager (DropCallShippingTx).
// Main thread only, one at a time; the builders keep no state but the deploy's
// pending address.

// What the operations reach beyond the node's accounts and store; Default() is the
// node's own. A test replaces what it records.
struct ConsoleContractServices
{
    std::function<int(uint64_t&)> discoverHeight;
    std::function<decltype(TxHelper::CreateEvmDeployContractTransaction)> createDeploy;
    std::function<decltype(TxHelper::CreateEvmCallContractTransaction)> createCall;
    // ZorEvm::GetLatestContractAddress.
    std::function<std::optional<std::string>(const std::string&)> latestContractAddress;
    // DropCallShippingTx.
    std::function<int(const std::shared_ptr<ContractTxMsgReq>&, const CTransaction&)> ship;

    static ConsoleContractServices Default();
};

// The longest contract file, constructor input or call input (hex characters).
inline constexpr size_t kMaxContractInputLength = 500000;
// The default code file under the working directory: ./contract/contract.
inline constexpr const char* kContractDirectory = "contract";
inline constexpr const char* kDefaultContractFile = "contract";

// Results of the operations beyond the console_tx.h codes.
inline constexpr int kConsoleNoCode = -20;          // skipped, left, missing, empty or too long a file
inline constexpr int kConsoleBadInputData = -21;    // constructor or call input not hexadecimal
inline constexpr int kConsoleNoContractAddress = -22;
inline constexpr int kConsoleInputTooLong = -23;

// The whole file, byte for byte; empty when it cannot be read.
std::string readFileToString(const std::string& path);

// Resolves and reads a code file: typed "0" is ./contract/<defaultName> (1 when it does
// not exist); another path that does not exist is asked again, shown in double quotes
// ("0" skips: 1, "1" or the input's end leaves: -1). 0 with `content`; -2 "Input cannot
// exceed 500000 characters" for a longer file (not read).
int readContractFile(const std::string& typedPath, std::string& content, const std::string& defaultName,
                     std::istream& in, std::ostream& out);

// A constructor or call input as typed: "0" is none; with or without "0x", an even
// number of hexadecimal digits is the input without its prefix. std::nullopt for any
// other text.
std::optional<std::string> ParseContractInput(const std::string& word);

// Item 8: deployer, the UTXO question and description, the code file, the constructor
// input, then build, sign and hand over. 0 handed over; a console_tx.h code or one
// above.
int HandleDeployContract(std::istream& in, std::ostream& out, const ConsoleContractServices& services);
// Item 9: caller, deployer (the deployers listed), contract (the deployer's contracts
// with code listed), input, tip and amount sent, the UTXO question and description,
// then build, sign and hand over. A call refused in the cycle blackout (-99) is kept by
// the builder for re-submission and ends as kConsoleNotBuilt.
int HandleCallContract(std::istream& in, std::ostream& out, const ConsoleContractServices& services);

// The same over std::cin and std::cout with the node's services.
void HandleDeployContract();
void HandleCallContract();

#endif
