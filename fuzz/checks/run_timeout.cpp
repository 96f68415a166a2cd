// A contract run that outlasts the runner's wait, under AddressSanitizer: a loop of
// storage reads on a host whose every read takes kReadDelay. The runner must answer
// -3 once its wait is over, having cancelled the run and joined its thread; the host
// is then dropped at once, so a run still going would touch freed memory and the
// sanitizer would stop the check. Late reads are also counted outside the host. A
// plain program of the sanitized build, run by scripts/fuzz before the harnesses; exit
// 0 only when every expectation holds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/hex.h"

namespace
{
constexpr auto kReadDelay = std::chrono::milliseconds(50);
// How long the check waits after dropping the host for a late callback to show.
constexpr auto kAfterWait = std::chrono::milliseconds(500);
// How far past the wait the runner may answer: one read in progress plus joining.
constexpr auto kAnswerSlack = std::chrono::seconds(1);

std::atomic<bool> g_returned{false};
std::atomic<int> g_reads{0};
std::atomic<int> g_lateCalls{0};

// Storage answers without a store: every slot is zero and warm, after a delay.
class SlowHost : public EvmHost
{
public:
    zvm::Bytes32 GetStorage(const zvm::Address&, const zvm::Bytes32&) override
    {
        if (g_returned.load()) ++g_lateCalls;
        ++g_reads;
        std::this_thread::sleep_for(kReadDelay);
        return {};
    }
    zvm::AccessStatus AccessStorage(const zvm::Address&, const zvm::Bytes32&) override
    {
        if (g_returned.load()) ++g_lateCalls;
        return zvm::AccessStatus::kWarm;
    }
};
}  // namespace

int main()
{
    int passed = 0, failed = 0;
    auto check = [&](bool ok, const std::string& what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        ok ? ++passed : ++failed;
    };

    auto host = std::make_unique<SlowHost>();
    // loop: SLOAD slot 0, POP, jump back.
    host->code = *zvm::FromHex("5b5f545060005600");
    zvm::Message m;
    m.kind = zvm::CallKind::kCall;
    m.gas = ZorEvm::kMaxRunGas;
    m.recipient = m.codeAddress = *zvm::AddressFromHex("c0de");
    m.sender = *zvm::AddressFromHex("a11ce0");
    const auto start = std::chrono::steady_clock::now();
    const int ret = ZorEvm::ExecuteByEvm(m, *host);
    const auto took = std::chrono::steady_clock::now() - start;
    g_returned = true;
    const std::string output = host->output;
    host.reset();  // a run still going would now use freed memory
    std::this_thread::sleep_for(kAfterWait);

    const double seconds = std::chrono::duration<double>(took).count();
    check(ret == -3, "the runner answers -3, got " + std::to_string(ret));
    check(took >= ZorEvm::kRunWait && took < ZorEvm::kRunWait + kAnswerSlack,
          "the answer comes when the wait is over: " + std::to_string(seconds) + " s");
    check(g_reads.load() > 100, "the run was reading until then: " + std::to_string(g_reads.load()) + " reads");
    check(output.empty(), "nothing of the run reached the host's output");
    check(g_lateCalls.load() == 0, "no callback after the runner returned: " + std::to_string(g_lateCalls.load()));

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
