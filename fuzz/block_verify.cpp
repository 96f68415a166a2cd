// The block rules on a CBlock parsed from the input: the stateless ones
// (ca_algorithm::MemVerifyBlock) and the ledger-backed ones (ca_algorithm::VerifyBlock)
// over a store holding the genesis block, transaction jobs on the task pools.
#include <cstddef>
#include <cstdint>

#include "ca/algorithm_block.h"
#include "fuzz_env.h"
#include "proto/block.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_env::OpenStore();
    fuzz_env::SelfNode();
    fuzz_env::StartPools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBlock block;
    if (!block.ParseFromArray(data, static_cast<int>(size)))
    {
        return 0;
    }
    ca_algorithm::MemVerifyBlock(block);
    ca_algorithm::VerifyBlock(block);
    fuzz_env::WaitPoolsIdle();
    return 0;
}
