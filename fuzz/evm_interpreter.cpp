// The interpreter over arbitrary bytecode: the bytes after the first are the code of
// an account on the in-memory test host, run as a top-level call to it (so it may
// call itself). The first byte chooses the gas: 10,000,000 for most inputs; from
// 0xf0 up, 400,000,000, which lets a program that nests calls, each holding its own
// memory, reach the run's memory limit (64 MiB over all live frames; the seed
// memory_limit does). Every run is also cancelled after kRunDeadline, so loops end
// whatever their gas. Whatever the code, the run ends with a status of the table,
// no more gas than it was given, and the process stays up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "ca/evm/interpreter.h"
#include "fuzz_env.h"
#include "memory_host.h"

namespace
{
constexpr int64_t kFuzzGas = 10'000'000;
constexpr int64_t kFuzzDeepGas = 400'000'000;
constexpr uint8_t kDeepGasFrom = 0xf0;
constexpr auto kRunDeadline = std::chrono::milliseconds(1000);

std::atomic<bool> g_cancel{false};
std::atomic<int64_t> g_deadline{INT64_MAX};  // steady clock, nanoseconds

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// One thread for the process: sets the cancellation flag once a run passes its deadline.
void StartWatchdog()
{
    static const bool started = [] {
        std::thread([] {
            for (;;)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (Now() > g_deadline.load()) g_cancel = true;
            }
        }).detach();
        return true;
    }();
    (void)started;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    StartWatchdog();
    const int64_t gas = data[0] >= kDeepGasFrom ? kFuzzDeepGas : kFuzzGas;
    std::vector<uint8_t> code(data + 1, data + size);

    zvmtest::MemoryHost host;
    zvm::Address self, caller;
    self.bytes[0] = 0xc0;
    caller.bytes[0] = 0xca;
    host.accounts[self].code = code;
    host.accounts[caller].balance = zvm::Word(1'000'000'000'000ull);
    zvm::Message m;
    m.sender = caller;
    m.recipient = m.codeAddress = self;
    m.gas = gas;
    host.options.cancel = &g_cancel;

    g_cancel = false;
    g_deadline = Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kRunDeadline).count();
    host.BeginTransaction({caller, self});
    zvm::Result r = host.RunTop(m, code, false);
    host.EndTransaction();
    g_deadline = INT64_MAX;

    FUZZ_EXPECT(!zvm::StatusText(static_cast<int>(r.status)).empty());
    FUZZ_EXPECT(r.gasLeft >= 0 && r.gasLeft <= gas);
    if (r.status != zvm::StatusCode::kSuccess && r.status != zvm::StatusCode::kRevert) FUZZ_EXPECT(r.gasLeft == 0);
    return 0;
}
