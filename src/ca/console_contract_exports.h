#ifndef ZOR_CA_CONSOLE_CONTRACT_EXPORTS_H
#define ZOR_CA_CONSOLE_CONTRACT_EXPORTS_H

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

class DBReader;

// Test console exports of the chain: every contract deployment on the chain (or only
// those of the node's own accounts) as a JSON file in the working directory, and a
// print of the stored circulation totals. Console thread; nothing kept between calls.

inline constexpr const char* kDeployExportFile = "print_Delopy_addr_utxo.txt";
inline constexpr const char* kDeployExportOnPremiseFile = "print_Delopy_addr_utxo_on_premise.txt";
// The longest "arg" word the export takes.
inline constexpr size_t kMaxExportArgLength = 128;

// Results of the export.
inline constexpr int kExportOpenFailed = -1;
inline constexpr int kExportNoTop = -2;
inline constexpr int kExportNoHashes = -3;
inline constexpr int kExportNoBlock = -4;
inline constexpr int kExportBadBlock = -5;
inline constexpr int kExportArgTooLong = -6;
inline constexpr int kExportWriteFailed = -7;
// Results of the circulation print.
inline constexpr int kPrintNoM2 = -1;
inline constexpr int kPrintNoM2Flag = -2;

// One deployment found on the chain.
struct ContractDeployment
{
    std::string deployer;
    std::string contractAddress;
};

// Every deployment (txType 7) of heights 0 ... top in chain order: the deployer is
// the first owner of the transaction, the contract the text at "TxInfo"/"recipient" of
// its data. With `owners`, only deployments of those deployers. A deployment whose
// address cannot be read is reported on `out` and skipped. 0, or kExportNoTop,
// kExportNoHashes, kExportNoBlock, kExportBadBlock (logged) with `found` incomplete.
int CollectContractDeployments(DBReader& reader, const std::set<std::string>* owners, std::ostream& out,
                               std::vector<ContractDeployment>& found);

// The export document: {"addr_utxo":[{"arg","contractAddresses","deployer","money":"0"},
// ...]} compact, entries ordered by deployer (stable), or "null" without entries.
// An arg that is not UTF-8 is written with replacement characters.
std::string ContractDeploymentDocument(std::vector<ContractDeployment> deployments, const std::string& arg);

// The export into `dir`/<file>: the file is emptied first, then the chain read, the
// arg asked ("print arg :"), and the document written at the end (through a temporary
// file and a rename). `owners` set selects the on-premise export. 0 or a code above;
// after a chain failure the file stays empty.
int ExportContractDeployments(std::istream& in, std::ostream& out, const std::filesystem::path& dir,
                              const std::optional<std::set<std::string>>& owners);

// The exports into the working directory, all deployments and the node's own.
void printJson();
void printJsonOnPremise();

// "M2 = <total circulation>" then "M2Flag = <flag time>" and an empty line. 0,
// kPrintNoM2 ("db get M2 failed!!"), kPrintNoM2Flag ("db get M2Flag failed!!, ret = ").
int PrintDBM2(DBReader& reader, std::ostream& out);
void PrintDBM2();

#endif
