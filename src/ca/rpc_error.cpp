/*
 * Keeps one error pair per thread with a flag telling whether it has been read, so that setting a
 * new pair can first log one that nobody read.
 */
#include "ca/rpc_error.h"

#include "include/logging.h"

namespace
{
struct RpcErrorSlot
{
    std::pair<std::string, std::string> error{"0", ""};
    bool fetched = false;
};

thread_local RpcErrorSlot tSlot;
}  // namespace

void SetRpcError(const std::string& code, const std::string& message)
{
    if (!tSlot.fetched)
    {
        ERRORLOG(" {} , {}", tSlot.error.first, tSlot.error.second);
    }
    tSlot.fetched = false;
    tSlot.error = {code, message};
}

std::pair<std::string, std::string> GetRpcError()
{
    tSlot.fetched = true;
    return tSlot.error;
}

void RpcErrorClear()
{
    tSlot.error = {"0", ""};
}
