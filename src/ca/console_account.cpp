/*
 * Runs the interactive account menu: it prompts on one stream, answers on another, and passes the
 * work to the shared AccountManager. Handlers return 0 or a negative code, and the menu loop acts
 * on just one of these, the end of input, printing the menu again after other failures. Changing
 * the default account has a fixed order: read the old account, switch, read the new one, sign a
 * notice with both keys, then update the node's own record and tell the peers. Export builds its
 * whole text, QR code included, before it touches the disk.
 */
#include "ca/console_account.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "ca/console_input.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/bip39.h"
#include "utils/ca_console.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"
#include "utils/magic_singleton.h"

namespace
{
// Highest choice handed to ParseMenuChoice; it has to grow together with the printed menu and the
// switch in HandleAccountManger.
constexpr int kSubMenuLast = 5;
// A version v symbol is 17 + 4v modules wide, so 5 gives 17 + 20 = 37, which is kExportQrSize.
// Change the two together, or QrRows refuses every code.
constexpr int kExportQrVersion = 5;
constexpr mode_t kExportFileMode = 0600;
constexpr int kQrTrailingLines = 6;
const std::string kQrIndent(8, ' ');
// Two characters per module, since a terminal cell is about twice as tall as it is wide. The light
// module must be equally wide, or the columns shift. A printed row takes 8 + 37 * 2 = 82 columns,
// though more bytes, because the block character is multi-byte in UTF-8.
const std::string kQrDark = "\u2588\u2588";
const std::string kQrLight = "  ";

// Result of the import: the sub-menu ends after a seed of the wrong form.
enum class ImportOutcome
{
    // Covers a failed import as well as a good one; the `result` code tells them apart.
    kDone,
    kBadSeed,
    kEnded,
};

// The 37 module rows of the seed text's QR code; false when it cannot be made.
bool QrRows(const std::string& text, std::vector<std::string>& rows)
{
    // The version passed here is a minimum: the library picks a larger symbol when the text does
    // not fit. The final 1 keeps the case of the text, so the lower-case digits are encoded as
    // they are.
    QRcode* code = QRcode_encodeString(text.c_str(), kExportQrVersion, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr)
    {
        return false;
    }
    // Catches a symbol that grew beyond the expected version. The loop below then adds no rows,
    // yet the code still reaches QRcode_free, the single release for both outcomes.
    const bool sized = code->width == kExportQrSize;
    for (int y = 0; sized && y < code->width; ++y)
    {
        std::string row = kQrIndent;
        for (int x = 0; x < code->width; ++x)
        {
            // Modules are stored row by row, one byte each. Only the lowest bit says dark or
            // light; the other bits carry the library's own marks and must be masked off.
            row += (code->data[y * code->width + x] & 1) ? kQrDark : kQrLight;
        }
        rows.push_back(row);
    }
    QRcode_free(code);
    return sized;
}

// Creates or truncates `path` and leaves it with mode 0600 whatever mode an older
// file had (an open that truncates keeps the old mode), then writes `text`.
bool WriteOwnerOnly(const std::string& path, const std::string& text)
{
    // The mode given here applies only when the file is created, and the umask can narrow it
    // further, hence the fchmod that follows.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kExportFileMode);
    if (fd < 0)
    {
        ERRORLOG("export file {} not created", path);
        return false;
    }
    // Set before the first byte is written, so the text never sits in a file that still has an
    // older, wider mode. If it fails, the loop is skipped and the file stays empty.
    bool ok = fchmod(fd, kExportFileMode) == 0;
    size_t done = 0;
    // write may take less than it was offered. With 1000 bytes and a first call that takes 600,
    // the second starts at offset 600 and offers the remaining 400.
    while (ok && done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts towards success
    // too.
    if (close(fd) != 0)
    {
        ok = false;
    }
    if (!ok)
    {
        ERRORLOG("export file {} not written", path);
    }
    return ok;
}

// Asks for a seed, decodes it and hands it to the account manager. The return value tells the menu
// whether to go on, while `result` receives the code that HandleImportAccount returns; it is set
// on every path.
ImportOutcome ImportAccount(std::istream& in, std::ostream& out, int& result)
{
    const auto word = AskConsoleWord(in, out, "Please input SeedKey string: ", false);
    if (!word)
    {
        result = kAccountInputEnded;
        return ImportOutcome::kEnded;
    }
    // This has to come before the import, which gets a bare pointer and no length and so cannot
    // notice a short seed itself. 32 hexadecimal digits decode to 16 bytes.
    if (!IsConsoleSeedText(*word))
    {
        out << "Invalid input. Please enter a 32-character hexadecimal string." << std::endl;
        result = kAccountBadSeed;
        return ImportOutcome::kBadSeed;
    }
    std::string bytes = hexStringToBytes(*word);
    out << std::endl;
    std::vector<unsigned char> seed(bytes.begin(), bytes.end());
    const int ret = MagicSingleton<AccountManager>::GetInstance()->ImportPrivateKeyHex(seed.data());
    // Both decoded copies are overwritten before `ret` is examined, so the failure path clears
    // them as well.
    std::fill(bytes.begin(), bytes.end(), '\0');
    std::fill(seed.begin(), seed.end(), 0);
    if (ret != 0)
    {
        ERRORLOG("ImportPrivateKeyHex failed: {}", ret);
        out << "Save PrivateKey failed!" << std::endl;
        result = kAccountNotImported;
        return ImportOutcome::kDone;
    }
    result = 0;
    return ImportOutcome::kDone;
}
}  // namespace

// Binds the two callbacks to the process-wide PeerNode. It is looked up inside the lambdas, on
// each call, so building the services does not touch it. Other callbacks can be supplied to run
// the handlers without a network.
ConsoleAccountServices ConsoleAccountServices::Default()
{
    ConsoleAccountServices services;
    services.setSelf = [](const std::string& address, const std::string& pub) {
        auto peerNode = MagicSingleton<PeerNode>::GetInstance();
        peerNode->SetSelfId(address);
        peerNode->SetSelfIdentity(pub);
    };
    services.notifyPeers = [](const NodeAddrChangedReq& notice) {
        for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist())
        {
            net_com::SendMessage(node, notice, net_com::kCompress_True, net_com::kPriority_High_15);
        }
    };
    return services;
}

// The explicit length matters: seed bytes may be zero, and a string built from the pointer alone
// would stop at the first one.
std::string seedToHexString(const unsigned char* bytes, size_t length)
{
    return Str2Hex(std::string(reinterpret_cast<const char*>(bytes), length));
}

// Decodes pairs from left to right, the high digit first: "1f" becomes 1 * 16 + 15 = 31. One bad
// digit discards everything decoded so far, so a caller never gets a partial result. Empty input
// also gives an empty result, so callers that must tell it from a refusal check the text first.
std::string hexStringToBytes(const std::string& text)
{
    if (text.size() % 2 != 0)
    {
        return "";
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
    {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
        {
            return "";
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// The old key shows that the holder of the previous address agrees to the change, and the new key
// shows that the new address is held too.
bool BuildAddrChangedNotice(Account& previous, Account& next, NodeAddrChangedReq& notice)
{
    // The peers check both signatures over the digest of the new address.
    const std::string digest = Getsha256hash(next.GetAddr());
    std::string oldSignature;
    std::string newSignature;
    // Both signatures are made before the first field is set, so a refusal leaves `notice` as it
    // was passed in.
    if (!previous.Sign(digest, oldSignature) || !next.Sign(digest, newSignature))
    {
        ERRORLOG("address change notice not signed");
        return false;
    }
    notice.set_version(kNodeVersion);
    notice.mutable_oldsign()->set_pub(previous.GetPubStr());
    notice.mutable_oldsign()->set_sign(oldSignature);
    notice.mutable_newsign()->set_pub(next.GetPubStr());
    notice.mutable_newsign()->set_sign(newSignature);
    return true;
}

// Switches the default account and announces it. Nothing is changed until SetDefaultAccount
// succeeds, and the node's own record and the peers are reached only once the notice is signed.
int HandleSetdefaultAccount(std::istream& in, std::ostream& out, const ConsoleAccountServices& services)
{
    const auto word = AskConsoleWord(in, out, "Please enter the address you want to set :", true);
    if (!word)
    {
        return kAccountInputEnded;
    }
    // The prompts and listings show addresses with "0x", while the manager is given them without
    // it, so the prefix comes off before any check or lookup.
    const std::string address = StripConsoleHexPrefix(*word);
    if (address.size() > kMaxConsoleWordLength || !isValidAddress(address))
    {
        out << "The address entered is illegal" << std::endl;
        return kAccountBadAddress;
    }
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    Account previous;
    // Must be read before the switch: afterwards the manager answers with the new default, and the
    // old key is needed to sign the notice.
    if (manager->GetDefaultAccount(previous) != 0)
    {
        ERRORLOG("not found DefaultKeyBs58Addr  in the _accountList");
        return kAccountNoDefault;
    }
    if (manager->SetDefaultAccount(address) != 0)
    {
        ERRORLOG("Set DefaultKeyBs58Addr failed!");
        out << "Set Default account failed: this node does not hold 0x" << address << std::endl;
        return kAccountNotSet;
    }
    Account next;
    if (manager->GetDefaultAccount(next) != 0)
    {
        ERRORLOG("not found DefaultKeyBs58Addr  in the _accountList");
        return kAccountNoDefault;
    }
    if (!isValidAddress(previous.GetAddr()) || !isValidAddress(next.GetAddr()))
    {
        ERRORLOG("default account address is not valid");
        return kAccountBadAddress;
    }
    NodeAddrChangedReq notice;
    if (!BuildAddrChangedNotice(previous, next, notice))
    {
        return kAccountNotSigned;
    }
    // The node's own record takes the new identity first, so it already matches when the notice
    // goes out.
    services.setSelf(next.GetAddr(), next.GetPubStr());
    services.notifyPeers(notice);
    out << "Set Default account success" << std::endl;
    return 0;
}

// Creates accounts one by one, each added and saved before the next begins. A failure therefore
// keeps the earlier ones; there is no rollback.
int GenKey(std::istream& in, std::ostream& out)
{
    const auto word = AskConsoleWord(in, out, "Please enter the number of accounts to be generated: ", false);
    if (!word)
    {
        return kAccountInputEnded;
    }
    const auto count = ParseConsoleInteger(*word);
    if (!count)
    {
        // The rest of the line belongs to the refused answer, not to the next prompt.
        DropConsoleLine(in);
        out << "Invalid input: the number of accounts must be a whole number" << std::endl;
        return kAccountBadCount;
    }
    // Zero and negative counts are accepted as a request for nothing: no account, no message,
    // result 0.
    if (*count <= 0)
    {
        return 0;
    }
    if (*count > kMaxGeneratedAccounts)
    {
        out << "At most " << kMaxGeneratedAccounts << " accounts can be generated at once" << std::endl;
        return kAccountBadCount;
    }
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    // `saved` counts accounts that passed both steps. If 5 are asked for and the third cannot be
    // saved, it is 2 and the message reads "2 of 5".
    for (int64_t saved = 0; saved < *count; ++saved)
    {
        Account account(true);
        if (!manager->AddAccount(account))
        {
            ERRORLOG("generated account not added, {} of {} saved", saved, *count);
            out << "Account not added: " << saved << " of " << *count << " accounts saved" << std::endl;
            return kAccountNotAdded;
        }
        // The save is given only an address, so the account has to be in the manager already; keep
        // AddAccount first.
        const int ret = manager->SavePrivateKeyToFile(account.GetAddr());
        if (ret != 0)
        {
            ERRORLOG("key file of 0x{} not saved ({}), {} of {} saved", account.GetAddr(), ret, saved, *count);
            out << "Key file of 0x" << account.GetAddr() << " not saved (the account is in use until a restart): "
                << saved << " of " << *count << " accounts saved" << std::endl;
            return kAccountNotSaved;
        }
    }
    out << "Successfully generated account " << std::endl;
    return 0;
}

// Asks for the address and then a confirmation before deleting. The answer must be exactly "Y" or
// "N": a lower-case "y" deletes nothing and gives kAccountBadConfirmation.
int HandleRemoveAccount(std::istream& in, std::ostream& out)
{
    const auto word = AskConsoleWord(in, out, "Please enter the address you want to remove :", true);
    if (!word)
    {
        return kAccountInputEnded;
    }
    const std::string address = StripConsoleHexPrefix(*word);
    const auto answer = AskConsoleWord(in, out, "Are you sure to delete (Y / N) ", true);
    if (!answer)
    {
        return kAccountInputEnded;
    }
    if (*answer == "Y")
    {
        // DeleteAccount gets the output stream for its own messages. The 0 that follows means the
        // request was passed on, not that an account was removed.
        MagicSingleton<AccountManager>::GetInstance()->DeleteAccount(address, out);
        return 0;
    }
    if (*answer == "N")
    {
        return 0;
    }
    out << "Invalid input" << std::endl;
    return kAccountBadConfirmation;
}

// Drops the ImportOutcome, which matters only to the menu loop; the code in `result` already
// separates a bad seed, a failed import and ended input.
int HandleImportAccount(std::istream& in, std::ostream& out)
{
    int result = 0;
    ImportAccount(in, out, result);
    return result;
}

int HandleExportPrivateKey(std::istream& in, std::ostream& out)
{
    out << std::endl << std::endl;
    const auto word = AskConsoleWord(in, out, "please input the addr you want to export", true);
    if (!word)
    {
        return kAccountInputEnded;
    }
    const std::string address = StripConsoleHexPrefix(*word);
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    Account account;
    // The length test comes first, so an overlong word is never looked up. Past this point the
    // address names a held account, and it becomes part of the file name below.
    if (address.size() > kMaxConsoleWordLength || manager->FindAccount(address, account) != 0)
    {
        return kAccountNotHeld;
    }
    std::string mnemonic;
    manager->GetMnemonic(address, mnemonic);
    const std::string seed = seedToHexString(account.GetSeed(), kSeedSize);
    std::vector<std::string> rows;
    // Made before anything is written or shown, so a failure here leaves neither a file nor seed
    // text on the console.
    if (!QrRows(seed, rows))
    {
        ERRORLOG("QR code of the export not made");
        out << "The QR code could not be made; nothing was exported" << std::endl;
        return kAccountNoQrCode;
    }
    std::ostringstream body;
    body << "addr: " << "0x" << address << "\n";
    body << "Mnemonic: " << mnemonic << "\n";
    body << "seed key: " << seed << "\n";
    body << "QRCode:" << "\n\n";
    for (const auto& row : rows)
    {
        body << row << "\n";
    }
    body << std::string(kQrTrailingLines, '\n');
    const std::string fileName = address + ".txt";
    // The font line goes to the file only. The QR code needs a font whose characters are all
    // equally wide, or its columns do not line up.
    WriteOwnerOnly(fileName, "Please use Courier New font to view\n\n" + body.str());
    out << body.str() << std::flush;
    CaConsole red(kConsoleColor_Red, kConsoleColor_Black, true);
    out << red.Color() << "You can also view above in file:" << fileName << " of current directory."
        << CaConsole::Reset() << std::endl;
    return 0;
}

// Lists the accounts once on entry, not on each round, so accounts added or removed in the loop
// appear only when the menu is opened again.
int HandleAccountManger(std::istream& in, std::ostream& out, const ConsoleAccountServices& services)
{
    // PrintAllAccount's own form, to the given stream.
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    std::vector<std::string> addresses;
    manager->GetAccountList(addresses);
    const std::string def = manager->GetDefaultAddr();
    for (const auto& addr : addresses)
    {
        out << "0x" << addr << (addr == def ? " [default]" : "") << std::endl;
    }
    out << std::endl << std::endl;
    for (;;)
    {
        out << "0.Exit" << std::endl;
        out << "1. Set Default Account" << std::endl;
        out << "2. Add Account" << std::endl;
        out << "3. Remove " << std::endl;
        out << "4. Import SeedKey" << std::endl;
        out << "5. Export SeedKey" << std::endl;
        const auto word = AskConsoleWord(in, out, "Please input your choice: ", true);
        if (!word)
        {
            return kAccountInputEnded;
        }
        int result = 0;
        switch (ParseMenuChoice(*word, kSubMenuLast))
        {
            case 0:
                return 0;
            case 1:
                result = HandleSetdefaultAccount(in, out, services);
                break;
            case 2:
                result = GenKey(in, out);
                break;
            case 3:
                result = HandleRemoveAccount(in, out);
                break;
            case 4:
                // Calls ImportAccount rather than HandleImportAccount because the outcome decides
                // whether the menu ends. A bad seed leaves with 0, while a seed the manager
                // refuses returns to the menu.
                if (ImportAccount(in, out, result) == ImportOutcome::kBadSeed)
                {
                    return 0;
                }
                break;
            case 5:
                result = HandleExportPrivateKey(in, out);
                break;
            default:
                out << "Invalid input." << std::endl;
                break;
        }
        // Without this check, a stream that ended inside an action would bring up the menu once
        // more before the next prompt noticed it. Other codes are dropped here, since the action
        // has already reported or logged what it had to say.
        if (result == kAccountInputEnded)
        {
            return kAccountInputEnded;
        }
    }
}

void HandleAccountManger()
{
    HandleAccountManger(std::cin, std::cout, ConsoleAccountServices::Default());
}
