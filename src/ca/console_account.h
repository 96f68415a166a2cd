#ifndef ZOR_CA_CONSOLE_ACCOUNT_H
#define ZOR_CA_CONSOLE_ACCOUNT_H

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "proto/net.pb.h"
#include "utils/account_manager.h"

// The console's account sub-menu (menu item 10): set the default account (and tell
// every peer), generate, remove, import and export accounts. The seed, its mnemonic
// and its QR code go to the console and the export file only, never to the log.
// Main thread only, one action at a time; AccountManager serialises the changes
// against the node's other threads.

// What the sub-menu reaches beyond the accounts; Default() is the node's own.
struct ConsoleAccountServices
{
    // Takes the new default into the node's own peer record (id and public key).
    std::function<void(const std::string& address, const std::string& pub)> setSelf;
    // Sends the address-change notice to every known peer; failed sends are not
    // reported.
    std::function<void(const NodeAddrChangedReq&)> notifyPeers;

    static ConsoleAccountServices Default();
};

// The most accounts one generate request makes.
inline constexpr int64_t kMaxGeneratedAccounts = 100;
// Module rows (and columns) of the exported QR code: version 5.
inline constexpr int kExportQrSize = 37;

// Results: 0 done; one code per failed check.
inline constexpr int kAccountInputEnded = -1;
inline constexpr int kAccountBadAddress = -2;
inline constexpr int kAccountNoDefault = -3;
inline constexpr int kAccountNotSet = -4;
inline constexpr int kAccountNotSigned = -5;
inline constexpr int kAccountBadCount = -6;
inline constexpr int kAccountNotAdded = -7;
inline constexpr int kAccountNotSaved = -8;
inline constexpr int kAccountBadSeed = -9;
inline constexpr int kAccountNotImported = -10;
inline constexpr int kAccountNotHeld = -11;
inline constexpr int kAccountBadConfirmation = -12;
inline constexpr int kAccountNoQrCode = -13;

// The sub-menu loop; returns at 0, after a seed of the wrong form, and when the
// input ends. 0, or kAccountInputEnded when the input ended.
int HandleAccountManger(std::istream& in, std::ostream& out, const ConsoleAccountServices& services);
void HandleAccountManger();

int HandleSetdefaultAccount(std::istream& in, std::ostream& out, const ConsoleAccountServices& services);
// Makes and saves up to kMaxGeneratedAccounts new accounts. The first failure to add
// or save one stops with a message saying how many were saved.
int GenKey(std::istream& in, std::ostream& out);
int HandleRemoveAccount(std::istream& in, std::ostream& out);
int HandleImportAccount(std::istream& in, std::ostream& out);
// Writes "<addr>.txt" in the working directory with mode 0600, also over an older
// file of another mode, and shows the same text on the console.
int HandleExportPrivateKey(std::istream& in, std::ostream& out);

// The notice for a change of the default account from `previous` to `next`: both
// keys sign the SHA-256 text of the new address, the form the peers verify. false
// when a key cannot sign.
bool BuildAddrChangedNotice(Account& previous, Account& next, NodeAddrChangedReq& notice);

// Lower-case hexadecimal, two digits per byte.
std::string seedToHexString(const unsigned char* bytes, size_t length);
// The bytes of a hexadecimal text, a pair of digits per byte; "" for text that is not
// hexadecimal of even length.
std::string hexStringToBytes(const std::string& text);

#endif
