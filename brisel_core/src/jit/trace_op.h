// Trace operations: the instruction set of a recorded trace, a small stack
// machine specialised by value type. A trace's operand stack holds what the
// recorded bytecode kept on the interpreter's stack; trace slots are the
// frame's locals (below the trace's local count) and the scope names the
// recorder numbered (from the local count up).
//
// The variant index (the position in BRISEL_TRACE_OPS) and, inside each
// variant, the order of its payload fields are the persistent trace format:
// they never change. Integer operations work on 64-bit integers whose results
// must fit the 47-bit payload of a boxed Int; a comparison yields 0 or 1.
// In two-operand operations b is the top value and a the one below it.
//
// Lists: GuardList marks a frame local that holds an exact list; the
// compiled code gets the list object itself in that slot (the runner's
// part) and never writes it. ListGetFloat (list index -> item) reads a float
// item, ListSetFloat (list index value ->) stores a float over a float item
// only the list holds, in place; both leave the trace, as every failing
// guard does, on a negative or out-of-range index or another item. A list
// value is only ever the list operand of these two (the code generator
// refuses a trace that uses one otherwise). DivFloat leaves on a zero
// divisor and SqrtFloat on a negative operand: the interpreter raises there.
// ListGetInt reads an Int item (an exact int of at most one 30-bit digit:
// larger ones leave); ListSetInt stores an Int that the Python runtime keeps
// as one of its shared small ints over an item that it never frees (a small
// int, None, a bool), so that no count changes; both leave as the float
// forms do, and ListSetInt on any other value or item.
//
// Int to float: IntToFloat converts the top value, IntToFloatBelow the one
// below it (the true division of Ints and the Int dividend of a float
// divisor); a trace's Ints stay inside the 47-bit payload, so the
// conversion is always exact. FloorDivInt rounds toward negative infinity
// and leaves on a zero divisor and on a quotient outside the payload.
//
// CallCompiledInt and CallCompiledFloat call the compiled function trace
// of func_id with the top num_args values (first argument deepest) and
// push its result, an Int or a float; the trace fails when the callee does
// (a guard of its own, a parameter of another type). They never come from
// the recorder: the JIT state puts them in place of a CallPure whose callee
// has compiled code, in the copy it compiles, and whoever runs the code
// hands it each callee's address in a word past the trace's slots
// (callee_word_slot, codegen_analysis.h).
//
// StoreNil: the slot holds nil from here until it is stored again (a copy
// of a slot whose block has ended, which that end set nil). Its number
// stays in its variable: an exit writes nil for it, and a load of it where
// it may hold nil leaves the trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brisel::jit {

// What a variant carries, in its field order (each shape names its fields
// in order):
//   None         nothing
//   Int          value (signed 64-bit)
//   Float        value (64-bit float)
//   Slot         slot (unsigned 64-bit)
//   Target       target: a bytecode offset (unsigned 64-bit)
//   NameValue    name (text), value (signed 64-bit)
//   Opcode       opcode: a VM opcode byte
//   NumArgs      num_args (unsigned 64-bit)
//   FuncNumArgs  func_id (text: the callee's function id), num_args (unsigned 64-bit)
//   BuiltinArgs  builtin_id (unsigned 8-bit), num_args (unsigned 8-bit)
enum class TracePayload : std::uint8_t { None, Int, Float, Slot, Target, NameValue, Opcode, NumArgs, FuncNumArgs, BuiltinArgs };

// X(name, payload, pops, pushes, ends_block)
//   pops, pushes  the operand-stack effect; N where num_args decides (pops),
//                 R where the op reads the top without taking it (the guards
//                 of the top value: 0 -> 0)
//   ends_block    control does not fall through to the next operation
// New operations go at the end: the index is the stored form.
#define BRISEL_TRACE_OPS(X)                  \
  X(LoadConstInt, Int, 0, 1, false)          \
  X(LoadConstFloat, Float, 0, 1, false)      \
  X(LoadLocal, Slot, 0, 1, false)            \
  X(StoreLocal, Slot, 1, 0, false)           \
  X(StoreScope, Slot, 1, 0, false)           \
  X(DupTop, None, 1, 2, false)               \
  X(PopTop, None, 1, 0, false)               \
  X(AddInt, None, 2, 1, false)               \
  X(SubInt, None, 2, 1, false)               \
  X(MulInt, None, 2, 1, false)               \
  X(DivInt, None, 2, 1, false)               \
  X(ModInt, None, 2, 1, false)               \
  X(LtInt, None, 2, 1, false)                \
  X(LeInt, None, 2, 1, false)                \
  X(GtInt, None, 2, 1, false)                \
  X(GeInt, None, 2, 1, false)                \
  X(EqInt, None, 2, 1, false)                \
  X(NeInt, None, 2, 1, false)                \
  X(AddFloat, None, 2, 1, false)             \
  X(SubFloat, None, 2, 1, false)             \
  X(MulFloat, None, 2, 1, false)             \
  X(DivFloat, None, 2, 1, false)             \
  X(LtFloat, None, 2, 1, false)              \
  X(LeFloat, None, 2, 1, false)              \
  X(GtFloat, None, 2, 1, false)              \
  X(GeFloat, None, 2, 1, false)              \
  X(EqFloat, None, 2, 1, false)              \
  X(NeFloat, None, 2, 1, false)              \
  X(Jump, Target, 0, 0, true)                \
  X(Break, None, 0, 0, true)                 \
  X(Continue, None, 0, 0, true)              \
  X(JumpIfFalse, Target, 1, 0, true)         \
  X(JumpIfTrue, Target, 1, 0, true)          \
  X(GuardInt, Slot, 0, 0, false)             \
  X(GuardFloat, Slot, 0, 0, false)           \
  X(GuardTrue, None, R, R, true)             \
  X(GuardFalse, None, R, R, true)            \
  X(GuardNameValue, NameValue, 0, 0, false)  \
  X(LoopBack, None, 0, 0, true)              \
  X(Exit, None, 0, 0, true)                  \
  X(Fallback, Opcode, 0, 0, false)           \
  X(CallSelf, NumArgs, N, 1, false)          \
  X(TailCallSelf, NumArgs, N, 0, true)       \
  X(CallPure, FuncNumArgs, N, 1, false)      \
  X(AbsInt, None, 1, 1, false)               \
  X(MinInt, None, 2, 1, false)               \
  X(MaxInt, None, 2, 1, false)               \
  X(RoundInt, None, 1, 1, false)             \
  X(IntCastInt, None, 1, 1, false)           \
  X(BoolInt, None, 1, 1, false)              \
  X(CallBuiltinPure, BuiltinArgs, N, 1, false) \
  X(GuardList, Slot, 0, 0, false)            \
  X(ListGetFloat, None, 2, 1, false)         \
  X(ListSetFloat, None, 3, 0, false)         \
  X(SqrtFloat, None, 1, 1, false)            \
  X(IntToFloat, None, 1, 1, false)           \
  X(IntToFloatBelow, None, 2, 2, false)      \
  X(FloorDivInt, None, 2, 1, false)          \
  X(CallCompiledInt, FuncNumArgs, N, 1, false) \
  X(CallCompiledFloat, FuncNumArgs, N, 1, false) \
  X(StoreNil, Slot, 0, 0, false)             \
  X(ListGetInt, None, 2, 1, false)           \
  X(ListSetInt, None, 3, 0, false)

enum class TraceOpKind : std::uint8_t {
#define BRISEL_TRACE_OP_ENUMERATOR(name, ...) name,
  BRISEL_TRACE_OPS(BRISEL_TRACE_OP_ENUMERATOR)
#undef BRISEL_TRACE_OP_ENUMERATOR
};

inline constexpr unsigned kTraceOpCount = 0
#define BRISEL_TRACE_OP_COUNT(...) +1
    BRISEL_TRACE_OPS(BRISEL_TRACE_OP_COUNT)
#undef BRISEL_TRACE_OP_COUNT
    ;
static_assert(kTraceOpCount == 63 && static_cast<unsigned>(TraceOpKind::Fallback) == 40 &&
              static_cast<unsigned>(TraceOpKind::CallBuiltinPure) == 50 &&
              static_cast<unsigned>(TraceOpKind::SqrtFloat) == 54 &&
              static_cast<unsigned>(TraceOpKind::CallCompiledFloat) == 59 &&
              static_cast<unsigned>(TraceOpKind::StoreNil) == 60 &&
              static_cast<unsigned>(TraceOpKind::ListSetInt) == 62);

// The stack-effect markers of the table.
inline constexpr std::int8_t kPopsNumArgs = -1;  // N
inline constexpr std::int8_t kReadsTop = -2;     // R

struct TraceOpInfo {
  std::string_view name;
  TracePayload payload;
  std::int8_t pops;
  std::int8_t pushes;
  bool ends_block;
};

// A variant index below kTraceOpCount (a reader of stored traces checks it).
const TraceOpInfo& trace_op_info(TraceOpKind kind);
constexpr bool is_trace_op_index(std::uint64_t index) { return index < kTraceOpCount; }

// One operation: the variant and the fields its payload shape uses (the
// others stay zero or empty). Copying copies the text: a copy owns its own.
struct TraceOp {
  TraceOpKind kind = TraceOpKind::Exit;
  // LoadConstInt's value; GuardNameValue's value.
  std::int64_t value = 0;
  // LoadConstFloat's value.
  double float_value = 0.0;
  // The slot (LoadLocal, StoreLocal, StoreScope, GuardInt, GuardFloat), the
  // target (Jump, JumpIfFalse, JumpIfTrue) or num_args (CallSelf,
  // TailCallSelf, CallPure, CallBuiltinPure).
  std::uint64_t operand = 0;
  // GuardNameValue's name; the func_id of CallPure, CallCompiledInt and
  // CallCompiledFloat.
  std::string name;
  // Fallback's opcode; CallBuiltinPure's builtin_id.
  std::uint8_t code = 0;

  static TraceOp plain(TraceOpKind kind) {
    TraceOp op;
    op.kind = kind;
    return op;
  }
  static TraceOp const_int(std::int64_t v) {
    TraceOp op = plain(TraceOpKind::LoadConstInt);
    op.value = v;
    return op;
  }
  static TraceOp const_float(double v) {
    TraceOp op = plain(TraceOpKind::LoadConstFloat);
    op.float_value = v;
    return op;
  }
  // LoadLocal, StoreLocal, StoreScope, GuardInt, GuardFloat; Jump,
  // JumpIfFalse, JumpIfTrue; CallSelf, TailCallSelf.
  static TraceOp with_operand(TraceOpKind kind, std::uint64_t operand) {
    TraceOp op = plain(kind);
    op.operand = operand;
    return op;
  }
  static TraceOp guard_name_value(std::string name, std::int64_t v) {
    TraceOp op = plain(TraceOpKind::GuardNameValue);
    op.name = std::move(name);
    op.value = v;
    return op;
  }
  static TraceOp fallback(std::uint8_t opcode) {
    TraceOp op = plain(TraceOpKind::Fallback);
    op.code = opcode;
    return op;
  }
  static TraceOp call_pure(std::string func_id, std::uint64_t num_args) {
    TraceOp op = with_operand(TraceOpKind::CallPure, num_args);
    op.name = std::move(func_id);
    return op;
  }
  static TraceOp call_builtin_pure(std::uint8_t builtin_id, std::uint8_t num_args) {
    TraceOp op = with_operand(TraceOpKind::CallBuiltinPure, num_args);
    op.code = builtin_id;
    return op;
  }

  friend bool operator==(const TraceOp&, const TraceOp&) = default;
};

// The text form of the trace listing and of the code generator's messages:
//   DupTop, LoadLocal(3), LoadConstInt(-5), LoadConstFloat(0.5),
//   LoadConstFloat(1e20), Fallback(59), GuardNameValue("n", 7),
//   CallSelf { num_args: 2 }, CallPure { func_id: "fn_1f", num_args: 1 },
//   CallBuiltinPure { builtin_id: 0, num_args: 1 }
// Floats print in their shortest round-trip form with a fraction part, in
// exponent form from 1e16 up and below 1e-4; texts quoted with escapes.
void append_trace_op_text(std::string& out, const TraceOp& op);
std::string trace_op_text(const TraceOp& op);

// The debug text of the runtime's text forms: the same, except that
// Fallback names its opcode (Fallback(Call)); a byte that is no opcode
// prints "?".
void debug_trace_op(std::string& out, const TraceOp& op);

}  // namespace brisel::jit
