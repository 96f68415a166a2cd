// Modexp requests whose lengths promise gigabytes, run under a watch on every
// allocation: each must be refused at once, and while a request runs nothing above
// kLargestAllowed may be asked of the allocator. Operator new refuses (throws) such a
// request before any memory is taken, GMP's allocator stops the check, and the
// sanitizer's malloc hook counts any other large block. A plain program of the
// sanitized build, run by scripts/fuzz before the harnesses; exit 0 only when every
// case holds. It first proves the watch is live by asking for one large block itself.
#include <sanitizer/allocator_interface.h>

#include <gmp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ca/evm/hex.h"
#include "ca/evm/precompile_hook.h"
#include "ca/evm/precompiles.h"

namespace
{
// Nothing of a refused request may need a block this large.
constexpr size_t kLargestAllowed = 64 * 1024;
// Refused from the three header words alone: far below any real work.
constexpr double kMaxRefusalMs = 50.0;
constexpr int64_t kCallGas = 100'000'000;

std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
std::atomic<int> g_refusedNews{0};

void Note(size_t size)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {}
}

bool Refuses(size_t size) { return g_watching.load(std::memory_order_relaxed) && size > kLargestAllowed; }

void* New(size_t size)
{
    if (Refuses(size))
    {
        Note(size);
        ++g_refusedNews;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* NewAligned(size_t size, std::align_val_t align)
{
    if (Refuses(size))
    {
        Note(size);
        ++g_refusedNews;
        throw std::bad_alloc();
    }
    const size_t a = static_cast<size_t>(align);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void OnMalloc(const volatile void*, size_t size)
{
    if (g_watching.load(std::memory_order_relaxed)) Note(size);
}
void OnFree(const volatile void*) {}

// GMP cannot take an exception through its C frames: a refused block ends the check.
void* GmpAlloc(size_t size)
{
    if (Refuses(size))
    {
        std::fprintf(stderr, "modexp_bounds: GMP asked for %zu bytes while a refused request ran\n", size);
        std::abort();
    }
    return std::malloc(size);
}
void* GmpRealloc(void* p, size_t, size_t size)
{
    if (Refuses(size))
    {
        std::fprintf(stderr, "modexp_bounds: GMP grew a number to %zu bytes while a refused request ran\n", size);
        std::abort();
    }
    return std::realloc(p, size);
}
void GmpFree(void* p, size_t) { std::free(p); }

std::string Word(const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; }

struct Outcome
{
    zvm::StatusCode status = zvm::StatusCode::kFailure;
    int64_t gasLeft = -1;
    std::string threw;  // what the call raised, "" when it returned
    double ms = 0;
    size_t largest = 0;
    std::vector<uint8_t> output;
};

Outcome RunWatched(const std::vector<uint8_t>& input, int64_t gas)
{
    zvm::Message m;
    m.codeAddress.bytes[19] = 5;
    m.recipient = m.codeAddress;
    m.input = input;
    m.gas = gas;
    Outcome o;
    g_largest = 0;
    g_watching = true;
    const auto start = std::chrono::steady_clock::now();
    try
    {
        std::optional<zvm::Result> r = zvm::CallPrecompile(m);
        g_watching = false;
        if (r)
        {
            o.status = r->status;
            o.gasLeft = r->gasLeft;
            o.output = std::move(r->output);
        }
    }
    catch (const std::exception& e)
    {
        g_watching = false;
        o.threw = e.what();
    }
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    o.largest = g_largest.load();
    return o;
}
}  // namespace

void* operator new(size_t size) { return New(size); }
void* operator new[](size_t size) { return New(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return New(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t align) { return NewAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return NewAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

int main()
{
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    mp_set_memory_functions(GmpAlloc, GmpRealloc, GmpFree);
    int passed = 0, failed = 0;
    auto check = [&](bool ok, const std::string& what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        ok ? ++passed : ++failed;
    };

    // The watch itself: a large block asked for while watching is refused and seen.
    {
        g_watching = true;
        bool refused = false;
        try
        {
            std::vector<uint8_t> big(kLargestAllowed + 1);
            asm volatile("" : : "r"(big.data()) : "memory");  // the block must really be asked for
            g_watching = false;
        }
        catch (const std::bad_alloc&)
        {
            g_watching = false;
            refused = true;
        }
        check(refused && g_refusedNews.load() == 1, "the watch refuses a block above the bound");
        g_refusedNews = 0;
    }

    const std::string max(64, 'f'), l32 = "100000000", l20 = "100000", one = "1";
    struct Case
    {
        const char* what;
        std::string base, exponent, modulus;
        int64_t gas;
        zvm::StatusCode status;
    };
    const Case cases[] = {
        {"all lengths 2^256-1", max, max, max, kCallGas, zvm::StatusCode::kOutOfGas},
        {"all lengths 2^32", l32, l32, l32, kCallGas, zvm::StatusCode::kOutOfGas},
        {"all lengths 2^20", l20, l20, l20, kCallGas, zvm::StatusCode::kOutOfGas},
        {"base 2^256-1", max, one, one, kCallGas, zvm::StatusCode::kOutOfGas},
        {"base 2^32", l32, one, one, kCallGas, zvm::StatusCode::kOutOfGas},
        {"base 2^20", l20, one, one, kCallGas, zvm::StatusCode::kOutOfGas},
        {"exponent 2^256-1", one, max, one, kCallGas, zvm::StatusCode::kOutOfGas},
        {"exponent 2^32", one, l32, one, kCallGas, zvm::StatusCode::kOutOfGas},
        {"modulus 2^256-1", one, one, max, kCallGas, zvm::StatusCode::kOutOfGas},
        {"modulus 2^32", one, one, l32, kCallGas, zvm::StatusCode::kOutOfGas},
        {"modulus 2^20", one, one, l20, kCallGas, zvm::StatusCode::kOutOfGas},
        // Payable with a whole balance's gas, yet far too large to hold.
        {"modulus 2^30 with all the gas there is", one, one, "40000000", INT64_MAX,
         zvm::StatusCode::kPrecompileFailure},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> input = *zvm::FromHex(Word(c.base) + Word(c.exponent) + Word(c.modulus) + "ff03");
        const Outcome o = RunWatched(input, c.gas);
        char line[256];
        std::snprintf(line, sizeof line, "%s: status %d, gas left %lld, %.2f ms, largest block %zu bytes%s%s", c.what,
                      static_cast<int>(o.status), static_cast<long long>(o.gasLeft), o.ms, o.largest,
                      o.threw.empty() ? "" : ", raised: ", o.threw.c_str());
        check(o.threw.empty() && o.status == c.status && o.gasLeft == 0 && o.ms < kMaxRefusalMs &&
                  o.largest <= kLargestAllowed && g_refusedNews.load() == 0,
              line);
        g_refusedNews = 0;
    }

    // A request of ordinary size still works under the same watch: 3^5 mod 7 = 5.
    {
        const std::vector<uint8_t> input = *zvm::FromHex(Word("1") + Word("1") + Word("1") + "030507");
        const Outcome o = RunWatched(input, kCallGas);
        check(o.threw.empty() && o.status == zvm::StatusCode::kSuccess && o.gasLeft == kCallGas - 200 &&
                  o.output == std::vector<uint8_t>{5},
              "an ordinary request succeeds under the watch");
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
