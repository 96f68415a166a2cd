#ifndef ZOR_CA_RPC_ERROR_H
#define ZOR_CA_RPC_ERROR_H

#include <string>
#include <utility>

// The calling thread's last RPC error: a code text and a message that a builder
// leaves for the HTTP handler which called it on the same thread. Per thread, so
// concurrent requests never see each other's errors; created at ("0", "") on a
// thread's first use.

// Replaces the calling thread's last RPC error. A pair nobody fetched since it was
// set (the initial one included) is written to the error log first, so an error
// that never reached a client is not lost.
void SetRpcError(const std::string& code, const std::string& message);
// The calling thread's last RPC error; marks it fetched.
std::pair<std::string, std::string> GetRpcError();
// Back to ("0", ""); whether it was fetched is left as it was.
void RpcErrorClear();

#endif
