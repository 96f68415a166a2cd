#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"

namespace zvm
{
namespace
{
constexpr uint64_t kPointEvaluationGas = 50000;
}  // namespace

Result RunPointEvaluation(std::span<const uint8_t> /*input*/, int64_t gas)
{
    // Without the trusted setup no proof can be checked, so none is accepted: every
    // call fails and keeps none of its gas, as a refused proof does.
    if (gas < 0 || kPointEvaluationGas > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    return PrecompileRefused();
}
}  // namespace zvm
