// The VM's instruction set: the 113 operation codes derived from the table in
// opcode_table.h, the instruction record, the packed argument layouts and the
// opcode classes the peephole pass and the code check rely on, plus the table
// of opcodes published to Python.
//
// This header is included by every compiler, the VM and the JIT; it stays
// free of heavy includes (everything here is constexpr).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "brisel_core/src/vm/opcode_table.h"

namespace brisel::vm {

// What an instruction's argument holds (the `arg` column of the table).
enum class VMArg : std::uint8_t {
  None,           // 0
  Const,          // index into the constant table
  Name,           // index into the name table
  OptName,        // 0, or 1 + an index into the name table
  Slot,           // local slot
  Abs,            // absolute instruction index
  Count,          // number of stack entries (or parameters) the instruction takes
  Mode,           // a small selector of the instruction's form (0 or 1)
  Pattern,        // index into the pattern list
  UnionSpec,      // index into the union-spec table
  CompositeSpec,  // index into the composite-spec table
  GenericSpec,    // index into the generic-spec table
  PrimKind,       // primitive type kind, 0..8
  Packed,         // several fields, below
};

// Row flags of the table (opcode_table.h).
inline constexpr std::uint8_t kOpJumps = 1;        // J: the argument names an instruction
inline constexpr std::uint8_t kOpGoto = 2;         // G: always jumps
inline constexpr std::uint8_t kOpTerminator = 4;   // T: no fall-through, no jump
inline constexpr std::uint8_t kOpKeepOnJump = 8;   // K: the tested value stays on the jump path
inline constexpr std::uint8_t kOpAlwaysRaises = 16;  // R: never continues to the next instruction

// A stack effect the argument or the frame's state decides.
inline constexpr std::int8_t kVariableEffect = -1;

struct OpcodeInfo {
  std::string_view name;
  VMArg arg;
  std::int8_t pops;    // kVariableEffect: decided per instruction
  std::int8_t pushes;  // kVariableEffect: decided per instruction
  std::uint8_t flags;
  std::string_view meaning;
};

namespace opcode_row {
// The short names the table's rows use.
inline constexpr std::int8_t V = kVariableEffect;
inline constexpr std::uint8_t J = kOpJumps, G = kOpGoto, T = kOpTerminator, K = kOpKeepOnJump, R = kOpAlwaysRaises;

enum Position : unsigned {
#define BRISEL_VM_OPCODE_POSITION(name, ...) k##name,
  BRISEL_VM_OPCODES(BRISEL_VM_OPCODE_POSITION)
#undef BRISEL_VM_OPCODE_POSITION
  kCount
};

inline constexpr OpcodeInfo kRows[] = {
#define BRISEL_VM_OPCODE_ROW(name, arg, pops, pushes, flags, family, meaning) \
  OpcodeInfo{#name, VMArg::arg, pops, pushes, static_cast<std::uint8_t>(flags), meaning},
    BRISEL_VM_OPCODES(BRISEL_VM_OPCODE_ROW)
#undef BRISEL_VM_OPCODE_ROW
};
}  // namespace opcode_row

// One byte in the instruction; 1 to 113, no gaps, in the table's order. 0 and
// 114..255 are not codes, but an `Instruction` read from outside input may
// still carry such a byte until `check_code` (code_check.h) has refused it.
enum class VMOpCode : std::uint8_t {
#define BRISEL_VM_OPCODE_ENUMERATOR(name, ...) name = opcode_row::k##name + 1,
  BRISEL_VM_OPCODES(BRISEL_VM_OPCODE_ENUMERATOR)
#undef BRISEL_VM_OPCODE_ENUMERATOR
};

inline constexpr unsigned kOpcodeCount = opcode_row::kCount;
static_assert(kOpcodeCount == 113 && static_cast<unsigned>(VMOpCode::Add) == 1);

constexpr bool is_opcode_byte(std::uint8_t b) { return b >= 1 && b <= kOpcodeCount; }

// 1..113 only; readers of outside bytecode refuse everything else with their
// own messages.
constexpr std::optional<VMOpCode> opcode_from_byte(std::uint8_t b) {
  if (!is_opcode_byte(b)) return std::nullopt;
  return static_cast<VMOpCode>(b);
}

// The table row of a code; `op` must be a code (is_opcode_byte).
constexpr const OpcodeInfo& opcode_info(VMOpCode op) { return opcode_row::kRows[static_cast<std::uint8_t>(op) - 1]; }

// The member's name. A byte that is no code gives "?" (compiled bytecode never
// holds one; the fallback only keeps diagnostics of bad input from reading
// outside the table).
constexpr std::string_view opcode_name(VMOpCode op) {
  return is_opcode_byte(static_cast<std::uint8_t>(op)) ? opcode_info(op).name : std::string_view("?");
}

// One instruction: an opcode and its 32-bit argument (0 when it takes none).
// Its index in the bytecode vector is its address.
struct Instruction {
  VMOpCode opcode;
  std::uint32_t arg = 0;

  friend constexpr bool operator==(const Instruction&, const Instruction&) = default;
};

// ---- opcode classes -------------------------------------------------------
// Each answers false for a byte that is no code.

constexpr bool opcode_has(VMOpCode op, std::uint8_t flag) {
  return is_opcode_byte(static_cast<std::uint8_t>(op)) && (opcode_info(op).flags & flag) != 0;
}

// Jumps whose whole argument is an absolute instruction index.
constexpr bool is_absolute_jump(VMOpCode op) {
  return opcode_has(op, kOpJumps) && opcode_info(op).arg == VMArg::Abs;
}

// Every instruction whose argument (or part of it) names another instruction:
// the absolute jumps, the relative `ForRangeInt` and the packed `ForRangeStep`.
constexpr bool carries_jump(VMOpCode op) { return opcode_has(op, kOpJumps); }

// No fall-through to the next instruction, and no jump.
constexpr bool is_terminator(VMOpCode op) { return opcode_has(op, kOpTerminator); }

// ---- packed arguments -----------------------------------------------------
// Each `pack_*` returns nothing when a field does not fit its bits; the
// emitting construct then chooses another form or reports the limit.

// ForRangeInt: bits 0-14 forward distance to the loop exit (target = own
// index + distance), bit 15 descending test, 16-23 stop slot, 24-31 loop slot.
inline constexpr std::uint32_t kForRangeDistanceMask = 0x7FFF;
inline constexpr std::uint32_t kForRangeDescendingBit = 0x8000;

constexpr std::optional<std::uint32_t> pack_for_range_int(std::uint64_t loop_slot, std::uint64_t stop_slot,
                                                          bool descending, std::uint64_t exit_distance) {
  if (loop_slot > 0xFF || stop_slot > 0xFF || exit_distance > kForRangeDistanceMask) return std::nullopt;
  return static_cast<std::uint32_t>((loop_slot << 24) | (stop_slot << 16) | (descending ? kForRangeDescendingBit : 0) |
                                    exit_distance);
}

struct ForRangeIntArg {
  std::uint32_t loop_slot;
  std::uint32_t stop_slot;
  bool descending;
  std::uint32_t exit_distance;
};

constexpr ForRangeIntArg unpack_for_range_int(std::uint32_t arg) {
  return {arg >> 24, (arg >> 16) & 0xFF, (arg & kForRangeDescendingBit) != 0, arg & kForRangeDistanceMask};
}

// ForRangeStep: bits 0-15 absolute index of the loop head, 16-23 the step as
// a signed byte, 24-31 loop slot.
constexpr std::optional<std::uint32_t> pack_for_range_step(std::uint64_t loop_slot, std::int64_t step,
                                                           std::uint64_t head_index) {
  if (loop_slot > 0xFF || step < -128 || step > 127 || head_index > 0xFFFF) return std::nullopt;
  const auto step_byte = static_cast<std::uint32_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(step)));
  return static_cast<std::uint32_t>((loop_slot << 24) | (step_byte << 16) | head_index);
}

struct ForRangeStepArg {
  std::uint32_t loop_slot;
  std::int8_t step;
  std::uint32_t head_index;
};

constexpr ForRangeStepArg unpack_for_range_step(std::uint32_t arg) {
  return {arg >> 24, static_cast<std::int8_t>(static_cast<std::uint8_t>((arg >> 16) & 0xFF)), arg & 0xFFFF};
}

// CallKw: bits 0-7 keyword count, 8-31 positional count.
constexpr std::optional<std::uint32_t> pack_call_kw(std::uint64_t positional, std::uint64_t keywords) {
  if (positional > 0xFFFFFF || keywords > 0xFF) return std::nullopt;
  return static_cast<std::uint32_t>((positional << 8) | keywords);
}
constexpr std::uint32_t call_kw_positional(std::uint32_t arg) { return arg >> 8; }
constexpr std::uint32_t call_kw_keywords(std::uint32_t arg) { return arg & 0xFF; }

// CallMethod: bits 0-15 positional count, 16-31 the method's name index.
constexpr std::optional<std::uint32_t> pack_call_method(std::uint64_t name_index, std::uint64_t positional) {
  if (name_index > 0xFFFF || positional > 0xFFFF) return std::nullopt;
  return static_cast<std::uint32_t>((name_index << 16) | positional);
}
constexpr std::uint32_t call_method_name(std::uint32_t arg) { return arg >> 16; }
constexpr std::uint32_t call_method_positional(std::uint32_t arg) { return arg & 0xFFFF; }

// FormatValue: bit 0 a format spec lies above the value, bits 1-31 the
// conversion code (0 none, 1 s, 2 r, 3 a).
constexpr std::optional<std::uint32_t> pack_format_value(bool has_spec, std::uint64_t conversion) {
  if (conversion > 0x7FFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>((conversion << 1) | (has_spec ? 1u : 0u));
}
constexpr bool format_value_has_spec(std::uint32_t arg) { return (arg & 1) != 0; }
constexpr std::uint32_t format_value_conversion(std::uint32_t arg) { return arg >> 1; }

// MakeFunction: bits 0-23 are 0, or 1 + the name table index of the name the
// new closure binds to the function itself; bits 24-31 the number of default
// values evaluated by the defining code and pushed below the code value (0:
// the function takes the code object's defaults).
constexpr std::optional<std::uint32_t> pack_make_function(std::uint64_t self_name, std::uint64_t pushed_defaults) {
  if (self_name > 0xFFFFFF || pushed_defaults > 0xFF) return std::nullopt;
  return static_cast<std::uint32_t>((pushed_defaults << 24) | self_name);
}
constexpr std::uint32_t make_function_self_name(std::uint32_t arg) { return arg & 0xFFFFFF; }
constexpr std::uint32_t make_function_pushed_defaults(std::uint32_t arg) { return arg >> 24; }

// UnpackEx: bits 0-7 targets after the starred one, 8-15 targets before it.
constexpr std::optional<std::uint32_t> pack_unpack_ex(std::uint64_t before, std::uint64_t after) {
  if (before > 0xFF || after > 0xFF) return std::nullopt;
  return static_cast<std::uint32_t>((before << 8) | after);
}
constexpr std::uint32_t unpack_ex_before(std::uint32_t arg) { return (arg >> 8) & 0xFF; }
constexpr std::uint32_t unpack_ex_after(std::uint32_t arg) { return arg & 0xFF; }

// PushBlock: bits 0-30 number of local names when the block opens, bit 31 set
// at module level.
inline constexpr std::uint32_t kPushBlockModuleBit = 0x80000000u;
constexpr std::optional<std::uint32_t> pack_push_block(std::uint64_t first_slot, bool module_level) {
  if (first_slot > 0x7FFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(first_slot | (module_level ? kPushBlockModuleBit : 0));
}
constexpr std::uint32_t push_block_first_slot(std::uint32_t arg) { return arg & 0x7FFFFFFF; }
constexpr bool push_block_module_level(std::uint32_t arg) { return (arg & kPushBlockModuleBit) != 0; }

// Broadcast flags.
inline constexpr std::uint32_t kBroadcastFilter = 1;
inline constexpr std::uint32_t kBroadcastOperand = 2;
inline constexpr std::uint32_t kBroadcastNdRecursion = 4;
inline constexpr std::uint32_t kBroadcastNdMap = 8;

// MakeFunction: 0, or 1 + the name index the new closure binds to itself.
constexpr std::optional<std::uint32_t> pack_make_function(std::optional<std::uint64_t> self_name) {
  if (!self_name) return 0u;
  if (*self_name >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*self_name + 1);
}

// The instruction a jump-carrying instruction at index `at` names (not
// clamped to the code): the argument of an absolute jump, `at` + distance for
// ForRangeInt, the head index of ForRangeStep.
constexpr std::uint64_t jump_target(const Instruction& ins, std::uint64_t at) {
  switch (ins.opcode) {
    case VMOpCode::ForRangeInt:
      return at + unpack_for_range_int(ins.arg).exit_distance;
    case VMOpCode::ForRangeStep:
      return unpack_for_range_step(ins.arg).head_index;
    default:
      return ins.arg;
  }
}

// ---- the table published to Python as `_kiln.OPCODES` ---------------------
// 64 of the codes under upper-case keys, in this insertion order. The keys are
// not derived from the member names (LoadScope is "LOAD_NAME", and some keys
// have no inner underscore); nothing native reads the dictionary back.
struct PublishedOpcode {
  std::string_view key;
  VMOpCode code;
};

inline constexpr std::array<PublishedOpcode, 64> kPublishedOpcodes = {{
    {"LOAD_CONST", VMOpCode::LoadConst},
    {"LOAD_LOCAL", VMOpCode::LoadLocal},
    {"STORE_LOCAL", VMOpCode::StoreLocal},
    {"LOAD_NAME", VMOpCode::LoadScope},
    {"STORE_NAME", VMOpCode::StoreScope},
    {"LOAD_GLOBAL", VMOpCode::LoadGlobal},
    {"POP_TOP", VMOpCode::PopTop},
    {"DUP_TOP", VMOpCode::DupTop},
    {"ROT_TWO", VMOpCode::RotTwo},
    {"ADD", VMOpCode::Add},
    {"SUB", VMOpCode::Sub},
    {"MUL", VMOpCode::Mul},
    {"DIV", VMOpCode::Div},
    {"FLOORDIV", VMOpCode::FloorDiv},
    {"MOD", VMOpCode::Mod},
    {"POW", VMOpCode::Pow},
    {"NEG", VMOpCode::Neg},
    {"POS", VMOpCode::Pos},
    {"BOR", VMOpCode::BOr},
    {"BXOR", VMOpCode::BXor},
    {"BAND", VMOpCode::BAnd},
    {"BNOT", VMOpCode::BNot},
    {"LSHIFT", VMOpCode::LShift},
    {"RSHIFT", VMOpCode::RShift},
    {"LT", VMOpCode::Lt},
    {"LE", VMOpCode::Le},
    {"GT", VMOpCode::Gt},
    {"GE", VMOpCode::Ge},
    {"EQ", VMOpCode::Eq},
    {"NE", VMOpCode::Ne},
    {"NOT", VMOpCode::Not},
    {"JUMP", VMOpCode::Jump},
    {"JUMP_IF_FALSE", VMOpCode::JumpIfFalse},
    {"JUMP_IF_TRUE", VMOpCode::JumpIfTrue},
    {"JUMP_IF_FALSE_OR_POP", VMOpCode::JumpIfFalseOrPop},
    {"JUMP_IF_TRUE_OR_POP", VMOpCode::JumpIfTrueOrPop},
    {"GET_ITER", VMOpCode::GetIter},
    {"FOR_ITER", VMOpCode::ForIter},
    {"CALL", VMOpCode::Call},
    {"CALL_KW", VMOpCode::CallKw},
    {"TAILCALL", VMOpCode::TailCall},
    {"RETURN", VMOpCode::Return},
    {"MAKE_FUNCTION", VMOpCode::MakeFunction},
    {"BUILD_LIST", VMOpCode::BuildList},
    {"BUILD_TUPLE", VMOpCode::BuildTuple},
    {"BUILD_SET", VMOpCode::BuildSet},
    {"BUILD_DICT", VMOpCode::BuildDict},
    {"BUILD_SLICE", VMOpCode::BuildSlice},
    {"GETATTR", VMOpCode::GetAttr},
    {"SETATTR", VMOpCode::SetAttr},
    {"GETITEM", VMOpCode::GetItem},
    {"SETITEM", VMOpCode::SetItem},
    {"PUSH_BLOCK", VMOpCode::PushBlock},
    {"POP_BLOCK", VMOpCode::PopBlock},
    {"BREAK", VMOpCode::Break},
    {"CONTINUE", VMOpCode::Continue},
    {"BROADCAST", VMOpCode::Broadcast},
    {"MATCH_PATTERN", VMOpCode::MatchPattern},
    {"BIND_MATCH", VMOpCode::BindMatch},
    {"JUMP_IF_NONE", VMOpCode::JumpIfNone},
    {"UNPACK_SEQUENCE", VMOpCode::UnpackSequence},
    {"UNPACK_EX", VMOpCode::UnpackEx},
    {"NOP", VMOpCode::Nop},
    {"HALT", VMOpCode::Halt},
}};

}  // namespace brisel::vm
