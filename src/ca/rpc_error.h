#ifndef ZOR_CA_RPC_ERROR_H
#define ZOR_CA_RPC_ERROR_H

#include <string>
#include <utility>

// The calling thread's last RPC error: a code text and a message that a builder
// leaves for the HTTP handler which called it on the same thread. Per thread, so
// concurrent requests never see each other's errors.

// Replaces the calling thread's last RPC error.
void SetRpcError(const std::string& code, const std::string& message);
// The calling thread's last RPC error; both texts empty when none was set since the
// last ClearRpcError.
std::pair<std::string, std::string> GetRpcError();
void ClearRpcError();

#endif
