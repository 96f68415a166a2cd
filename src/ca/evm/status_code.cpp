/*
 * Turns a status number into its English text by looking it up in one fixed table, keyed by the
 * plain number so that codes outside the enum can be asked for too.
 */
#include "ca/evm/status_code.h"

#include <map>

namespace zvm
{
std::string StatusText(int code)
{
    // Built once, on the first call, and only read afterwards, so callers need no lock. The keys
    // repeat the values of StatusCode by hand: a new status needs its row here.
    static const std::map<int, std::string> kTexts = {
        {0, "Execution successful."},
        {1, "Generic execution failure."},
        {2, "Execution terminated with REVERT opcode."},
        {3, "Execution ran out of gas."},
        {4, "INVALID instruction hit."},
        {5, "Undefined instruction encountered."},
        {6, "Stack overflow."},
        {7, "Stack underflow."},
        {8, "Bad jump destination."},
        {9, "Read outside memory bounds."},
        {10, "Call depth exceeded."},
        {11, "Static mode violation."},
        {12, "Precompile failure."},
        {13, "Contract validation failed."},
        {14, "Argument out of range."},
        {15, "Unreachable WASM instruction."},
        {16, "WASM trap hit."},
        {17, "Insufficient balance."},
        {-1, "Internal error."},
        {-2, "Execution rejected."},
        {-3, "Out of memory."},
    };
    auto it = kTexts.find(code);
    return it == kTexts.end() ? std::string() : it->second;
}
}  // namespace zvm
