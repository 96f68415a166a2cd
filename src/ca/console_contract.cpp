/*
 * Runs the two console dialogs that deploy a contract and call one. Both collect the answers step
 * by step, have the transaction built through ConsoleContractServices and pass it to HandOver,
 * which ships it. The first answer or step that fails ends the dialog with its own code, so
 * nothing is shipped from incomplete input. The builder fills the transaction, the touched
 * addresses, the agent type and the VRF data together, and HandOver needs all four from the same
 * build. Helpers here read the code file and check hexadecimal input.
 */
#include "ca/console_contract.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include "ca/ca.h"
#include "ca/console_input.h"
#include "ca/console_tx.h"
#include "ca/contract_tx_request.h"
#include "ca/evm/contract_registry.h"
#include "ca/tx_intake.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/hex_code.h"

namespace
{
using AgentType = TxHelper::vrfAgentType;
const char* const kTooLongLine = "Input cannot exceed 500000 characters";
const char* const kRule = "=====================";

// The error_code form reports a filesystem error without throwing, so a path that cannot be
// examined does not end the dialog with an exception.
bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// A word of up to kMaxContractInputLength characters; kConsoleInputTooLong (with its
// line) past that.
int AskLongWord(std::istream& in, std::ostream& out, const std::string& prompt, std::string& word)
{
    out << prompt << std::endl;
    const auto read = ReadConsoleWord(in, kMaxContractInputLength);
    if (!read)
    {
        return kConsoleInputEnded;
    }
    // A word longer than the limit is refused as a whole, not cut, since shortened code or
    // arguments would still look like valid input. `word` is written only on success.
    if (read->size() > kMaxContractInputLength)
    {
        out << kTooLongLine << std::endl;
        return kConsoleInputTooLong;
    }
    word = *read;
    return 0;
}

// Prints the service's own code for the user but returns one fixed code, so callers need not know
// the service's values. The dialogs build for the height after the one found and hand over the
// found one: with 100 found, the builder gets 101 and HandOver gets 100.
int FindHeight(std::ostream& out, const ConsoleContractServices& services, uint64_t& height)
{
    const int ret = services.discoverHeight(height);
    if (ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        out << "Transaction not sent: no height to build on was found (code " << ret << ")" << std::endl;
        return kConsoleNoHeight;
    }
    return 0;
}

// Contract transactions are issued by a VRF-chosen manager: any other agent type is
// not handed over.
int HandOver(std::ostream& out, const ConsoleContractServices& services, const CTransaction& tx, uint64_t height,
             const std::vector<std::string>& touched, AgentType type, const Vrf& vrf, bool logResult)
{
    int ret = 0;
    if (type == AgentType::Vrf)
    {
        // The request carries the transaction in serialized form, so tx must be complete before
        // this call. The transaction itself goes along as the second argument.
        ret = services.ship(
            std::make_shared<ContractTxMsgReq>(MakeContractTxMsgReq(tx.SerializeAsString(), height, touched, &vrf)),
            tx);
    }
    else
    {
        ERRORLOG("contract transaction {} has agent type {}: not handed over", tx.hash(), static_cast<int>(type));
        // Uses the same code that is returned below, so the printed line and the result agree. The
        // dialogs start with the Default type, so a builder that leaves it unset also ends here.
        ret = kConsoleNotHandedOver;
    }
    if (logResult)
    {
        DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
    }
    if (ret != 0)
    {
        out << "Transaction not handed over (code " << ret << "), hash: " << tx.hash() << std::endl;
        return kConsoleNotHandedOver;
    }
    out << "Transaction handed over, hash: " << tx.hash() << std::endl;
    return 0;
}

int BuilderFailed(std::ostream& out, int ret)
{
    out << "Transaction not sent: it could not be built (code " << ret << ")" << std::endl;
    return kConsoleNotBuilt;
}
}  // namespace

// Binds the real chain functions. The dialogs reach them only through this struct, so a caller can
// run a dialog with other functions in their place.
ConsoleContractServices ConsoleContractServices::Default()
{
    ConsoleContractServices s;
    s.discoverHeight = [](uint64_t& height) { return discoverTransactionHeight(height); };
    s.createDeploy = TxHelper::CreateEvmDeployContractTransaction;
    s.createCall = TxHelper::CreateEvmCallContractTransaction;
    s.latestContractAddress = ZorEvm::GetLatestContractAddress;
    s.ship = DropCallShippingTx;
    return s;
}

// A file that cannot be opened and an empty file both give "", so a caller that needs content has
// to test for emptiness. Binary mode keeps the bytes free of line-end translation.
std::string readFileToString(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        return "";
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Returns 0 when the file was read, 1 when the user skipped or the default file does not exist, -1
// when the user left or the input ended, and -2 when the file is too large. `content` holds the
// file only for 0, and even then it may be empty.
int readContractFile(const std::string& typedPath, std::string& content, const std::string& defaultName,
                     std::istream& in, std::ostream& out)
{
    std::string path;
    // "0" stands for the default file below the current working directory, so the result depends
    // on where the program was started. A missing default is not asked about again.
    if (typedPath == "0")
    {
        std::error_code ec;
        path = (std::filesystem::current_path(ec) / kContractDirectory / defaultName).string();
        if (!Exists(path))
        {
            return 1;
        }
    }
    else
    {
        path = typedPath;
        // Repeats until an existing path is typed. Within this loop "0" and "1" are commands, so
        // files with those bare names can't be chosen here; "./1" still can.
        while (!Exists(path))
        {
            out << "\"" << path << "\" doesn't exist! please enter again: (0 to skip, 1 to exit)" << std::endl;
            const auto word = ReadConsoleWord(in, kMaxConsoleLineLength);
            if (!word || *word == "1")
            {
                return -1;
            }
            if (*word == "0")
            {
                return 1;
            }
            path = *word;
        }
    }
    // The size is judged before anything is read: a huge file costs no memory.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest possible value, so without the test of ec an
    // unknown size would be reported as too long. In that case the check after the read decides.
    if (!ec && size > kMaxContractInputLength)
    {
        out << kTooLongLine << std::endl;
        return -2;
    }
    content = readFileToString(path);
    // Catches what the first check could not see: a size that was unknown, or a file that grew
    // before it was read. The content is cleared so that no oversized code is left with the
    // caller.
    if (content.size() > kMaxContractInputLength)
    {
        content.clear();
        out << kTooLongLine << std::endl;
        return -2;
    }
    return 0;
}

// An empty string and nullopt mean different things: "0" is a deliberate choice of no input,
// nullopt is a refusal. Two digits make a byte, so an odd count is refused: "0xa0b1" gives "a0b1",
// while "0xa0b" has three digits and fails. The digits keep the case they were typed in.
std::optional<std::string> ParseContractInput(const std::string& word)
{
    if (word == "0")
    {
        return std::string();
    }
    const std::string hex = StripConsoleHexPrefix(word);
    if (hex.empty() || hex.size() % 2 != 0)
    {
        return std::nullopt;
    }
    for (const char c : hex)
    {
        if (HexDigitValue(c) < 0)
        {
            return std::nullopt;
        }
    }
    return hex;
}

int HandleDeployContract(std::istream& in, std::ostream& out, const ConsoleContractServices& services)
{
    out << std::endl << std::endl << "AddrList : " << std::endl;
    PrintConsoleAccounts(out);
    std::string deployer;
    if (const int ret = AskConsoleAddress(in, out, "Please enter your addr:", false, deployer); ret != 0)
    {
        return ret;
    }
    // Looked up before the longer questions, so a node without a usable height ends the dialog
    // before the user has typed the contract details.
    uint64_t height = 0;
    if (const int ret = FindHeight(out, services, height); ret != 0)
    {
        return ret;
    }
    bool isFindUtxo = false;
    std::string description;
    if (const int ret = AskFindUtxoAndDescription(in, out, isFindUtxo, description); ret != 0)
    {
        return ret;
    }
    const auto path = AskConsoleWord(in, out, "Please enter contract path : (enter 0 use default path ./contract/contract) ");
    if (!path)
    {
        return kConsoleInputEnded;
    }
    std::string code;
    // Skipping, leaving, an oversized file and an empty file all end in the same code. The
    // emptiness test is needed because an unreadable file also returns 0, with no content.
    if (readContractFile(*path, code, kDefaultContractFile, in, out) != 0 || code.empty())
    {
        return kConsoleNoCode;
    }
    out << "code :" << code << std::endl;
    std::string word;
    if (const int ret = AskLongWord(in, out, "Please enter input data (enter 0 to skip):", word); ret != 0)
    {
        return ret;
    }
    // Typed with or without "0x", the input follows the creation code; anything that
    // is not hex would deploy the contract without its arguments, so nothing is built.
    const auto input = ParseContractInput(word);
    if (!input)
    {
        out << "Input data is not hexadecimal: nothing deployed" << std::endl;
        return kConsoleBadInputData;
    }
    // The constructor arguments sit directly behind the creation code with no separator, so the
    // order matters. After "0" the input is empty and the code stays as it was.
    code += *input;
    // The address has to be known before the build because createDeploy takes it as an argument.
    // It is derived for the deployer chosen above.
    const auto contractAddress = services.latestContractAddress(deployer);
    if (!contractAddress)
    {
        ERRORLOG("no next contract address for {}", deployer);
        return kConsoleNoContractAddress;
    }

    CTransaction tx;
    std::vector<std::string> touched;
    AgentType type = AgentType::Default;
    Vrf vrf;
    // Fills tx, touched, type and vrf for HandOver. They are used only when the result is 0.
    const int built = services.createDeploy(height + 1, tx, touched, type, vrf, code, deployer, *contractAddress,
                                            description, isFindUtxo, false);
    if (built != 0)
    {
        ERRORLOG("Failed to create DeployContract transaction! The error code is:{}", built);
        return BuilderFailed(out, built);
    }
    return HandOver(out, services, tx, height, touched, type, vrf, true);
}

int HandleCallContract(std::istream& in, std::ostream& out, const ConsoleContractServices& services)
{
    out << std::endl << std::endl << "AddrList : " << std::endl;
    PrintConsoleAccounts(out);
    std::string caller;
    if (const int ret = AskConsoleAddress(in, out, "Please enter your addr:", false, caller); ret != 0)
    {
        return ret;
    }
    DBReader reader;
    std::vector<std::string> deployers;
    // The result is not tested: if the list cannot be read, the two rules are printed with nothing
    // between them and the user can still type an address.
    reader.GetAllEvmDeployerAddr(deployers);
    out << kRule << "deployers" << kRule << "=" << std::endl;
    for (const auto& addr : deployers)
    {
        out << "deployer: " << "0x" << addr << std::endl;
    }
    out << kRule << "deployers" << kRule << "=" << std::endl;
    std::string deployer;
    if (const int ret = AskConsoleAddress(in, out, "Please enter to addr:", false, deployer); ret != 0)
    {
        return ret;
    }
    std::vector<std::string> contracts;
    reader.GetContractAddrByDeployerAddr(deployer, contracts);
    out << kRule << "contract addresses" << kRule << std::endl;
    for (const auto& addr : contracts)
    {
        std::string code;
        // Only contracts whose code can be read from the store are shown; others recorded for this
        // deployer are left out without a message.
        if (reader.GetContractCodeByContractAddr(addr, code) == DB_SUCCESS)
        {
            out << "contract address: " << "0x" << addr << std::endl;
        }
    }
    out << kRule << "contract addresses" << kRule << std::endl;
    const auto contractWord = AskConsoleWord(in, out, "Please enter contract address:");
    if (!contractWord)
    {
        return kConsoleInputEnded;
    }
    // Addresses are used without "0x"; the listings above add it for display only. A typed address
    // is therefore accepted in either form.
    const std::string contractAddress = StripConsoleHexPrefix(*contractWord);
    std::string word;
    if (const int ret = AskLongWord(in, out, "Please enter args:", word); ret != 0)
    {
        return ret;
    }
    // Same rules as the deploy input: "0" calls with empty arguments, and anything that is not
    // whole hexadecimal bytes stops the dialog before the amounts are asked.
    const auto args = ParseContractInput(word);
    if (!args)
    {
        out << "Input args are not hexadecimal: nothing called" << std::endl;
        return kConsoleBadInputData;
    }
    const auto tipWord = AskConsoleWord(in, out, "input contract tip amount :");
    if (!tipWord)
    {
        return kConsoleInputEnded;
    }
    // The typed text becomes a number here and is cast to unsigned only at createCall, after the
    // empty result has been ruled out. The transfer amount below follows the same path.
    const auto tip = ParseConsoleAmount(*tipWord);
    if (!tip)
    {
        out << "input contract tip error ! " << std::endl;
        return kConsoleBadAmount;
    }
    const auto transferWord = AskConsoleWord(in, out, "input contract transfer amount :");
    if (!transferWord)
    {
        return kConsoleInputEnded;
    }
    const auto transfer = ParseConsoleAmount(*transferWord);
    if (!transfer)
    {
        out << "input contract transfer error ! " << std::endl;
        return kConsoleBadAmount;
    }
    bool isFindUtxo = false;
    std::string description;
    if (const int ret = AskFindUtxoAndDescription(in, out, isFindUtxo, description); ret != 0)
    {
        return ret;
    }
    uint64_t height = 0;
    // Unlike in the deploy dialog, the height is looked up after the last question, so time spent
    // typing does not make it older.
    if (const int ret = FindHeight(out, services, height); ret != 0)
    {
        return ret;
    }
    DEBUGLOG("HandleCallContract create tx top: {}", height);

    CTransaction tx;
    std::vector<std::string> touched;
    AgentType type = AgentType::Default;
    Vrf vrf;
    // The caller issues the transaction and the deployer is passed beside the contract address,
    // because a contract is listed under its deployer. The argument order differs from
    // createDeploy: here type and vrf come before touched.
    const int built = services.createCall(caller, deployer, *args, description, height + 1, tx, type, vrf,
                                          static_cast<uint64_t>(*tip), static_cast<uint64_t>(*transfer), touched,
                                          contractAddress, isFindUtxo, false);
    if (built != 0)
    {
        ERRORLOG("Create call contract transaction failed! ret:{}", built);
        return BuilderFailed(out, built);
    }
    DEBUGLOG("size =  {}", touched.size());
    for (const auto& addr : touched)
    {
        out << "addr = " << "0x" << addr << std::endl;
    }
    // The last argument turns off the debug log of the result; the outcome is still printed for
    // the user.
    return HandOver(out, services, tx, height, touched, type, vrf, false);
}

void HandleDeployContract()
{
    HandleDeployContract(std::cin, std::cout, ConsoleContractServices::Default());
}

void HandleCallContract()
{
    HandleCallContract(std::cin, std::cout, ConsoleContractServices::Default());
}
