// Reading config.json: the input is the file's content; the configuration is built
// from it as at start-up (the value checks, the fallback to the built-in default and
// the rewrite of the file included).
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "common/config.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_env::EnterWorkDir();
    {
        std::ofstream out(Config::kConfigFileName, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    bool ok = false;
    Config config(ok);
    return 0;
}
