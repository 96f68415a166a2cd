#ifndef ZOR_CA_EVM_INSTRUCTION_SET_H
#define ZOR_CA_EVM_INSTRUCTION_SET_H

// The Cancun instruction set as a constant, so that the interpreter loop can compile
// the stack limits and base gas of the opcodes it runs inline from the same entries
// the table gives every other reader (InstructionTable). Internal to the interpreter.

#include <array>

#include "ca/evm/instruction_table.h"
#include "ca/evm/ops.h"

namespace zvm
{
constexpr std::array<Instruction, 256> BuildInstructionSet()
{
    std::array<Instruction, 256> t{};
    // opcode  name, stack in, stack out, immediate bytes, base gas, handler
    t[0x00] = {"STOP", 0, 0, 0, 0, &OpStop};
    t[0x01] = {"ADD", 2, 1, 0, 3, &OpAdd};
    t[0x02] = {"MUL", 2, 1, 0, 5, &OpMul};
    t[0x03] = {"SUB", 2, 1, 0, 3, &OpSub};
    t[0x04] = {"DIV", 2, 1, 0, 5, &OpDiv};
    t[0x05] = {"SDIV", 2, 1, 0, 5, &OpSdiv};
    t[0x06] = {"MOD", 2, 1, 0, 5, &OpMod};
    t[0x07] = {"SMOD", 2, 1, 0, 5, &OpSmod};
    t[0x08] = {"ADDMOD", 3, 1, 0, 8, &OpAddmod};
    t[0x09] = {"MULMOD", 3, 1, 0, 8, &OpMulmod};
    t[0x0a] = {"EXP", 2, 1, 0, 10, &OpExp};
    t[0x0b] = {"SIGNEXTEND", 2, 1, 0, 5, &OpSignextend};
    t[0x10] = {"LT", 2, 1, 0, 3, &OpLt};
    t[0x11] = {"GT", 2, 1, 0, 3, &OpGt};
    t[0x12] = {"SLT", 2, 1, 0, 3, &OpSlt};
    t[0x13] = {"SGT", 2, 1, 0, 3, &OpSgt};
    t[0x14] = {"EQ", 2, 1, 0, 3, &OpEq};
    t[0x15] = {"ISZERO", 1, 1, 0, 3, &OpIszero};
    t[0x16] = {"AND", 2, 1, 0, 3, &OpAnd};
    t[0x17] = {"OR", 2, 1, 0, 3, &OpOr};
    t[0x18] = {"XOR", 2, 1, 0, 3, &OpXor};
    t[0x19] = {"NOT", 1, 1, 0, 3, &OpNot};
    t[0x1a] = {"BYTE", 2, 1, 0, 3, &OpByte};
    t[0x1b] = {"SHL", 2, 1, 0, 3, &OpShl};
    t[0x1c] = {"SHR", 2, 1, 0, 3, &OpShr};
    t[0x1d] = {"SAR", 2, 1, 0, 3, &OpSar};
    t[0x20] = {"KECCAK256", 2, 1, 0, 30, &OpKeccak256};
    t[0x30] = {"ADDRESS", 0, 1, 0, 2, &OpAddress};
    t[0x31] = {"BALANCE", 1, 1, 0, 100, &OpBalance};
    t[0x32] = {"ORIGIN", 0, 1, 0, 2, &OpOrigin};
    t[0x33] = {"CALLER", 0, 1, 0, 2, &OpCaller};
    t[0x34] = {"CALLVALUE", 0, 1, 0, 2, &OpCallvalue};
    t[0x35] = {"CALLDATALOAD", 1, 1, 0, 3, &OpCalldataload};
    t[0x36] = {"CALLDATASIZE", 0, 1, 0, 2, &OpCalldatasize};
    t[0x37] = {"CALLDATACOPY", 3, 0, 0, 3, &OpCalldatacopy};
    t[0x38] = {"CODESIZE", 0, 1, 0, 2, &OpCodesize};
    t[0x39] = {"CODECOPY", 3, 0, 0, 3, &OpCodecopy};
    t[0x3a] = {"GASPRICE", 0, 1, 0, 2, &OpGasprice};
    t[0x3b] = {"EXTCODESIZE", 1, 1, 0, 100, &OpExtcodesize};
    t[0x3c] = {"EXTCODECOPY", 4, 0, 0, 100, &OpExtcodecopy};
    t[0x3d] = {"RETURNDATASIZE", 0, 1, 0, 2, &OpReturndatasize};
    t[0x3e] = {"RETURNDATACOPY", 3, 0, 0, 3, &OpReturndatacopy};
    t[0x3f] = {"EXTCODEHASH", 1, 1, 0, 100, &OpExtcodehash};
    t[0x40] = {"BLOCKHASH", 1, 1, 0, 20, &OpBlockhash};
    t[0x41] = {"COINBASE", 0, 1, 0, 2, &OpCoinbase};
    t[0x42] = {"TIMESTAMP", 0, 1, 0, 2, &OpTimestamp};
    t[0x43] = {"NUMBER", 0, 1, 0, 2, &OpNumber};
    t[0x44] = {"PREVRANDAO", 0, 1, 0, 2, &OpPrevrandao};
    t[0x45] = {"GASLIMIT", 0, 1, 0, 2, &OpGaslimit};
    t[0x46] = {"CHAINID", 0, 1, 0, 2, &OpChainid};
    t[0x47] = {"SELFBALANCE", 0, 1, 0, 5, &OpSelfbalance};
    t[0x48] = {"BASEFEE", 0, 1, 0, 2, &OpBasefee};
    t[0x49] = {"BLOBHASH", 1, 1, 0, 3, &OpBlobhash};
    t[0x4a] = {"BLOBBASEFEE", 0, 1, 0, 2, &OpBlobbasefee};
    t[0x50] = {"POP", 1, 0, 0, 2, &OpPop};
    t[0x51] = {"MLOAD", 1, 1, 0, 3, &OpMload};
    t[0x52] = {"MSTORE", 2, 0, 0, 3, &OpMstore};
    t[0x53] = {"MSTORE8", 2, 0, 0, 3, &OpMstore8};
    t[0x54] = {"SLOAD", 1, 1, 0, 100, &OpSload};
    t[0x55] = {"SSTORE", 2, 0, 0, 0, &OpSstore};
    t[0x56] = {"JUMP", 1, 0, 0, 8, &OpJump};
    t[0x57] = {"JUMPI", 2, 0, 0, 10, &OpJumpi};
    t[0x58] = {"PC", 0, 1, 0, 2, &OpPc};
    t[0x59] = {"MSIZE", 0, 1, 0, 2, &OpMsize};
    t[0x5a] = {"GAS", 0, 1, 0, 2, &OpGas};
    t[0x5b] = {"JUMPDEST", 0, 0, 0, 1, &OpJumpdest};
    t[0x5c] = {"TLOAD", 1, 1, 0, 100, &OpTload};
    t[0x5d] = {"TSTORE", 2, 0, 0, 100, &OpTstore};
    t[0x5e] = {"MCOPY", 3, 0, 0, 3, &OpMcopy};
    t[0x5f] = {"PUSH0", 0, 1, 0, 2, &OpPush0};
    t[0x60] = {"PUSH1", 0, 1, 1, 3, &OpPush<1>};
    t[0x61] = {"PUSH2", 0, 1, 2, 3, &OpPush<2>};
    t[0x62] = {"PUSH3", 0, 1, 3, 3, &OpPush<3>};
    t[0x63] = {"PUSH4", 0, 1, 4, 3, &OpPush<4>};
    t[0x64] = {"PUSH5", 0, 1, 5, 3, &OpPush<5>};
    t[0x65] = {"PUSH6", 0, 1, 6, 3, &OpPush<6>};
    t[0x66] = {"PUSH7", 0, 1, 7, 3, &OpPush<7>};
    t[0x67] = {"PUSH8", 0, 1, 8, 3, &OpPush<8>};
    t[0x68] = {"PUSH9", 0, 1, 9, 3, &OpPush<9>};
    t[0x69] = {"PUSH10", 0, 1, 10, 3, &OpPush<10>};
    t[0x6a] = {"PUSH11", 0, 1, 11, 3, &OpPush<11>};
    t[0x6b] = {"PUSH12", 0, 1, 12, 3, &OpPush<12>};
    t[0x6c] = {"PUSH13", 0, 1, 13, 3, &OpPush<13>};
    t[0x6d] = {"PUSH14", 0, 1, 14, 3, &OpPush<14>};
    t[0x6e] = {"PUSH15", 0, 1, 15, 3, &OpPush<15>};
    t[0x6f] = {"PUSH16", 0, 1, 16, 3, &OpPush<16>};
    t[0x70] = {"PUSH17", 0, 1, 17, 3, &OpPush<17>};
    t[0x71] = {"PUSH18", 0, 1, 18, 3, &OpPush<18>};
    t[0x72] = {"PUSH19", 0, 1, 19, 3, &OpPush<19>};
    t[0x73] = {"PUSH20", 0, 1, 20, 3, &OpPush<20>};
    t[0x74] = {"PUSH21", 0, 1, 21, 3, &OpPush<21>};
    t[0x75] = {"PUSH22", 0, 1, 22, 3, &OpPush<22>};
    t[0x76] = {"PUSH23", 0, 1, 23, 3, &OpPush<23>};
    t[0x77] = {"PUSH24", 0, 1, 24, 3, &OpPush<24>};
    t[0x78] = {"PUSH25", 0, 1, 25, 3, &OpPush<25>};
    t[0x79] = {"PUSH26", 0, 1, 26, 3, &OpPush<26>};
    t[0x7a] = {"PUSH27", 0, 1, 27, 3, &OpPush<27>};
    t[0x7b] = {"PUSH28", 0, 1, 28, 3, &OpPush<28>};
    t[0x7c] = {"PUSH29", 0, 1, 29, 3, &OpPush<29>};
    t[0x7d] = {"PUSH30", 0, 1, 30, 3, &OpPush<30>};
    t[0x7e] = {"PUSH31", 0, 1, 31, 3, &OpPush<31>};
    t[0x7f] = {"PUSH32", 0, 1, 32, 3, &OpPush<32>};
    t[0x80] = {"DUP1", 1, 2, 0, 3, &OpDup<1>};
    t[0x81] = {"DUP2", 2, 3, 0, 3, &OpDup<2>};
    t[0x82] = {"DUP3", 3, 4, 0, 3, &OpDup<3>};
    t[0x83] = {"DUP4", 4, 5, 0, 3, &OpDup<4>};
    t[0x84] = {"DUP5", 5, 6, 0, 3, &OpDup<5>};
    t[0x85] = {"DUP6", 6, 7, 0, 3, &OpDup<6>};
    t[0x86] = {"DUP7", 7, 8, 0, 3, &OpDup<7>};
    t[0x87] = {"DUP8", 8, 9, 0, 3, &OpDup<8>};
    t[0x88] = {"DUP9", 9, 10, 0, 3, &OpDup<9>};
    t[0x89] = {"DUP10", 10, 11, 0, 3, &OpDup<10>};
    t[0x8a] = {"DUP11", 11, 12, 0, 3, &OpDup<11>};
    t[0x8b] = {"DUP12", 12, 13, 0, 3, &OpDup<12>};
    t[0x8c] = {"DUP13", 13, 14, 0, 3, &OpDup<13>};
    t[0x8d] = {"DUP14", 14, 15, 0, 3, &OpDup<14>};
    t[0x8e] = {"DUP15", 15, 16, 0, 3, &OpDup<15>};
    t[0x8f] = {"DUP16", 16, 17, 0, 3, &OpDup<16>};
    t[0x90] = {"SWAP1", 2, 2, 0, 3, &OpSwap<1>};
    t[0x91] = {"SWAP2", 3, 3, 0, 3, &OpSwap<2>};
    t[0x92] = {"SWAP3", 4, 4, 0, 3, &OpSwap<3>};
    t[0x93] = {"SWAP4", 5, 5, 0, 3, &OpSwap<4>};
    t[0x94] = {"SWAP5", 6, 6, 0, 3, &OpSwap<5>};
    t[0x95] = {"SWAP6", 7, 7, 0, 3, &OpSwap<6>};
    t[0x96] = {"SWAP7", 8, 8, 0, 3, &OpSwap<7>};
    t[0x97] = {"SWAP8", 9, 9, 0, 3, &OpSwap<8>};
    t[0x98] = {"SWAP9", 10, 10, 0, 3, &OpSwap<9>};
    t[0x99] = {"SWAP10", 11, 11, 0, 3, &OpSwap<10>};
    t[0x9a] = {"SWAP11", 12, 12, 0, 3, &OpSwap<11>};
    t[0x9b] = {"SWAP12", 13, 13, 0, 3, &OpSwap<12>};
    t[0x9c] = {"SWAP13", 14, 14, 0, 3, &OpSwap<13>};
    t[0x9d] = {"SWAP14", 15, 15, 0, 3, &OpSwap<14>};
    t[0x9e] = {"SWAP15", 16, 16, 0, 3, &OpSwap<15>};
    t[0x9f] = {"SWAP16", 17, 17, 0, 3, &OpSwap<16>};
    t[0xa0] = {"LOG0", 2, 0, 0, 375, &OpLogN<0>};
    t[0xa1] = {"LOG1", 3, 0, 0, 750, &OpLogN<1>};
    t[0xa2] = {"LOG2", 4, 0, 0, 1125, &OpLogN<2>};
    t[0xa3] = {"LOG3", 5, 0, 0, 1500, &OpLogN<3>};
    t[0xa4] = {"LOG4", 6, 0, 0, 1875, &OpLogN<4>};
    t[0xf0] = {"CREATE", 3, 1, 0, 32000, &OpCreate};
    t[0xf1] = {"CALL", 7, 1, 0, 100, &OpCall};
    t[0xf2] = {"CALLCODE", 7, 1, 0, 100, &OpCallcode};
    t[0xf3] = {"RETURN", 2, 0, 0, 0, &OpReturn};
    t[0xf4] = {"DELEGATECALL", 6, 1, 0, 100, &OpDelegatecall};
    t[0xf5] = {"CREATE2", 4, 1, 0, 32000, &OpCreate2};
    t[0xfa] = {"STATICCALL", 6, 1, 0, 100, &OpStaticcall};
    t[0xfd] = {"REVERT", 2, 0, 0, 0, &OpRevert};
    t[0xfe] = {"INVALID", 0, 0, 0, 0, &OpInvalid};
    t[0xff] = {"SELFDESTRUCT", 1, 0, 0, 5000, &OpSelfdestruct};
    return t;
}

inline constexpr std::array<Instruction, 256> kInstructionSet = BuildInstructionSet();
}  // namespace zvm

#endif
