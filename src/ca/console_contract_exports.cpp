/*
 * Walks the stored chain from height 0 to its top, gathers contract deployments and writes them
 * out as one JSON document; a separate pair of functions prints two stored circulation values.
 * Both no-argument exports run the same routine and differ only in the owner filter they pass.
 * That routine empties the target file, collects, asks the operator for a word, then writes.
 * Collection comes before the question, so a chain failure ends the export without asking
 * anything. Failures travel as return codes, not exceptions.
 */
#include "ca/console_contract_exports.h"

#include <sys/types.h>

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "ca/console_input.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/account_manager.h"
#include "utils/file_util.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr mode_t kExportFileMode = 0644;
const char* const kRed = "\033[31m";
const char* const kColorEnd = "\033[0m";

// The contract address a deployment's data names, if it names one as text.
std::optional<std::string> DeployedAddress(const CTransaction& tx)
{
    // With exceptions switched off, malformed data comes back as a discarded value, tested next,
    // so one bad transaction cannot end the chain walk by throwing.
    const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return std::nullopt;
    }
    const auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object())
    {
        return std::nullopt;
    }
    // The type is checked before get, which throws on anything but a string:
    // {"TxInfo":{"recipient":5}} gives nullopt.
    const auto recipient = info->find("recipient");
    if (recipient == info->end() || !recipient->is_string())
    {
        return std::nullopt;
    }
    return recipient->get<std::string>();
}

// Logs the cause and passes the code back, so the caller only has to pick the operator's message
// and its own result.
int WriteExport(const std::filesystem::path& path, const std::string& text)
{
    const int ret = WriteFileAtomically(path.string(), text.data(), text.size(), kExportFileMode);
    if (ret != 0)
    {
        ERRORLOG("export {} not written: {}", path.string(), WriteFileAtomicallyError(ret));
    }
    return ret;
}
}  // namespace

// Entries are appended to found and it is never cleared here, so a caller starts with an empty
// list and drops it on a nonzero result.
int CollectContractDeployments(DBReader& reader, const std::set<std::string>* owners, std::ostream& out,
                               std::vector<ContractDeployment>& found)
{
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return kExportNoTop;
    }
    // The top itself is included: a top of 0 still reads one height.
    for (uint64_t height = 0; height <= top; ++height)
    {
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockHashsByBlockHeight failed, height: {}", height);
            return kExportNoHashes;
        }
        // A height can hold several blocks; they are taken in the order the reader returned their
        // hashes.
        for (const auto& hash : hashes)
        {
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
            {
                ERRORLOG("GetBlockByBlockHash failed, block hash: {}", hash);
                return kExportNoBlock;
            }
            CBlock block;
            // An unreadable block ends the whole walk, while a deployment without a readable
            // address is only skipped.
            if (!block.ParseFromString(raw))
            {
                ERRORLOG("block {} cannot be parsed", hash);
                return kExportBadBlock;
            }
            for (const auto& tx : block.txs())
            {
                if (tx.txtype() != global::ca::kTxTypeDeployContract)
                {
                    continue;
                }
                // A deployment without owner names no deployer: nothing to record.
                if (tx.utxo().owner_size() == 0)
                {
                    ERRORLOG("deployment {} has no owner", tx.hash());
                    out << kRed << "fail to parse contract address of tx " << tx.hash() << kColorEnd << std::endl;
                    continue;
                }
                const std::string& deployer = tx.utxo().owner(0);
                // The filter runs before the data is parsed, so a foreign deployment with
                // unreadable data is passed over without a message. A null pointer lets every
                // deployer through, but an empty set lets none through.
                if (owners != nullptr && owners->count(deployer) == 0)
                {
                    continue;
                }
                const auto address = DeployedAddress(tx);
                if (!address)
                {
                    ERRORLOG("fail to parse contract address of tx {}", tx.hash());
                    out << kRed << "fail to parse contract address of tx " << tx.hash() << kColorEnd << std::endl;
                    continue;
                }
                found.push_back({deployer, *address});
            }
        }
    }
    return 0;
}

std::string ContractDeploymentDocument(std::vector<ContractDeployment> deployments, const std::string& arg)
{
    // Stability keeps chain order within one deployer: B/x, A/y, B/z becomes A/y, B/x, B/z.
    std::stable_sort(deployments.begin(), deployments.end(),
                     [](const ContractDeployment& a, const ContractDeployment& b) { return a.deployer < b.deployer; });
    // Starts as JSON null and becomes an object holding an array at the first push_back, which is
    // why an empty list is dumped as null.
    nlohmann::json document;
    for (const auto& deployment : deployments)
    {
        document["addr_utxo"].push_back({{"arg", arg},
                                         {"contractAddresses", deployment.contractAddress},
                                         {"deployer", deployment.deployer},
                                         {"money", "0"}});
    }
    // The operator's arg is not checked as UTF-8: replaced, never thrown on.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ExportContractDeployments(std::istream& in, std::ostream& out, const std::filesystem::path& dir,
                              const std::optional<std::set<std::string>>& owners)
{
    // The presence of owners picks the file name, not its content: an empty set still writes the
    // on-premise file.
    const std::filesystem::path path = dir / (owners ? kDeployExportOnPremiseFile : kDeployExportFile);
    // Emptied at once: whatever fails below leaves an empty file, not an old export.
    if (WriteExport(path, "") != 0)
    {
        out << "Open file failed!" << std::endl;
        return kExportOpenFailed;
    }
    std::vector<ContractDeployment> found;
    {
        // The inner block ends the reader's life before the console waits for the operator, who
        // may take any length of time.
        DBReader reader;
        if (const int ret = CollectContractDeployments(reader, owners ? &*owners : nullptr, out, found); ret != 0)
        {
            return ret;
        }
    }
    out << "print arg :" << std::endl;
    // No word counts as an empty arg, and the export still goes ahead.
    const std::string arg = ReadConsoleWord(in, kMaxExportArgLength).value_or("");
    // 128 characters pass and 129 are refused. The file was emptied earlier, so a refusal leaves
    // it empty.
    if (arg.size() > kMaxExportArgLength)
    {
        out << "The arg is longer than " << kMaxExportArgLength << " characters: nothing exported" << std::endl;
        return kExportArgTooLong;
    }
    if (WriteExport(path, ContractDeploymentDocument(std::move(found), arg)) != 0)
    {
        out << "Open file failed!" << std::endl;
        return kExportWriteFailed;
    }
    return 0;
}

void printJson()
{
    // The result is dropped; the operator learns of a failure from the console or the log.
    ExportContractDeployments(std::cin, std::cout, ".", std::nullopt);
}

void printJsonOnPremise()
{
    std::vector<std::string> accounts;
    MagicSingleton<AccountManager>::GetInstance()->GetAccountList(accounts);
    // The account list becomes a set because the walk looks up an owner for each deployment that
    // has one.
    ExportContractDeployments(std::cin, std::cout, ".", std::set<std::string>(accounts.begin(), accounts.end()));
}

int PrintDBM2(DBReader& reader, std::ostream& out)
{
    uint64_t m2 = 0;
    if (reader.GetM2(m2) != DB_SUCCESS)
    {
        ERRORLOG("db get M2 failed!!");
        out << "db get M2 failed!!" << std::endl;
        return kPrintNoM2;
    }
    // Printed before the flag is read, so a failure on the flag still leaves the M2 line on the
    // console.
    out << "M2 = " << m2 << std::endl;
    uint64_t flag = 0;
    if (const DBStatus ret = reader.GetKM2FlagTime(flag); ret != DB_SUCCESS)
    {
        ERRORLOG("db get M2Flag failed!!, ret = {}", static_cast<int>(ret));
        out << "db get M2Flag failed!!, ret = " << ret << std::endl;
        return kPrintNoM2Flag;
    }
    out << "M2Flag = " << flag << std::endl << std::endl;
    return 0;
}

void PrintDBM2()
{
    DBReader reader;
    PrintDBM2(reader, std::cout);
}
