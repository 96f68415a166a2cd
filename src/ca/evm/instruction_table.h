#ifndef ZOR_CA_EVM_INSTRUCTION_TABLE_H
#define ZOR_CA_EVM_INSTRUCTION_TABLE_H

#include <array>
#include <cstdint>

namespace zvm
{
struct Frame;

// What a handler tells the loop: go on with the next instruction, go on at the pc
// the handler set (a jump), or stop (the frame's status says how).
enum class Flow : uint8_t
{
    kNext,
    kJumped,
    kStop,
};

using Handler = Flow (*)(Frame&);

// One opcode: the interpreter loop checks the stack and charges `baseGas` before
// calling `handler`, which charges any further gas itself. An opcode with no
// handler is undefined.
struct Instruction
{
    const char* name = nullptr;
    uint8_t stackIn = 0;
    uint8_t stackOut = 0;
    uint8_t immediateSize = 0;  // bytes of PUSH data that follow the opcode
    int64_t baseGas = 0;
    Handler handler = nullptr;
};

inline constexpr uint8_t kOpStop = 0x00;
inline constexpr uint8_t kOpJumpdest = 0x5b;
inline constexpr uint8_t kOpPush1 = 0x60;
inline constexpr uint8_t kOpPush32 = 0x7f;

// The Cancun instruction set, indexed by opcode. Built once; any thread.
const std::array<Instruction, 256>& InstructionTable();
}  // namespace zvm

#endif
