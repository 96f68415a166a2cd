// The stateless transaction rules (ca_algorithm::MemVerifyTransactionTx) on a
// CTransaction parsed from the input, over a store holding the genesis block.
#include <cstddef>
#include <cstdint>

#include "ca/algorithm.h"
#include "fuzz_env.h"
#include "proto/transaction.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_env::OpenStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CTransaction tx;
    if (!tx.ParseFromArray(data, static_cast<int>(size)))
    {
        return 0;
    }
    ca_algorithm::MemVerifyTransactionTx(tx);
    return 0;
}
