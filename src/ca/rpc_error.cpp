#include "ca/rpc_error.h"

namespace
{
thread_local std::pair<std::string, std::string> tLastRpcError;
}

void SetRpcError(const std::string& code, const std::string& message)
{
    tLastRpcError = {code, message};
}

std::pair<std::string, std::string> GetRpcError()
{
    return tLastRpcError;
}

void ClearRpcError()
{
    tLastRpcError = {};
}
