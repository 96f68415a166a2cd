#include "ca/evm/instruction_table.h"

#include "ca/evm/instruction_set.h"

namespace zvm
{
const std::array<Instruction, 256>& InstructionTable() { return kInstructionSet; }
}  // namespace zvm
