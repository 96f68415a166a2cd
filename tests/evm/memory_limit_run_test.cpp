// The program the interpreter's fuzz harness is seeded with to reach the memory
// limit (fuzz/corpus/evm_interpreter/memory_limit): every frame takes 1 MiB of
// memory and calls itself with all its gas. With the harness's deep gas the live
// frames together pass the run's limit: the frame that would pass it fails, its
// callers go on, and the run ends normally.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ca/evm/run_options.h"
#include "memory_host.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
constexpr int64_t kHarnessDeepGas = 400'000'000;

struct Outcome
{
    zvm::StatusCode status;
    uint64_t calls;
};

Outcome RunNested(size_t memoryLimit)
{
    std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/fuzz/corpus/evm_interpreter/memory_limit", std::ios::binary);
    std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(seed.size(), 1u);
    std::vector<uint8_t> code(seed.begin() + 1, seed.end());
    MemoryHost host;
    zvm::Address self;
    self.bytes[0] = 0xc0;
    host.accounts[self].code = code;
    host.options.memoryLimit = memoryLimit;
    zvm::Message m;
    m.recipient = m.codeAddress = self;
    m.gas = kHarnessDeepGas;
    host.BeginTransaction({self});
    zvm::Result r = host.RunTop(m, code, false);
    host.EndTransaction();
    return {r.status, host.callCount};
}

TEST(MemoryLimitRun, NestedFramesReachTheLimitAndTheRunEnds)
{
    Outcome limited = RunNested(zvm::kRunMemoryLimit);
    Outcome unlimited = RunNested(16 * zvm::kRunMemoryLimit);
    EXPECT_EQ(limited.status, zvm::StatusCode::kSuccess);
    EXPECT_EQ(unlimited.status, zvm::StatusCode::kSuccess);
    // 1 MiB per frame: the limit stops the nesting near 64 frames, gas alone later.
    EXPECT_LE(limited.calls, zvm::kRunMemoryLimit / (1024 * 1024));
    EXPECT_GT(unlimited.calls, limited.calls);
}
}  // namespace
}  // namespace zvmtest
