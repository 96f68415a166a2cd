/*
 * Joins text parts into two plain status reports, one long and one short, with the queue, balance
 * and peer parts built by the same functions for both. The parts are read one after another, so a
 * report is not a picture of a single moment: a queue may drain while the balances are being
 * summed. Nothing here fails the report as a whole, because a missing command line is left out and
 * an unreadable balance is shown as 0.
 */
#include "ca/query_process_report.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "ca/console_tx_generator.h"
#include "ca/tx_drop_record.h"
#include "ca/tx_intake.h"
#include "ca/tx_qualification.h"
#include "include/logging.h"
#include "net/msg_queue.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
const std::string kDashes(42, '-');
}  // namespace

// The cut to the byte limit comes first, so a newline past it has no effect. For example "node",
// NUL, "-c", NUL becomes "node -c " with a trailing space. Without a newline find gives npos and
// substr keeps the whole line.
std::string ProcessReportCmdline(const std::string& raw)
{
    std::string line = raw.substr(0, kProcessReportCmdlineBytes);
    for (char& c : line)
    {
        if (c == '\0')
        {
            c = ' ';
        }
    }
    return line.substr(0, line.find('\n'));
}

std::string ProcessReportCounters(const std::map<std::string, std::pair<uint32_t, uint64_t>>& counters)
{
    std::ostringstream oss;
    uint64_t count = 0;
    double bytes = 0;
    for (const auto& [name, entry] : counters)
    {
        // Three significant digits, not three decimals: 1572864 bytes print as 1.5 MB, while
        // 1234.5 MB prints as 1.23e+03. The setting stays on the stream, so the totals line uses
        // it too.
        oss.precision(3);
        oss << name << ": " << entry.first << " size: " << entry.second / 1024.0 / 1024.0 << " MB\n";
        count += entry.first;
        bytes += static_cast<double>(entry.second);
    }
    oss << kDashes << "\n";
    oss << "Count: " << count << "   Total: " << bytes / 1024 / 1024 << " MB\n\n\n";
    return oss.str();
}

std::string ProcessReportQueues()
{
    std::ostringstream oss;
    oss << "g_queueRead:" << global::g_queueRead.Size() << "\n";
    oss << "g_queueWork:" << global::g_queueWork.Size() << "\n";
    oss << "g_queueWrite:" << global::g_queueWrite.Size() << "\n";
    oss << "\n";
    return oss.str();
}

std::string ProcessReportBalances()
{
    std::ostringstream oss;
    oss << "amount:\n";
    std::vector<std::string> accounts;
    MagicSingleton<AccountManager>::GetInstance()->GetAccountList(accounts);
    for (const auto& address : accounts)
    {
        uint64_t balance = 0;
        // A failed lookup may have left a partial sum, so the balance is set back to 0 and the
        // account keeps its line.
        if (GetBalanceByUtxo(address, balance) != 0)
        {
            balance = 0;
        }
        oss << "0x" << address << ":" << balance << "\n";
    }
    oss << "\n\n";
    return oss.str();
}

std::string ProcessReportPeers()
{
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    // The count and the text come from this one copy, so they agree even if peers join or leave
    // meanwhile.
    const std::vector<Node> nodes = peers->GetNodelist();
    return "Public PeerNode size is: " + std::to_string(nodes.size()) + "\n" + peers->NodelistInfo(nodes);
}

std::string BuildInfoReport()
{
    return "queue:\n" + ProcessReportQueues() + ProcessReportBalances() + ProcessReportPeers();
}

std::string BuildProcessReport()
{
    std::ostringstream oss;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    if (cmdline.is_open())
    {
        std::string raw(kProcessReportCmdlineBytes, '\0');
        cmdline.read(raw.data(), static_cast<std::streamsize>(raw.size()));
        // A command line shorter than the buffer ends the read early. Trimming to the bytes really
        // read keeps the unused zero bytes from being shown as spaces.
        raw.resize(static_cast<size_t>(cmdline.gcount()));
        oss << "file_name:" << ProcessReportCmdline(raw) << "\n";
        oss << std::string(34, '=') << "\n";
    }
    else
    {
        DEBUGLOG("Failed to obtain main information ");
    }
    MagicSingleton<ProtobufDispatcher>::GetInstance()->TaskInfo(oss);
    oss << "ed25519_verifications:" << Ed25519VerificationCount() << "\n";
    // Counts since process start, so that a reader taking two reports learns how many
    // transfers the generator handed over meanwhile and how many this node dropped.
    oss << "generator_sent:" << ThreadTest::SentCount() << "\n";
    oss << "generator_refused:" << ThreadTest::RefusedCount() << "\n";
    oss << "generator_skipped:" << ThreadTest::SkippedCount() << "\n";
    oss << "tx_dropped:" << MagicSingleton<TxDropRecord>::GetInstance()->DropCount() << "\n";
    oss << "tx_intake_refused:" << IntakeRefusedCount() << "\n";
    oss << "tx_intake_parked:" << IntakeParkedCount() << "\n";
    oss << ProcessReportQueues();
    oss << kDashes << "\n";
    std::map<std::string, std::pair<uint32_t, uint64_t>> counters;
    {
        // Copies the map under its lock and formats after releasing it, so that building the text
        // does not hold up the threads that count messages.
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        counters = global::g_reqCntMap;
    }
    oss << ProcessReportCounters(counters);
    oss << ProcessReportBalances();
    oss << ProcessReportPeers();
    return oss.str();
}
