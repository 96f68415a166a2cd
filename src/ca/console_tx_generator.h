#ifndef ZOR_CA_CONSOLE_TX_GENERATOR_H
#define ZOR_CA_CONSOLE_TX_GENERATOR_H

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ca/txhelper.h"
#include "proto/transaction.pb.h"

// The automatic transfer generator: batches of small transfers between the node's
// own accounts, each transfer on a thread of its own, until it is told to stop. It
// spends the node's coins; its starters (the "/AutomaticTx" route and the console
// dialogue) decide who may start it. All members may be called from any thread.

// The node's accounts as a ring: each Next() answers (sender, recipient) and moves
// on by one, wrapping, so successive transfers chain a0→a1, a1→a2, …, an→a0 across
// batches; one account pays itself. Owned by one thread.
class TransferRing
{
public:
    explicit TransferRing(std::vector<std::string> accounts) : _accounts(std::move(accounts)) {}
    bool Empty() const { return _accounts.empty(); }
    // Must not be called on an empty ring.
    std::pair<std::string, std::string> Next();

private:
    std::vector<std::string> _accounts;
    size_t _cursor = 0;
};

// One transfer's amount: r from 0 to 9 drawn from `engine`; the text is r / 10000
// coin with six decimals and the units follow the decimal-text rule (r × 10000).
int64_t DrawTransferAmount(std::mt19937_64& engine, std::string& text);
// The calling thread's own engine (seeded from the system's random device on first
// use), so that concurrent transfer threads never share one.
std::mt19937_64& TransferEngine();

// What one generated transfer reaches; Default() is the node's own services. A
// test replaces them.
struct TransferServices
{
    // The chain top (DBReader::GetBlockTop); a DBStatus.
    std::function<int(uint64_t& top)> top;
    // Builds `amount` units from `from` to `to` at `height` (TxHelper::CreateTxTransaction).
    std::function<int(const std::string& from, const std::string& to, int64_t amount, uint64_t height,
                      CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& information)>
        build;
    // Hands the built transaction on (WrapAndHandOn, monitored).
    std::function<int(const CTransaction& tx, uint64_t top, TxHelper::vrfAgentType type, const Vrf& information)>
        handOn;

    static TransferServices Default();
};

class ThreadTest
{
public:
    // Transfer threads alive at once; a transfer beyond it is skipped and counted.
    static constexpr unsigned kMaxLiveTransfers = 256;

    // Set means stopped (the state at process start).
    static void SetStopTxFlag(const bool& flag);
    static void GetStopTxFlag(bool& flag);

    // Starts the generator when it is stopped: true when this call started it (on a
    // detached thread running TestCreateTx); false when one runs already or the thread
    // could not be started (then it stays stopped).
    static bool StartGenerator(unsigned int count, std::vector<std::string> accounts, int interval);

    // The generator thread: `count` transfers per batch, `interval` seconds of pause
    // after each; it returns when the stop flag is set before a batch or another
    // start has replaced it. Whenever it returns as the running generator it sets the
    // stop flag again, so that a later start is accepted.
    static void TestCreateTx(unsigned int count, std::vector<std::string> accounts, int interval);
    // Builds and hands on one transfer of a random small amount; reports to the
    // benchmark collector and the success monitor.
    static void TestCreateTx_2(const std::string& from, const std::string& to);
    // The same over `services`, drawing from `engine`.
    static void TestCreateTx_2(const std::string& from, const std::string& to, const TransferServices& services,
                               std::mt19937_64& engine);

    // What each transfer thread runs (TestCreateTx_2 unless a test replaces it; an
    // empty function restores it).
    using TransferAction = std::function<void(const std::string& from, const std::string& to)>;
    static void SetTransferAction(TransferAction action);

    // Transfers handed on, refused at hand-over, and skipped (thread bound reached or
    // thread not started), since process start.
    static uint64_t SentCount();
    static uint64_t RefusedCount();
    static uint64_t SkippedCount();
    static unsigned LiveTransfers();

    // A process-wide rotating index, -1 before the first call: each call adds one and
    // answers it, 0 instead when it would pass 2n - 1 (unsigned arithmetic, so n = 0
    // never wraps it before the unsigned maximum), giving 0, 1, ..., 2n - 1, 0, ...
    // `accounts` and `flag` are not looked at. Nothing in the node calls it. Any thread.
    static unsigned int GetIndex(unsigned int& n, std::vector<std::string>& accounts, bool flag);
};

// Wraps a built transaction in a TxMsgReq (node version, `nodeHeight`, its inputs'
// height, the builder's VRF record for a VRF-chosen agent) and hands it to its
// issuing node: another node (DropshippingTx) when the agent is VRF-chosen and not
// this node's default address, else this node's intake (DoHandleTx). With
// `monitored` the hash is first recorded with the success monitor. The hand-over's
// code (0 handed on); kHandOnNoUtxoHeight when the inputs' height is unknown
// (logged; nothing handed on).
inline constexpr int kHandOnNoUtxoHeight = -1000;
int WrapAndHandOn(const CTransaction& tx, uint64_t nodeHeight, TxHelper::vrfAgentType type, const Vrf& information,
                  bool monitored);

// The console dialogue: "1. tx" starts (asking interval and count), "2. close" stops.
void CreateMultiThreadAutomaticTransaction();

#endif
