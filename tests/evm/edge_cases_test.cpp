// Limits and hostile programs, as one table: each row is a program run as the top
// frame on the in-memory host, the status it must end with, and what else must
// hold afterwards.

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "memory_host.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
using zvm::StatusCode;

// The most gas the signed field holds. It takes gas out of the question in the memory limit rows:
// growing to 2^32 bytes is 2^27 words and costs about 2^45 gas, far below 2^63, so what stops that
// frame is the limit.
constexpr int64_t kAllGas = std::numeric_limits<int64_t>::max();

zvm::Address Addr(uint8_t last)
{
    zvm::Address a;
    a.bytes[19] = last;
    return a;
}

// The programs spell kWriter out as 20 bytes ending in bb, so a change of that address has to be
// made in their hex as well.
const zvm::Address kCaller = Addr(0xca);
const zvm::Address kSelf = Addr(0xaa);
const zvm::Address kWriter = Addr(0xbb);  // a contract that writes slot 0

struct EdgeCase
{
    const char* what;
    const char* code;  // hex, run at kSelf
    int64_t gas;
    bool isStatic;
    StatusCode status;
    // May be null. It runs after the status check and sees the host as the run left it.
    std::function<void(MemoryHost&, const zvm::Result&)> check;
};

zvm::Bytes32 Slot(uint64_t n) { return zvm::Word(n).ToBytes32(); }

// Low 64 bits only, enough for the flags and small counts the programs store.
uint64_t Stored(MemoryHost& host, uint64_t slot)
{
    return zvm::Word::FromBytes32(host.GetStorage(kSelf, Slot(slot))).limb[0];
}

// Adjacent literals join into one program. The memory rows hold the limit from both sides:
// 0x02800000 (40 MiB) fits one frame, 0x04100000 (65 MiB) does not, and two frames of 40 MiB ask
// for 80. The offset 2^64 has 64 zero low bits, so an interpreter that looked at the lowest limb
// alone would write at 0 and succeed.
const EdgeCase kCases[] = {
    // -- static mode: every write fails the frame with status 11
    {"SSTORE in a static frame", "6001600055", 100000, true, StatusCode::kStaticModeViolation, nullptr},
    {"TSTORE in a static frame", "600160005d", 100000, true, StatusCode::kStaticModeViolation, nullptr},
    {"LOG0 in a static frame", "5f5fa0", 100000, true, StatusCode::kStaticModeViolation, nullptr},
    {"CREATE in a static frame", "5f5f5ff0", 100000, true, StatusCode::kStaticModeViolation, nullptr},
    {"CALL with value in a static frame", "5f5f5f5f600173" "00000000000000000000000000000000000000bb" "61fffff1", 100000, true,
     StatusCode::kStaticModeViolation, nullptr},
    {"SELFDESTRUCT in a static frame", "5fff", 100000, true, StatusCode::kStaticModeViolation, nullptr},
    // STATICCALL of the writer: the write fails inside, the caller stores the 0.
    {"a write inside STATICCALL fails there, the caller goes on",
     "5f5f5f5f73" "00000000000000000000000000000000000000bb" "620186a0fa" "600155", 500000, false, StatusCode::kSuccess,
     [](MemoryHost& host, const zvm::Result&) {
         // The call is given 0x0186a0 = 100000 gas and the failed write burns it all; what is left
         // of the 500000 pays for storing the result in slot 1.
         EXPECT_EQ(Stored(host, 1), 0u) << "STATICCALL result";
         EXPECT_TRUE(host.GetStorage(kWriter, Slot(0)).IsZero()) << "the write inside stayed undone";
     }},
    // -- call depth: the frame at depth 1024 cannot call; it stores 1 and returns
    {"the 1025th nested call fails and the caller goes on",
     // CALL(self, all gas); if it failed, slot 1 = 1
     "5f5f5f5f5f305af1" "15600d57" "00" "5b600160015500", 1000000000000, false, StatusCode::kSuccess,
     [](MemoryHost& host, const zvm::Result&) {
         // The frames at depth 0 to 1023 each hand one call to the host. The frame at 1024 fails
         // its own call before the host is asked, so the count is not 1025.
         EXPECT_EQ(host.callCount, 1024u) << "frames the host was asked for";
         // Each level passes on at most 63/64 of its gas. Of 10^12, about 99000 would reach depth
         // 1024 before the frames' own costs, which still leaves enough for this write.
         EXPECT_EQ(Stored(host, 1), 1u) << "the deepest frame saw its call fail";
     }},
    // -- jumps
    {"a jump into PUSH data is a bad jump", "600356605b00", 100000, false, StatusCode::kBadJumpDestination, nullptr},
    {"a jump to a JUMPDEST runs on", "600456005b00", 100000, false, StatusCode::kSuccess, nullptr},
    {"a jump past the end is a bad jump", "61ffff56", 100000, false, StatusCode::kBadJumpDestination, nullptr},
    // -- memory
    {"a memory offset of 2^64 runs out of gas without allocating", "600168010000000000000000" "52", kAllGas, false,
     StatusCode::kOutOfGas, nullptr},
    {"an offset of 2^32 - 32 with all gas meets the memory limit", "600163ffffffe052", kAllGas, false, StatusCode::kOutOfGas,
     nullptr},
    {"65 MiB of memory passes the limit and fails the frame", "6001630410000052", kAllGas, false, StatusCode::kOutOfGas,
     nullptr},
    {"32 MiB of memory is within the limit", "6001630200000052" "600160005500", kAllGas, false, StatusCode::kSuccess,
     [](MemoryHost& host, const zvm::Result&) { EXPECT_EQ(Stored(host, 0), 1u); }},
    // Each frame takes 40 MiB, then calls itself: the second frame cannot have
    // its 40 MiB while the first holds its own, so only the first completes.
    {"the memory limit counts all frames of the run",
     "600163028000005260015f540160005" "5" "5f5f5f5f5f305af1" "50" "00", kAllGas, false, StatusCode::kSuccess,
     [](MemoryHost& host, const zvm::Result&) { EXPECT_EQ(Stored(host, 0), 1u) << "frames that got their memory"; }},
    {"RETURNDATACOPY past the return data fails", "60015f5f3e", 100000, false, StatusCode::kInvalidMemoryAccess, nullptr},
    // -- stack
    {"POP on an empty stack", "50", 100000, false, StatusCode::kStackUnderflow, nullptr},
    {"an undefined opcode", "0c", 100000, false, StatusCode::kUndefinedInstruction, nullptr},
    {"INVALID", "fe", 100000, false, StatusCode::kInvalidInstruction, nullptr},
    {"REVERT keeps its gas and output", "60aa5f5360015ffd", 100000, false, StatusCode::kRevert,
     [](MemoryHost&, const zvm::Result& r) {
         // REVERT hands unused gas back, unlike the other failures. The program puts the byte aa
         // at offset 0 and reverts with one byte from there.
         EXPECT_GT(r.gasLeft, 0);
         EXPECT_EQ(zvm::Hex(r.output), "aa");
     }},
};

// GoogleTest finds this by argument lookup; without it a failing row would be printed as the raw
// bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.what; }

class EdgeCases : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(EdgeCases, EndAsTheTableSays)
{
    const EdgeCase& c = GetParam();
    SCOPED_TRACE(c.what);
    MemoryHost host;
    host.accounts[kCaller].balance = zvm::Word(1000000);
    host.accounts[kSelf].code = ParseBytes(c.code);
    // Covers the 1 wei that the static CALL row tries to send, so a lack of funds cannot be what
    // fails it.
    host.accounts[kSelf].balance = zvm::Word(1000);
    host.accounts[kWriter].code = ParseBytes("600160005500");
    host.BeginTransaction({kCaller, kSelf});
    zvm::Message m;
    m.sender = kCaller;
    m.recipient = m.codeAddress = kSelf;
    m.gas = c.gas;
    m.isStatic = c.isStatic;
    // A copy, so the program stays as it is whatever the run does to the account.
    std::vector<uint8_t> code = host.accounts[kSelf].code;
    zvm::Result r = host.RunTop(m, code);
    EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status)) << zvm::StatusText(r.status);
    // An exceptional halt consumes all the frame's gas; only success and revert may leave some.
    if (c.status != StatusCode::kSuccess && c.status != StatusCode::kRevert)
    {
        EXPECT_EQ(r.gasLeft, 0);
    }
    if (c.check) c.check(host, r);
}

// Test names may hold only letters, digits and underscores, which rules out the text in what. The
// index is unique, but a row put in the middle renames those after it.
std::string RowName(const ::testing::TestParamInfo<EdgeCase>& info) { return "row" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, EdgeCases, ::testing::ValuesIn(kCases), RowName);

// An endless loop, top level or nested, ends with status -2 soon after the flag is
// set, and its thread can be joined: the caller may then drop the host.
struct LoopCase
{
    // Becomes the test's name, so no spaces or punctuation.
    const char* what;
    bool nested;
};

class Cancellation : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(Cancellation, EndsTheRunWithin50ms)
{
    constexpr auto kBound = std::chrono::milliseconds(50);
    MemoryHost host;
    // The jump goes back to offset 0 with the stack empty again, at 11 gas a round, so neither the
    // stack nor kAllGas ends the loop during the test.
    const std::string loop = "5b5f56";  // JUMPDEST PUSH0 JUMP
    host.accounts[kWriter].code = ParseBytes(loop);
    // CALL(kWriter, all gas) and stop
    host.accounts[kSelf].code = ParseBytes(GetParam().nested ? "5f5f5f5f5f73" "00000000000000000000000000000000000000bb" "5af100" : loop);
    // The host keeps a pointer to this flag, so it has to outlive the run; the join below sees to
    // that.
    std::atomic<bool> cancel{false};
    host.options.cancel = &cancel;
    host.BeginTransaction({kCaller, kSelf});
    zvm::Message m;
    m.sender = kCaller;
    m.recipient = m.codeAddress = kSelf;
    m.gas = kAllGas;
    std::vector<uint8_t> code = host.accounts[kSelf].code;
    zvm::Result r;
    std::atomic<bool> done{false};
    // The thread uses the locals by reference, so the function must not return before the join.
    std::thread run([&] {
        r = host.RunTop(m, code);
        done = true;
    });
    // Time for the thread to get into the loop, so that the flag meets a run under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // EXPECT and not ASSERT: an early return would destroy a thread not yet joined, which
    // terminates the process.
    EXPECT_FALSE(done.load()) << "the loop ended by itself";
    // Taken before the flag is set, so the bound covers the whole way from the request to the
    // finished join.
    auto set = std::chrono::steady_clock::now();
    cancel = true;
    run.join();
    auto took = std::chrono::steady_clock::now() - set;
    EXPECT_LT(took, kBound);
    // r is read only after the join, which orders the thread's write before it. In the nested case
    // the caller would go on to STOP and succeed if the flag ended the inner frame alone.
    EXPECT_EQ(r.status, StatusCode::kRejected);
    EXPECT_EQ(r.gasLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, Cancellation, ::testing::Values(LoopCase{"top", false}, LoopCase{"nested", true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.what); });

TEST(RunOptions, AnotherRevisionIsRefused)
{
    MemoryHost host;
    zvm::Message m;
    m.gas = 100;
    zvm::RunOptions options;
    // The program is a single STOP, which costs nothing, and the second run differs only in the
    // revision, so the refusal can come from nothing else.
    options.revision = zvm::kRevision - 1;
    std::vector<uint8_t> code = {0x00};
    EXPECT_EQ(zvm::Execute(host, m, code, options).status, StatusCode::kRejected);
    options.revision = zvm::kRevision;
    EXPECT_EQ(zvm::Execute(host, m, code, options).status, StatusCode::kSuccess);
}

TEST(StatusText, TheTableAndNothingElse)
{
    EXPECT_EQ(zvm::StatusText(0), "Execution successful.");
    EXPECT_EQ(zvm::StatusText(11), "Static mode violation.");
    EXPECT_EQ(zvm::StatusText(-2), "Execution rejected.");
    EXPECT_EQ(zvm::StatusText(-3), "Out of memory.");
    EXPECT_EQ(zvm::StatusText(18), "");
    EXPECT_EQ(zvm::StatusText(-4), "");
}
}  // namespace
}  // namespace zvmtest
