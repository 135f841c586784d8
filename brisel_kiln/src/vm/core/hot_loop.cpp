// The hot loop: proven code, the common paths only (see loops.h).
//
// Its state is a handful of locals the compiler keeps in registers: the
// instruction pointer, the operand stack's top and the poll budget (the
// file is compiled without exception tables for that, see
// brisel_kiln/CMakeLists.txt). The frame's record (vm.frames) is brought
// up to date (BRISEL_SYNC) before anything outside the loop may
// look at it and read back (BRISEL_RESYNC) after, as in the general loop.
//
// A handler without a path for its operands jumps to `step` before it has
// changed anything: the instruction is handed to the general loop as it
// stands, which runs it and gives the frame back.
//
// Every handler added here weighs on the registers of all of them. After a
// change, look at the dispatch in the disassembly: `pc`, `sp` and the poll
// budget must stay in registers (tools/check-hot-registers tests the
// budget). Instruction counts do not show a spill of the budget, whose
// decrement then goes through memory on every dispatch and, measured, costs
// more than it saves. Even a change outside the loop can move it: an inline
// helper's new branch (the NaN test of box_double) spilled it until its
// rare side went out of line.
#include "brisel_kiln/src/vm/core/loops.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/vm/opcode_table.h"
#include "brisel_kiln/src/vm/core/call_steps.h"
#include "brisel_kiln/src/vm/core/dict_items.h"
#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/core/pair_items.h"
#include "brisel_kiln/src/vm/core/scope_hit.h"
#include "brisel_kiln/src/vm/core/str_items.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/jit/function_traces.h"
#include "brisel_kiln/src/vm/jit/loop_marks.h"
#include "brisel_kiln/src/vm/jit/loop_traces.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/ops/arith.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/function_collect.h"
#include "brisel_kiln/src/vm/ops/iteration.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/ops/seq_steps.h"
#include "brisel_kiln/src/vm/ops/struct_call_hit.h"
#include "brisel_kiln/src/vm/ops/struct_method_hit.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {
namespace hot_loop_detail {

using brisel::vm::kOpcodeCount;
using brisel::vm::opcode_name;

// The dispatch table, indexed by the opcode byte of the hot form
// (hot_code.h): a hot or fused opcode's handler, `other` for every other
// byte.
struct LabelTable {
  void* at[256];
};
struct HotLabel {
  brisel::vm::VMOpCode opcode;
  void* label;
};
LabelTable label_table(void* other, std::initializer_list<HotLabel> hot) {
  LabelTable t;
  for (void*& l : t.at) l = other;
  for (const HotLabel& h : hot) t.at[static_cast<std::uint8_t>(h.opcode)] = h.label;
  return t;
}

// The field index of name `index` of `code` on the instance `inst`, whose
// type the name's first hint does not hold: the second hint's, or the
// type's member lookup, which makes the first hint anew (the old one moves
// to the second place); -1 for a name that is no field there.
__attribute__((noinline)) std::int64_t missed_field_index(const StructRegistry& registry, const CodeObject& code,
                                                          std::uint32_t index, const StructInstance& inst) {
  constexpr std::uint64_t kLow = (std::uint64_t{1} << kFieldHintShift) - 1;
  std::atomic<std::uint64_t>& first = code.field_hints[index];
  std::atomic<std::uint64_t>& second = code.field_hints[code.names.size() + index];
  const std::uint64_t kept = second.load(std::memory_order_relaxed);
  if ((kept >> kFieldHintShift) == registry.hint_key(inst.type_id)) return static_cast<std::int64_t>(kept & kLow);
  const std::uint64_t key = field_hint_key(registry.hint_id, inst.type_id);
  const StructType* type = registry.type(inst.type_id);
  if (!type) return -1;
  const std::int32_t f = type->member(code.names[index]).field;
  if (f < 0) return -1;
  const std::size_t i = static_cast<std::size_t>(f);
  if (key != 0 && i <= kLow) {
    second.store(first.load(std::memory_order_relaxed), std::memory_order_relaxed);
    first.store((key << kFieldHintShift) | i, std::memory_order_relaxed);
  }
  return f;
}

// The field of the struct word `object` that name `index` of `code`
// denotes, or null: the general loop decides everything else (other
// objects, methods, errors). The code's field hints for the name give the
// field of the instance's type at once; a lookup of the type's member
// makes them. A field to write (`for_write`) must not be frozen: an
// instance used as a dict or set key takes the general loop, for its error.
__attribute__((always_inline)) inline Value* struct_field(StructRegistry* registry, const CodeObject& code,
                                                          std::uint32_t index, Value object, bool for_write = false) {
  if (!object.is_struct() || !registry) return nullptr;
  StructInstance* inst = registry->instance(object.index());
  if (!inst || (for_write && inst->hashed)) return nullptr;
  const std::uint64_t hint = code.field_hints[index].load(std::memory_order_relaxed);
  std::size_t i = hint & ((std::uint64_t{1} << kFieldHintShift) - 1);
  if (__builtin_expect((hint >> kFieldHintShift) != registry->hint_key(inst->type_id), 0)) {
    const std::int64_t f = missed_field_index(*registry, code, index, *inst);
    if (f < 0) return nullptr;
    i = static_cast<std::size_t>(f);
  }
  if (i >= inst->fields.size()) return nullptr;
  // A field's address is never null: the callers' tests of the result
  // then stand only for the misses above.
  Value* const field = inst->fields.data() + i;
  if (field == nullptr) __builtin_unreachable();
  return field;
}

// The field store group of FieldStore (hot_code.h) whose
// first instruction lies before `pc`, with `budget` steps left: the object
// read in place, the value (a slot, a constant or a slot's field) copied
// into the field and the old value dropped last, as SetAttr drops it (a
// drop may run code, which then sees the field written). Answers the
// instruction after the group, or null where the group does not apply (a
// word that is no struct with those fields, a frozen instance, a budget
// that would run out inside the group).
__attribute__((noinline)) const Instruction* store_field_group(StructRegistry* registry, const CodeObject& code,
                                                               Value* locals, const Instruction* pc,
                                                               std::uint32_t budget) {
  // On a slot's field: the GetAttr of the object's field comes first.
  const bool on_field = pc->opcode == VMOpCode::GetAttr;
  const Instruction* const at = pc + on_field;
  const Value* value;
  const Instruction* set = at + 1;
  Value stepped;
  if (at->opcode == static_cast<VMOpCode>(FusedOp::LocalGetAttr)) {
    value = struct_field(registry, code, at[1].arg, locals[at->arg]);
    if (!value) return nullptr;
    ++set;
    // `+ c` or `- c` behind the field, read from the code's own
    // instructions (the hot form's operator may be a float-first one).
    const Instruction* const step = code.bytecode.data() + (set - code.hot_bytecode.data());
    if (step->opcode == VMOpCode::LoadConst) {
      const Value c = code.constants[step->arg];
      if (!value->is_int() || !c.is_int()) return nullptr;
      const bool add = step[1].opcode == VMOpCode::Add || step[1].opcode == VMOpCode::AddInt;
      const std::int64_t r = add ? value->as_int() + c.as_int() : value->as_int() - c.as_int();
      if (!value::fits_int47(r)) return nullptr;
      stepped = Value::int47(r);
      value = &stepped;
      set += 2;
    }
  } else {
    value = at->opcode == VMOpCode::LoadLocal ? &locals[at->arg] : &code.constants[at->arg];
  }
  // The group's instructions but the first, each a step of the budget.
  if (budget <= static_cast<std::uint32_t>(set - pc) + 1) return nullptr;
  Value object = locals[pc[-1].arg];
  if (on_field) {
    const Value* inner = struct_field(registry, code, pc->arg, object);
    if (!inner) return nullptr;
    object = *inner;
  }
  Value* field = struct_field(registry, code, set->arg, object, true);
  if (!field) return nullptr;
  const Value v = *value;
  loop_clone(v, registry);
  const Value old = *field;
  *field = v;
  loop_release(old, registry);
  return set + 1;
}

// The identity group of IdentityJump (hot_code.h) whose first instruction
// lies before `pc`, with `budget` steps left: the slot's word, or its
// field's, against the constant (no Python object, so identical only as
// the same word), and the instruction the branch goes to; null where the
// group does not apply (a word that is no struct with the field, a budget
// that would run out inside the group).
__attribute__((noinline)) const Instruction* identity_jump_group(StructRegistry* registry, const CodeObject& code,
                                                                 const Value* locals, const Instruction* pc,
                                                                 std::uint32_t budget) {
  Value a = locals[pc[-1].arg];
  const Instruction* at = pc;
  if (at->opcode == VMOpCode::GetAttr) {
    const Value* field = struct_field(registry, code, at->arg, a);
    if (!field) return nullptr;
    a = *field;
    ++at;
  }
  // The group's instructions but the first, each a step of the budget.
  if (budget <= static_cast<std::uint32_t>(at - pc) + 3) return nullptr;
  const bool same = a == code.constants[at->arg];
  const Instruction jump = at[2];
  const bool truth = same == (at[1].opcode == VMOpCode::Is);
  return truth == (jump.opcode == VMOpCode::JumpIfTrue) ? code.hot_bytecode.data() + jump.arg : at + 3;
}

// What an Int comparison of FieldIntJump answers for each relation of its
// operands (bit 0 less, 1 equal, 2 greater), four bits an operator, in
// the opcodes' order from Eq: Eq, Ne, Lt, Le, Gt, Ge.
inline constexpr std::uint32_t kIntRelationOutcomes = 0x2u | 0x5u << 4 | 0x1u << 8 | 0x3u << 12 | 0x4u << 16 | 0x6u << 20;
static_assert(static_cast<unsigned>(VMOpCode::Ne) == static_cast<unsigned>(VMOpCode::Eq) + 1 &&
              static_cast<unsigned>(VMOpCode::Lt) == static_cast<unsigned>(VMOpCode::Eq) + 2 &&
              static_cast<unsigned>(VMOpCode::Le) == static_cast<unsigned>(VMOpCode::Eq) + 3 &&
              static_cast<unsigned>(VMOpCode::Gt) == static_cast<unsigned>(VMOpCode::Eq) + 4 &&
              static_cast<unsigned>(VMOpCode::Ge) == static_cast<unsigned>(VMOpCode::Eq) + 5);

// The comparison group of FieldIntJump (hot_code.h) whose first
// instruction lies before `pc`, with `budget` steps left: the slot's field
// against the Int constant, and the instruction the branch goes to; null
// where the group does not apply (a word that is no struct with the field,
// a field that holds no Int, a budget that would run out inside the
// group). The constant and the operator are the code's own instructions.
__attribute__((noinline)) const Instruction* field_int_jump_group(StructRegistry* registry, const CodeObject& code,
                                                                  const Value* locals, const Instruction* pc,
                                                                  std::uint32_t budget) {
  // The group's instructions but the first, each a step of the budget.
  if (budget <= 4) return nullptr;
  const Value* field = struct_field(registry, code, pc->arg, locals[pc[-1].arg]);
  if (!field || !field->is_int()) return nullptr;
  const Instruction* const real = code.bytecode.data() + (pc + 1 - code.hot_bytecode.data());
  const std::int64_t a = field->as_int();
  const std::int64_t b = code.constants[real->arg].as_int();
  const unsigned relation = a < b ? 1u : a == b ? 2u : 4u;
  const unsigned shift = 4u * (static_cast<unsigned>(real[1].opcode) - static_cast<unsigned>(VMOpCode::Eq));
  const bool truth = ((kIntRelationOutcomes >> shift) & relation) != 0;
  const Instruction jump = pc[3];
  return truth == (jump.opcode == VMOpCode::JumpIfTrue) ? code.hot_bytecode.data() + jump.arg : pc + 4;
}

// Records `id` and `low` in the hint word `hint` (CodeObject::scope_hints)
// when the packing holds them.
inline void note_scope_hint(std::atomic<std::uint64_t>& hint, std::uint64_t id, std::uint64_t low) {
  if (id >> (64 - kScopeHintShift) != 0 || low > kScopeHintPosition) return;
  hint.store((id << kScopeHintShift) | low, std::memory_order_relaxed);
}

// The float-first forms of the operators, made by the hot loop alone: an
// operator site that meets two floats in its Int-first form is rewritten
// in place (the opcode byte of its hot instruction) to the form that tests
// for two floats first, and a float-first form that meets two Ints is
// written back. Both forms compute the same result for every pair of
// operands (each falls back on the other's paths), so the rewrite is only
// the order of the tests; the general loop, the JIT's recorder and every
// report read the code's own instructions, never the hot form. Code objects
// are run with the interpreter lock held, so one writer at a time.
//
// The binary pairs and triples (hot_code.h) with a float-first form.
#define BRISEL_FLOAT_PAIRS(X) X(Add, +) X(Sub, -) X(Mul, *) X(Div, /) X(Lt, <) X(Le, <=) X(Gt, >) X(Ge, >=)
#define BRISEL_FLOAT_TRIPLES(X) X(Add, +) X(Sub, -) X(Mul, *) X(Lt, <)
// The store forms with one (the triples led by a constant have one each,
// as do the triple stores).
#define BRISEL_FLOAT_STORES(X) X(Add, +) X(Sub, -) X(Mul, *) X(Div, /)
enum class QuickOp : unsigned {
  First = static_cast<unsigned>(FusedOp::End),
#define BRISEL_QUICK_PAIR_ENUM(name, op) FloatLocal##name, FloatConst##name,
  BRISEL_FLOAT_PAIRS(BRISEL_QUICK_PAIR_ENUM)
#undef BRISEL_QUICK_PAIR_ENUM
#define BRISEL_QUICK_TRIPLE_ENUM(name, op) FloatLocalLocal##name, FloatLocalConst##name,
  BRISEL_FLOAT_TRIPLES(BRISEL_QUICK_TRIPLE_ENUM)
#undef BRISEL_QUICK_TRIPLE_ENUM
  FloatMulMulAdd,
  FloatMulMulSub,
#define BRISEL_QUICK_CONST_ENUM(name) FloatConstLocal##name,
  BRISEL_CONST_TRIPLES(BRISEL_QUICK_CONST_ENUM)
#undef BRISEL_QUICK_CONST_ENUM
#define BRISEL_QUICK_STORE_ENUM(name, op) Float##name##Store, FloatLocal##name##Store, FloatConst##name##Store,
  BRISEL_FLOAT_STORES(BRISEL_QUICK_STORE_ENUM)
#undef BRISEL_QUICK_STORE_ENUM
#define BRISEL_QUICK_TRIPLE_STORE_ENUM(name) FloatLocalLocal##name##Store, FloatLocalConst##name##Store,
  BRISEL_STORE_TRIPLES(BRISEL_QUICK_TRIPLE_STORE_ENUM)
#undef BRISEL_QUICK_TRIPLE_STORE_ENUM
  End,
};
static_assert(static_cast<unsigned>(QuickOp::End) <= 256, "the hot form's opcodes are bytes");

constexpr std::uint8_t byte_of(FusedOp op) { return static_cast<std::uint8_t>(op); }
constexpr std::uint8_t byte_of(QuickOp op) { return static_cast<std::uint8_t>(op); }
constexpr std::uint8_t byte_of(brisel::vm::VMOpCode op) { return static_cast<std::uint8_t>(op); }

// The float-first form of each Int-first opcode that has one (0: none).
struct FloatTwins {
  std::uint8_t of[256];
};
constexpr FloatTwins float_twins() {
  using brisel::vm::VMOpCode;
  FloatTwins t{};
  t.of[byte_of(VMOpCode::Add)] = t.of[byte_of(VMOpCode::AddInt)] = byte_of(VMOpCode::AddFloat);
  t.of[byte_of(VMOpCode::Sub)] = t.of[byte_of(VMOpCode::SubInt)] = byte_of(VMOpCode::SubFloat);
  t.of[byte_of(VMOpCode::Mul)] = t.of[byte_of(VMOpCode::MulInt)] = byte_of(VMOpCode::MulFloat);
  t.of[byte_of(VMOpCode::Div)] = byte_of(VMOpCode::DivFloat);
#define BRISEL_PAIR_TWIN(name, op)                                   \
  t.of[byte_of(FusedOp::Local##name)] = byte_of(QuickOp::FloatLocal##name); \
  t.of[byte_of(FusedOp::Const##name)] = byte_of(QuickOp::FloatConst##name);
  BRISEL_FLOAT_PAIRS(BRISEL_PAIR_TWIN)
#undef BRISEL_PAIR_TWIN
#define BRISEL_TRIPLE_TWIN(name, op)                                           \
  t.of[byte_of(FusedOp::LocalLocal##name)] = byte_of(QuickOp::FloatLocalLocal##name); \
  t.of[byte_of(FusedOp::LocalConst##name)] = byte_of(QuickOp::FloatLocalConst##name);
  BRISEL_FLOAT_TRIPLES(BRISEL_TRIPLE_TWIN)
#undef BRISEL_TRIPLE_TWIN
#define BRISEL_CONST_TWIN(name) t.of[byte_of(FusedOp::ConstLocal##name)] = byte_of(QuickOp::FloatConstLocal##name);
  BRISEL_CONST_TRIPLES(BRISEL_CONST_TWIN)
#undef BRISEL_CONST_TWIN
#define BRISEL_STORE_TWIN(name, op)                                                     \
  t.of[byte_of(FusedOp::name##Store)] = byte_of(QuickOp::Float##name##Store);           \
  t.of[byte_of(FusedOp::Local##name##Store)] = byte_of(QuickOp::FloatLocal##name##Store); \
  t.of[byte_of(FusedOp::Const##name##Store)] = byte_of(QuickOp::FloatConst##name##Store);
  BRISEL_FLOAT_STORES(BRISEL_STORE_TWIN)
#undef BRISEL_STORE_TWIN
#define BRISEL_TRIPLE_STORE_TWIN(name)                                                             \
  t.of[byte_of(FusedOp::LocalLocal##name##Store)] = byte_of(QuickOp::FloatLocalLocal##name##Store); \
  t.of[byte_of(FusedOp::LocalConst##name##Store)] = byte_of(QuickOp::FloatLocalConst##name##Store);
  BRISEL_STORE_TRIPLES(BRISEL_TRIPLE_STORE_TWIN)
#undef BRISEL_TRIPLE_STORE_TWIN
  // (The compare-and-branch has its own float path, in its marked forms.)
  return t;
}
inline constexpr FloatTwins kFloatTwins = float_twins();

// `x`, kept apart from the operation it feeds: the compiler may not fuse a
// product and a sum into one multiply-add, whose single rounding would
// differ from the two roundings of the operators.
__attribute__((always_inline)) inline double rounded(double x) {
#if defined(__x86_64__)
  asm("" : "+x"(x));
#elif defined(__aarch64__)
  asm("" : "+w"(x));
#else
  volatile double kept = x;
  x = kept;
#endif
  return x;
}

// `a op b` for the Add, Sub or Mul opcode `op` (plain or typed) of a
// whole-statement group (hot_code.h), on two floats: the operator's kind
// read from a table, two tests where a switch over the opcodes makes a
// chain of them.
struct FloatOpKinds {
  std::uint8_t of[256];  // 0 add, 1 subtract, 2 multiply
};
constexpr FloatOpKinds float_op_kinds() {
  using brisel::vm::VMOpCode;
  FloatOpKinds t{};
  for (std::uint8_t& k : t.of) k = 2;
  t.of[byte_of(VMOpCode::Add)] = t.of[byte_of(VMOpCode::AddInt)] = t.of[byte_of(VMOpCode::AddFloat)] = 0;
  t.of[byte_of(VMOpCode::Sub)] = t.of[byte_of(VMOpCode::SubInt)] = t.of[byte_of(VMOpCode::SubFloat)] = 1;
  return t;
}
inline constexpr FloatOpKinds kFloatOpKinds = float_op_kinds();
__attribute__((always_inline)) inline double float_op(brisel::vm::VMOpCode op, double a, double b) {
  const std::uint8_t kind = kFloatOpKinds.of[static_cast<std::uint8_t>(op)];
  if (kind == 0) return a + b;
  if (kind == 1) return a - b;
  return a * b;
}

// Rewrites the hot instruction `at` (of a running code object's hot form)
// to `opcode`.
inline void requicken(const Instruction* at, std::uint8_t opcode) {
  const_cast<Instruction*>(at)->opcode = static_cast<brisel::vm::VMOpCode>(opcode);
}

// The release of a slot's counted value that a store form replaced, out
// of line: the store forms run on numbers, whose slots mostly held numbers.
__attribute__((noinline)) void release_replaced(Value old, StructRegistry* registry) {
  loop_release(old, registry);
}

// Makes the hot instruction `at` of `code` the float-first form `twin`;
// out of line, as it runs once a site. A LocalLocalMul that starts
// `a * b + c * d` (or `-`) of four slots (LoadLocal, LoadLocal, Mul, then
// the same and the Add or Sub, as the code's own instructions stand)
// becomes the form that does all seven.
__attribute__((noinline)) void quicken_float(const CodeObject& code, std::ptrdiff_t at, std::uint8_t twin) {
  using brisel::vm::VMOpCode;
  const auto& own = code.bytecode;
  const auto any = [&own](std::size_t i, std::initializer_list<VMOpCode> ops) {
    return i < own.size() && std::find(ops.begin(), ops.end(), own[i].opcode) != ops.end();
  };
  const std::size_t i = static_cast<std::size_t>(at);
  if (twin == byte_of(QuickOp::FloatLocalLocalMul) && any(i + 3, {VMOpCode::LoadLocal}) &&
      any(i + 4, {VMOpCode::LoadLocal}) && any(i + 5, {VMOpCode::Mul, VMOpCode::MulInt, VMOpCode::MulFloat})) {
    if (any(i + 6, {VMOpCode::Add, VMOpCode::AddInt, VMOpCode::AddFloat})) twin = byte_of(QuickOp::FloatMulMulAdd);
    if (any(i + 6, {VMOpCode::Sub, VMOpCode::SubInt, VMOpCode::SubFloat})) twin = byte_of(QuickOp::FloatMulMulSub);
  }
  requicken(code.hot_bytecode.data() + at, twin);
}

// The integer paths of the loop, out of line: every handler added to the
// loop weighs on the registers of all of them, and these run where a
// result leaves the Int range, whose box (or GMP) costs more than the call.
// Each gives the result word (kNoValue where its path does not apply) and
// how many instructions after the running one it took.
struct IntStep {
  std::uint64_t bits;
  std::uint32_t more;
};
inline constexpr IntStep kNoIntStep{value::kNoValue, 0};

// `a * b % m` of the Ints `a` and `b`, the Mul's instructions taking
// `more` after the running one (at pc[-1]): a ConstMod or LocalMod pair
// behind them with a non-zero Int divisor is taken too, and the remainder,
// below the divisor and so an Int, is the result; the product is never
// boxed. `room`: the poll budget has the pair's two instructions left.
inline IntStep mul_mod_step(const Instruction* pc, std::uint32_t more, Value a, Value b, const Value* locals,
                            const Value* constants, bool room) {
  if (!room || !a.is_int() || !b.is_int()) return kNoIntStep;
  const Instruction mod = pc[more];
  Value m = Value::nil();
  if (mod.opcode == static_cast<brisel::vm::VMOpCode>(FusedOp::ConstMod)) m = constants[mod.arg];
  else if (mod.opcode == static_cast<brisel::vm::VMOpCode>(FusedOp::LocalMod)) m = locals[mod.arg];
  if (!m.is_int() || m.as_int() == 0) return kNoIntStep;
  return {Value::int47(arith::mul_mod_i64(a.as_int(), b.as_int(), m.as_int())).bits, more + 2};
}

// A plain Mul (pc past it) whose Ints overflow, with a modulo pair behind.
[[gnu::noinline]] IntStep plain_mul_mod(const Instruction* pc, Value a, Value b, const Value* locals,
                                        const Value* constants, bool room) {
  return mul_mod_step(pc, 0, a, b, locals, constants, room);
}

// A triple (hot_code.h) whose own path did not apply: for + - * on
// integers that leave the Int paths, the result. The left operand is in the
// slot of the running LoadLocal (pc[-1]), the right one in the slot or
// constant of the pair at pc, the operator behind it, both borrowed;
// arith::int_binary computes on them where they lie, and a product with a
// modulo pair behind takes that pair too. `budget`: the poll budget left.
[[gnu::noinline]] IntStep triple_int(const Instruction* pc, const Value* locals, const Value* constants,
                                     std::uint32_t budget) {
  using brisel::vm::VMOpCode;
  const auto form = static_cast<FusedOp>(pc[-1].opcode);
  bool from_local;
  switch (form) {
    case FusedOp::LocalLocalAdd:
    case FusedOp::LocalLocalSub:
    case FusedOp::LocalLocalMul: from_local = true; break;
    case FusedOp::LocalConstAdd:
    case FusedOp::LocalConstSub:
    case FusedOp::LocalConstMul: from_local = false; break;
    default: return kNoIntStep;
  }
  if (budget < 3) return kNoIntStep;
  // (A LocalConstSub's marks: kSlotConstMark.)
  const Value a = locals[form == FusedOp::LocalConstSub ? pc[-1].arg & (kSlotConstLimit - 1) : pc[-1].arg];
  const Value b = from_local ? locals[pc->arg] : constants[pc->arg];
  if (!(a.is_int() || a.is_bigint()) || !(b.is_int() || b.is_bigint())) return kNoIntStep;
  arith::WideOp op;
  switch (pc[1].opcode) {
    case VMOpCode::Add:
    case VMOpCode::AddInt:
    case VMOpCode::AddFloat: op = arith::WideOp::Add; break;
    case VMOpCode::Sub:
    case VMOpCode::SubInt:
    case VMOpCode::SubFloat: op = arith::WideOp::Sub; break;
    default: {
      op = arith::WideOp::Mul;
      const IntStep fused = mul_mod_step(pc, 2, a, b, locals, constants, budget > 4);
      if (fused.bits != value::kNoValue) return fused;
    }
  }
  return {arith::int_binary_word(op, a, b), 2};
}

}  // namespace hot_loop_detail

RunResult run_hot_loop(VM& vm, const Host& host, LoopExit& exit) {
  using namespace hot_loop_detail;
  using brisel::vm::VMOpCode;

  // Made once, from the label addresses of this function.
#define BRISEL_HOT_ENTRY(name) HotLabel{VMOpCode::name, &&op_##name},
#define BRISEL_FUSED_ENTRY(name, cases)                                       \
  HotLabel{static_cast<VMOpCode>(FusedOp::Local##name), &&op_Local##name},  \
      HotLabel{static_cast<VMOpCode>(FusedOp::Const##name), &&op_Const##name},
#define BRISEL_TRIPLE_ENTRY(name)                                                       \
  HotLabel{static_cast<VMOpCode>(FusedOp::LocalLocal##name), &&op_LocalLocal##name},  \
      HotLabel{static_cast<VMOpCode>(FusedOp::LocalConst##name), &&op_LocalConst##name},
#define BRISEL_QUICK_PAIR_ENTRY(name, op)                                                   \
  , HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocal##name), &&op_FloatLocal##name},    \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatConst##name), &&op_FloatConst##name}
#define BRISEL_QUICK_TRIPLE_ENTRY(name, op)                                                         \
  , HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocalLocal##name), &&op_FloatLocalLocal##name},  \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocalConst##name), &&op_FloatLocalConst##name}
#define BRISEL_CONST_ENTRY(name)                                                              \
  , HotLabel{static_cast<VMOpCode>(FusedOp::ConstLocal##name), &&op_ConstLocal##name},       \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatConstLocal##name), &&op_FloatConstLocal##name}
#define BRISEL_STORE_ENTRY(name, cases)                                                       \
  , HotLabel{static_cast<VMOpCode>(FusedOp::name##Store), &&op_##name##Store},               \
      HotLabel{static_cast<VMOpCode>(FusedOp::Local##name##Store), &&op_Local##name##Store}, \
      HotLabel{static_cast<VMOpCode>(FusedOp::Const##name##Store), &&op_Const##name##Store}
#define BRISEL_TRIPLE_STORE_ENTRY(name)                                                                        \
  , HotLabel{static_cast<VMOpCode>(FusedOp::LocalLocal##name##Store), &&op_LocalLocal##name##Store},          \
      HotLabel{static_cast<VMOpCode>(FusedOp::LocalConst##name##Store), &&op_LocalConst##name##Store},        \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocalLocal##name##Store), &&op_FloatLocalLocal##name##Store}, \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocalConst##name##Store), &&op_FloatLocalConst##name##Store}
#define BRISEL_QUICK_STORE_ENTRY(name, op)                                                               \
  , HotLabel{static_cast<VMOpCode>(QuickOp::Float##name##Store), &&op_Float##name##Store},              \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatLocal##name##Store), &&op_FloatLocal##name##Store},  \
      HotLabel{static_cast<VMOpCode>(QuickOp::FloatConst##name##Store), &&op_FloatConst##name##Store}
  static const LabelTable kLabels = label_table(
      &&step, {BRISEL_HOT_OPCODES(BRISEL_HOT_ENTRY) BRISEL_FUSED_BINARIES(BRISEL_FUSED_ENTRY)
                   BRISEL_FUSED_TRIPLES(BRISEL_TRIPLE_ENTRY)
                   HotLabel{static_cast<VMOpCode>(FusedOp::LocalStore), &&op_LocalStore},
               HotLabel{static_cast<VMOpCode>(FusedOp::ConstStore), &&op_ConstStore},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalGetAttr), &&op_LocalGetAttr},
               HotLabel{static_cast<VMOpCode>(FieldHotOp::FieldStore), &&op_FieldStore},
               HotLabel{static_cast<VMOpCode>(FieldHotOp::LocalGetAttrChain), &&op_LocalGetAttrChain},
               HotLabel{static_cast<VMOpCode>(FieldHotOp::IdentityJump), &&op_IdentityJump},
               HotLabel{static_cast<VMOpCode>(FieldHotOp::FieldIntJump), &&op_FieldIntJump},
               HotLabel{static_cast<VMOpCode>(TruthHotOp::TruthJump), &&op_TruthJump},
               HotLabel{static_cast<VMOpCode>(FusedOp::FormatDeferred), &&op_FormatDeferred},
               HotLabel{static_cast<VMOpCode>(FusedOp::BuildStringDeferred), &&op_BuildStringDeferred},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItem), &&op_LocalItem},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemStore), &&op_LocalItemStore},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemCopy), &&op_LocalItemCopy},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemUpdate), &&op_LocalItemUpdate},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemSlot), &&op_LocalItemSlot},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemSwap), &&op_LocalItemSwap},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemShift), &&op_LocalItemShift},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemUpdateProduct), &&op_LocalItemUpdateProduct},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemUpdateItem), &&op_LocalItemUpdateItem},
               HotLabel{static_cast<VMOpCode>(FusedOp::ScopeSqrt), &&op_ScopeSqrt},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemPair), &&op_LocalItemPair},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalItemPairStore), &&op_LocalItemPair},
               HotLabel{static_cast<VMOpCode>(FusedOp::AddItemStore), &&op_ItemStoreResult},
               HotLabel{static_cast<VMOpCode>(FusedOp::SubItemStore), &&op_ItemStoreResult},
               HotLabel{static_cast<VMOpCode>(FusedOp::MulItemStore), &&op_ItemStoreResult},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalMethod), &&op_LocalMethod},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalBump), &&op_LocalBump},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalUnpack), &&op_LocalUnpack},
               HotLabel{static_cast<VMOpCode>(FusedOp::ConstPair), &&op_ConstPair},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalStoreScope), &&op_LocalStoreScope},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalReturn), &&op_LocalReturn},
               HotLabel{static_cast<VMOpCode>(FusedOp::BlockReturn), &&op_BlockReturn},
               HotLabel{static_cast<VMOpCode>(FusedOp::LocalConstLtJump), &&op_LocalConstLtJump},
               HotLabel{static_cast<VMOpCode>(JitHotOp::CallPassed), &&op_Call}
                   BRISEL_FLOAT_PAIRS(BRISEL_QUICK_PAIR_ENTRY) BRISEL_FLOAT_TRIPLES(BRISEL_QUICK_TRIPLE_ENTRY)
                       BRISEL_CONST_TRIPLES(BRISEL_CONST_ENTRY) BRISEL_STORE_BINARIES(BRISEL_STORE_ENTRY)
                           BRISEL_STORE_TRIPLES(BRISEL_TRIPLE_STORE_ENTRY) BRISEL_FLOAT_STORES(BRISEL_QUICK_STORE_ENTRY),
               HotLabel{static_cast<VMOpCode>(FusedOp::ConstModStore), &&op_ConstModStore},
               HotLabel{static_cast<VMOpCode>(QuickOp::FloatMulMulAdd), &&op_FloatMulMulAdd},
               HotLabel{static_cast<VMOpCode>(QuickOp::FloatMulMulSub), &&op_FloatMulMulSub}});
#undef BRISEL_QUICK_PAIR_ENTRY
#undef BRISEL_CONST_ENTRY
#undef BRISEL_STORE_ENTRY
#undef BRISEL_TRIPLE_STORE_ENTRY
#undef BRISEL_QUICK_STORE_ENTRY
#undef BRISEL_QUICK_TRIPLE_ENTRY
#undef BRISEL_FUSED_ENTRY
#undef BRISEL_TRIPLE_ENTRY
#undef BRISEL_HOT_ENTRY

  StructRegistry* const registry = vm.struct_registry.get();
  Frame* fp = &vm.frames.top();
  const CodeObject* code = nullptr;
  // The running code's hot form, read through `code` where a handler needs
  // it (a load either way) instead of a copy written at every frame change.
  struct RunningBytecode {
    const CodeObject* const& of;
    operator const Instruction*() const { return of->hot_bytecode.data(); }
    // Every assignment names the hot form of `code`.
    RunningBytecode& operator=(const Instruction*) { return *this; }
  } bytecode{code};
  const Instruction* pc = nullptr;
  Value* sp = nullptr;
  Value* locals = nullptr;
  Instruction ins{VMOpCode::Nop, 0};
  std::uint32_t budget = poll_budget(vm);
  Value returned = Value::nil();  // the result a return hands to return_plain or return_general
  // What a method call or a LoadScope's call hands to enter_hot: the
  // callee's entry, its code and the arguments (taken, the first at
  // hot_args_, as many as its parameters).
  const FunctionEntry* hot_entry_ = nullptr;
  CodeObject* hot_target_ = nullptr;
  const Value* hot_args_ = nullptr;
  // The key's object that a list loop's step hands the counter update
  // behind it (op_LocalBumpKeyed).
  PyObject* bump_key_ = nullptr;

  // Proven code: every pop finds a value, every push finds room (the frame
  // entry reserved the proven height), every index is in range.
  constexpr bool kProven = true;
#define BRISEL_PROVEN kProven
  constexpr bool stack_proven_ = true;
  const std::uint64_t nlocals = 0;  // never read: the index tests are off
  (void)nlocals;
#define BRISEL_HOT __attribute__((always_inline))
  auto push = [&](Value v) BRISEL_HOT { *sp++ = v; };
  auto pop = [&]() BRISEL_HOT -> Value { return *--sp; };
  auto top = [&]() BRISEL_HOT -> Value { return sp[-1]; };
  auto peek = [&](std::size_t n) BRISEL_HOT -> Value { return sp[-1 - static_cast<std::ptrdiff_t>(n)]; };
  auto stack_size = [&]() BRISEL_HOT -> std::size_t { return static_cast<std::size_t>(sp - fp->stack.data()); };
  auto release = [&](Value v) BRISEL_HOT { loop_release(v, registry); };
  // A slot takes `v` (its reference moves in); the value it held goes after.
  auto replace_slot = [&](Value& slot, Value v) BRISEL_HOT {
    const Value old = slot;
    slot = v;
    release(old);
  };
  auto clone = [&](Value v) BRISEL_HOT { loop_clone(v, registry); };
  // The entry of vm_globals that `load; store` (LocalStoreScope) writes,
  // where its hint finds it in a deferring run's module frame; -1 where
  // the pair takes its plain handlers.
  auto module_store_position = [&](Instruction load, Instruction store) BRISEL_HOT -> std::ptrdiff_t {
    if (__builtin_expect(fp->closure || vm.deferred_host != host.object, 0)) return -1;
    const std::uint32_t name = store.arg;
    const std::uint64_t hint = code->scope_hints[2 * std::size_t{name} + 1].load(std::memory_order_relaxed);
    if (__builtin_expect((hint >> kScopeHintShift) != vm.globals_stamp || code->name_slots[name] != load.arg, 0))
      return -1;
    return static_cast<std::ptrdiff_t>(hint & kScopeHintPosition);
  };
#undef BRISEL_HOT

#define BRISEL_SYNC()                                                      \
  do {                                                                     \
    fp->ip = BRISEL_IP();                                                  \
    fp->stack.set_top(sp);                                                 \
    if (pc != bytecode) vm.current_start_byte = code->hot_lines.data()[BRISEL_IP() - 1]; \
  } while (0)
// Leaving the loop: the poll budget left goes to the VM's count.
#define BRISEL_LEAVE(how)              \
  do {                                 \
    note_poll_budget(vm, budget);      \
    exit = LoopExit::how;              \
  } while (0)
#define BRISEL_RESYNC()              \
  do {                               \
    sp = fp->stack.top_ptr();        \
    locals = fp->locals.data();      \
  } while (0)
#define BRISEL_FAIL(error)                   \
  do {                                       \
    RunResult failed_(unexpected(error));    \
    BRISEL_SYNC();                           \
    BRISEL_LEAVE(Done);                      \
    return failed_;                          \
  } while (0)
// A failure of a return after the returning frame was taken off: the
// caller, now the top, has its record as the call left it.
#define BRISEL_FAIL_IN_CALLER(error)         \
  do {                                       \
    RunResult failed_(unexpected(error));    \
    BRISEL_LEAVE(Done);                      \
    return failed_;                          \
  } while (0)
// The running instruction's opcode, read again where a handler serves
// several: after the dispatch the opcode is dead, which frees a register.
#define BRISEL_OPCODE() (pc[-1].opcode)
// No end test: no path of hot code runs off its end (runs_hot).
#define BRISEL_NEXT()                                              \
  do {                                                             \
    if (__builtin_expect(--budget == 0, 0)) goto poll;             \
    ins = *pc++;                                                   \
    goto* kLabels.at[static_cast<std::uint8_t>(ins.opcode)];       \
  } while (0)
#include "brisel_kiln/src/vm/core/loop_macros.inc"
// Sets the loop up for the running frame `fp`, fresh for `code` (empty
// stack, ip 0); BRISEL_START_FRESH also runs its first instruction. Every
// frame's stack has room for kFrameStackReserve values (FrameStack), so
// that only code of a taller stack tests the room.
#ifdef BRISEL_CHECKED_BUILD
#define BRISEL_CHECK_FRESH_STACK() \
  if (!fp->stack.empty() || fp->stack.capacity() < kFrameStackReserve) __builtin_trap()
#else
#define BRISEL_CHECK_FRESH_STACK() (void)0
#endif
#define BRISEL_BEGIN_FRESH()                                                 \
  do {                                                                       \
    bytecode = code->hot_bytecode.data();                                    \
    pc = bytecode;                                                           \
    BRISEL_CHECK_FRESH_STACK();                                              \
    if (__builtin_expect(code->bounds.max_stack > kFrameStackReserve, 0))    \
      fp->stack.reserve_more(code->bounds.max_stack);                        \
    sp = fp->stack.top_ptr();                                                \
    locals = fp->locals.data();                                              \
  } while (0)
// BRISEL_BEGIN_FRESH for code whose stack fits the room every frame has
// (CodeObject::hot_call_argc).
#define BRISEL_BEGIN_FRESH_FITTING()            \
  do {                                          \
    bytecode = code->hot_bytecode.data();       \
    pc = bytecode;                              \
    BRISEL_CHECK_FRESH_STACK();                 \
    sp = fp->stack.top_ptr();                   \
    locals = fp->locals.data();                 \
  } while (0)
#define BRISEL_START_FRESH() \
  do {                       \
    BRISEL_BEGIN_FRESH();    \
    BRISEL_NEXT();           \
  } while (0)
// The first step of a callee the hot loop entered with exactly its
// parameters: a function block at its instruction 0 that only a return
// ends (hot_entry_block) is skipped, a step of the poll budget as the
// PushBlock would be (bound as a call binds, the slots after the
// parameters are nil already).
// With the poll not due after both steps, the skip and the dispatch are
// one step of two: the code's hot_entry_steps (1 without the skip) say
// both, so that the common path tests the budget alone.
#define BRISEL_RUN_ENTERED()                                        \
  do {                                                              \
    const std::uint32_t steps_ = code->hot_entry_steps;             \
    if (__builtin_expect(budget > steps_, 1)) {                     \
      budget -= steps_;                                             \
      pc += steps_;                                                 \
      ins = pc[-1];                                                 \
      goto* kLabels.at[static_cast<std::uint8_t>(ins.opcode)];      \
    }                                                               \
    if (code->hot_entry_block && budget > 1) {                      \
      ++pc;                                                         \
      --budget;                                                     \
    }                                                               \
    BRISEL_NEXT();                                                  \
  } while (0)
// A call that found no frame, its `n` operands put back: the general loop
// runs it again and fails it (a failure path here would cost the call path
// its registers).
#define BRISEL_DEEP_CALL(n) \
  do {                      \
    sp += (n);              \
    goto step;              \
  } while (0)
// Takes up the frame an inline call has just pushed (the new top), made
// for its code: only the code is checked here instead of by enter_frame.
#define BRISEL_ENTER_CALLEE(frame)                          \
  do {                                                      \
    fp = &(frame);                                          \
    code = fp->code.get();                                  \
    if (__builtin_expect(!fresh_frame_runs_hot(code), 0))   \
      goto enter_frame;                                     \
    fp->hot_caller = true;                                  \
    BRISEL_BEGIN_FRESH();                                   \
    BRISEL_RUN_ENTERED();                                   \
  } while (0)
// Enters `target` (the code of the function-table entry `entry`) in a new
// frame, the `n` arguments at `args` (taken) in its first slots, and runs
// it: BRISEL_SYNC but for the current line, which the callee's first sync
// writes (its pc is past its start then; the poll, which may come first,
// takes the call's line from the caller's record).
// A call at a depth no frame is kept for makes one first (out of line),
// its operands put back, and runs its instruction again (call_again), so
// that a recursion deeper than any before stays here and the common path
// keeps the frame stack's depth where it read it; at the depth limit it
// goes back to the general loop, whose push fails it.
// (BRISEL_ENTER_HOT_WITH below; its one copy is at enter_hot.)
// The arguments' copy of a method's receiver and one (BRISEL_COPY_PAIR): two
// stores.
#define BRISEL_COPY_PAIR(slots, args, n)                              \
  if ((n) == 2) {                                                     \
    (slots)[0] = (args)[0];                                           \
    (slots)[1] = (args)[1];                                           \
  } else {                                                            \
    for (std::uint32_t i_ = 0; i_ < (n); ++i_) (slots)[i_] = (args)[i_]; \
  }
// The copy of enter_hot's calls: a function's one argument (a call's or a
// LoadScope's call) or a method's receiver and one. The one argument is
// the straight path: the pair's jump costs a method call what it saves a
// recursive function's.
#define BRISEL_COPY_FEW(slots, args, n)                               \
  if (__builtin_expect((n) == 1, 1)) {                                \
    (slots)[0] = (args)[0];                                           \
  } else {                                                            \
    BRISEL_COPY_PAIR(slots, args, n)                                  \
  }
#define BRISEL_ENTER_HOT_WITH(entry, target, args, n, copy)             \
  do {                                                                  \
    /* The caller in a register of its own (see return_plain). */       \
    Frame* caller_ = fp;                                                \
    asm("" : "+r"(caller_));                                            \
    Frame* const above_ = caller_->kept_above;                          \
    if (__builtin_expect(above_ == nullptr, 0)) {                       \
      sp = const_cast<Value*>(args) + (n);                              \
      if (vm.frames.add_kept_frame((target)->nlocals)) goto call_again; \
      goto step;                                                        \
    }                                                                   \
    caller_->resume_at = pc;                                            \
    caller_->stack.set_top(sp);                                         \
    Value* const slots_ = vm.frames.push_kept_within(*above_, target);  \
    copy(slots_, args, n)                                               \
    above_->closure.lend_unowned((entry)->closure.get());               \
    fp = above_;                                                        \
    code = (target);                                                    \
    /* Its block saves are empty (it was taken off plain). */           \
    fp->hot_marks = Frame::marks_word(true, true, false);               \
    /* BRISEL_BEGIN_FRESH_FITTING, the slots at hand. */                \
    bytecode = code->hot_bytecode.data();                               \
    pc = bytecode;                                                      \
    BRISEL_CHECK_FRESH_STACK();                                         \
    sp = fp->stack.top_ptr();                                           \
    locals = slots_;                                                    \
    BRISEL_RUN_ENTERED();                                               \
  } while (0)
// A call of a VM function whose fresh frame runs hot, with exactly its
// parameters (CodeObject::hot_entry): the frame is pushed, the arguments
// (taken; they lie just above the caller's recorded top) put into its first
// slots and the callee started here, without the binder's tests.
// A function block at its instruction 0 that only a return ends
// (hot_entry_block) is skipped, a step of the poll budget as the PushBlock
// would be. Every other call takes the general small call or the general
// call behind.
// It goes through enter_hot as the method and LoadScope calls do: a second
// copy of the steps here costs the loop the poll budget's register.
// It runs before the callee is read for the other calls (BRISEL_CALL_FAST),
// which read it again after a barrier: the word it reads lives only on its
// own path, where the other paths would have it saved on the native stack.
// With the JIT on, only a site its call hook has passed (a CallPassed) is
// entered here: what a Call reads of the table then has no entries, and its
// call goes to the hook first (fused_calls).
#define BRISEL_CALL_FIRST(argc)                                                                \
  if (const Value first_ = peek(argc); first_.is_vmfunc()) {                                   \
    BRISEL_IF_HOT_CALLEE(ins.opcode == VMOpCode::Call ? vm.function_table.fused_calls()        \
                                                      : vm.function_table.calls(),             \
                         first_, argc, {                                                       \
      sp -= (argc) + 1;                                                                        \
      hot_entry_ = entry_;                                                                     \
      hot_target_ = target_;                                                                   \
      hot_args_ = sp + 1;                                                                      \
      goto enter_hot;                                                                          \
    });                                                                                        \
  }                                                                                            \
  asm volatile("" ::: "memory");
// Runs `hit` with the function-table entry (entry_) and code (target_) of
// the VM function `word` where a call of `argc` arguments enters it hot
// (CodeObject::hot_call_argc); falls through otherwise. `table` is what the
// site reads of the VM's table (FunctionTableSlot): one without entries
// where there is none or a switch keeps the site off, so that the bounds
// are its one test.
#define BRISEL_IF_HOT_CALLEE(table, word, argc, hit)                                           \
  do {                                                                                         \
    const FunctionTable* const table_ = (table);                                               \
    const FunctionEntry* const entry_ = table_->entries.data() + (word).index();               \
    if (__builtin_expect(entry_ < table_->entries.data() + table_->entries.size(), 1)) {       \
      CodeObject* const target_ = entry_->code.get();                                          \
      if (__builtin_expect((argc) == target_->hot_call_argc, 1)) hit                           \
    }                                                                                          \
  } while (0)
#define BRISEL_CALL_FAST(callee, argc)                                                         \
  if ((callee).is_vmfunc()) {                                                                  \
    /* BRISEL_CALL_FIRST did not take it: the small call behind. */                            \
  } else if ((callee).is_pyobj() && (argc) == 1) {                                             \
    /* A builtin of one argument (len(xs), str(n)): called on the words   \
       where they lie, popped first as the general call pops them. */     \
    const Value arg_ = pop();                                                                  \
    (void)pop();                                                                               \
    BRISEL_SYNC();                                                                             \
    auto done_ = call_builtin_one(vm, host, *fp, callee, arg_);                               \
    BRISEL_RESYNC();                                                                           \
    if (done_) {                                                                               \
      release(arg_);                                                                           \
      release(callee);                                                                         \
      if (!*done_) BRISEL_FAIL(std::move(done_->error()));                                     \
      push(**done_);                                                                           \
      BRISEL_NEXT();                                                                           \
    }                                                                                          \
    push(callee);                                                                              \
    push(arg_);                                                                                \
  } else if ((callee).is_pyobj() && (argc) >= 2 && (argc) <= kBuiltinFewArgs &&                \
             !struct_callee_hit(vm, (callee))) {                                                   \
    /* The same for two or three (max(a, b), isinstance(x, T)), the words  \
       popped into the loop's own array: what the call runs may use the     \
       stack above the top the frame records. A struct type (Vec(x, y))    \
       goes on to its own construction at once. */                          \
    Value few_[kBuiltinFewArgs];                                                               \
    for (std::uint32_t i_ = 0; i_ < (argc); ++i_) few_[i_] = (sp - (argc))[i_];                  \
    sp -= (argc) + 1;                                                                          \
    BRISEL_SYNC();                                                                             \
    auto done_ = call_builtin_few(vm, host, *fp, callee, few_, argc);                          \
    BRISEL_RESYNC();                                                                           \
    if (done_) {                                                                               \
      for (std::uint32_t i_ = 0; i_ < (argc); ++i_) release(few_[i_]);                         \
      release(callee);                                                                         \
      if (!*done_) BRISEL_FAIL(std::move(done_->error()));                                     \
      push(**done_);                                                                           \
      BRISEL_NEXT();                                                                           \
    }                                                                                          \
    push(callee);                                                                              \
    for (std::uint32_t i_ = 0; i_ < (argc); ++i_) push(few_[i_]);                              \
  }
// The same for a struct method's entry, the receiver its first argument,
// through enter_hot.
#define BRISEL_METHOD_CALL_FAST(entry, argc)                                                   \
  if (CodeObject* const target_ = (entry)->code.get();                                         \
      (argc) + 1 == target_->hot_call_argc) {                                                  \
    sp -= (argc) + 1;                                                                          \
    hot_entry_ = (entry);                                                                      \
    hot_target_ = target_;                                                                     \
    hot_args_ = sp;                                                                            \
    goto enter_hot;                                                                            \
  }
// ForIter and the StoreLocal behind it (the head of a `for` loop) in one
// step for a list or tuple iterator: the item goes into the slot at once
// (for_iter_store). Other iterators take the ForIter alone.
// A module-level loop's `StoreLocal s; LoadLocal s; StoreScope n` behind it
// (LocalStoreScope) may leave the handle that the slot and the name's
// entry alone share in both, naming the item: the entry listed for the
// host's map, the object it named dropped after.
#define BRISEL_FOR_ITER_STORE_FAST()                                                                    \
  if (pc->opcode == VMOpCode::StoreLocal && budget > 1) {                                               \
    if (__builtin_expect(pc[1].opcode != static_cast<VMOpCode>(FusedOp::LocalStoreScope), 1)) {         \
      /* A function's loop: the slot alone holds its handle. A counter                                  \
         update of the item behind it takes the item's object at once. */                               \
      if (PyObject* item_ = for_iter_store_sole(top(), locals[pc->arg])) {                              \
        ++pc;                                                                                           \
        --budget;                                                                                       \
        if (pc->opcode == static_cast<VMOpCode>(FusedOp::LocalBump) && pc[1].arg == pc[-1].arg &&      \
            budget > 1) {                                                                               \
          --budget;                                                                                     \
          ins = *pc++;                                                                                  \
          bump_key_ = item_;                                                                            \
          goto op_LocalBumpKeyed;                                                                       \
        }                                                                                               \
        BRISEL_NEXT();                                                                                  \
      }                                                                                                 \
      PyObject* unused_;                                                                                \
      if (for_iter_store_quick(top(), locals[pc->arg], nullptr, &unused_) == IterStore::Stored) {       \
        ++pc;                                                                                           \
        --budget;                                                                                       \
        BRISEL_NEXT();                                                                                  \
      }                                                                                                 \
    } else {                                                                                            \
      std::ptrdiff_t at_ = -1;                                                                          \
      if (pc[1].arg == pc->arg && budget > 3) at_ = module_store_position(pc[1], pc[2]);                \
      PyObject* freed_ = nullptr;                                                                       \
      const IterStore quick_ = for_iter_store_quick(                                                    \
          top(), locals[pc->arg], at_ < 0 ? nullptr : &(vm.vm_globals.begin() + at_)->second, &freed_); \
      if (quick_ == IterStore::StoredShared) {                                                          \
        defer_global_store(vm, static_cast<std::size_t>(at_));                                          \
        if (freed_) release_freed_object(freed_);                                                       \
        pc += 3;                                                                                        \
        budget -= 3;                                                                                    \
        BRISEL_NEXT();                                                                                  \
      }                                                                                                 \
      if (quick_ == IterStore::Stored) {                                                                \
        ++pc;                                                                                           \
        --budget;                                                                                       \
        BRISEL_NEXT();                                                                                  \
      }                                                                                                 \
    }                                                                                                   \
    auto stored_ = for_iter_store(top(), locals[pc->arg], registry);                                    \
    if (__builtin_expect(!stored_, 0)) BRISEL_FAIL(std::move(stored_.error()));                         \
    if (*stored_ == IterStore::Stored) {                                                                \
      ++pc;                                                                     \
      --budget;                                                                 \
      BRISEL_NEXT();                                                            \
    }                                                                           \
    if (*stored_ == IterStore::End) {                                           \
      release(pop());                                                           \
      BRISEL_JUMP_TO(ins.arg);                                                  \
    }                                                                           \
  }
#ifdef BRISEL_CHECKED_BUILD
#define BRISEL_CHECK_NO_EXTRAS() \
  if (fp->holds_extras()) __builtin_trap()
#else
#define BRISEL_CHECK_NO_EXTRAS() (void)0
#endif
// A tail call of a VM function that runs hot, from a frame without extras:
// the frame is rebuilt in place for it here (reuse_frame_for). What the
// operand stack holds below the callee is dropped, as the general tail call
// drops it.
#define BRISEL_TAIL_CALL_FAST(argc)                                                 \
  do {                                                                              \
    const FunctionEntry* entry_ = small_call_entry(vm, peek(argc), argc);          \
    /* A frame the hot call entered holds no extras while the flag stands        \
       and it saved no slots (frame.h): the full test is for the others. */      \
    if (!entry_ || !fresh_frame_runs_hot(entry_->code.get()) ||                    \
        (!fp->hot_without_saves() && fp->holds_extras()))                          \
      break;                                                                        \
    BRISEL_CHECK_NO_EXTRAS();                                                       \
    Value* const base_ = fp->stack.data();                                          \
    Value* const args_ = sp - (argc);                                               \
    for (Value* v_ = base_; v_ < args_ - 1; ++v_) release(*v_);                     \
    CodeObject* const target_ = entry_->code.get();                                 \
    const bool fits_ = (argc) == target_->hot_call_argc;                            \
    if (fits_) reuse_frame_hot(*fp, *entry_, target_, args_, argc, registry);       \
    else reuse_frame_for(*fp, *entry_, args_, argc, registry);                      \
    if (!fp->call_entry_pending && vm.call_stack.size() + 1 == vm.frames.size())    \
      vm.call_stack.rename_top(target_->call_name());                               \
    fp->stack.set_top(base_);                                                       \
    code = target_;                                                                 \
    if (fits_) BRISEL_BEGIN_FRESH_FITTING();                                        \
    else BRISEL_BEGIN_FRESH();                                                      \
    /* The slots after the parameters are nil: as the hot call does. */             \
    BRISEL_RUN_ENTERED();                                                           \
  } while (0)
// Takes up the caller `fp` where its call left it, the result pushed: it
// ran here when it made the call, so its code runs hot.
#define BRISEL_RESUME_CALLER()               \
  do {                                       \
    code = fp->code.get();                   \
    bytecode = code->hot_bytecode.data();    \
    pc = bytecode + fp->ip;                  \
    sp = fp->stack.top_ptr();                \
    locals = fp->locals.data();              \
    BRISEL_NEXT();                           \
  } while (0)
// The operands `a` and `b` stay on the stack until a path takes them.
#define BRISEL_PUT(v) \
  do {                \
    sp[-2] = (v);     \
    --sp;             \
  } while (0)
#define BRISEL_OPERANDS()       \
  const Value b = sp[-1];       \
  const Value a = sp[-2]
// A comparison followed by a conditional jump (the shape of every loop
// and `if` test) branches at once, without the boolean and the jump's
// dispatch; the jump still counts toward the poll (and is run apart when
// the poll is due).
#define BRISEL_TRUTH_RESULT(t)                                           \
  do {                                                                   \
    const bool t_ = (t);                                                 \
    const Instruction next_ = *pc;                                       \
    if ((next_.opcode == VMOpCode::JumpIfFalse || next_.opcode == VMOpCode::JumpIfTrue) && budget > 1) { \
      sp -= 2;                                                           \
      --budget;                                                          \
      ++pc;                                                              \
      if (t_ == (next_.opcode == VMOpCode::JumpIfTrue)) pc = bytecode + next_.arg; \
      BRISEL_NEXT();                                                     \
    }                                                                    \
    BRISEL_PUT(Value::boolean(t_));                                      \
    BRISEL_NEXT();                                                       \
  } while (0)

enter_frame:
  if (!runs_hot(*fp)) {
    BRISEL_LEAVE(Switch);
    return Value::nil();
  }
  code = fp->code.get();
  bytecode = code->hot_bytecode.data();
  fp->stack.reserve_more(code->bounds.max_stack);
  sp = fp->stack.top_ptr();
  locals = fp->locals.data();
  // A frame taken up at its end (a record written so from outside).
  if (__builtin_expect(fp->ip >= code->bytecode.size(), 0)) goto end_of_code;
  pc = bytecode + fp->ip;
  BRISEL_NEXT();

poll:
  budget = kPollInterval;
  vm.instruction_count = (vm.instruction_count | (kPollInterval - 1)) + 1;
  if (interrupt_pending(vm)) {
    // A callee the hot call has just entered, before its first step: the
    // line is its call's, which the call left to its caller's record.
    if (pc == bytecode && fp->call_entry_pending) {
      const Frame& caller = vm.frames[vm.frames.size() - 2];
      vm.current_start_byte = caller.code->hot_lines.data()[caller.resume_index() - 1];
    }
    BRISEL_FAIL(take_interrupt());
  }
  ins = *pc++;
  goto* kLabels.at[static_cast<std::uint8_t>(ins.opcode)];

step:
  --pc;
  BRISEL_SYNC();
  BRISEL_LEAVE(Step);
  return Value::nil();

// The instruction just dispatched (a call that has made its frame), its
// operands back where they were, run again without another step of the
// poll budget.
call_again:
  ins = pc[-1];
  goto* kLabels.at[static_cast<std::uint8_t>(ins.opcode)];

end_of_code: {
  pc = bytecode + code->bytecode.size();
  const Value result = sp == fp->stack.data() ? Value::nil() : *--sp;
  BRISEL_SYNC();
  // The frame ends as a return ends it: its call-stack entry goes too.
  if (!fp->call_entry_pending && !vm.call_stack.empty()) vm.call_stack.pop_back();
  if (vm.frames.size() == 1) {
    BRISEL_LEAVE(Done);
    return result;
  }
  if (fp->discard_result) {
    if (auto failed = return_discarding(vm, result, registry)) BRISEL_FAIL_IN_CALLER(std::move(*failed));
    fp = &vm.frames.top();
    goto enter_frame;
  }
  vm.frames.pop(registry);
  fp = &vm.frames.top();
  fp->stack.push_back(result);
  goto enter_frame;
}

// The JIT's hooks of a backward jump and of a call run in the general loop,
// but for a call of a function value, which is only counted, or of a Python
// callable that is no VMFunction, and for a site the hook has passed (a
// CallPassed, hot_code.h; the hook finds the site behind `pc`). (A test of
// the loop's mark at the jump costs the poll budget its register.)
#define BRISEL_JIT_BACK_EDGE() goto step
#define BRISEL_JIT_CALL() \
  if (!jit_count_function_value_call(vm, peek(argc), pc)) goto step
#include "brisel_kiln/src/vm/core/cases/shared.inc"
#undef BRISEL_JIT_BACK_EDGE
#undef BRISEL_JIT_CALL
// An Int-first operator that met two floats becomes its float-first form
// (kFloatTwins), from its next run on.
#define BRISEL_SAW_FLOATS()                                                         \
  do {                                                                              \
    if (a.is_float() && b.is_float()) {                                             \
      if (const std::uint8_t twin_ = kFloatTwins.of[byte_of(BRISEL_OPCODE())]) {     \
        quicken_float(*code, pc - 1 - bytecode, twin_);                             \
      }                                                                             \
    }                                                                               \
  } while (0)
#include "brisel_kiln/src/vm/core/fast_paths.inc"

op_Nop:
op_Breakpoint:
  BRISEL_NEXT();

op_PopTop:
  release(pop());
  BRISEL_NEXT();

op_RotTwo: {
  const Value a = sp[-1];
  sp[-1] = sp[-2];
  sp[-2] = a;
  BRISEL_NEXT();
}

// The truth of the top when the VM decides it alone; otherwise the general
// loop asks Python.
#define BRISEL_TOP_TRUTH(var)                         \
  const int var = immediate_truth(sp[-1]);            \
  if (__builtin_expect(var < 0, 0)) goto step

op_JumpIfFalse: {
  BRISEL_TOP_TRUTH(t);
  --sp;  // an immediate: no reference
  if (!t) BRISEL_JUMP_TO(ins.arg);
  BRISEL_NEXT();
}

op_JumpIfTrue: {
  BRISEL_TOP_TRUTH(t);
  --sp;
  if (t) BRISEL_JUMP_TO(ins.arg);
  BRISEL_NEXT();
}

op_JumpIfFalseOrPop: {
  BRISEL_TOP_TRUTH(t);
  if (!t) BRISEL_JUMP_TO(ins.arg);
  --sp;
  BRISEL_NEXT();
}

op_JumpIfTrueOrPop: {
  BRISEL_TOP_TRUTH(t);
  if (t) BRISEL_JUMP_TO(ins.arg);
  --sp;
  BRISEL_NEXT();
}

op_Not: {
  BRISEL_TOP_TRUTH(t);
  sp[-1] = Value::boolean(t == 0);
  BRISEL_NEXT();
}

op_ToBool: {
  BRISEL_TOP_TRUTH(t);
  sp[-1] = Value::boolean(t != 0);
  BRISEL_NEXT();
}

// `ToBool; JumpIfFalse|JumpIfTrue` (hot_code.h): the jump is the next
// instruction, where it lies.
op_TruthJump: {
  const int t = immediate_truth(sp[-1]);
  if (__builtin_expect(t < 0 || budget <= 1, 0)) goto op_ToBool;
  const Instruction jump = *pc++;
  --sp;  // an immediate: no reference
  --budget;
  if ((t != 0) == (jump.opcode == VMOpCode::JumpIfTrue)) pc = bytecode + jump.arg;
  BRISEL_NEXT();
}

#undef BRISEL_TOP_TRUTH

op_JumpIfNotNoneOrPop:
  if (!sp[-1].is_nil()) BRISEL_JUMP_TO(ins.arg);
  --sp;
  BRISEL_NEXT();

// A block that saves no slot (a function body's, mostly, and a loop's
// whose slots its last turn's end set to nil) is a record only, as
// push_block makes it: the slots are tested here, push_block takes the rest.
op_PushBlock: {
  if (brisel::vm::push_block_module_level(ins.arg)) goto step;
  const std::uint64_t start = brisel::vm::push_block_first_slot(ins.arg);
  const Value* const end = locals + fp->locals.size();
  const Value* from = start < fp->locals.size() ? locals + start : end;
  while (from != end && from->is_nil()) ++from;
  const auto head = static_cast<std::uint32_t>(BRISEL_IP() - 1);
  if (from == end) fp->blocks.push_back(LoopBlock{start, fp->block_saves.size(), head});
  else push_block(*fp, start, head);
  BRISEL_NEXT();
}

// A block that saved nothing sets its slots to nil.
op_PopBlock:
  if (ins.arg == 1) goto step;
  if (!fp->blocks.empty()) {
    // The block's slots go apart from their names' entries.
    ++vm.globals_writes;
    const LoopBlock block = fp->blocks.back();
    if (block.saved_at == fp->block_saves.size()) {
      fp->blocks.pop_back();
      const std::uint64_t n = fp->locals.size();
      for (std::uint64_t s = block.slot_start; s < n; ++s) {
        release(locals[s]);
        locals[s] = Value::nil();
      }
    } else if (const std::size_t nsaved = fp->block_saves.size() - block.saved_at;
               block.slot_start + nsaved == fp->locals.size()) {
      // Every slot from the start saved, and none holding a counted word
      // now: the saves (their counts with them) go back by one copy, as
      // pop_block puts them back, without its calls.
      Value* const at = locals + block.slot_start;
      bool counted = false;
      for (std::size_t k = 0; k < nsaved; ++k) counted |= value_is_counted(at[k]);
      if (__builtin_expect(counted, 0)) {
        pop_block(*fp, registry);
      } else {
        const Value* const saved = fp->block_saves.data() + block.saved_at;
        for (std::size_t k = 0; k < nsaved; ++k) at[k] = saved[k];
        fp->blocks.pop_back();
        fp->block_saves.erase(fp->block_saves.begin() + static_cast<std::ptrdiff_t>(block.saved_at),
                              fp->block_saves.end());
      }
    } else {
      pop_block(*fp, registry);
    }
  }
  BRISEL_NEXT();

op_Add:
op_AddInt: {
  BRISEL_OPERANDS();
  BRISEL_INT_FLOAT_FAST(+, add_int_words)
  BRISEL_WIDE_INT(::brisel::arith::WideOp::Add)
  if (__builtin_expect(a.is_pyobj() && b.is_pyobj(), 0)) goto str_add_path;
  goto step;
}

// Two handles: the sum (str_items.h), the left operand's handle reused
// where the stores behind take it.
str_add_path:
  if (!str_add_hot(vm, host, pc, sp, budget)) goto step;
  --sp;
  BRISEL_NEXT();

op_Sub:
op_SubInt: {
  BRISEL_OPERANDS();
  BRISEL_INT_FLOAT_FAST(-, sub_int_words)
  BRISEL_WIDE_INT(::brisel::arith::WideOp::Sub)
  goto step;
}

op_Mul:
op_MulInt: {
  BRISEL_OPERANDS();
  BRISEL_MUL_FAST()
  goto mul_int_path;
}

// A plain Mul whose Ints overflow, or with a BigInt operand.
mul_int_path: {
  BRISEL_OPERANDS();
  if (a.is_int() && b.is_int()) {
    const IntStep fused = plain_mul_mod(pc, a, b, locals, code->constants.data(), budget > 2);
    if (fused.bits != value::kNoValue) {
      sp[-2] = Value::from_bits(fused.bits);
      --sp;
      pc += fused.more;
      budget -= fused.more;
      BRISEL_NEXT();
    }
  }
  BRISEL_WIDE_INT(arith::WideOp::Mul)
  goto step;
}

// The float-first operators: the compiler's typed forms, and the plain
// operators that met two floats (kFloatTwins). Anything but two floats
// takes the Int-first handler; two Ints write a rewritten site back to the
// code's own opcode.
#define BRISEL_FLOAT_PLAIN(name, expr_op, fallback)                                      \
  op_##name##Float: {                                                                    \
    BRISEL_OPERANDS();                                                                   \
    if (__builtin_expect(a.is_float() && b.is_float(), 1)) {                             \
      BRISEL_PUT(Value::from_double(a.as_double() expr_op b.as_double()));               \
      BRISEL_NEXT();                                                                     \
    }                                                                                    \
    if (a.is_int() && b.is_int()) requicken(pc - 1, byte_of(code->bytecode[BRISEL_IP() - 1].opcode)); \
    goto fallback;                                                                       \
  }
BRISEL_FLOAT_PLAIN(Add, +, op_AddInt)
BRISEL_FLOAT_PLAIN(Sub, -, op_SubInt)
BRISEL_FLOAT_PLAIN(Mul, *, op_MulInt)
#undef BRISEL_FLOAT_PLAIN

// A zero divisor takes the plain division, which leaves the error to the
// general loop.
op_DivFloat: {
  BRISEL_OPERANDS();
  if (__builtin_expect(a.is_float() && b.is_float(), 1) && b.as_double() != 0.0) {
    BRISEL_PUT(Value::from_double(a.as_double() / b.as_double()));
    BRISEL_NEXT();
  }
  if (a.is_int() && b.is_int()) requicken(pc - 1, byte_of(code->bytecode[BRISEL_IP() - 1].opcode));
  goto op_Div;
}

op_Div: {
  BRISEL_OPERANDS();
  BRISEL_DIV_FAST()
  goto step;
}

// The opcode tells the two apart by FloorDiv alone: a handler that hands
// its modulo on (a store form's fallback) may leave its own opcode behind.
op_FloorDiv:
op_Mod: {
  BRISEL_OPERANDS();
  BRISEL_FLOOR_MOD_FAST(BRISEL_OPCODE() != VMOpCode::FloorDiv)
  BRISEL_WIDE_INT(BRISEL_OPCODE() != VMOpCode::FloorDiv ? ::brisel::arith::WideOp::Mod : ::brisel::arith::WideOp::FloorDiv)
  goto step;
}

op_Eq: {
  BRISEL_OPERANDS();
  BRISEL_EQUALITY_FAST(==)
  if (__builtin_expect(a.is_pyobj() && b.is_pyobj(), 0)) goto str_equal_path;
  goto step;
}

op_Ne: {
  BRISEL_OPERANDS();
  BRISEL_EQUALITY_FAST(!=)
  if (__builtin_expect(a.is_pyobj() && b.is_pyobj(), 0)) goto str_equal_path;
  goto step;
}

// Two strs compared in place (str_items.h), the operands dropped.
str_equal_path: {
  const int eq = str_equal_taking(sp, registry);
  if (eq < 0) goto step;
  BRISEL_PUT(Value::boolean((eq == 1) == (BRISEL_OPCODE() == VMOpCode::Eq)));
  BRISEL_NEXT();
}

// A str's substring or a small tuple's item (str_items.h), the operands
// dropped; anything else, and a struct's own `in`, takes the general loop.
op_In:
op_NotIn: {
  const int found = item_in_container_taking(sp, registry);
  if (__builtin_expect(found < 0, 0)) goto step;
  BRISEL_PUT(Value::boolean((found == 1) == (BRISEL_OPCODE() == VMOpCode::In)));
  BRISEL_NEXT();
}

op_Lt: {
  BRISEL_OPERANDS();
  BRISEL_COMPARE_FAST(<)
  goto step;
}

op_Le: {
  BRISEL_OPERANDS();
  BRISEL_COMPARE_FAST(<=)
  goto step;
}

op_Gt: {
  BRISEL_OPERANDS();
  BRISEL_COMPARE_FAST(>)
  goto step;
}

op_Ge: {
  BRISEL_OPERANDS();
  BRISEL_COMPARE_FAST(>=)
  goto step;
}

op_BAnd: {
  BRISEL_OPERANDS();
  BRISEL_BITWISE_FAST(&)
  goto step;
}

op_BOr: {
  BRISEL_OPERANDS();
  BRISEL_BITWISE_FAST(|)
  goto step;
}

op_BXor: {
  BRISEL_OPERANDS();
  BRISEL_BITWISE_FAST(^)
  goto step;
}

op_RShift: {
  BRISEL_OPERANDS();
  BRISEL_RSHIFT_FAST()
  goto step;
}

op_Neg: {
  const Value v = sp[-1];
  if (v.is_int() && v.as_int() != -(std::int64_t{1} << 46)) {
    sp[-1] = Value::int47(-v.as_int());
    BRISEL_NEXT();
  }
  if (v.is_float()) {
    sp[-1] = Value::from_bits(v.bits ^ 0x8000000000000000ull);
    BRISEL_NEXT();
  }
  goto step;
}

// A name read where the code's hints (code_object.h) say it is: in the
// closure scope's entry, or in the globals when the scope lacks it. The
// VM's hints and the lookup decide the rest, and what they find becomes the
// hint.
op_LoadScope:
  // The common read first, alone: a name the hint finds in the closure
  // scope's own entry. Nothing of it is kept for the paths below, which
  // start again, so that the hit keeps its operands in registers.
  // (A frame with a super proxy reads `super` as the proxy: no hint ever
  // names that name (the paths below leave it to the general step), so the
  // reads through the hints need no test of the proxy.)
  if (const NativeClosureScope* const scope = fp->closure.get(); __builtin_expect(scope != nullptr, 1)) {
    const std::uint64_t hint = code->scope_hints[2 * std::size_t{ins.arg}].load(std::memory_order_relaxed);
    // The layout and the absent bit in one compare (present_key).
    if ((hint >> (kScopeHintShift - 1)) == scope->present_key()) {
      const Value v = scope->captured().values_container()[hint & kScopeHintPosition].second;
      // A function value (the name of a call, mostly) holds no reference.
      if (v.is_vmfunc()) {
        // A callee whose argument is a slot less a constant (`f(n - 1)`, a
        // recursive call) has the Int result of the LocalConstSub triple
        // behind pushed with it, in the same step. (The hot form's opcode
        // bytes are all taken: the pair has no opcode of its own.) The
        // budget is tested once for the Call's step too. The constant is
        // an Int in the triple's argument (kSlotConstMark): behind a
        // LoadScope the triple has no other form.
        if (pc->opcode == static_cast<VMOpCode>(FusedOp::LocalConstSub) && budget > 4) {
          const Value a = locals[pc->arg & (kSlotConstLimit - 1)];
          std::int64_t d;
          if (__builtin_expect(
                  a.is_int() && !__builtin_sub_overflow(value::int_word_shifted(a.bits), int_immediate_word(pc->arg), &d),
                  1)) {
            const std::uint64_t r = value::int_word_from_shifted(d);
            sp[0] = v;
            sp[1] = Value::from_bits(r);
            // The call of one argument behind (`f(n - 1)` as a statement
            // or an operand) is made in the same step too, the callee and
            // its argument where the Call would find them. The JIT counts
            // a Call's own run; a CallPassed's call is made here as well.
            // (Through enter_hot: a copy of the call's steps here costs the
            // loop the poll budget's register. The table tells the opcode.)
            if (pc[3].arg == 1) {
              BRISEL_IF_HOT_CALLEE(vm.function_table.fused_calls_at(static_cast<std::uint8_t>(pc[3].opcode)), v, 1u, {
                pc += 4;
                budget -= 4;
                hot_entry_ = entry_;
                hot_target_ = target_;
                hot_args_ = sp + 1;
                goto enter_hot;
              });
            }
            sp += 2;
            pc += 3;
            budget -= 3;
            BRISEL_NEXT();
          }
        }
        push(v);
        BRISEL_NEXT();
      }
      // Tags 2..8 (Nil, Symbol and the counted ones, VmFunc handled above)
      // in one range test: below and above them are Int, Bool and floats,
      // which are pushed as they are.
      if (__builtin_expect(static_cast<std::uint16_t>((v.bits >> value::kTagShift) -
                                                      (value::tag_base(value::Tag::Nil) >> value::kTagShift)) > 6u,
                           1)) {
        push(v);
        BRISEL_NEXT();
      }
      if (__builtin_expect(!v.is_nil(), 1)) {
        clone(v);
        push(v);
        BRISEL_NEXT();
      }
    }
  }
{
  // `super` is read by the general step, which knows the proxy, and never
  // gets a hint (the reads above count on it).
  if (fp->super_proxy || (code->names_super && code->names[ins.arg] == "super")) goto step;
  const NativeClosureScope* const scope = fp->closure.get();
  std::atomic<std::uint64_t>* const hints = &code->scope_hints[2 * std::size_t{ins.arg}];
  bool lacked = scope == nullptr;
  if (scope) {
    const std::uint64_t hint = hints[0].load(std::memory_order_relaxed);
    if ((hint >> kScopeHintShift) == scope->layout_id()) {
      // An entry the hint finds present here holds None: the read at the
      // top of the handler took every other value. The general step reads
      // it (a captured None reads the globals).
      const std::uint64_t low = hint & kScopeHintPosition;
      if (low & kScopeHintAbsent) lacked = (low & ~kScopeHintAbsent) == scope->captured().size();
    } else if (hint != 0 && !(hint & kScopeHintAbsent)) {
      // Another scope running the same code (a sibling closure, mostly),
      // whose entries are in the same order: the position is tried, by name.
      const std::uint64_t at = hint & kScopeHintPosition;
      const auto& entries = scope->captured().values_container();
      if (at < entries.size() && same_text(entries[at].first, code->names[ins.arg])) {
        const Value v = entries[at].second;
        if (__builtin_expect(!v.is_nil(), 1)) {
          note_scope_hint(hints[0], scope->layout_id(), at);
          clone(v);
          push(v);
          BRISEL_NEXT();
        }
      }
    }
  }
  if (lacked) {
    const std::uint64_t hint = hints[1].load(std::memory_order_relaxed);
    if ((hint >> kScopeHintShift) == vm.globals_stamp) {
      const Value v = vm.vm_globals.values_container()[hint & kScopeHintPosition].second;
      if (v.is_vmfunc()) {
        push(v);
        BRISEL_NEXT();
      }
      clone(v);
      push(v);
      BRISEL_NEXT();
    }
    // A builtin, at the position kept in the scope's parent map or, with
    // kScopeHintAbsent set (no closure scope), the host's: VM::builtins_epoch
    // says why it holds.
    const auto builtin_hit = [&] {
      return (hint >> (kScopeHintShift - 1)) ==
             ((vm.builtins_epoch.load(std::memory_order_relaxed) << 1) | std::uint64_t{scope == nullptr});
    };
    if (builtin_hit()) {
      const Globals* g = scope ? scope->parent().standalone_globals().get() : vm.builtins_map;
      // As every read of the map, after its pending writer (the module's
      // deferred stores, which the read makes the map's here); what the
      // settling released may have run anything, renewing the epoch.
      bool holds = true;
      if (__builtin_expect(g->has_pending(), 0)) {
        BRISEL_SYNC();
        g->settle();
        BRISEL_RESYNC();
        holds = builtin_hit();
      }
      if (holds) {
        const Value v = g->value_at(hint & (kScopeHintAbsent - 1));
        value_clone(v);
        push(v);
        BRISEL_NEXT();
      }
    }
  }
  const std::string& name = code->names[ins.arg];
  // Whether the closure scope is known to lack the name: its parent is then
  // not a closure (only such scopes are noted absent), and the chain's
  // lookup comes down to that parent's.
  bool scope_lacks = scope && lacked;
  if (scope && !lacked) {
    std::uint32_t at = 0;
    if (const Value* v = vm.global_hints.scope_hit(scope, &name, &at)) {
      note_scope_hint(hints[0], scope->layout_id(), at);
      clone(*v);
      push(*v);
      BRISEL_NEXT();
    }
    bool absent = vm.global_hints.scope_lacks(scope, &name);
    scope_lacks = absent;
    if (!absent) {
      std::optional<std::uint32_t> position;
      if (auto v = scope->lookup_native(name, position)) {
        if (position) {
          vm.global_hints.note_scope_hit(&name, scope->layout_id(), *position);
          note_scope_hint(hints[0], scope->layout_id(), *position);
        }
        push(*v);
        BRISEL_NEXT();
      }
      absent = vm.global_hints.note_scope_miss(scope, &name);
      scope_lacks = absent;
    }
    if (absent && scope->captured().size() < kScopeHintAbsent) {
      // Word 2i + 1 is for this scope from here on (VM::builtins_epoch).
      hints[1].store(0, std::memory_order_relaxed);
      note_scope_hint(hints[0], scope->layout_id(), kScopeHintAbsent | scope->captured().size());
    }
  }
  // A name the scope lacks and vm_globals lacked under its present
  // arrangement (a builtin read in a function, mostly): the scope's
  // standalone globals parent answers it, as the chain's lookup would,
  // without the lookups that cannot find it. Anything else there (no such
  // entry, the map borrowed) takes the road below, which decides it.
  if (scope_lacks && scope->parent().kind() == ParentScope::Kind::Globals && scope->parent().standalone_globals() &&
      vm.global_hints.vm_lacks(&name, vm.globals_stamp, vm.vm_globals.size())) {
    const Globals* parent = scope->parent().standalone_globals().get();
    const std::uint64_t epoch = vm.builtins_epoch.load(std::memory_order_relaxed);
    BRISEL_SYNC();
    auto in_parent = parent->get(name);
    BRISEL_RESYNC();
    if (in_parent && *in_parent) {
      // Kept only where word 2i still says this scope lacks the name (a
      // get that settled a pending writer may have run anything).
      const std::uint64_t own = hints[0].load(std::memory_order_relaxed);
      if ((own >> kScopeHintShift) == scope->layout_id() && (own & kScopeHintAbsent) &&
          (own & ~kScopeHintAbsent & kScopeHintPosition) == scope->captured().size())
        if (auto at = parent->position_of(name); at && *at < kScopeHintAbsent)
          note_scope_hint(hints[1], epoch, *at);
      push(**in_parent);
      BRISEL_NEXT();
    }
  }
  // Without a closure scope the host answers what vm_globals lacks.
  const bool host_only = !scope && vm.global_hints.vm_lacks(&name, vm.globals_stamp, vm.vm_globals.size());
  if (!host_only) {
    if (const auto* entry = vm.global_hints.find(vm.vm_globals, &name)) {
      note_scope_hint(hints[1], vm.globals_stamp, static_cast<std::uint64_t>(entry - vm.vm_globals.values_container().data()));
      clone(entry->second);
      push(entry->second);
      BRISEL_NEXT();
    }
    vm.global_hints.note_vm_lacks(&name, vm.globals_stamp, vm.vm_globals.size());
  }
  // A name of neither (a builtin, mostly: `len`, `print`) is the host's:
  // asked here as the general loop would ask it, without handing the
  // instruction over to it.
  const std::uint64_t epoch = vm.builtins_epoch.load(std::memory_order_relaxed);
  BRISEL_SYNC();
  auto found = load_scope_slow(vm, host, *fp, name);
  BRISEL_RESYNC();
  if (!found) BRISEL_FAIL(std::move(found.error()));
  // Without a closure scope the host's map answered: in a run that defers
  // to it (the pipeline's, frame/deferred_globals.h) its position is kept
  // for the next read, unless the read itself renewed the epoch.
  if (!scope && defers_global_store(vm, host.object) && vm.builtins_epoch.load(std::memory_order_relaxed) == epoch)
    if (const Globals* g = vm.deferred_globals) {
      if (vm.builtins_map != g) {
        vm.builtins_map = g;
        vm.renew_builtins_epoch();
      }
      if (auto at = g->position_of(name); at && *at < kScopeHintAbsent)
        note_scope_hint(hints[1], vm.builtins_epoch.load(std::memory_order_relaxed), kScopeHintAbsent | *at);
    }
  push(*found);
  BRISEL_NEXT();
}

// A frame the hot loop's call entered, returning plain (return_plain).
// Such a frame has no handlers: whatever gives it one clears its
// hot_caller mark (frame.h), so the returns test the marks first.
// It has no ND call to close either: an ND call's record is for the frame
// its own call pushed (never one the hot call entered) and goes with that
// frame (its return, an unwinding past it), so that none lies at or above
// the depth of a frame the hot call entered.
#define BRISEL_RETURNS_PLAIN() __builtin_expect(fp->entered_plain(), 1)

op_Return:
  if (BRISEL_RETURNS_PLAIN()) {
    returned = pop();
    goto return_plain;
  }
  if (!fp->handlers.empty()) goto step;
  returned = pop();
  goto return_general;

// The call BRISEL_CALL_FIRST or BRISEL_METHOD_CALL_FAST decided on, sp
// already below the callee or the receiver, or a LoadScope's call of the
// name it read (`f(n - 1)`), the callee at sp[0]: one copy of the steps for
// every call the loop enters hot.
enter_hot:
  BRISEL_ENTER_HOT_WITH(hot_entry_, hot_target_, hot_args_, hot_target_->nargs, BRISEL_COPY_FEW);

// The frame returns `returned` (taken), its handlers tested, and it does
// not return plain.
return_general: {
  const Value result = returned;
  if (!fp->call_entry_pending && !vm.call_stack.empty()) vm.call_stack.pop_back();
  // The frame ends: its record needs only what its stack still holds
  // (the outermost frame stays, and keeps where it ended).
  fp->stack.set_top(sp);
  if (__builtin_expect(!vm.nd_calls.empty(), 0)) finish_nd_recur_frame(vm, result);
  if (__builtin_expect(fp->hot_without_saves(), 1)) {
#ifdef BRISEL_CHECKED_BUILD
    // Whatever gave the frame an extra cleared hot_caller (frame.h).
    if (fp->holds_extras()) __builtin_trap();
#endif
    // The caller ran here when it made the call and its record has not
    // changed since: it runs hot, and its stack has room for the result
    // where the callee and the arguments lay. (A frame the hot loop's call
    // entered is never the outermost one: its caller is below it.)
    vm.frames.pop_plain<release_loop_slots>(registry);
    fp = &vm.frames.top();
    Value* const top_ = fp->stack.top_ptr();
    *top_ = result;
    fp->stack.set_top(top_ + 1);
    if (vm.frames.size() == 1 && !vm.vm_globals.empty()) refresh_outermost_frame(vm, *fp);
    BRISEL_RESUME_CALLER();
  }
  if (vm.frames.size() == 1) {
    fp->ip = BRISEL_IP();
    vm.current_start_byte = code->hot_lines.data()[BRISEL_IP() - 1];
    BRISEL_LEAVE(Done);
    return result;
  }
  const bool resume_hot = fp->hot_caller;
  if (auto failed = return_to_caller(vm, result, registry)) BRISEL_FAIL_IN_CALLER(std::move(*failed));
  if (resume_hot) {
    // As above, the result pushed by the general return.
    fp = &vm.frames.top();
    BRISEL_RESUME_CALLER();
  }
  BRISEL_ENTER_TOP();
}

// The plain return of a frame this loop's call entered, `returned` (taken)
// its result (its call-stack entry still to be made, nothing beyond its
// stack, slots and record-only blocks, no ND call to close: see
// BRISEL_RETURNS_PLAIN): the frame
// goes and the caller is taken up again from its record, in one pass.
// (No recording is open while this loop runs, and every reader of
// recording_call_depth sets it first: its count is not kept here.)
return_plain: {
  const Value result = returned;
#ifdef BRISEL_CHECKED_BUILD
  if (fp->holds_extras() || fp->code.owns() || fp->closure.owns()) __builtin_trap();
  // The frame's slots as its code counts them (FrameStack::pop_entered).
  if (code != fp->code.get() || (code->nlocals == 1 && fp->locals.size() != 1)) __builtin_trap();
  if (!vm.nd_calls.empty() && vm.nd_calls.back()->frame_depth >= vm.frames.size()) __builtin_trap();
#endif
  // Both frames in locals of this block (fp may live in memory): the
  // empty asm makes the callee a value of its own, held in a register
  // through the pop instead of read again from fp's stack slot.
  Frame* callee_at = fp;
  asm("" : "+r"(callee_at));
  Frame& callee = *callee_at;
  Frame& caller = vm.frames.pop_entered<release_loop_slots>(callee, code, registry, sp);
  fp = &caller;
  // The result goes where the callee and its arguments lay; the caller's
  // record keeps its stale top while it runs here.
  sp = caller.stack.top_ptr();
  *sp++ = result;
  // A caller the hot call entered itself is never the outermost frame
  // (its own caller is below it): the depth is tested for the others.
  if (__builtin_expect(!caller.call_entry_pending && vm.frames.single_shown(), 0) && !vm.vm_globals.empty()) {
    caller.stack.set_top(sp);
    refresh_outermost_frame(vm, caller);
    sp = caller.stack.top_ptr();
  }
  const CodeObject* const resumed = caller.code.get();
  code = resumed;
  bytecode = resumed->hot_bytecode.data();
  pc = caller.resume_at;
  locals = caller.locals.data();
  BRISEL_NEXT();
}

// `LoadLocal s; Return` (hot_code.h): the slot's value is the result.
op_LocalReturn:
  if (__builtin_expect(budget < 2, 0)) goto op_LoadLocal;
  if (BRISEL_RETURNS_PLAIN()) {
    returned = locals[ins.arg];
    locals[ins.arg] = Value::nil();
    ++pc;
    --budget;
    goto return_plain;
  }
  if (!fp->handlers.empty()) goto op_LoadLocal;
  returned = locals[ins.arg];
  // A frame the hot call entered is never the outermost: it goes, and its
  // slot's reference goes with the result. Another keeps its slot.
  if (fp->hot_caller) locals[ins.arg] = Value::nil();
  else clone(returned);
  ++pc;
  --budget;
  goto return_general;

// `PopBlock; Return` (hot_code.h): the frame's blocks go with it. The
// outermost frame stays, and a frame with handlers unwinds through them:
// both run the PopBlock first.
op_BlockReturn:
  if (__builtin_expect(budget < 2, 0)) goto op_PopBlock;
  if (BRISEL_RETURNS_PLAIN()) {
    ++pc;
    --budget;
    returned = pop();
    goto return_plain;
  }
  // (A frame the hot call entered has its caller below it: the depth is
  // tested for the others.)
  if (!fp->handlers.empty() || (!fp->call_entry_pending && vm.frames.size() == 1)) goto op_PopBlock;
  ++pc;
  --budget;
  goto op_Return;

// Counter slot in bits 31..24, stop slot in bits 23..16, bit 15 descending,
// the exit distance (from this instruction's own index) in bits 14..0.
op_ForRangeInt: {
  const Value counter = locals[ins.arg >> 24];
  const Value stop = locals[(ins.arg >> 16) & 0xFF];
  if (__builtin_expect(!counter.is_int() || !stop.is_int(), 0)) goto step;
  // Compared on their words (value::int_word_shifted keeps the order).
  const std::int64_t c = value::int_word_shifted(counter.bits);
  const std::int64_t s = value::int_word_shifted(stop.bits);
  const bool turn = (ins.arg >> 15) & 1 ? c > s : c < s;
  // The JIT's loop hooks run in the general loop, but for a turn the loop's
  // mark lets pass (loop_marks.h).
  if (__builtin_expect(vm.jit_enabled, 0) && !jit_turn_passes_outlined(vm, *code, BRISEL_IP() - 1, turn)) goto step;
  if (turn) {
    // The body's first statement takes the count (`i = counter`, a
    // LocalStore pair): done here, as that pair's handler does it.
    if (pc->opcode == static_cast<VMOpCode>(FusedOp::LocalStore) && pc->arg == (ins.arg >> 24) && budget > 2) {
      Value& slot = locals[pc[1].arg];
      release(slot);
      slot = counter;  // an Int: nothing to count
      pc += 2;
      budget -= 2;
    }
    BRISEL_NEXT();
  }
  BRISEL_JUMP_TO(BRISEL_IP() - 1 + (ins.arg & 0x7FFF));
}

// Counter slot in bits 31..24, a signed 8-bit step in bits 23..16, the
// loop head in bits 15..0.
op_ForRangeStep: {
  const std::uint32_t counter_at = ins.arg >> 24;
  Value& slot = locals[counter_at];
  if (__builtin_expect(!slot.is_int(), 0)) goto step;
  std::uint64_t next;
  const Value step_by = Value::int47(static_cast<std::int8_t>((ins.arg >> 16) & 0xFF));
  if (__builtin_expect(!value::add_int_words(slot.bits, step_by.bits, &next), 0)) goto step;
  slot = Value::from_bits(next);
  // The loop head is the range test (a ForRangeInt, always, from the
  // compiler): it runs here at once, still a step of the poll budget. Where
  // the head counts this slot (as the compiler makes it), its stop is an
  // Int and no JIT hook waits (CodeObject::jit_watches_ranges: none of the
  // code's for-range loops needs it at its turns), the test is on the count
  // just made, and
  // the body's first statement `i = counter` goes with it, as in the
  // head's handler (the budget tested once for the four instructions).
  const std::uint32_t head_at = ins.arg & 0xFFFF;
  const Instruction* const head = bytecode + head_at;
  if (__builtin_expect(head->opcode == VMOpCode::ForRangeInt && (head->arg >> 24) == counter_at && budget > 3, 1)) {
    const std::uint32_t head_arg = head->arg;
    const Value stop = locals[(head_arg >> 16) & 0xFF];
    if (__builtin_expect(stop.is_int() && !code->jit_watches_ranges, 1)) {
      const std::int64_t c = value::int_word_shifted(next);
      const std::int64_t s = value::int_word_shifted(stop.bits);
      --budget;
      if (!((head_arg >> 15) & 1 ? c > s : c < s)) BRISEL_JUMP_TO(head_at + (head_arg & 0x7FFF));
      pc = head + 1;
      if (pc->opcode == static_cast<VMOpCode>(FusedOp::LocalStore) && pc->arg == counter_at) {
        const std::uint32_t body_at = pc[1].arg;
        Value& body_slot = locals[body_at];
        const Value old = body_slot;
        body_slot = Value::from_bits(next);  // an Int: nothing to count
        if (__builtin_expect(value_is_counted(old), 0)) release_replaced(old, registry);
        pc += 2;
        budget -= 2;
        // A module name's loop variable (`LoadLocal i; StoreScope i`
        // behind, the store the compiler emits for a module name) goes to
        // its entry next, without a dispatch.
        if (pc->opcode == static_cast<VMOpCode>(FusedOp::LocalStoreScope) && pc->arg == body_at && budget > 1) {
          --budget;
          ins = *pc++;
          goto op_LocalStoreScope;
        }
      }
      BRISEL_NEXT();
    }
  }
  if (head->opcode == VMOpCode::ForRangeInt && budget > 1) {
    --budget;
    pc = head + 1;
    ins = pc[-1];
    goto op_ForRangeInt;
  }
  BRISEL_JUMP_TO(head_at);
}

op_GetAttr: {
  // A field of a struct instance; everything else in the general loop.
  const Value object = sp[-1];
  const Value* field = struct_field(registry, *code, ins.arg, object);
  if (!field) goto step;
  const Value v = *field;
  clone(v);
  sp[-1] = v;
  release(object);
  BRISEL_NEXT();
}

// A field of a struct instance written in place: the old value is dropped
// after the store and the instance's word last, as set_attr does (a drop
// may run Python code, which then sees the field written).
op_SetAttr: {
  const Value value = sp[-1];
  const Value object = sp[-2];
  Value* field = struct_field(registry, *code, ins.arg, object, true);
  if (!field) goto step;
  const Value old = *field;
  *field = value;
  sp -= 2;
  release(old);
  release(object);
  BRISEL_NEXT();
}

// The fused pairs (hot_code.h): `LoadLocal s` or `LoadConst c` and the
// operator behind it (at pc, left in place), its left operand the top. A
// path with a result takes both instructions (and both steps of the poll
// budget, so that a fused pair needs two left); otherwise the load runs
// alone and the operator next.
#undef BRISEL_PUT
#define BRISEL_PUT(v) \
  do {                \
    sp[-1] = (v);     \
    ++pc;             \
    --budget;         \
  } while (0)
// A fused comparison's truth `t`, the `more` instructions after the first
// taken: a conditional jump behind branches at once (`at_jump` leaves the
// stack as the jump would), otherwise `put` places the boolean `t_`.
#define BRISEL_FUSED_TRUTH(t, more, at_jump, put)                        \
  do {                                                                   \
    const bool t_ = (t);                                                 \
    pc += (more);                                                        \
    budget -= (more);                                                    \
    const Instruction next_ = *pc;                                       \
    if ((next_.opcode == VMOpCode::JumpIfFalse || next_.opcode == VMOpCode::JumpIfTrue) && budget > 1) { \
      at_jump;                                                           \
      --budget;                                                          \
      ++pc;                                                              \
      if (t_ == (next_.opcode == VMOpCode::JumpIfTrue)) pc = bytecode + next_.arg; \
      BRISEL_NEXT();                                                     \
    }                                                                    \
    put;                                                                 \
    BRISEL_NEXT();                                                       \
  } while (0)
#undef BRISEL_TRUTH_RESULT
#define BRISEL_TRUTH_RESULT(t) BRISEL_FUSED_TRUTH(t, 1, --sp, sp[-1] = Value::boolean(t_))
#define BRISEL_FUSED_PAIR(name, fast)                        \
  op_Local##name: {                                          \
    if (__builtin_expect(budget < 2, 0)) goto op_LoadLocal;  \
    const Value a = sp[-1];                                  \
    const Value b = locals[ins.arg];                         \
    fast                                                     \
    goto op_LoadLocal;                                       \
  }                                                          \
  op_Const##name: {                                          \
    if (__builtin_expect(budget < 2, 0)) goto op_LoadConst;  \
    const Value a = sp[-1];                                  \
    const Value b = code->constants[ins.arg];                \
    fast                                                     \
    goto op_LoadConst;                                       \
  }
// The inline path of each fused operator.
#define BRISEL_FAST_Add BRISEL_INT_FLOAT_FAST(+, add_int_words)
#define BRISEL_FAST_Sub BRISEL_INT_FLOAT_FAST(-, sub_int_words)
#define BRISEL_FAST_Mul BRISEL_MUL_FAST()
#define BRISEL_FAST_Div BRISEL_DIV_FAST()
#define BRISEL_FAST_Mod BRISEL_FLOOR_MOD_FAST(true)
#define BRISEL_FAST_Lt BRISEL_COMPARE_FAST(<)
#define BRISEL_FAST_Le BRISEL_COMPARE_FAST(<=)
#define BRISEL_FAST_Gt BRISEL_COMPARE_FAST(>)
#define BRISEL_FAST_Ge BRISEL_COMPARE_FAST(>=)
#define BRISEL_FAST_Eq BRISEL_EQUALITY_FAST(==)
#define BRISEL_FAST_Ne BRISEL_EQUALITY_FAST(!=)
// The identity pairs run their two instructions one by one: their left
// operand is on the stack, mostly a handle the test would have to drop.
// The triples (below) have their fast path.
#define BRISEL_FAST_Is \
  (void)a;               \
  (void)b;
#define BRISEL_PAIR_OF(name, cases) BRISEL_FUSED_PAIR(name, BRISEL_FAST_##name)
BRISEL_FUSED_BINARIES(BRISEL_PAIR_OF)
#undef BRISEL_PAIR_OF
#undef BRISEL_FUSED_PAIR

// `LoadLocal s; LoadConst c; Lt; JumpIfFalse t` (hot_code.h), c an Int
// in the argument: the slot's Int against it, the branch at once, four
// steps of the poll budget. Anything else (or a budget too low for the
// four) runs the load alone, the value cleared, and the pair behind next.
// (A way to the triple costs the loop its budget register.)
op_LocalConstLtJump: {
  if (ins.arg >= kCompareSlotLimit) goto compare_jump_marked;
  const Value a = locals[ins.arg >> kCompareSlotShift];
  if (__builtin_expect(budget > 4 && a.is_int(), 1)) {
    budget -= 3;
    pc = value::int_word_shifted(a.bits) < compare_immediate_word(ins.arg) ? pc + 3 : bytecode + pc[2].arg;
    BRISEL_NEXT();
  }
  ins.arg >>= kCompareSlotShift;
  goto op_LoadLocal;
}

// The marked forms (hot_code.h): the relation of two Ints (0 below, 1
// equal, 2 above) picks its bit of the marks. Anything else runs the
// load alone, the marks cleared.
compare_jump_marked: {
  const Value a = locals[ins.arg & (kCompareSlotLimit - 1)];
  const Value b = ins.arg & kCompareRightSlot ? locals[pc->arg] : code->constants[pc->arg];
  if (__builtin_expect(budget > 4 && a.is_int() && b.is_int(), 1)) {
    const std::int64_t x = value::int_word_shifted(a.bits);
    const std::int64_t y = value::int_word_shifted(b.bits);
    const unsigned relation = static_cast<unsigned>(x >= y) + static_cast<unsigned>(x > y);
    budget -= 3;
    pc = (ins.arg >> (kCompareShift + relation)) & 1 ? pc + 3 : bytecode + pc[2].arg;
    BRISEL_NEXT();
  }
  // Two floats the same way, but a NaN, which only `!=` finds true.
  if (budget > 4 && a.is_float() && b.is_float()) {
    const double x = a.as_double();
    const double y = b.as_double();
    bool t;
    if (__builtin_expect(x != x || y != y, 0)) {
      t = ((ins.arg >> kCompareShift) & 7) == (kCompareBelow | kCompareAbove);
    } else {
      const unsigned relation = static_cast<unsigned>(x >= y) + static_cast<unsigned>(x > y);
      t = (ins.arg >> (kCompareShift + relation)) & 1;
    }
    budget -= 3;
    pc = t ? pc + 3 : bytecode + pc[2].arg;
    BRISEL_NEXT();
  }
  ins.arg &= kCompareSlotLimit - 1;
  goto op_LoadLocal;
}

// The float-first paths of the quickened pairs and triples: two floats, or
// (without a path here) the Int-first handler, which two Ints make the
// site's form again.
#define BRISEL_FLOAT_ARITH(expr_op)                                     \
  if (__builtin_expect(a.is_float() && b.is_float(), 1)) {              \
    BRISEL_PUT(Value::from_double(a.as_double() expr_op b.as_double())); \
    BRISEL_NEXT();                                                      \
  }
#define BRISEL_FLOAT_FAST_Add BRISEL_FLOAT_ARITH(+)
#define BRISEL_FLOAT_FAST_Sub BRISEL_FLOAT_ARITH(-)
#define BRISEL_FLOAT_FAST_Mul BRISEL_FLOAT_ARITH(*)
#define BRISEL_FLOAT_FAST_Div                                                                 \
  if (__builtin_expect(a.is_float() && b.is_float(), 1) && b.as_double() != 0.0) {            \
    BRISEL_PUT(Value::from_double(a.as_double() / b.as_double()));                            \
    BRISEL_NEXT();                                                                            \
  }
#define BRISEL_FLOAT_COMPARE(cmp)                              \
  if (__builtin_expect(a.is_float() && b.is_float(), 1)) {     \
    BRISEL_TRUTH_RESULT(a.as_double() cmp b.as_double());      \
  }
#define BRISEL_FLOAT_FAST_Lt BRISEL_FLOAT_COMPARE(<)
#define BRISEL_FLOAT_FAST_Le BRISEL_FLOAT_COMPARE(<=)
#define BRISEL_FLOAT_FAST_Gt BRISEL_FLOAT_COMPARE(>)
#define BRISEL_FLOAT_FAST_Ge BRISEL_FLOAT_COMPARE(>=)
#define BRISEL_FLOAT_FALLBACK(int_form, handler)                               \
  if (a.is_int() && b.is_int()) requicken(pc - 1, byte_of(FusedOp::int_form)); \
  goto handler;

#define BRISEL_FLOAT_PAIR(name, expr_op)                       \
  op_FloatLocal##name: {                                       \
    if (__builtin_expect(budget < 2, 0)) goto op_LoadLocal;    \
    const Value a = sp[-1];                                    \
    const Value b = locals[ins.arg];                           \
    BRISEL_FLOAT_FAST_##name                                   \
    BRISEL_FLOAT_FALLBACK(Local##name, op_Local##name)         \
  }                                                            \
  op_FloatConst##name: {                                       \
    if (__builtin_expect(budget < 2, 0)) goto op_LoadConst;    \
    const Value a = sp[-1];                                    \
    const Value b = code->constants[ins.arg];                  \
    BRISEL_FLOAT_FAST_##name                                   \
    BRISEL_FLOAT_FALLBACK(Const##name, op_Const##name)         \
  }
BRISEL_FLOAT_PAIRS(BRISEL_FLOAT_PAIR)
#undef BRISEL_FLOAT_PAIR

// The fused triples (hot_code.h): `LoadLocal s` in front of a pair, whose
// load (at pc) gives the right operand. A path with a result takes all
// three instructions and three steps of the poll budget; otherwise the
// LoadLocal runs alone and the pair next.
#undef BRISEL_PUT
#define BRISEL_PUT(v) \
  do {                \
    *sp++ = (v);      \
    pc += 2;          \
    budget -= 2;      \
  } while (0)
#undef BRISEL_TRUTH_RESULT
#define BRISEL_TRUTH_RESULT(t) BRISEL_FUSED_TRUTH(t, 2, (void)0, *sp++ = Value::boolean(t_))
// A triple's operands are both read in place.
#undef BRISEL_FAST_Is
#define BRISEL_FAST_Is BRISEL_IDENTITY_FAST(true)
#define BRISEL_FUSED_TRIPLE(name, fast)                      \
  op_LocalLocal##name: {                                     \
    if (__builtin_expect(budget < 3, 0)) goto triple_miss;   \
    const Value a = locals[ins.arg];                         \
    const Value b = locals[pc->arg];                         \
    fast                                                     \
    goto triple_miss;                                        \
  }                                                          \
  op_LocalConst##name: {                                     \
    BRISEL_TRIPLE_PRELUDE_##name                             \
    if (__builtin_expect(budget < 3, 0)) goto triple_miss;   \
    const Value a = locals[ins.arg];                         \
    const Value b = code->constants[pc->arg];                \
    fast                                                     \
    goto triple_miss;                                        \
  }
// The marks of a LocalConstSub (kSlotConstMark) go before anything reads
// its slot: every slot of one is below the mask.
#define BRISEL_TRIPLE_PRELUDE_Add
#define BRISEL_TRIPLE_PRELUDE_Sub ins.arg &= kSlotConstLimit - 1;
#define BRISEL_TRIPLE_PRELUDE_Mul
#define BRISEL_TRIPLE_PRELUDE_Lt
#define BRISEL_TRIPLE_PRELUDE_Is
#define BRISEL_TRIPLE_OF(name) BRISEL_FUSED_TRIPLE(name, BRISEL_FAST_##name)
BRISEL_FUSED_TRIPLES(BRISEL_TRIPLE_OF)
#undef BRISEL_TRIPLE_OF
#undef BRISEL_FUSED_TRIPLE
#undef BRISEL_TRIPLE_PRELUDE_Add
#undef BRISEL_TRIPLE_PRELUDE_Sub
#undef BRISEL_TRIPLE_PRELUDE_Mul
#undef BRISEL_TRIPLE_PRELUDE_Lt
#undef BRISEL_TRIPLE_PRELUDE_Is

#define BRISEL_FLOAT_TRIPLE(name, expr_op)                       \
  op_FloatLocalLocal##name: {                                    \
    if (__builtin_expect(budget < 3, 0)) goto op_LoadLocal;      \
    const Value a = locals[ins.arg];                             \
    const Value b = locals[pc->arg];                             \
    BRISEL_FLOAT_FAST_##name                                     \
    BRISEL_FLOAT_FALLBACK(LocalLocal##name, op_LocalLocal##name) \
  }                                                              \
  op_FloatLocalConst##name: {                                    \
    if (__builtin_expect(budget < 3, 0)) goto op_LoadLocal;      \
    const Value a = locals[ins.arg];                             \
    const Value b = code->constants[pc->arg];                    \
    BRISEL_FLOAT_FAST_##name                                     \
    BRISEL_FLOAT_FALLBACK(LocalConst##name, op_LocalConst##name) \
  }
BRISEL_FLOAT_TRIPLES(BRISEL_FLOAT_TRIPLE)
#undef BRISEL_FLOAT_TRIPLE

// The triples led by a constant, in both orders of tests.
#define BRISEL_CONST_TRIPLE(name)                             \
  op_ConstLocal##name: {                                      \
    if (__builtin_expect(budget < 3, 0)) goto op_LoadConst;   \
    const Value a = code->constants[ins.arg];                 \
    const Value b = locals[pc->arg];                          \
    BRISEL_FAST_##name                                        \
    goto op_LoadConst;                                        \
  }                                                           \
  op_FloatConstLocal##name: {                                 \
    if (__builtin_expect(budget < 3, 0)) goto op_LoadConst;   \
    const Value a = code->constants[ins.arg];                 \
    const Value b = locals[pc->arg];                          \
    BRISEL_FLOAT_FAST_##name                                  \
    BRISEL_FLOAT_FALLBACK(ConstLocal##name, op_ConstLocal##name) \
  }
BRISEL_CONST_TRIPLES(BRISEL_CONST_TRIPLE)
#undef BRISEL_CONST_TRIPLE

// Two slot products and their sum or difference (`a * b + c * d`, see
// quicken_float): four floats computed here, each product rounded as its
// Mul rounds it. Otherwise the first triple runs: its Int-first form when
// the first product is not of two floats (two Ints make it the site's form
// again), its float-first one (the site's form from then on) when only the
// second is not.
#define BRISEL_PRODUCT_PAIR(name, expr_op)                                                        \
  op_FloatMulMul##name: {                                                                         \
    if (__builtin_expect(budget < 7, 0)) goto op_LocalLocalMul;                                   \
    const Value a = locals[ins.arg];                                                              \
    const Value b = locals[pc[0].arg];                                                            \
    if (__builtin_expect(!a.is_float() || !b.is_float(), 0)) {                                    \
      if (a.is_int() && b.is_int()) requicken(pc - 1, byte_of(FusedOp::LocalLocalMul));            \
      goto op_LocalLocalMul;                                                                      \
    }                                                                                             \
    const Value c = locals[pc[2].arg];                                                            \
    const Value d = locals[pc[3].arg];                                                            \
    if (__builtin_expect(!c.is_float() || !d.is_float(), 0)) {                                    \
      requicken(pc - 1, byte_of(QuickOp::FloatLocalLocalMul));                                    \
      goto op_FloatLocalLocalMul;                                                                 \
    }                                                                                             \
    const double p_ = rounded(a.as_double() * b.as_double());                               \
    const double q_ = rounded(c.as_double() * d.as_double());                               \
    *sp++ = Value::from_double(p_ expr_op q_);                                                    \
    pc += 6;                                                                                      \
    budget -= 6;                                                                                  \
    BRISEL_NEXT();                                                                                \
  }
BRISEL_PRODUCT_PAIR(Add, +)
BRISEL_PRODUCT_PAIR(Sub, -)
#undef BRISEL_PRODUCT_PAIR

// The store forms (hot_code.h): the result goes into the slot of the
// StoreLocal `taken` instructions after the first, the operands (`pops` of
// them on the stack) dropped; they are numbers, so nothing to release.
// The slot's old value is released after the store (as an item stored
// into a slot releases it), out of line. Without a path, or without the
// budget for the whole group, the form without the
// store runs, and the StoreLocal after it.
#undef BRISEL_PUT
#define BRISEL_PUT(v)                            \
  do {                                           \
    Value& slot_ = locals[pc[store_taken_ - 1].arg]; \
    const Value old_ = slot_;                    \
    slot_ = (v);                                 \
    if (__builtin_expect(value_is_counted(old_), 0)) release_replaced(old_, registry); \
    sp -= store_pops_;                           \
    pc += store_taken_;                          \
    budget -= store_taken_;                      \
  } while (0)
// `prelude` runs first (empty for most forms); the fast step is last, as
// its expansion holds commas.
#define BRISEL_STORE_FORM_AFTER(label, plain, taken, pops, left, right, prelude, ...) \
  label: {                                                               \
    prelude                                                              \
    constexpr std::uint32_t store_taken_ = (taken);                      \
    constexpr std::ptrdiff_t store_pops_ = (pops);                       \
    if (__builtin_expect(budget <= store_taken_, 0)) goto plain;         \
    const Value a = (left);                                              \
    const Value b = (right);                                             \
    __VA_ARGS__                                                          \
    goto plain;                                                          \
  }
#define BRISEL_STORE_FORM(label, plain, taken, pops, left, right, fast) \
  BRISEL_STORE_FORM_AFTER(label, plain, taken, pops, left, right, , fast)
// A slot stepped into itself by an Int constant (kSlotStepMark): one
// handler for both forms (slot_step, below).
#define BRISEL_SLOT_STEP() \
  if (ins.arg & kSlotStepMark) goto slot_step;
#define BRISEL_FLOAT_STORE_FORM(label, int_form, taken, pops, left, right, fast) \
  label: {                                                                        \
    constexpr std::uint32_t store_taken_ = (taken);                               \
    constexpr std::ptrdiff_t store_pops_ = (pops);                                \
    if (__builtin_expect(budget <= store_taken_, 0)) goto op_##int_form;          \
    const Value a = (left);                                                       \
    const Value b = (right);                                                      \
    fast                                                                          \
    BRISEL_FLOAT_FALLBACK(int_form, op_##int_form)                                \
  }
#define BRISEL_STORE_FORMS(name, cases)                                                              \
  BRISEL_STORE_FORM(op_##name##Store, op_##name, 1, 2, sp[-2], sp[-1], BRISEL_FAST_##name)           \
  BRISEL_STORE_FORM(op_Local##name##Store, op_Local##name, 2, 1, sp[-1], locals[ins.arg], BRISEL_FAST_##name) \
  BRISEL_STORE_FORM(op_Const##name##Store, op_Const##name, 2, 1, sp[-1], code->constants[ins.arg],   \
                    BRISEL_FAST_##name)
BRISEL_STORE_BINARIES(BRISEL_STORE_FORMS)
#undef BRISEL_STORE_FORMS
BRISEL_STORE_FORM(op_ConstModStore, op_ConstMod, 2, 1, sp[-1], code->constants[ins.arg], BRISEL_FAST_Mod)
#define BRISEL_FLOAT_STORE_FORMS(name, expr_op)                                                        \
  BRISEL_FLOAT_STORE_FORM(op_Float##name##Store, name##Store, 1, 2, sp[-2], sp[-1], BRISEL_FLOAT_FAST_##name) \
  BRISEL_FLOAT_STORE_FORM(op_FloatLocal##name##Store, Local##name##Store, 2, 1, sp[-1], locals[ins.arg], \
                          BRISEL_FLOAT_FAST_##name)                                                     \
  BRISEL_FLOAT_STORE_FORM(op_FloatConst##name##Store, Const##name##Store, 2, 1, sp[-1],                \
                          code->constants[ins.arg], BRISEL_FLOAT_FAST_##name)
BRISEL_FLOAT_STORES(BRISEL_FLOAT_STORE_FORMS)
#undef BRISEL_FLOAT_STORE_FORMS
#define BRISEL_TRIPLE_STORE_FORMS(name)                                                               \
  BRISEL_STORE_FORM(op_LocalLocal##name##Store, op_LocalLocal##name, 3, 0, locals[ins.arg],           \
                    locals[pc->arg], BRISEL_FAST_##name)                                              \
  BRISEL_STORE_FORM_AFTER(op_LocalConst##name##Store, op_LocalConst##name, 3, 0, locals[ins.arg],     \
                          code->constants[pc->arg], BRISEL_SLOT_STEP(), BRISEL_FAST_##name)           \
  BRISEL_FLOAT_STORE_FORM(op_FloatLocalLocal##name##Store, LocalLocal##name##Store, 3, 0,             \
                          locals[ins.arg], locals[pc->arg], BRISEL_FLOAT_FAST_##name)                 \
  BRISEL_FLOAT_STORE_FORM(op_FloatLocalConst##name##Store, LocalConst##name##Store, 3, 0,             \
                          locals[ins.arg], code->constants[pc->arg], BRISEL_FLOAT_FAST_##name)
BRISEL_STORE_TRIPLES(BRISEL_TRIPLE_STORE_FORMS)
#undef BRISEL_TRIPLE_STORE_FORMS
// `n = n + c` or `n = n - c` (kSlotStepMark): an Int over the Int it was,
// the three instructions behind taken with it. On anything else (a float,
// an overflow, too little budget) the marks are cleared and the form runs
// as unmarked.
slot_step: {
  Value& slot = locals[ins.arg & (kSlotStepLimit - 1)];
  std::uint64_t stepped;
  if (__builtin_expect(budget > 3 && slot.is_int(), 1) &&
      value::add_int_words(slot.bits, Value::int47(static_cast<std::int8_t>(ins.arg >> kSlotStepShift)).bits,
                           &stepped)) {
    slot = Value::from_bits(stepped);
    pc += 3;
    budget -= 3;
    BRISEL_NEXT();
  }
  ins.arg &= kSlotStepLimit - 1;
  if (BRISEL_OPCODE() == static_cast<VMOpCode>(FusedOp::LocalConstAddStore)) goto op_LocalConstAddStore;
  goto op_LocalConstSubStore;
}
#undef BRISEL_STORE_FORM
#undef BRISEL_STORE_FORM_AFTER
#undef BRISEL_SLOT_STEP
#undef BRISEL_FLOAT_STORE_FORM
#undef BRISEL_FLOAT_FALLBACK
#undef BRISEL_FLOAT_ARITH
#undef BRISEL_FLOAT_COMPARE
#undef BRISEL_FLOAT_FAST_Add
#undef BRISEL_FLOAT_FAST_Sub
#undef BRISEL_FLOAT_FAST_Mul
#undef BRISEL_FLOAT_FAST_Div
#undef BRISEL_FLOAT_FAST_Lt
#undef BRISEL_FLOAT_FAST_Le
#undef BRISEL_FLOAT_FAST_Gt
#undef BRISEL_FLOAT_FAST_Ge
#undef BRISEL_FUSED_TRUTH
#undef BRISEL_FAST_Add
#undef BRISEL_FAST_Sub
#undef BRISEL_FAST_Mul
#undef BRISEL_FAST_Div
#undef BRISEL_FAST_Mod
#undef BRISEL_FAST_Lt
#undef BRISEL_FAST_Le
#undef BRISEL_FAST_Gt
#undef BRISEL_FAST_Ge
#undef BRISEL_FAST_Eq
#undef BRISEL_FAST_Ne
#undef BRISEL_FAST_Is

// A triple whose path did not apply: integers that leave the Int paths
// are computed by triple_int; otherwise the LoadLocal runs alone. (One way
// out of each triple, as before: a way of its own to the integer path cost
// the loop its budget register. The pairs go on to their plain operator
// for such integers, for the same reason.)
triple_miss: {
  const IntStep r = triple_int(pc, locals, code->constants.data(), budget);
  if (r.bits == value::kNoValue) goto op_LoadLocal;
  *sp++ = Value::from_bits(r.bits);
  pc += r.more;
  budget -= r.more;
  BRISEL_NEXT();
}

// A slot or a constant stored into the slot of the StoreLocal behind it.
#define BRISEL_FUSED_STORE(name, plain, source)              \
  op_##name: {                                               \
    if (__builtin_expect(budget < 2, 0)) goto plain;         \
    const Value v = (source);                                \
    clone(v);                                                \
    Value& slot = locals[pc->arg];                           \
    release(slot);                                           \
    slot = v;                                                \
    ++pc;                                                    \
    --budget;                                                \
    BRISEL_NEXT();                                           \
  }
BRISEL_FUSED_STORE(LocalStore, op_LoadLocal, locals[ins.arg])
BRISEL_FUSED_STORE(ConstStore, op_LoadConst, code->constants[ins.arg])
#undef BRISEL_FUSED_STORE

// A module name stored from its own slot (hot_code.h): the entry of
// vm_globals the code's hint finds takes the slot's value, which stays
// where it is, and is listed for the host's map. A function's frame (a
// closure), a run that does not defer or a stale hint leave the pair to
// its plain handlers.
op_LocalStoreScope: {
  if (__builtin_expect(budget < 2, 0)) goto op_LoadLocal;
  const std::ptrdiff_t position = module_store_position(ins, *pc);
  if (__builtin_expect(position < 0, 0)) goto op_LoadLocal;
  const Value v = locals[ins.arg];
  auto entry = vm.vm_globals.begin() + position;
  const Value old = entry->second;
  if (old.bits != v.bits) {
    entry.value() = v;
    // Module code run under other frames leaves their module's slot behind.
    if (__builtin_expect(!vm.frames.single(), 0)) ++vm.globals_writes;
    // Two handles (a loop's item over the last): their counts under one
    // lock, the entry written first as the release may run Python code.
    if (v.is_pyobj() && old.is_pyobj()) {
      ObjectTable* table = made_object_table();
      PyObject* freed;
      if (__builtin_expect(table != nullptr, 1) && table->try_clone_release(v.index(), old.index(), &freed)) {
        if (freed) release_freed_object(freed);
      } else {
        value_replace_counted_holding_lock(v, old);
      }
    } else {
      clone(v);
      release(old);
    }
  }
  defer_global_store(vm, static_cast<std::size_t>(position));
  ++pc;
  --budget;
  BRISEL_NEXT();
}

// `Add|Sub|Mul; SetItem` (hot_code.h): the number result goes into the
// list below the operands (its handle taken by the store), or the operator
// runs alone.
op_ItemStoreResult: {
  const VMOpCode op = BRISEL_OPCODE();
  const Value b = sp[-1];
  const Value a = sp[-2];
  Value r;
  if (a.is_int() && b.is_int()) {
    std::uint64_t w;
    const bool fits = op == static_cast<VMOpCode>(FusedOp::AddItemStore)   ? value::add_int_words(a.bits, b.bits, &w)
                      : op == static_cast<VMOpCode>(FusedOp::SubItemStore) ? value::sub_int_words(a.bits, b.bits, &w)
                                                                           : value::mul_int_words(a.bits, b.bits, &w);
    if (!fits) goto item_store_operator;
    r = Value::from_bits(w);
  } else if (BRISEL_BOTH_NUMBERS(a, b)) {
    const double x = BRISEL_AS_DOUBLE(a), y = BRISEL_AS_DOUBLE(b);
    r = Value::from_double(op == static_cast<VMOpCode>(FusedOp::AddItemStore)   ? x + y
                           : op == static_cast<VMOpCode>(FusedOp::SubItemStore) ? x - y
                                                                                : x * y);
  } else {
    goto item_store_operator;
  }
  if (__builtin_expect(budget < 2, 0) || !store_list_number(sp[-4], sp[-3], r)) goto item_store_operator;
  sp -= 4;  // the key is an Int, the operands numbers: nothing to drop
  ++pc;
  --budget;
  BRISEL_NEXT();
item_store_operator:
  if (op == static_cast<VMOpCode>(FusedOp::AddItemStore)) goto op_Add;
  if (op == static_cast<VMOpCode>(FusedOp::SubItemStore)) goto op_Sub;
  goto op_Mul;
}

// A field of the struct in a slot: read in place, the struct's count
// untouched.
op_LocalGetAttr: {
  if (__builtin_expect(budget < 2, 0)) goto op_LoadLocal;
  const Value* field = struct_field(registry, *code, pc->arg, locals[ins.arg]);
  if (!field) goto op_LoadLocal;
  const Value v = *field;
  clone(v);
  push(v);
  ++pc;
  --budget;
  BRISEL_NEXT();
}

// A field of a field of the struct in a slot (`self.v1.value`): the
// inner instance read in place, only the result copied.
op_LocalGetAttrChain: {
  if (__builtin_expect(budget < 3, 0)) goto op_LocalGetAttr;
  const Value* inner = struct_field(registry, *code, pc->arg, locals[ins.arg]);
  if (!inner) goto op_LocalGetAttr;
  const Value* field = struct_field(registry, *code, pc[1].arg, *inner);
  if (!field) goto op_LocalGetAttr;
  const Value v = *field;
  clone(v);
  push(v);
  pc += 2;
  budget -= 2;
  BRISEL_NEXT();
}

// An identity test of a slot or a slot's field against a constant and
// its branch, out of line as the field stores are.
op_IdentityJump: {
  const Instruction* const next = identity_jump_group(registry, *code, locals, pc, budget);
  if (!next) {
    if (pc->opcode == VMOpCode::GetAttr) goto op_LocalGetAttr;
    goto op_LoadLocal;
  }
  budget -= pc->opcode == VMOpCode::GetAttr ? 4 : 3;
  pc = next;
  BRISEL_NEXT();
}

// A comparison of a slot's field with an Int constant and its branch, out
// of line as the identity tests are.
op_FieldIntJump: {
  const Instruction* const next = field_int_jump_group(registry, *code, locals, pc, budget);
  if (!next) goto op_LocalGetAttr;
  budget -= 4;
  pc = next;
  BRISEL_NEXT();
}

// A field store on the struct in a slot or on a field of it (FieldStore),
// out of line (inline, its words cost the loop the poll budget's register).
op_FieldStore: {
  const Instruction* const next = store_field_group(registry, *code, locals, pc, budget);
  if (!next) {
    if (pc->opcode == VMOpCode::GetAttr) goto op_LocalGetAttr;
    goto op_LoadLocal;
  }
  budget -= static_cast<std::uint32_t>(next - pc);
  pc = next;
  BRISEL_NEXT();
}

// The operand a plain load of a borrowed group reads, where it lies.
#define BRISEL_LOADED(load) \
  ((load).opcode == VMOpCode::LoadLocal ? locals[(load).arg] : code->constants[(load).arg])

// `LoadLocal s; <load>; GetItem` on the words where they lie. The frame's
// record is brought up to date first, at the GetItem (a key's comparison
// may run Python code, and an error is the GetItem's).
op_LocalItem: {
  if (__builtin_expect(budget < 3, 0)) goto op_LoadLocal;
  const Value object = locals[ins.arg];
  if (!object.is_pyobj()) goto op_LoadLocal;
  const Value key = BRISEL_LOADED(pc[0]);
  pc += 2;
  // A list or tuple item is read without Python code or an error: no
  // record to bring up to date.
  if (Value item; read_list_number(object, key, &item) || read_sequence_item(object, key, &item, registry) ||
                  read_dict_str_item(object, key, &item)) {
    budget -= 2;
    push(item);
    BRISEL_NEXT();
  }
  BRISEL_SYNC();
  auto r = get_item_borrowing(object, key);
  if (!r) {
    pc -= 2;
    goto op_LoadLocal;
  }
  budget -= 2;
  if (!*r) BRISEL_FAIL(std::move(r->error()));
  push(**r);
  BRISEL_NEXT();
}

// `LoadLocal s; <load k>; <load v>; SetItem`: a number stored into the
// list of the slot where it lies. No Python code runs before the store.
op_LocalItemStore: {
  if (__builtin_expect(budget < 4, 0)) goto op_LoadLocal;
  if (!store_list_number_in_place(locals[ins.arg], BRISEL_LOADED(pc[0]), BRISEL_LOADED(pc[1]))) {
    // A str key's entry of a dict: the old value's drop may run Python
    // code, which finds the frame's record at the SetItem.
    if (!BRISEL_LOADED(pc[0]).is_pyobj()) goto op_LoadLocal;
    pc += 3;
    BRISEL_SYNC();
    if (!store_dict_str_item(locals[ins.arg], BRISEL_LOADED(pc[-3]), BRISEL_LOADED(pc[-2]))) {
      pc -= 3;
      goto op_LoadLocal;
    }
    budget -= 3;
    BRISEL_NEXT();
  }
  pc += 3;
  budget -= 3;
  BRISEL_NEXT();
}

// `LoadLocal s; <load k>; LoadLocal m; <load j>; GetItem; SetItem`: a
// number item of one list stored into another (or the same), both in place.
op_LocalItemCopy: {
  // The slots from the marks (hot_code.h); the paths below see the list's
  // slot alone, and read the loads.
  if (const std::uint32_t marked = ins.arg; marked & kSwapSlotsMark) {
    ins.arg = marked & (kSwapSlotLimit - 1);
    PyObject *to, *from;
    if (__builtin_expect(budget >= 6, 1) &&
        peek_two_objects(locals[ins.arg], locals[(marked >> 14) & (kSwapSlotLimit - 1)], &to, &from) &&
        copy_run_int_item(to, locals[(marked >> 7) & (kSwapSlotLimit - 1)], from,
                          locals[(marked >> 21) & (kSwapSlotLimit - 1)])) {
      pc += 5;
      budget -= 5;
      BRISEL_NEXT();
    }
  }
  if (__builtin_expect(budget < 6, 0)) goto op_LoadLocal;
  // Both lists under one lock of the object table.
  Value item;
  PyObject *to, *from;
  if (!peek_two_objects(locals[ins.arg], locals[pc[1].arg], &to, &from)) goto op_LoadLocal;
  if (!copy_run_int_item(to, BRISEL_LOADED(pc[0]), from, BRISEL_LOADED(pc[2])) &&
      (!BRISEL_LOADED(pc[2]).is_int() || !list_number_of(from, BRISEL_LOADED(pc[2]), &item) ||
       !store_list_number_into(to, BRISEL_LOADED(pc[0]), item))) {
    goto op_LoadLocal;
  }
  pc += 5;
  budget -= 5;
  BRISEL_NEXT();
}

// `LoadLocal s; <load k>; LoadLocal s; <load k>; GetItem` (an update's
// start): the list (its handle copied as the item is read), its Int key
// and the number item pushed at once.
op_LocalItemUpdate: {
  if (__builtin_expect(budget < 5, 0)) goto op_LoadLocal;
  const Value object = locals[ins.arg];
  const Value key = BRISEL_LOADED(pc[0]);
  Value item;
  if (!read_list_number_cloning(object, key, &item)) goto op_LoadLocal;
  sp[0] = object;
  sp[1] = key;  // an Int: nothing to copy
  sp[2] = item;
  sp += 3;
  pc += 4;
  budget -= 4;
  BRISEL_NEXT();
}

// A LocalItem group and the StoreLocal behind it: a number item or, over
// a handle, an object item goes into the slot in one step.
op_LocalItemSlot: {
  if (__builtin_expect(budget < 4, 0)) goto op_LocalItem;
  const Value object = locals[ins.arg];
  const Value key = BRISEL_LOADED(pc[0]);
  Value& slot = locals[pc[2].arg];
  // Only a slot that holds a handle takes an object item, and there it
  // mostly held the loop's item before: that read goes first, so that a
  // str item takes the table's lock once (each read refuses the other's
  // items with nothing done).
  if (PyObject* const item = read_object_item_into(object, key, slot)) {
    // A counter update of the item behind (`w = words[i]; d[w] = d[w] -
    // 1`) takes the item's object at once.
    if (pc[3].opcode == static_cast<VMOpCode>(FusedOp::LocalBump) && pc[4].arg == pc[2].arg && budget > 4) {
      pc += 3;
      budget -= 4;
      ins = *pc++;
      bump_key_ = item;
      goto op_LocalBumpKeyed;
    }
  } else if (Value number; read_list_number(object, key, &number)) {
    replace_slot(slot, number);
  } else {
    goto op_LocalItem;
  }
  pc += 3;
  budget -= 3;
  BRISEL_NEXT();
}

// The whole-statement list groups (hot_code.h), their pieces read from the
// code's own instructions (`o`, the first at o[0]); each takes its group or
// hands the first statement to the handler of its first instruction.
// `t = s[i]; s[i] = s[j]; s[j] = t` on two small int items.
op_LocalItemSwap: {
  // The slots from the marks; the fallbacks see the list's slot alone.
  if (const std::uint32_t marked = ins.arg; marked & kSwapSlotsMark) {
    ins.arg = marked & (kSwapSlotLimit - 1);
    Value first;
    if (__builtin_expect(budget > 13, 1) &&
        swap_small_int_items(locals[ins.arg], locals[(marked >> 7) & (kSwapSlotLimit - 1)],
                             locals[(marked >> 14) & (kSwapSlotLimit - 1)], &first)) {
      replace_slot(locals[(marked >> 21) & (kSwapSlotLimit - 1)], first);
      pc += 13;
      budget -= 13;
      BRISEL_NEXT();
    }
    goto op_LocalItemSlot;
  }
  if (__builtin_expect(budget <= 13, 0)) goto op_LocalItemSlot;
  const Instruction* const o = code->bytecode.data() + (pc - 1 - bytecode);
  Value first;
  if (!swap_small_int_items(locals[ins.arg], BRISEL_LOADED(o[1]), BRISEL_LOADED(o[7]), &first)) goto op_LocalItemSlot;
  replace_slot(locals[o[3].arg], first);
  pc += 13;
  budget -= 13;
  BRISEL_NEXT();
}

// `s[k] = m[j + c]` (or `- c`) of a number item.
op_LocalItemShift: {
  // The slots from the marks (hot_code.h), the offset the constant of the
  // fourth load; the paths below see the list's slot alone.
  if (const std::uint32_t marked = ins.arg; marked & kSwapSlotsMark) {
    ins.arg = marked & (kSwapSlotLimit - 1);
    const Value j = locals[(marked >> 21) & (kSwapSlotLimit - 1)];
    const Value c = code->constants[pc[3].arg];
    const Value s = locals[ins.arg];
    const Value m = locals[(marked >> 14) & (kSwapSlotLimit - 1)];
    ObjectTable* const table = made_object_table();
    if (__builtin_expect(budget > 7, 1) && j.is_int() && c.is_int() && s.is_pyobj() && m.is_pyobj() && table) {
      const std::int64_t at = marked & kShiftSub ? j.as_int() - c.as_int() : j.as_int() + c.as_int();
      PyObject* const to = loop_peek(table, s.index());
      PyObject* const from = loop_peek(table, m.index());
      if (value::fits_int47(at) && to && from &&
          copy_run_int_item(to, locals[(marked >> 7) & (kSwapSlotLimit - 1)], from, Value::int47(at))) {
        pc += 7;
        budget -= 7;
        BRISEL_NEXT();
      }
    }
  }
  if (__builtin_expect(budget <= 7, 0)) goto op_LoadLocal;
  const Instruction* const o = code->bytecode.data() + (pc - 1 - bytecode);
  const Value j = BRISEL_LOADED(o[3]);
  const Value c = BRISEL_LOADED(o[4]);
  if (!j.is_int() || !c.is_int()) goto op_LoadLocal;
  const bool sub = o[5].opcode == VMOpCode::Sub || o[5].opcode == VMOpCode::SubInt;
  const std::int64_t at = sub ? j.as_int() - c.as_int() : j.as_int() + c.as_int();
  Value item;
  PyObject *to, *from;
  if (!value::fits_int47(at) || !peek_two_objects(locals[ins.arg], locals[o[2].arg], &to, &from)) goto op_LoadLocal;
  if (!copy_run_int_item(to, BRISEL_LOADED(o[1]), from, Value::int47(at)) &&
      (!list_number_of(from, Value::int47(at), &item) || !store_list_number_into(to, BRISEL_LOADED(o[1]), item))) {
    goto op_LoadLocal;
  }
  pc += 7;
  budget -= 7;
  BRISEL_NEXT();
}

// `s[k] = s[k] op1 (x op2 y)` of a float item and float operands, `y`
// the number item of LocalItemUpdateItem's `m[j]`: each operator rounds
// its own result, as the operators one by one would.
#define BRISEL_ITEM_UPDATE(label, taken, item_of, at)                                              \
  label: {                                                                                          \
    if (__builtin_expect(budget <= (taken), 0)) goto op_LocalItemUpdate;                            \
    const Instruction* const o = code->bytecode.data() + (pc - 1 - bytecode);                       \
    const Value x = BRISEL_LOADED(o[5]);                                                            \
    Value y;                                                                                        \
    PyObject** item_ = nullptr;                                                                     \
    PyObject *to_, *from_;                                                                          \
    (void)to_;                                                                                      \
    (void)from_;                                                                                    \
    if (!x.is_float() || !(item_of) || !y.is_float()) goto op_LocalItemUpdate;                      \
    const double inner_ = rounded(float_op(o[at].opcode, x.as_double(), y.as_double()));            \
    const double r_ = float_op(o[(at) + 1].opcode, reinterpret_cast<PyFloatObject*>(*item_)->ob_fval, inner_); \
    if (!store_float_in_slot(item_, r_)) goto op_LocalItemUpdate;                                   \
    pc += (taken);                                                                                  \
    budget -= (taken);                                                                              \
    BRISEL_NEXT();                                                                                  \
  }
// The slot of the list's float item and the second operand `y`, the
// update's item read with the other list under one lock.
#define BRISEL_UPDATE_BY_SLOT \
  (y = BRISEL_LOADED(o[6]), (item_ = list_float_slot(locals[ins.arg], BRISEL_LOADED(o[1]))) != nullptr)
#define BRISEL_UPDATE_BY_ITEM                                                                                  \
  (peek_two_objects(locals[ins.arg], locals[o[6].arg], &to_, &from_) && BRISEL_LOADED(o[7]).is_int() &&        \
   list_number_of(from_, BRISEL_LOADED(o[7]), &y) && (item_ = list_float_slot_of(to_, BRISEL_LOADED(o[1]))) != nullptr)
// The marked form (kSlotProductMark): two slot operands, a product, and
// the outer operator in the mark, each operator its own copy of the body.
#define BRISEL_SLOT_PRODUCT_UPDATE(combine)                                           \
  {                                                                                  \
    ins.arg &= kSlotProductSub - 1;                                                  \
    if (__builtin_expect(budget <= 9, 0)) goto op_LocalItemUpdate;                   \
    const Instruction* const o = code->bytecode.data() + (pc - 1 - bytecode);        \
    const Value x = locals[o[5].arg];                                                \
    const Value y = locals[o[6].arg];                                                \
    if (!x.is_float() || !y.is_float()) goto op_LocalItemUpdate;                     \
    PyObject** const item = list_float_slot(locals[ins.arg], BRISEL_LOADED(o[1]));   \
    if (!item) goto op_LocalItemUpdate;                                              \
    const double inner = rounded(x.as_double() * y.as_double());                     \
    const double old = reinterpret_cast<PyFloatObject*>(*item)->ob_fval;             \
    if (!store_float_in_slot(item, old combine inner)) goto op_LocalItemUpdate;      \
    pc += 9;                                                                         \
    budget -= 9;                                                                     \
    BRISEL_NEXT();                                                                   \
  }
op_LocalItemUpdateProduct: {
  if (!(ins.arg & kSlotProductMark)) goto item_update_product;
  if (ins.arg & kSlotProductSub) BRISEL_SLOT_PRODUCT_UPDATE(-)
  BRISEL_SLOT_PRODUCT_UPDATE(+)
}
#undef BRISEL_SLOT_PRODUCT_UPDATE
BRISEL_ITEM_UPDATE(item_update_product, 9, BRISEL_UPDATE_BY_SLOT, 7)
BRISEL_ITEM_UPDATE(op_LocalItemUpdateItem, 11, BRISEL_UPDATE_BY_ITEM, 9)
#undef BRISEL_UPDATE_BY_SLOT
#undef BRISEL_UPDATE_BY_ITEM
#undef BRISEL_ITEM_UPDATE

// `s[k] op m[j]` of two float items, into the slot of the StoreLocal
// behind for LocalItemPairStore.
op_LocalItemPair: {
  if (__builtin_expect(budget <= 7, 0)) goto op_LocalItem;
  const Instruction* const o = code->bytecode.data() + (pc - 1 - bytecode);
  PyObject *left, *right;
  PyObject **x, **y;
  const Value i = BRISEL_LOADED(o[1]);
  const Value j = BRISEL_LOADED(o[4]);
  // The items' numbers are read from the floats themselves, not through
  // their words: a NaN among them gives a NaN either way, which the
  // result's word makes the one NaN of its kind.
  if (!i.is_int() || !j.is_int() || !peek_two_objects(locals[ins.arg], locals[o[3].arg], &left, &right) ||
      !(x = list_float_slot_of(left, i)) || !(y = list_float_slot_of(right, j))) {
    goto op_LocalItem;
  }
  const Value r = Value::from_double(float_op(o[6].opcode, reinterpret_cast<PyFloatObject*>(*x)->ob_fval,
                                              reinterpret_cast<PyFloatObject*>(*y)->ob_fval));
  if (BRISEL_OPCODE() == static_cast<VMOpCode>(FusedOp::LocalItemPairStore)) {
    Value& slot = locals[o[7].arg];
    const Value old = slot;
    slot = r;
    if (__builtin_expect(value_is_counted(old), 0)) release_replaced(old, registry);
    pc += 7;
    budget -= 7;
    BRISEL_NEXT();
  }
  push(r);
  pc += 6;
  budget -= 6;
  BRISEL_NEXT();
}

// `m.sqrt(x)` of a module name `m` where the name's hints find it (as
// LoadScope's first paths find it), borrowed.
op_ScopeSqrt: {
  // (No hint names `super`: see op_LoadScope.)
  if (__builtin_expect(budget <= 2, 0)) goto op_LoadScope;
  const NativeClosureScope* const scope = fp->closure.get();
  const std::atomic<std::uint64_t>* const hints = &code->scope_hints[2 * std::size_t{ins.arg}];
  Value named = Value::nil();
  bool lacked = scope == nullptr;
  if (scope) {
    const std::uint64_t hint = hints[0].load(std::memory_order_relaxed);
    if ((hint >> kScopeHintShift) != scope->layout_id()) goto op_LoadScope;
    const std::uint64_t low = hint & kScopeHintPosition;
    if (!(low & kScopeHintAbsent)) named = scope->captured().values_container()[low].second;
    else lacked = (low & ~kScopeHintAbsent) == scope->captured().size();
  }
  if (lacked) {
    const std::uint64_t hint = hints[1].load(std::memory_order_relaxed);
    if ((hint >> kScopeHintShift) == vm.globals_stamp)
      named = vm.vm_globals.values_container()[hint & kScopeHintPosition].second;
  }
  Value root;
  if (!named.is_pyobj() || !math_sqrt_borrowed(named, BRISEL_LOADED(pc[0]), &root)) goto op_LoadScope;
  push(root);
  pc += 2;
  budget -= 2;
  BRISEL_NEXT();
}

// `LoadLocal s; <load> (one or two); CallMethod get/append` (or a strip of
// one argument) the same way.
op_LocalMethod: {
  if (__builtin_expect(budget < 4, 0)) goto op_LoadLocal;
  Value operands[3] = {locals[ins.arg], Value::nil(), Value::nil()};
  if (!operands[0].is_pyobj()) goto op_LoadLocal;
  // One or two arguments: the CallMethod is the second or the third behind.
  const std::uint32_t argc = pc[1].opcode == VMOpCode::CallMethod ? 1 : 2;
  for (std::uint32_t i = 0; i < argc; ++i) operands[i + 1] = BRISEL_LOADED(pc[i]);
  const Instruction call = pc[argc];
  pc += argc + 1;
  BRISEL_SYNC();
  auto r = call_method_borrowing(code->names[call.arg >> 16], operands, argc);
  if (!r) {
    pc -= argc + 1;
    goto op_LoadLocal;
  }
  budget -= argc + 1;
  if (!*r) BRISEL_FAIL(std::move(r->error()));
  push(**r);
  BRISEL_NEXT();
}

// The counter update `LoadLocal d; LoadLocal k; <get or item read of d, k>;
// <load n>; Add|Sub; SetItem` in one step (hot_code.h), its form read from
// the marks of its argument and its operands from the pieces' arguments;
// `bump` is the update of the dict (bump_dict_item) on `fallback_` and
// `step_`.
// `get` is whether the form is the get's (marks_ & kBumpGet).
#define BRISEL_LOCAL_BUMP_FORM(bump, get)                                                                     \
  /* The instructions after this one through the SetItem: the get's group                                     \
     has one more (its default, a constant, the fourth of them). */                                           \
  const std::uint32_t rest_ = (get) ? 8 : 7;                                                                  \
  if (__builtin_expect(budget <= 8, 0)) goto op_LoadLocal; /* room for either form's steps */                 \
  const std::uint32_t n_at_ = pc[rest_ - 3].arg;                                                              \
  const Value n_ = marks_ & kBumpConstStep ? code->constants[n_at_] : locals[n_at_];                          \
  if (!n_.is_int()) goto op_LoadLocal;                                                                        \
  const std::int64_t step_ = marks_ & kBumpSub ? -n_.as_int() : n_.as_int();                                  \
  /* No Python code runs: the frame's record waits for a failure. The                                         \
     default is read only where the key is absent. */                                                         \
  const auto fallback_ = [&]() __attribute__((always_inline)) -> const Value* {                                \
    return (get) ? &code->constants[pc[3].arg] : nullptr;                                                     \
  };                                                                                                          \
  /* The same update of a list's small int item (`count[r] = count[r] - 1`),                                  \
     tried first, the list read once: no Python code runs (the old item is an int). */                        \
  if (const Value d_ = locals[ins.arg], k_ = locals[pc[0].arg]; !(get) && d_.is_pyobj() && k_.is_int()) {    \
    ObjectTable* const table_ = made_object_table();                                                          \
    PyObject* const obj_ = __builtin_expect(table_ != nullptr, 1) ? loop_peek(table_, d_.index()) : nullptr;  \
    if (Value item_; obj_ && Py_TYPE(obj_) == &PyList_Type && list_number_of(obj_, k_, &item_) &&            \
                     item_.is_int()) {                                                                        \
      const std::int64_t next_ = item_.as_int() + step_;                                                      \
      if (value::fits_int47(next_) && store_list_number_into(obj_, k_, Value::int47(next_))) {                \
        pc += rest_;                                                                                          \
        budget -= rest_;                                                                                      \
        BRISEL_NEXT();                                                                                        \
      }                                                                                                       \
      goto op_LoadLocal;                                                                                      \
    }                                                                                                         \
  }                                                                                                           \
  const int done_ = (bump);                                                                                   \
  if (__builtin_expect(done_ == 0, 0)) goto op_LoadLocal;                                                     \
  pc += rest_;                                                                                                \
  budget -= rest_;                                                                                            \
  if (__builtin_expect(done_ < 0, 0)) BRISEL_FAIL(runtime_error_from_pyerr());                                \
  BRISEL_NEXT()
#define BRISEL_LOCAL_BUMP(bump)                                                 \
  const std::uint32_t marks_ = ins.arg;                                         \
  ins.arg = marks_ & (kBumpConstStep - 1); /* the slot d, for a load run alone */ \
  BRISEL_LOCAL_BUMP_FORM(bump, marks_ & kBumpGet)
op_LocalBump: {
  BRISEL_LOCAL_BUMP(bump_dict_item<true>(locals[ins.arg], locals[pc[0].arg], fallback_, step_));
}
// The same where a list loop's step has just given the key's slot its item
// (BRISEL_FOR_ITER_STORE_FAST): the key is that object, `bump_key_`.
op_LocalBumpKeyed: {
  BRISEL_LOCAL_BUMP(bump_dict_item_keyed(locals[ins.arg], bump_key_, fallback_, step_));
}
#undef BRISEL_LOCAL_BUMP
#undef BRISEL_LOCAL_BUMP_FORM
#undef BRISEL_LOADED

// `LoadConst c; LoadConst d; BuildTuple 2` (hot_code.h): a pair of two
// None constants built where the BuildTuple would build it.
op_ConstPair: {
  if (__builtin_expect(budget <= 2, 0)) goto op_LoadConst;
  if (!BRISEL_PROVEN && (ins.arg >= code->constants.size() || pc[0].arg >= code->constants.size()))
    goto op_LoadConst;
  const Value first = code->constants[ins.arg];
  const Value second = code->constants[pc[0].arg];
  if (!first.is_nil() || !second.is_nil()) goto op_LoadConst;
  Value pair;
  if (!build_pair(first, second, &pair)) goto op_LoadConst;
  push(pair);
  pc += 2;
  budget -= 2;
  BRISEL_NEXT();
}

// `LoadLocal s; UnpackSequence n; StoreLocal t1 ... tn` (hot_code.h): the
// items are made before any slot changes, then stored as the StoreLocals
// would store them, in order.
op_LocalUnpack: {
  const std::uint32_t n = pc[0].arg;
  if (__builtin_expect(budget <= n + 1, 0)) goto op_LoadLocal;
  // A pair (`left, right = node`) with its two stores spelled out.
  if (n == 2) {
    Value pair[2];
    if (!read_pair_items(locals[ins.arg], pair)) goto op_LoadLocal;
    Value& first = locals[pc[1].arg];
    const Value old_first = first;
    first = pair[0];
    release(old_first);
    Value& second = locals[pc[2].arg];
    const Value old_second = second;
    second = pair[1];
    release(old_second);
    pc += 3;
    budget -= 3;
    BRISEL_NEXT();
  }
  Value items[kUnpackSlots];
  if (!read_tuple_items(locals[ins.arg], n, items)) goto op_LoadLocal;
  for (std::uint32_t i = 0; i < n; ++i) {
    replace_slot(locals[pc[1 + i].arg], items[i]);
  }
  pc += n + 1;
  budget -= n + 1;
  BRISEL_NEXT();
}

// An f-string piece: an Int waits for the BuildString behind, which writes
// its digits; anything else is formatted now. A constant among those
// pieces is its index, for the BuildString to read it where it lies.
op_FormatDeferred:
  if (ins.arg & kDeferredConstMark) {
    push(Value::int47(ins.arg & ~kDeferredConstMark));
    BRISEL_NEXT();
  }
  if (sp[-1].is_int()) BRISEL_NEXT();
  goto op_FormatValue;

op_BuildStringDeferred: {
  const std::uint32_t count = ins.arg & kDeferredCount;
  const std::uint32_t int_parts = ins.arg >> 16;
  sp -= count;
  // The constants' words, lent by the code (bit i: part i).
  std::uint32_t lent = 0;
  for (std::uint32_t m = (ins.arg >> kDeferredConstShift) & ((1u << kDeferredConstParts) - 1); m != 0; m &= m - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
    if (!sp[i].is_int()) continue;
    sp[i] = code->constants[static_cast<std::size_t>(sp[i].as_int())];
    lent |= 1u << i;
  }
  // `xs.append(f"...")`: the piece goes into the list at once when the
  // CallMethod behind is that append on an exact list (and the PopTop
  // after it, of the None it answers, passed over too).
  if ((ins.arg & kDeferredAppend) && pc->opcode == VMOpCode::CallMethod && budget > 2 && stack_size() >= 1) {
    // The frame's record as the call's own would leave it: the receiver's
    // release after the append may run Python code.
    ++pc;
    BRISEL_SYNC();
    bool taken = false;
    auto appended = append_built_string(sp[-1], std::span<Value>(sp, count), int_parts, lent, &taken);
    if (appended) {
      if (!*appended) {
        // The join's failure is the BuildString's, the append's the call's.
        if (taken) --sp;
        else --pc;
        BRISEL_FAIL(std::move(appended->error()));
      }
      --sp;
      const bool pop = pc->opcode == VMOpCode::PopTop;
      if (pop) ++pc;
      budget -= pop ? 2 : 1;
      if (!pop) push(Value::nil());
      BRISEL_NEXT();
    }
    --pc;
  }
  auto r = build_string_with_ints(std::span<Value>(sp, count), int_parts, lent, registry);
  if (!r) BRISEL_FAIL(std::move(r.error()));
  push(*r);
  BRISEL_NEXT();
}

#undef BRISEL_OPERANDS
#undef BRISEL_TRUTH_RESULT
#undef BRISEL_PUT
#undef BRISEL_TAKE_TOP
#undef BRISEL_ENTER_TOP
#undef BRISEL_ENTER_CALLEE
#undef BRISEL_RETURNS_PLAIN
#undef BRISEL_TAIL_CALL_FAST
#undef BRISEL_DEEP_CALL
#undef BRISEL_CALL_FAST
#undef BRISEL_CALL_FIRST
#undef BRISEL_IF_HOT_CALLEE
#undef BRISEL_METHOD_CALL_FAST
#undef BRISEL_FOR_ITER_STORE_FAST
#undef BRISEL_ENTER_HOT_WITH
#undef BRISEL_COPY_PAIR
#undef BRISEL_COPY_FEW
#undef BRISEL_BEGIN_FRESH_FITTING
#undef BRISEL_RUN_ENTERED
#undef BRISEL_BEGIN_FRESH
#undef BRISEL_CHECK_FRESH_STACK
#undef BRISEL_CHECK_NO_EXTRAS
#undef BRISEL_RESUME_CALLER
#undef BRISEL_START_FRESH
#undef BRISEL_JUMP_TO
#undef BRISEL_NEXT
#undef BRISEL_FAIL_IN_CALLER
#undef BRISEL_FAIL
#undef BRISEL_RESYNC
#undef BRISEL_SYNC
#undef BRISEL_LEAVE
#undef BRISEL_IP
#undef BRISEL_PROVEN
#undef BRISEL_OPCODE
}


}  // namespace brisel::kiln::vm
