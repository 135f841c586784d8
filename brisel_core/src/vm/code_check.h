// What the VM needs to run a code object without reading out of bounds, and
// to know when it may skip its own checks.
//
// Code objects reach the VM from the compilers and from outside input (a
// `CodeObject` built from Python, an unpickled one). The compilers record the
// result of `analyse_code` when they finish a unit (code_finish.h); every
// reader of outside bytecode runs `analyse_code` again over the tables it was
// given. The contract:
//
// Refusal. A `BadOpcode` defect (a byte that is no code, 0 or above 113) or
// `TooLong` (more instructions than a 32-bit jump can address) means the
// reader refuses the code object with its own message.
//
// Unchecked indexing. When `defect` is empty, for the table sizes passed in:
//   - every constant argument (LoadConst, MatchFail, CheckExcMatch,
//     MakeStruct, MakeTrait, MakeEnum, MakeUnion) is below `constants`;
//   - every name argument (LoadScope, StoreScope, LoadGlobal, GetAttr,
//     SetAttr, CheckNominal, PatchClosure, the name of CallMethod, MakeFunction
//     n > 0 as n - 1) is below `names`;
//   - every slot (LoadLocal, StoreLocal, both slots of ForRangeInt, the slot of
//     ForRangeStep) is below `nlocals`, and PushBlock's first slot is at most
//     `nlocals`;
//   - MatchPatternVM's and MatchAssignPatternVM's patterns are below
//     `patterns`; CheckUnion, CheckComposite and CheckGeneric are below their
//     spec tables; CheckType's kind is 0..8;
//   - every jump target (absolute, ForRangeInt's own index + distance,
//     ForRangeStep's head) is at most the code length. A target equal to the
//     length means "the end of the code": `reaches_end` tells whether any path
//     gets there (by such a jump or by falling off the last instruction), so the
//     dispatch loop needs an end-of-code test only for such code.
// The dispatch loop may then index every table with an instruction's argument
// without a bounds test. Any other defect (an index past its table) does not
// make the code invalid: the VM runs it on its checked paths, where an
// out-of-range index has its defined outcome (LoadConst pushes nil, an
// unknown pattern does not match, LoadGlobal fails with its message, ...).
// Never covered: the shape of descriptor constants and line-table lookups
// (read those with `line_at`).
//
// Operand stack. `max_stack` is the greatest operand-stack height (relative to
// the frame's base) over all paths, following each instruction's stack effect
// and the handler edges of SetupExcept/SetupFinally (entered with the height
// at the setup). `stack_exact` is true when every instruction is reached with
// one height and one stack of installed handlers, no instruction takes more
// values than the path has pushed, nothing below a handler's setup height is
// popped while the handler is installed (the VM then enters the handler below
// that height), no Return runs under a finally handler (which enters it one
// above), every BindMatch is known to pop or not (it pops only when a match
// recorded bindings: the walk follows MatchPatternVM's result through DupTop
// and JumpIfNone), and every MakeStruct/MakeTrait's count of defaults was
// known. Then `max_stack` bounds the stack on every run: the VM may reserve it
// at frame entry and push and pop without capacity or emptiness tests. When it
// is false (legal for some programs: a `continue` inside an expression keeps
// values on the stack across iterations) the VM keeps its checked pushes and
// pops (a pop from an empty stack yields nil) and `max_stack` is only a sizing
// hint. A bound above both kMaxReservedStack and the number of instructions
// counts as not exact too: a compiled program's stack is never deeper than
// its code is long (each value comes from an instruction, an unpacking's
// values from as many stores), while an instruction argument can declare
// four billion pushes, which reserving at entry would try to allocate. Such
// code keeps the checked loop and grows its stack as values arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// Sizes of the tables that instruction arguments index.
struct CodeTables {
  std::uint64_t constants = 0;
  std::uint64_t names = 0;
  std::uint64_t nlocals = 0;
  std::uint64_t patterns = 0;
  std::uint64_t union_specs = 0;
  std::uint64_t composite_specs = 0;
  std::uint64_t generic_specs = 0;

  friend bool operator==(const CodeTables&, const CodeTables&) = default;
};

enum class CodeDefectKind : std::uint8_t {
  TooLong,       // more instructions than a 32-bit jump can address
  BadOpcode,     // a byte that is no code
  ConstIndex,
  NameIndex,
  SlotIndex,
  PatternIndex,
  SpecIndex,
  TypeKind,      // CheckType with a kind above 8
  JumpTarget,    // a target beyond the end of the code
};

// The first defect in instruction order.
struct CodeDefect {
  CodeDefectKind kind;
  std::uint64_t at;   // instruction index
  std::uint32_t arg;  // the offending argument (the opcode byte for BadOpcode)
};

// "instruction {at} ({name}): {what}", for the readers' own error messages.
std::string describe_code_defect(const CodeDefect& d, std::span<const Instruction> code);

inline constexpr std::uint64_t kMaxReservedStack = std::uint64_t{1} << 16;

struct CodeBounds {
  std::uint64_t max_stack = 0;
  bool stack_exact = true;
  bool reaches_end = false;
  std::optional<CodeDefect> defect;
  // Every argument in range, every height exact and no path off the end:
  // a loop may run the code without any test (set by analyse_code).
  bool runs_unchecked = false;

  // All arguments in range: the dispatch loop may index unchecked.
  bool in_range() const { return !defect.has_value(); }
  // The code must be refused (a byte that is no opcode, or too long).
  bool refused() const {
    return defect && (defect->kind == CodeDefectKind::BadOpcode || defect->kind == CodeDefectKind::TooLong);
  }
};

// Supplies the number of defaults a MakeStruct/MakeTrait (`op`) descriptor
// constant pops (its n_defaults element), or nothing when it cannot tell.
struct DefaultsCounter {
  const void* ctx = nullptr;
  std::optional<std::uint32_t> (*count)(const void* ctx, VMOpCode op, std::uint32_t const_index) = nullptr;

  std::optional<std::uint32_t> operator()(VMOpCode op, std::uint32_t const_index) const {
    return count ? count(ctx, op, const_index) : std::nullopt;
  }
};

// Checks every argument against `tables` and walks the stack heights. Never
// fails itself; the verdict is in the result. Linear in the code length. The
// first defect found is reported; a refused code gets no stack walk.
CodeBounds analyse_code(std::span<const Instruction> code, const CodeTables& tables, DefaultsCounter defaults = {});

// A line-table entry with the bound the table itself may not honour (a
// missing entry reads as 0).
inline std::uint32_t line_at(std::span<const std::uint32_t> line_table, std::uint64_t ip) {
  return ip < line_table.size() ? line_table[ip] : 0;
}

}  // namespace brisel::vm
